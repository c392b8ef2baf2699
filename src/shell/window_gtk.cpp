// The desktop window on Linux: GTK 3 and WebKitGTK 4.1.
//
// The page and the API are served through the tarvik:// scheme inside the
// process, so window mode opens no TCP port. GTK and WebKit are touched only
// on the GTK thread; API requests run on their own worker threads and hand
// their answers back to the GTK thread through the main context.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glob.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/appdir.h"
#include "core/files.h"
#include "core/text.h"
#include "shell/browser.h"
#include "shell/gobject_ptr.h"
#include "shell/page_assets.h"
#include "shell/window_controls_script.h"
#include "shell/window_shell.h"

namespace tarvik {

namespace {

constexpr int kWidth = 1280, kHeight = 820;
constexpr int kMinWidth = 980, kMinHeight = 680;
constexpr GdkRGBA kBackground{18 / 255.0, 4 / 255.0, 6 / 255.0, 1.0};
constexpr const char* kScheme = "tarvik";
constexpr const char* kHost = "app";
// Bodies the page posts are small; this only stops a runaway one.
constexpr gsize kMaxRequestBody = 64u << 20;

constexpr const char* kMethodNames[] = {"TznQuit", "TznWindowMinimise", "TznWindowToggleMaximise",
                                        "TznOpenURL", "TznSelectFolder"};
constexpr const char* kDragMessage = "tarvikDrag";

bool openableAddress(std::string_view url) {
  std::string u = trim(url);
  return startsWithFold(u, "http://") || startsWithFold(u, "https://") ||
         startsWithFold(u, "mailto:");
}

// The web process's memory: below the conservative share nothing happens;
// above it caches are dropped and the garbage collector runs.
WebKitMemoryPressureSettings* leanMemoryPressure() {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, 256);  // MiB
  webkit_memory_pressure_settings_set_conservative_threshold(m, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(m, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(m, 10);
  return m;
}

void initGtkNames() {
  static bool done = false;
  if (done) return;
  done = true;
  g_set_prgname("tarvik");
  g_set_application_name("Tarvik Ai");
}

// ---------------------------------------------------------------------------
// API requests: GTK thread -> worker thread -> GTK thread.

// What the workers share with the shell; outlives the shell while a worker
// still runs.
struct ApiBackend {
  std::function<ApiResponse(const ApiRequest&)> api;
  Context root = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // GUARDED_BY(mu)
};

// One answer travelling back to the GTK thread. Holds one reference to the
// scheme request, released there.
struct SchemeAnswer {
  WebKitURISchemeRequest* request = nullptr;
  int status = 200;
  std::string contentType;
  HttpHeaders headers;
  std::string body;
  int streamFd = -1;  // read end of a streamed answer, or -1
};

void finishRequest(WebKitURISchemeRequest* request, int status, const std::string& contentType,
                   const HttpHeaders& headers, GInputStream* stream, gint64 length) {
  auto response =
      GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response.get(), contentType.c_str());
  // Setting headers drops the content type given above, so it goes in here too.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", contentType.c_str());
  for (auto& [k, v] : headers)
    if (!equalFoldASCII(k, "Content-Type") && !equalFoldASCII(k, "Content-Length"))
      soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finishWithBytes(WebKitURISchemeRequest* request, int status, const std::string& contentType,
                     const HttpHeaders& headers, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  finishRequest(request, status, contentType, headers, stream.get(), length);
}

gboolean deliverAnswer(gpointer data) {
  std::unique_ptr<SchemeAnswer> a(static_cast<SchemeAnswer*>(data));
  if (a->streamFd >= 0) {
    auto stream = GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(a->streamFd, TRUE));
    finishRequest(a->request, a->status, a->contentType, a->headers, stream.get(), -1);
  } else {
    finishWithBytes(a->request, a->status, a->contentType, a->headers, std::move(a->body));
  }
  g_object_unref(a->request);
  return G_SOURCE_REMOVE;
}

void postAnswer(std::unique_ptr<SchemeAnswer> a) {
  g_main_context_invoke(nullptr, deliverAnswer, a.release());
}

// Writes a streamed answer into the socket WebKit reads from. A closed
// reader (the page went away) makes write() false.
class SocketSink : public StreamSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// Ends a streamed request's context as soon as WebKit closes its end of the
// socket (the page aborted the fetch or went away), even while the stream is
// waiting on something slow and writes nothing.
class ReaderWatch {
 public:
  ReaderWatch(int fd, Context ctx) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([fd, ctx = std::move(ctx), stop = stop_[0]] {
      // Only a hang-up or an error counts: the read side of our end already
      // sees the end of input, as WebKit never writes.
      pollfd fds[2] = {{fd, 0, 0}, {stop, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLHUP | POLLERR)) {
          ctx.cancel();
          return;
        }
      }
    });
  }
  ~ReaderWatch() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

void runApiRequest(const std::shared_ptr<ApiBackend>& backend, ApiRequest req,
                   WebKitURISchemeRequest* request) {
  ApiResponse r;
  try {
    r = backend->api(req);
  } catch (...) {
    r = jsonError(500, "internal error");
  }
  auto a = std::make_unique<SchemeAnswer>();
  a->request = request;
  a->status = r.status;
  a->contentType = r.contentType;
  a->headers = std::move(r.headers);
  bool hasCacheControl = false;
  for (auto& [k, v] : a->headers)
    hasCacheControl = hasCacheControl || equalFoldASCII(k, "Cache-Control");
  if (!hasCacheControl)
    a->headers.emplace_back("Cache-Control", r.stream ? "no-cache" : "no-store");
  if (!r.stream) {
    a->body = std::move(r.body);
    postAnswer(std::move(a));
    return;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ApiResponse e = jsonError(500, "cannot stream the answer");
    a->status = e.status;
    a->contentType = e.contentType;
    a->body = std::move(e.body);
    postAnswer(std::move(a));
    return;
  }
  ::shutdown(fds[0], SHUT_WR);
  a->streamFd = fds[0];
  postAnswer(std::move(a));
  SocketSink sink(fds[1]);
  {
    ReaderWatch watch(fds[1], req.ctx);
    try {
      r.stream(sink);
    } catch (...) {
      // The answer simply ends; its status has already gone out.
    }
  }
  ::close(fds[1]);
}

void startWorker(const std::shared_ptr<ApiBackend>& backend, ApiRequest req,
                 WebKitURISchemeRequest* request) {
  {
    std::lock_guard lock(backend->mu);
    ++backend->running;
  }
  // Each request gets its own thread, as in serve mode: long polls may wait
  // for 25 s and must not hold up anything else. The backend counts them so
  // the shell can wait for them when it closes.
  std::thread([backend, req = std::move(req), request]() mutable {
    runApiRequest(backend, std::move(req), request);
    std::lock_guard lock(backend->mu);
    --backend->running;
    backend->idle.notify_all();
  }).detach();
}

std::multimap<std::string, std::string> decodeQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string plus = replaceAll(s, "+", " ");
    gchar* d = g_uri_unescape_string(plus.c_str(), nullptr);
    std::string v = d ? d : plus;
    g_free(d);
    return v;
  };
  for (auto& part : splitString(raw, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos)
      out.emplace(decode(part), "");
    else
      out.emplace(decode(std::string_view(part).substr(0, eq)),
                  decode(std::string_view(part).substr(eq + 1)));
  }
  return out;
}

// A request whose body is still being read on the GTK thread.
struct PendingBody {
  std::shared_ptr<ApiBackend> backend;
  ApiRequest req;
  WebKitURISchemeRequest* request = nullptr;  // one reference
  GMemoryOutputStream* sink = nullptr;        // one reference
};

void onBodyRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBody> p(static_cast<PendingBody*>(data));
  GError* error = nullptr;
  gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
  if (n < 0 || g_memory_output_stream_get_data_size(p->sink) > kMaxRequestBody) {
    g_clear_error(&error);
    ApiResponse e = jsonError(400, "invalid body");
    finishWithBytes(p->request, e.status, e.contentType, {{"Cache-Control", "no-store"}},
                    std::move(e.body));
    g_object_unref(p->request);
    g_object_unref(p->sink);
    return;
  }
  auto* data8 = static_cast<const char*>(g_memory_output_stream_get_data(p->sink));
  p->req.body.assign(data8 ? data8 : "", g_memory_output_stream_get_data_size(p->sink));
  g_object_unref(p->sink);
  startWorker(p->backend, std::move(p->req), p->request);
}

// ---------------------------------------------------------------------------
// Resize edges: the window has no frame, so thin input strips along its
// border start the window manager's resize.

struct EdgeSpec {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign, valign;
  int width, height;
};

constexpr int kEdge = 5, kCorner = 12;
constexpr EdgeSpec kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner},
};

}  // namespace

// ---------------------------------------------------------------------------

struct WindowShell::Impl {
  ShellOptions opts;
  std::shared_ptr<ApiBackend> backend = std::make_shared<ApiBackend>();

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

  ~Impl() {
    backend->root.cancel();
    for (auto& r : chooserReplies) webkit_script_message_reply_unref(r.reply);
    chooserReplies.clear();
    if (chooser) {
      g_signal_handlers_disconnect_by_data(chooser.get(), this);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser.get()));
      chooser.reset();
    }
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      if (view) g_signal_handlers_disconnect_by_data(view, this);
      gtk_widget_destroy(window);
    }
  }

  // --- the scheme -----------------------------------------------------------

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->handleScheme(request);
  }

  void handleScheme(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path, host, rawQuery;
    if (GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr)) {
      path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
      host = g_uri_get_host(u) ? g_uri_get_host(u) : "";
      rawQuery = g_uri_get_query(u) ? g_uri_get_query(u) : "";
      g_uri_unref(u);
    } else {
      const char* p = webkit_uri_scheme_request_get_path(request);
      path = p ? p : "";
      host = kHost;
    }
    const char* m = webkit_uri_scheme_request_get_http_method(request);
    std::string method = m && *m ? m : "GET";

    if (host != kHost) return notFound(request);
    if (path.starts_with("/api/")) return handleApi(request, method, path, rawQuery);

    auto asset = findPageAsset(path);
    if (!asset || (method != "GET" && method != "HEAD")) return notFound(request);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr));
    finishRequest(request, 200, std::string(asset->contentType),
                  {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}},
                  stream.get(), static_cast<gint64>(asset->data.size()));
  }

  static void notFound(WebKitURISchemeRequest* request) {
    finishWithBytes(request, 404, "text/plain; charset=utf-8",
                    {{"X-Content-Type-Options", "nosniff"}}, "404 page not found\n");
  }

  void handleApi(WebKitURISchemeRequest* request, const std::string& method,
                 const std::string& path, const std::string& rawQuery) {
    ApiRequest req;
    req.method = method;
    req.path = path;
    req.query = decodeQuery(rawQuery);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer out) {
            static_cast<HttpHeaders*>(out)->emplace_back(name, value);
          },
          &req.headers);
    }
    req.ctx = Context::withCancel(backend->root);
    g_object_ref(request);

    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return startWorker(backend, std::move(req), request);
    // The body is read here, without blocking, before the worker starts.
    auto* p = new PendingBody{backend, std::move(req), request,
                              G_MEMORY_OUTPUT_STREAM(g_memory_output_stream_new_resizable())};
    g_output_stream_splice_async(
        G_OUTPUT_STREAM(p->sink), body,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                              G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr, onBodyRead, p);
    g_object_unref(body);
  }

  // --- window methods -------------------------------------------------------

  template <int N>
  static gboolean onMethod(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Impl*>(self)->callMethod(N, value, reply);
    return TRUE;
  }

  void callMethod(int which, JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    auto answerNothing = [&] {
      auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_null(js));
      webkit_script_message_reply_return_value(reply, v.get());
    };
    auto answerText = [&](const std::string& text) {
      auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js, text.c_str()));
      webkit_script_message_reply_return_value(reply, v.get());
    };
    switch (which) {
      case 0:  // TznQuit: answer first, then leave from a fresh main-loop turn.
        answerNothing();
        g_idle_add(
            [](gpointer self) -> gboolean {
              auto* im = static_cast<Impl*>(self);
              if (im->opts.quit) im->opts.quit();
              return G_SOURCE_REMOVE;
            },
            this);
        return;
      case 1:
        gtk_window_iconify(GTK_WINDOW(window));
        return answerNothing();
      case 2:
        if (gtk_window_is_maximized(GTK_WINDOW(window)))
          gtk_window_unmaximize(GTK_WINDOW(window));
        else
          gtk_window_maximize(GTK_WINDOW(window));
        return answerNothing();
      case 3: {
        std::string url;
        if (jsc_value_is_string(value)) {
          gchar* s = jsc_value_to_string(value);
          url = s ? s : "";
          g_free(s);
        }
        if (isBlank(url)) return answerText("{\"ok\":false}");
        // Only http, https and mailto addresses are opened; anything else
        // answers as not opened rather than pretending it was.
        bool opened =
            openableAddress(url) && (opts.openUrl ? opts.openUrl(url) : openInBrowser(url));
        return answerText(opened ? "{\"ok\":true}" : "{\"ok\":false}");
      }
      case 4:
        return selectFolder(js, reply);
    }
  }

  void selectFolder(JSCContext* js, WebKitScriptMessageReply* reply) {
    chooserReplies.push_back(
        {webkit_script_message_reply_ref(reply), GObjectPtr<JSCContext>::retain(js)});
    if (chooser) return;  // already open: every caller gets its answer
    chooser = GObjectPtr<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new("Select Workspace Folder", GTK_WINDOW(window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    g_signal_connect(chooser.get(), "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer self) {
                       static_cast<Impl*>(self)->folderChosen(d, response);
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.get()));
  }

  void folderChosen(GtkNativeDialog* dialog, gint response) {
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = f;
        g_free(f);
      }
    }
    if (isBlank(path)) path.clear();
    auto replies = std::move(chooserReplies);
    chooserReplies.clear();
    auto done = std::move(chooser);  // dropped after the answers are sent
    for (auto& r : replies) {
      auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(r.js.get(), path.c_str()));
      webkit_script_message_reply_return_value(r.reply, v.get());
      webkit_script_message_reply_unref(r.reply);
    }
    g_signal_handlers_disconnect_by_data(done.get(), this);
  }

  // --- moving and resizing the frameless window ----------------------------

  static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (e->button == GDK_BUTTON_PRIMARY && e->type == GDK_BUTTON_PRESS) {
      im->press = {true, e->button, e->x_root, e->y_root};
      im->moveArmed = false;
    }
    return FALSE;  // the page still sees every press
  }

  static gboolean onRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (e->button == im->press.button) {
      im->press.held = false;
      im->moveArmed = false;
    }
    return FALSE;
  }

  static gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (!im->moveArmed || !im->press.held || !(e->state & GDK_BUTTON1_MASK)) return FALSE;
    gint threshold = 8;
    g_object_get(gtk_settings_get_default(), "gtk-dnd-drag-threshold", &threshold, nullptr);
    double dx = e->x_root - im->press.xRoot, dy = e->y_root - im->press.yRoot;
    if (dx * dx + dy * dy < double(threshold) * threshold) return FALSE;
    im->moveArmed = false;
    im->press.held = false;  // the window manager has the pointer now
    int button = static_cast<int>(im->press.button);
    int x = static_cast<int>(im->press.xRoot), y = static_cast<int>(im->press.yRoot);
    if (im->opts.beginMove)
      im->opts.beginMove(button, x, y, e->time);
    else
      gtk_window_begin_move_drag(GTK_WINDOW(im->window), button, x, y, e->time);
    return FALSE;
  }

  static void onDragMessage(WebKitUserContentManager*, JSCValue*, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    // The report comes after the press; a press already released moves nothing.
    if (im->press.held) im->moveArmed = true;
  }

  static gboolean onEdgePress(GtkWidget* w, GdkEventButton* e, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return FALSE;
    auto edge =
        static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tarvik-edge")));
    gtk_window_begin_resize_drag(GTK_WINDOW(im->window), edge, static_cast<gint>(e->button),
                                 static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                 e->time);
    return TRUE;
  }

  static void onEdgeRealize(GtkWidget* w, gpointer) {
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "tarvik-cursor"));
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw || !name) return;
    if (GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), name)) {
      gdk_window_set_cursor(gw, c);
      g_object_unref(c);
    }
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    bool full = e->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    for (auto* edge : im->edges) gtk_widget_set_visible(edge, !full);
    return FALSE;
  }

  // --- page life ------------------------------------------------------------

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self)->runPageReadyScript();
  }

  void runPageReadyScript() {
    ++pageReadyRuns;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kWindowControlsScript, -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    bool ours = u.starts_with(std::string(kScheme) + "://" + kHost + "/");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (ours || u == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The window shows only our page; links elsewhere open in the browser.
    webkit_policy_decision_ignore(decision);
    bool userAsked =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (!ours && userAsked && openableAddress(u)) {
      if (im->opts.openUrl)
        im->opts.openUrl(u);
      else
        openInBrowser(u);
    }
    return TRUE;
  }

  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Voice mode records from the microphone; nothing else is granted.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      if (webkit_user_media_permission_is_for_audio_device(media) &&
          !webkit_user_media_permission_is_for_video_device(media)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* im = static_cast<Impl*>(self);
    if (im->opts.quit) im->opts.quit();
    return TRUE;  // the shell's owner destroys the window
  }

  // --- building -------------------------------------------------------------

  Status build() {
    // Once per process, before the first data manager: the network process.
    static const bool networkPressureSet = [] {
      WebKitMemoryPressureSettings* m = leanMemoryPressure();
      webkit_website_data_manager_set_memory_pressure_settings(m);
      webkit_memory_pressure_settings_free(m);
      return true;
    }();
    (void)networkPressureSet;
    WebKitWebsiteDataManager* data = nullptr;
    if (opts.dataDir.empty()) {
      data = webkit_website_data_manager_new_ephemeral();
    } else {
      // Local storage holds the page's settings, a custom model's key among
      // them: the folders are the owner's alone.
      for (const std::string& dir : {opts.dataDir, opts.cacheDir}) {
        if (dir.empty()) continue;
        (void)makeDirs(dir, 0700);
        ::chmod(dir.c_str(), 0700);
      }
      data = webkit_website_data_manager_new(
          "base-data-directory", opts.dataDir.c_str(), "base-cache-directory",
          (opts.cacheDir.empty() ? opts.dataDir : opts.cacheDir).c_str(), nullptr);
    }
    // The web process starts with this process's environment: its script
    // runs without JavaScriptCore's JIT tiers, whose code and profiling
    // memory one page drawn block by block does not need (JSC_useJIT set by
    // the user wins).
    g_setenv("JSC_useJIT", "false", FALSE);
    // One local page, loaded once: it needs no memory cache of other pages,
    // and the web process gives memory back early.
    WebKitMemoryPressureSettings* pressure = leanMemoryPressure();
    context = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                        "memory-pressure-settings", pressure, nullptr)));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context.get(), kScheme, onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    // A secure context (clipboard, microphone) whose fetch() reaches the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserScript* script =
        webkit_user_script_new(kWindowMethodsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    using Handler =
        gboolean (*)(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    constexpr Handler handlers[] = {onMethod<0>, onMethod<1>, onMethod<2>, onMethod<3>,
                                    onMethod<4>};
    for (int i = 0; i < 5; ++i) {
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(
              content.get(), kMethodNames[i], nullptr))
        return fail(std::string("cannot bind ") + kMethodNames[i]);
      std::string signal = std::string("script-message-with-reply-received::") + kMethodNames[i];
      g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(handlers[i]), this);
    }
    webkit_user_content_manager_register_script_message_handler(content.get(), kDragMessage);
    g_signal_connect(content.get(),
                     (std::string("script-message-received::") + kDragMessage).c_str(),
                     G_CALLBACK(onDragMessage), this);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", std::getenv("TARVIK_DEVTOOLS") != nullptr, "enable-media-stream",
        TRUE, "javascript-can-open-windows-automatically", FALSE,
        // Nothing to go back to: the page never navigates away.
        "enable-page-cache", FALSE,
        // Features the page never uses (it plays audio and records the
        // microphone, nothing more), so nothing of them is ever set up.
        "enable-webgl", FALSE, "enable-mediasource", FALSE, "enable-html5-database", FALSE,
        // Quirks are for other sites; the page is ours.
        "enable-site-specific-quirks", FALSE, nullptr);
    // Composited on a software GL renderer, the web process maps LLVM and
    // keeps large buffers (about 110 MiB) to draw what the CPU draws anyway.
    if (softwareRendering())
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                   "user-content-manager", content.get(), "settings", settings,
                                   nullptr));
    g_object_unref(settings);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kBackground);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarvik Ai");
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window.tarvik { background-color: rgb(18, 4, 6); }", -1,
                                    nullptr);
    GtkStyleContext* sc = gtk_widget_get_style_context(window);
    gtk_style_context_add_class(sc, "tarvik");
    gtk_style_context_add_provider(sc, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_size_request(overlay, kMinWidth, kMinHeight);
    gtk_container_add(GTK_CONTAINER(overlay), view);
    for (const auto& spec : kEdges) {
      GtkWidget* box = gtk_event_box_new();
      gtk_widget_set_halign(box, spec.halign);
      gtk_widget_set_valign(box, spec.valign);
      gtk_widget_set_size_request(box, spec.width, spec.height);
      gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
      g_object_set_data(G_OBJECT(box), "tarvik-edge", GINT_TO_POINTER(static_cast<int>(spec.edge)));
      g_object_set_data(G_OBJECT(box), "tarvik-cursor", const_cast<char*>(spec.cursor));
      g_signal_connect(box, "button-press-event", G_CALLBACK(onEdgePress), this);
      g_signal_connect(box, "realize", G_CALLBACK(onEdgeRealize), nullptr);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
      edges.push_back(box);
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);

    gtk_widget_add_events(
        view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(onRelease), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
    return {};
  }
};

// ---------------------------------------------------------------------------

WindowShell::WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowShell::~WindowShell() {
  drainRequests(std::chrono::seconds(5));
}

Result<std::unique_ptr<WindowShell>> WindowShell::create(ShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->backend->api = impl->opts.window.api;
  if (!impl->backend->api)
    impl->backend->api = [](const ApiRequest& r) { return jsonError(404, "not found: " + r.path); };
  if (auto s = impl->build(); !s) return fail(s.error());
  return std::unique_ptr<WindowShell>(new WindowShell(std::move(impl)));
}

void WindowShell::start() {
  if (impl_->started) return;
  impl_->started = true;
  gtk_widget_show_all(impl_->window);
  if (impl_->opts.window.onStartup) impl_->opts.window.onStartup();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(impl_->view), kPageUri);
}

GtkWindow* WindowShell::gtkWindow() const {
  return GTK_WINDOW(impl_->window);
}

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
  if (!pumpMainLoopUntil([&] { return outcome->done; }, timeout))
    return fail("script did not finish in time", ErrorKind::kTimeout);
  if (outcome->error) return fail(*outcome->error);
  return outcome->json;
}

Status WindowShell::saveScreenshot(const std::string& path) const {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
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

bool WindowShell::drainRequests(Clock::duration timeout) {
  auto& b = *impl_->backend;
  b.root.cancel();
  std::unique_lock lock(b.mu);
  return b.idle.wait_for(lock, timeout, [&] { return b.running == 0; });
}

bool softwareRendering() {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (forced && *forced && std::strcmp(forced, "0") != 0 &&
      g_ascii_strcasecmp(forced, "false") != 0)
    return true;
  // Without a render node we can open, Mesa draws on the CPU.
  glob_t nodes{};
  bool usable = false;
  if (::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (size_t i = 0; i < nodes.gl_pathc && !usable; ++i)
      usable = ::access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
  }
  ::globfree(&nodes);
  return !usable;
}

bool pumpMainLoopUntil(const std::function<bool()>& done, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  // A ticking source makes a blocking iteration wake up to look at the clock.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// ---------------------------------------------------------------------------

namespace {

// Runs the window until it is closed; kWindowNotShown with `error` set when
// GTK cannot open the display or the window cannot be built.
int showWindow(const WindowOptions& options, std::string& error) {
  initGtkNames();
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return kWindowNotShown;
  }
  ShellOptions so;
  so.window = options;
  so.quit = [] { gtk_main_quit(); };
  so.dataDir = joinPath(AppDir(), "webview");
  so.cacheDir = joinPath(joinPath(g_get_user_cache_dir(), "TarvikAi"), "webview");
  auto shell = WindowShell::create(std::move(so));
  if (!shell) {
    error = shell.error().message();
    return kWindowNotShown;
  }
  (*shell)->start();
  gtk_main();
  // Closing the window ends the process. Requests still running get a moment
  // to see their cancellation; one that does not end goes with the process.
  if (!(*shell)->drainRequests(std::chrono::seconds(2))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  shell->reset();
  return 0;
}

}  // namespace

}  // namespace tarvik

// The module's one entry point, found by the program with dlsym.
extern "C" __attribute__((visibility("default"))) int tarvik_window_run(
    const tarvik::WindowModuleCall* call) {
  if (!call || !call->options || !call->error) return tarvik::kWindowNotShown;
  if (call->version != tarvik::kWindowModuleVersion) {
    *call->error = "the window module does not match the program (rebuild both)";
    return tarvik::kWindowNotShown;
  }
  return tarvik::showWindow(*call->options, *call->error);
}
