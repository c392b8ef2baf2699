// Finds and loads the window module; serve mode never gets here.
#include <cstdlib>
#include <string>

#include "core/module.h"
#include "shell/window.h"

namespace tarvik {

// A variable set to the empty string counts as unset, so `DISPLAY=` with no Wayland name answers
// false.
bool displayPresent() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

std::string windowModulePath() {
  return moduleDirectory() + "/" + kWindowModuleName;
}

Result<int> runWindow(const WindowOptions& options) {
  auto symbol = loadModuleEntry(kWindowModuleName, kWindowModuleEntry, "the window module");
  if (!symbol) return fail(symbol.error());
  auto entry = reinterpret_cast<WindowModuleEntry>(*symbol);
  std::string error;
  WindowModuleCall call{kWindowModuleVersion, &options, &error};
  int status = entry(&call);
  // The module reports only through the `error` pointer in `call`. Only kWindowNotShown is a
  // failure, with a generic message when nothing was written; any other status is returned as the
  // result.
  if (status == kWindowNotShown)
    return fail(error.empty() ? "the window could not be shown" : error);
  return status;
}

}  // namespace tarvik
