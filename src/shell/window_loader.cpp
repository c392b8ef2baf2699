// Finds and loads the window module; serve mode never gets here.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/window.h"

namespace tarvik {

bool displayPresent() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

std::string windowModulePath() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  std::string dir = ".";
  if (n > 0) {
    self.resize(static_cast<size_t>(n));
    auto slash = self.rfind('/');
    if (slash != std::string::npos) dir = self.substr(0, slash);
  }
  return dir + "/" + kWindowModuleName;
}

Result<int> runWindow(const WindowOptions& options) {
  std::string path = windowModulePath();
  if (::access(path.c_str(), F_OK) != 0)
    return fail("the window module " + path + " is missing", ErrorKind::kNotFound);
  // Loaded for good: the window runs until the process ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail("the window module cannot be loaded: " + std::string(why ? why : path),
                ErrorKind::kIo);
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(module, kWindowModuleEntry));
  if (!entry) return fail("the window module " + path + " has no entry point", ErrorKind::kInvalid);
  std::string error;
  WindowModuleCall call{kWindowModuleVersion, &options, &error};
  int status = entry(&call);
  if (status == kWindowNotShown)
    return fail(error.empty() ? "the window could not be shown" : error);
  return status;
}

}  // namespace tarvik
