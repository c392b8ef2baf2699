// The WindowShell members that tests drive the window with: the page-ready
// count, script run in the page, screenshots, and turning the main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "shell/window_gtk_impl.h"
#include "shell/window_shell.h"

namespace tarvik {

int WindowShell::pageReadyRuns() const {
  return impl_->pageReadyRuns;
}

void WindowShell::runPageReadyScript() {
  impl_->runPageReadyScript();
}

Result<std::string> WindowShell::evaluate(const std::string& functionBody,
                                          Clock::duration timeout) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::optional<std::string> error;
  };
  auto outcome = std::make_shared<Outcome>();
  // The heap-held shared_ptr travels as the callback's user data and is freed by the callback. If
  // the timeout returns first and the callback fires later, the Outcome it writes to is still
  // alive.
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(impl_->view), functionBody.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> o(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (!v) {
          (*o)->error = error ? error->message : "script failed";
          g_clear_error(&error);
        } else {
          // undefined has no JSON form, so `json` stays "". That is how callers tell it from null,
          // which arrives as "null".
          if (!jsc_value_is_undefined(v)) {
            gchar* json = jsc_value_to_json(v, 0);
            (*o)->json = json ? json : "";
            g_free(json);
          }
          g_object_unref(v);
        }
        (*o)->done = true;
      },
      keep);
  // The callback runs on this thread, so the main loop must turn for the answer to arrive;
  // `outcome` is read only after the pump.
  if (!pumpMainLoopUntil([&] { return outcome->done; }, timeout))
    return fail("script did not finish in time", ErrorKind::kTimeout);
  if (outcome->error) return fail(*outcome->error);
  return outcome->json;
}

Status WindowShell::saveScreenshot(const std::string& path) const {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  // The GdkWindow exists only once the widget is realized, so there are no pixels to read before
  // start() shows the window.
  if (!gw) return fail("the window is not shown");
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!pixbuf) return fail("cannot read the window's pixels");
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string msg = error ? error->message : "cannot save";
    g_clear_error(&error);
    return fail(msg, ErrorKind::kIo);
  }
  return {};
}

bool pumpMainLoopUntil(const std::function<bool()>& done, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  // A ticking source makes a blocking iteration wake up to look at the clock.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Removing the tick stops a 20 ms wake-up from lingering in the default context after the pump
  // returns.
  g_source_remove(tick);
  // done() is asked once more, so a condition met on the last iteration at the deadline still
  // counts.
  return done();
}

}  // namespace tarvik
