// The tarvik:// scheme: the page's files from the embedded bundle, and the
// API, each request on a worker thread of its own.
#include "shell/page_transport_gtk.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "shell/gobject_ptr.h"
#include "shell/page_assets.h"

namespace tarvik {

namespace {

// Bodies the page posts are small; this only stops a runaway one.
constexpr gsize kMaxRequestBody = 64u << 20;

}  // namespace

// What the workers share with the transport; outlives it while a worker
// still runs.
struct PageTransport::Backend {
  std::function<ApiResponse(const ApiRequest&)> api;
  Context root = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // GUARDED_BY(mu)
};

namespace {

using ApiBackend = PageTransport::Backend;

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

}  // namespace

PageTransport::PageTransport(std::function<ApiResponse(const ApiRequest&)> api)
    : backend_(std::make_shared<Backend>()) {
  backend_->api = std::move(api);
}

PageTransport::~PageTransport() {
  cancelAll();
}

void PageTransport::registerOn(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, onRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context (clipboard, microphone) whose fetch() reaches the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

void PageTransport::cancelAll() {
  backend_->root.cancel();
}

bool PageTransport::drain(Clock::duration timeout) {
  auto& b = *backend_;
  b.root.cancel();
  std::unique_lock lock(b.mu);
  return b.idle.wait_for(lock, timeout, [&] { return b.running == 0; });
}

void PageTransport::onRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageTransport*>(self)->handle(request);
}

void PageTransport::handle(WebKitURISchemeRequest* request) {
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
    host = kPageHost;
  }
  const char* m = webkit_uri_scheme_request_get_http_method(request);
  std::string method = m && *m ? m : "GET";

  if (host != kPageHost) return notFound(request);
  if (path.starts_with("/api/")) return handleApi(request, method, path, rawQuery);

  auto asset = findPageAsset(path);
  if (!asset || (method != "GET" && method != "HEAD")) return notFound(request);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr));
  finishRequest(request, 200, std::string(asset->contentType),
                {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}},
                stream.get(), static_cast<gint64>(asset->data.size()));
}

void PageTransport::handleApi(WebKitURISchemeRequest* request, const std::string& method,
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
  req.ctx = Context::withCancel(backend_->root);
  g_object_ref(request);

  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return startWorker(backend_, std::move(req), request);
  // The body is read here, without blocking, before the worker starts.
  auto* p = new PendingBody{backend_, std::move(req), request,
                            G_MEMORY_OUTPUT_STREAM(g_memory_output_stream_new_resizable())};
  g_output_stream_splice_async(
      G_OUTPUT_STREAM(p->sink), body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                            G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, onBodyRead, p);
  g_object_unref(body);
}

void PageTransport::notFound(WebKitURISchemeRequest* request) {
  finishWithBytes(request, 404, "text/plain; charset=utf-8",
                  {{"X-Content-Type-Options", "nosniff"}}, "404 page not found\n");
}

}  // namespace tarvik
