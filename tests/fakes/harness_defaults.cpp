// A test run by hand (not through CTest) or a benchmark (run from
// build/bench) finds the modules and the sources where this build put them.
// Set before main, so that a static object's first request finds them too; a
// setting given from outside wins.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool defaultsSet = [] {
  ::setenv("TARVIK_MODULE_DIR", TARVIK_BUILD_DIR, 0);
  ::setenv("TARVIK_SOURCE_DIR", TARVIK_SOURCE_ROOT, 0);
  return true;
}();
}  // namespace
