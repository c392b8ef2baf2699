// Benchmarks run from build/bench, but the modules they load in process (the
// HTTP client's libcurl, the PDF renderer) are built in the build folder.
// Set before main so that a static object's first request finds them too; a
// setting given from outside stays. Programs the benchmarks start look beside
// themselves again (ServeChild), so an older build uses its own modules.
#include <cstdlib>

namespace {

const bool kModuleDirSet = [] {
  ::setenv("TARVIK_MODULE_DIR", TARVIK_BUILD_DIR, 0);
  return true;
}();

}  // namespace
