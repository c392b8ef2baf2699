// The state behind WindowShell, shared by the window's own code
// (window_gtk.cpp) and its test hooks (window_test_hooks.cpp). Private to the
// window module; used on the GTK thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "shell/gobject_ptr.h"
#include "shell/page_transport_gtk.h"
#include "shell/window_shell.h"

namespace tarvik {

struct WindowShell::Impl {
  explicit Impl(ShellOptions options);
  ~Impl();

  ShellOptions opts;
  PageTransport transport;

  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  GtkWidget* view = nullptr;    // owned by the window
  std::vector<GtkWidget*> edges;

  bool started = false;
  int pageReadyRuns = 0;

  // The last primary press on the page, for moving the window.
  struct Press {
    bool held = false;
    guint button = 0;
    double xRoot = 0, yRoot = 0;
  } press;
  bool moveArmed = false;  // the page reported the press was on a drag region

  // The folder chooser while it is open, and the calls waiting for it.
  GObjectPtr<GtkFileChooserNative> chooser;
  struct WaitingReply {
    WebKitScriptMessageReply* reply;  // one reference
    GObjectPtr<JSCContext> js;        // the page context the answer lives in
  };
  std::vector<WaitingReply> chooserReplies;

  // Builds the window and its webview, hidden.
  Status build();
  // The window-controls script, run on every page load.
  void runPageReadyScript();
  // The window methods bound to the page (kMethodNames[which]).
  void callMethod(int which, JSCValue* value, WebKitScriptMessageReply* reply);
  void selectFolder(JSCContext* js, WebKitScriptMessageReply* reply);
  void folderChosen(GtkNativeDialog* dialog, gint response);
};

}  // namespace tarvik
