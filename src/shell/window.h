// The desktop window: a frameless window showing the embedded page, with the
// API served in-process through a custom URI scheme (no TCP port).
#pragma once

#include <functional>

#include "server/api_types.h"

namespace tarvik {

struct WindowOptions {
  std::function<ApiResponse(const ApiRequest&)> api;
  // Called once when the window starts (the catalogue refresh).
  std::function<void()> onStartup;
};

// True when this build has a window shell and a display is reachable.
bool windowAvailable();

// Runs the window until it is closed; the process exit status.
int runWindow(const WindowOptions& options);

}  // namespace tarvik
