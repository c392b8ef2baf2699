// The desktop window: a frameless window showing the embedded page, with the
// API served in-process through a custom URI scheme (no TCP port).
//
// The window lives in a module of its own ("tarvik-window.so" beside the
// program) that only window mode loads, so serve mode and the tools never pay
// for GTK and WebKit. runWindow() is called once, on the main thread.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "server/api_types.h"

namespace tarvik {

struct WindowOptions {
  std::function<ApiResponse(const ApiRequest&)> api;
  // Called once when the window starts (the catalogue refresh).
  std::function<void()> onStartup;
};

// True when the environment names a display (X11 or Wayland).
bool displayPresent();

// Where the window module is looked for: beside the running program.
std::string windowModulePath();

// Loads the window module and runs the window until it is closed; answers
// the process exit status. An error means no window was shown (the module is
// missing or broken, or the display cannot be opened) and nothing was
// started: the caller may serve for a browser instead.
Result<int> runWindow(const WindowOptions& options);

// The contract between the program and the window module. Both are built
// from the same tree; the version guards against a stale module.
inline constexpr const char* kWindowModuleName = "tarvik-window.so";
inline constexpr const char* kWindowModuleEntry = "tarvik_window_run";
inline constexpr int kWindowModuleVersion = 1;

struct WindowModuleCall {
  int version = kWindowModuleVersion;
  const WindowOptions* options = nullptr;
  // Set by the module when it answers kWindowNotShown.
  std::string* error = nullptr;
};

// The module's answer when it could not show the window.
inline constexpr int kWindowNotShown = -1;

using WindowModuleEntry = int (*)(const WindowModuleCall*);

}  // namespace tarvik
