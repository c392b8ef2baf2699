// The GTK window of the window module, shaped so that a test can drive it: it
// builds the frameless window and its webview, serves the page and the API
// through the tarvik:// scheme, and offers hooks to run script in the page and
// to turn the GTK main loop until something has happened.
//
// Private to src/shell. Not thread-safe: every member is called on the GTK
// thread (the one that initialised GTK). API requests run on worker threads
// inside; their answers come back to the GTK thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "shell/window.h"

typedef struct _GtkWindow GtkWindow;

namespace tarvik {

// The page's address; the API lives under tarvik://app/api/.
inline constexpr const char* kPageUri = "tarvik://app/";

struct ShellOptions {
  WindowOptions window;
  // Ends the application; the module passes gtk_main_quit.
  std::function<void()> quit;
  // Opens an address outside the window; false when nothing was opened.
  // Default: openInBrowser.
  std::function<bool(const std::string&)> openUrl;
  // Hands the window to the window manager for moving, from a press at
  // (x, y) on the screen. Default: gtk_window_begin_move_drag.
  std::function<void(int button, int x, int y, uint32_t time)> beginMove;
  // Where the webview keeps local storage and caches; empty keeps nothing
  // on disk.
  std::string dataDir;
  std::string cacheDir;
};

class WindowShell {
 public:
  // Needs an initialised GTK. Builds the window (hidden).
  static Result<std::unique_ptr<WindowShell>> create(ShellOptions options);
  // Cancels the API requests still running and waits a little for them.
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Shows the window, calls the start-up hook once and loads the page.
  void start();

  GtkWindow* gtkWindow() const;

  // How many times the page-ready script has been run.
  int pageReadyRuns() const;
  // Runs the page-ready script once more, as a reload would.
  void runPageReadyScript();

  // Runs `functionBody` as the body of an async function in the page and
  // answers its result (awaited when a promise) as JSON text ("" for
  // undefined). Turns the main loop until the answer or the timeout.
  Result<std::string> evaluate(const std::string& functionBody, Clock::duration timeout);

  // Saves what the window shows as a PNG file.
  Status saveScreenshot(const std::string& path) const;

  // Cancels every running API request; true once all have ended within
  // `timeout`.
  bool drainRequests(Clock::duration timeout);

  struct Impl;

 private:
  explicit WindowShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when GL is drawn by the CPU here (LIBGL_ALWAYS_SOFTWARE, or no GPU
// render node that can be opened); the window then draws without
// compositing.
bool softwareRendering();

// Turns the default GTK main context until `done` is true or the timeout
// passes; answers `done()` at the end.
bool pumpMainLoopUntil(const std::function<bool()>& done, Clock::duration timeout);

}  // namespace tarvik
