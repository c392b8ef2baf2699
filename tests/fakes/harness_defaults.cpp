// A test binary run by hand, not through CTest, still finds the modules and
// the sources where this build put them; CTest's own settings win.
#include <cstdlib>

namespace {
[[maybe_unused]] const bool defaultsSet = [] {
  ::setenv("TARVIK_MODULE_DIR", TARVIK_BUILD_DIR, 0);
  ::setenv("TARVIK_SOURCE_DIR", TARVIK_SOURCE_ROOT, 0);
  return true;
}();
}  // namespace
