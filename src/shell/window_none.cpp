// Builds without GTK and WebKitGTK have no window; serve mode remains.
#include "shell/window.h"

namespace tarvik {

bool windowAvailable() { return false; }
int runWindow(const WindowOptions&) { return 1; }

}  // namespace tarvik
