#include "shell/serve_mode.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "shell/page_assets.h"

namespace tarvik {

namespace {

constexpr const char* kCookieName = "tarvik_token";

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieValue(const std::string& header, std::string_view name) {
  for (auto& part : splitString(header, ";")) {
    std::string p = trim(part);
    if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '=')
      return p.substr(name.size() + 1);
  }
  return "";
}

class HttplibSink : public StreamSink {
 public:
  explicit HttplibSink(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view data) override {
    if (!sink_.is_writable()) return false;
    return sink_.write(data.data(), data.size());
  }

 private:
  httplib::DataSink& sink_;
};

void sendJson(httplib::Response& res, int status, const ApiResponse& r) {
  res.status = status;
  res.set_content(r.body, r.contentType);
}

}  // namespace

std::string launchToken() {
  if (const char* t = std::getenv("TARVIK_TOKEN"); t && *t) return t;
  auto bytes = randomBytes(16);
  return bytes ? hexEncode(*bytes) : hexEncode(sha256(std::to_string(std::rand())));
}

struct LoopbackServer::Impl {
  ServeOptions opts;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Context root = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  bool hostAllowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    }
    return true;
  }

  bool tokenPresent(const httplib::Request& req) const {
    if (req.has_header("X-Tarvik-Token") && sameSecret(req.get_header_value("X-Tarvik-Token"), opts.token))
      return true;
    std::string c = cookieValue(req.get_header_value("Cookie"), kCookieName);
    return !c.empty() && sameSecret(c, opts.token);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // httplib would compress every JSON answer with brotli at its highest
    // quality when the client accepts it; over loopback that only burns CPU
    // (most of a streamed turn's cost). The request object is the server's own.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (!hostAllowed(req)) return sendJson(res, 403, jsonError(403, "forbidden"));
    if (req.path.starts_with("/api/")) {
      if (!tokenPresent(req)) return sendJson(res, 401, jsonError(401, "unauthorized"));
      return handleApi(req, res);
    }
    if (req.path == "/" && req.has_param("token")) {
      // The launch URL: trade the token for a cookie and drop it from the
      // address bar.
      if (sameSecret(req.get_param_value("token"), opts.token)) {
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + opts.token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect("/");
        return;
      }
    }
    auto asset = findPageAsset(req.path);
    if (!asset || (req.method != "GET" && req.method != "HEAD")) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(asset->data), std::string(asset->contentType));
  }

  void handleApi(const httplib::Request& req, httplib::Response& res) {
    ApiRequest ar;
    ar.method = req.method;
    ar.path = req.path;
    for (auto& [k, v] : req.params) ar.query.emplace(k, v);
    for (auto& [k, v] : req.headers) ar.headers.emplace_back(k, v);
    ar.body = req.body;
    ar.ctx = Context::withCancel(root);
    ApiResponse r = opts.api(ar);
    res.status = r.status;
    for (auto& [k, v] : r.headers)
      if (!equalFoldASCII(k, "Content-Type") && !equalFoldASCII(k, "Content-Length")) res.set_header(k, v);
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", r.stream ? "no-cache" : "no-store");
    if (r.stream) {
      auto fn = std::make_shared<std::function<void(StreamSink&)>>(std::move(r.stream));
      res.set_chunked_content_provider(r.contentType, [fn](size_t, httplib::DataSink& sink) {
        HttplibSink s(sink);
        (*fn)(s);
        sink.done();
        return true;
      });
      return;
    }
    res.set_content(std::move(r.body), r.contentType);
  }
};

LoopbackServer::LoopbackServer(ServeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<int> LoopbackServer::start() {
  Impl* im = impl_.get();
  auto h = [im](const httplib::Request& req, httplib::Response& res) { im->handle(req, res); };
  im->server.Get(".*", h);
  im->server.Post(".*", h);
  im->server.Put(".*", h);
  im->server.Delete(".*", h);
  im->server.Patch(".*", h);
  im->server.Options(".*", h);
  // Long polls hold a worker each; leave plenty for everything else.
  im->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  im->server.set_payload_max_length(64ull << 20);
  im->server.set_read_timeout(30, 0);
  im->server.set_write_timeout(30, 0);
  if (im->opts.port == 0) {
    im->port = im->server.bind_to_any_port("127.0.0.1");
    if (im->port <= 0) return fail("cannot bind 127.0.0.1", ErrorKind::kIo);
  } else {
    if (!im->server.bind_to_port("127.0.0.1", im->opts.port))
      return fail("cannot bind 127.0.0.1:" + std::to_string(im->opts.port), ErrorKind::kIo);
    im->port = im->opts.port;
  }
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return im->port;
}

std::string LoopbackServer::launchUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->opts.token;
}

void LoopbackServer::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->root.cancel();
  impl_->server.stop();
  impl_->cv.notify_all();
}

}  // namespace tarvik
