#include "shell/serve_mode.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/memory.h"
#include "core/text.h"
#include "shell/page_assets.h"

namespace tarvik {

namespace {

// The page may talk to its own origin only and may not be framed. Styles may
// be inline (rendered Markdown and the highlighter set them); media and
// generated files arrive as data: and blob: addresses.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// True when `fd` is the accepted connection from `remotePort` to our `localPort`.
bool isConnection(int fd, int localPort, int remotePort) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || portOf(a) != remotePort)
    return false;
  len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && portOf(a) == localPort;
}

// The descriptor of the connection from `remotePort` to our `localPort`, or
// -1. The HTTP library does not hand it to handlers; `hint` (the descriptor
// this worker's previous connection had) is tried first.
int findConnectionFd(int hint, int localPort, int remotePort) {
  if (hint >= 0 && isConnection(hint, localPort, remotePort)) return hint;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int self = ::dirfd(d), found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    if (isConnection(fd, localPort, remotePort)) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The system's largest listen backlog.
int maxBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// Ends a request's context as soon as its client hangs up, so that a long
// poll or a long job stops holding a worker for nobody. One thread polls
// every connection that is in a handler for a hang-up. Most requests end
// within milliseconds: watching them costs no system call on the request's
// path. The thread picks new entries up within one period (and only then
// looks up their descriptors); it sleeps without a timeout once nothing has
// been watched for a while, and a new entry wakes it.
class HangupWatcher {
 public:
  static constexpr int kPeriodMs = 100;
  static constexpr auto kLinger = std::chrono::seconds(2);

  HangupWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~HangupWatcher() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    poke();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  // Watches the connection from `remotePort` to `localPort` until
  // unwatch(); `hint` is the descriptor it probably has (-1: unknown).
  uint64_t watch(int hint, int localPort, int remotePort, Context ctx) {
    uint64_t id;
    bool wake;
    {
      std::lock_guard l(mu_);
      id = ++next_;
      entries_.emplace(id, Entry{-1, hint, localPort, remotePort, false, std::move(ctx)});
      wake = sleeping_;
      sleeping_ = false;
    }
    if (wake) poke();
    return id;
  }
  // The connection's descriptor when it was looked up meanwhile, else -1.
  int unwatch(uint64_t id) {
    std::lock_guard l(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return -1;
    int fd = it->second.fd;
    entries_.erase(it);
    return fd;
  }

 private:
  struct Entry {
    int fd;  // -1 until looked up
    int hint, localPort, remotePort;
    bool lookedUp;
    Context ctx;
  };
  struct Lookup {
    uint64_t id;
    int hint, localPort, remotePort, fd;
  };

  void poke() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    std::vector<Lookup> lookups;
    auto lastBusy = std::chrono::steady_clock::now();
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      lookups.clear();
      bool timed;
      {
        std::lock_guard l(mu_);
        if (stop_) return;
        auto now = std::chrono::steady_clock::now();
        if (!entries_.empty()) lastBusy = now;
        for (auto& [id, e] : entries_) {
          if (e.fd >= 0) {
            fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
            ids.push_back(id);
          } else if (!e.lookedUp) {
            lookups.push_back({id, e.hint, e.localPort, e.remotePort, -1});
          }
        }
        sleeping_ = entries_.empty() && now - lastBusy > kLinger;
        timed = !sleeping_;
      }
      if (!lookups.empty()) {
        // The connections are open while their entries exist: their
        // descriptors cannot change under the lookup.
        for (auto& k : lookups) k.fd = findConnectionFd(k.hint, k.localPort, k.remotePort);
        std::lock_guard l(mu_);
        for (auto& k : lookups) {
          auto it = entries_.find(k.id);
          if (it == entries_.end()) continue;
          it->second.fd = k.fd;
          it->second.lookedUp = true;
        }
        continue;  // poll them at once
      }
      // A timed poll picks up new entries; an entry removed meanwhile may
      // be polled until then, and its events are ignored.
      if (::poll(fds.data(), fds.size(), timed ? kPeriodMs : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::vector<Context> gone;
      {
        std::lock_guard l(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          // The entry may have been removed (and the descriptor reused) since.
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          gone.push_back(std::move(it->second.ctx));
          entries_.erase(it);
        }
      }
      for (auto& c : gone) c.cancel();
    }
  }

  int wake_;
  std::thread thread_;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_ = 0;                  // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  bool sleeping_ = false;              // guarded by mu_: polls without a timeout
};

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

// httplib's ThreadPool starts all its workers at once and keeps them. This
// one starts a worker only when a request finds every worker busy, up to
// `max`, and a worker that waited `idleEnd` for work ends: serve mode starts
// with none, an idle page keeps two or three, and a burst leaves nothing
// behind.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t max, Clock::duration idleEnd) : max_(max), idleEnd_(idleEnd) {}

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && workers_.size() < max_) {
        uint64_t id = ++lastId_;
        // The worker waits for the lock held here, so it is in the table
        // before it looks.
        workers_.emplace(id, std::thread([this, id] { work(id); }));
      } else {
        wake_.notify_one();
      }
    }
    for (auto& t : ended) t.join();
  }

  // Runs the jobs still queued, then ends every worker.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, t] : workers_) threads.push_back(std::move(t));
      workers_.clear();
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work(uint64_t id) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woken = wake_.wait_for(lock, idleEnd_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken || jobs_.empty()) {
        // Idle too long: hand our thread to the next caller to join. When
        // stopping, shutdown() already holds it.
        if (auto it = workers_.find(id); it != workers_.end()) {
          ended_.push_back(std::move(it->second));
          workers_.erase(it);
        }
        return;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  const Clock::duration idleEnd_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;   // GUARDED_BY(mu_)
  std::map<uint64_t, std::thread> workers_;  // GUARDED_BY(mu_)
  std::vector<std::thread> ended_;           // GUARDED_BY(mu_): to be joined
  uint64_t lastId_ = 0;                      // GUARDED_BY(mu_)
  size_t idle_ = 0;                          // GUARDED_BY(mu_): workers waiting
  bool stopping_ = false;                    // GUARDED_BY(mu_)
};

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
  std::atomic<int> listenFd{-1};
  HangupWatcher hangups;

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

  // Only the header counts: a cookie would also reach every other server on
  // 127.0.0.1, as cookies do not tell ports apart.
  bool tokenPresent(const httplib::Request& req) const {
    return req.has_header("X-Tarvik-Token") &&
           sameSecret(req.get_header_value("X-Tarvik-Token"), opts.token);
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
    // The launch URL ("/?token=...") is the page itself: its script takes
    // the token into storage of this origin and out of the address bar.
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_header("Referrer-Policy", "no-referrer");
    auto asset = findPageAsset(req.path);
    if (!asset || (req.method != "GET" && req.method != "HEAD")) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-cache");
    // Written straight from the program's own copy of the page, not copied
    // into each answer.
    res.set_content_provider(
        asset->data.size(), std::string(asset->contentType),
        [data = asset->data](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(data.data() + offset, std::min<size_t>(length, 64 << 10));
        });
  }

  // A body over the transport's limit is refused before it reaches a
  // handler; the endpoint answers it as any body over the limit (its JSON
  // 400), not with the library's empty 413.
  bool handleTooLarge(const httplib::Request& req, httplib::Response& res) {
    if (res.status != 413 || !req.path.starts_with("/api/")) return false;
    if (!hostAllowed(req)) {
      sendJson(res, 403, jsonError(403, "forbidden"));
    } else if (!tokenPresent(req)) {
      sendJson(res, 401, jsonError(401, "unauthorized"));
    } else {
      handleApi(req, res, true);
    }
    return true;
  }

  void handleApi(const httplib::Request& req, httplib::Response& res, bool bodyTooLarge = false) {
    ApiRequest ar;
    ar.bodyTooLarge = bodyTooLarge;
    ar.method = req.method;
    ar.path = req.path;
    for (auto& [k, v] : req.params) ar.query.emplace(k, v);
    for (auto& [k, v] : req.headers) ar.headers.emplace_back(k, v);
    // The request object is the server's own: take its body instead of
    // copying up to 64 MiB.
    ar.body = std::move(const_cast<httplib::Request&>(req).body);
    const bool large = ar.body.size() >= kLargeBodyBytes;
    ar.ctx = Context::withCancel(root);
    // This worker serves one connection at a time: the descriptor its last
    // watched request had is the likely one.
    thread_local int lastFd = -1;
    uint64_t watched = hangups.watch(lastFd, req.local_port, req.remote_port, ar.ctx);
    ApiResponse r = opts.api(ar);
    // A streamed answer is produced after this returns: the connection stays
    // watched until the stream ends, so a client that leaves mid-stream ends
    // the work behind it at once, not at the next write.
    if (!r.stream) {
      if (int fd = hangups.unwatch(watched); fd >= 0) lastFd = fd;
    }
    if (large) {
      ar.body = std::string();
      releaseFreeMemory();
    }
    res.status = r.status;
    for (auto& [k, v] : r.headers)
      if (!equalFoldASCII(k, "Content-Type") && !equalFoldASCII(k, "Content-Length"))
        res.set_header(k, v);
    if (!res.has_header("Cache-Control"))
      res.set_header("Cache-Control", r.stream ? "no-cache" : "no-store");
    if (r.stream) {
      auto fn = std::make_shared<std::function<void(StreamSink&)>>(std::move(r.stream));
      res.set_chunked_content_provider(
          r.contentType,
          [fn](size_t, httplib::DataSink& sink) {
            HttplibSink s(sink);
            (*fn)(s);
            sink.done();
            return true;
          },
          [this, watched](bool) { hangups.unwatch(watched); });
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
  im->server.new_task_queue = [idle = im->opts.idleWorkerEnd] { return new GrowingPool(32, idle); };
  // Answers go out as a header write and a body write; with Nagle's algorithm
  // the body would wait for the client's delayed acknowledgement (40 ms).
  im->server.set_tcp_nodelay(true);
  // The page polls on one connection for as long as it is open.
  im->server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  im->server.set_payload_max_length(64ull << 20);
  im->server.set_error_handler(httplib::Server::HandlerWithResponse(
      [im](const httplib::Request& req, httplib::Response& res) {
        return im->handleTooLarge(req, res) ? httplib::Server::HandlerResponse::Handled
                                            : httplib::Server::HandlerResponse::Unhandled;
      }));
  im->server.set_read_timeout(30, 0);
  im->server.set_write_timeout(30, 0);
  im->server.set_socket_options([im](int sock) {
    httplib::default_socket_options(sock);
    // Never share a port with a listener that is already there (the
    // library asks for SO_REUSEPORT): a busy port must fail to bind so that
    // another one is taken. SO_REUSEADDR still lets a relaunch take its port
    // back while connections of the last run linger in TIME_WAIT.
    int no = 0, yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &no, sizeof no);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    im->listenFd = sock;
  });
  if (im->opts.port == 0 && im->opts.preferredPort > 0 && im->opts.preferredPort <= 65535 &&
      im->server.bind_to_port("127.0.0.1", im->opts.preferredPort)) {
    im->port = im->opts.preferredPort;
  } else if (im->opts.port == 0) {
    im->port = im->server.bind_to_any_port("127.0.0.1");
    if (im->port <= 0) return fail("cannot bind 127.0.0.1", ErrorKind::kIo);
  } else {
    if (!im->server.bind_to_port("127.0.0.1", im->opts.port))
      return fail("cannot bind 127.0.0.1:" + std::to_string(im->opts.port), ErrorKind::kIo);
    im->port = im->opts.port;
  }
  // The library listens with a backlog of 5, which resets bursts of new
  // connections; listening again raises it to the system's maximum.
  if (int fd = im->listenFd.load(); fd >= 0) ::listen(fd, maxBacklog());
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
