/*
 * Runs an httplib server on a loopback port in a background thread and sends every request of the
 * five registered methods through Impl::handle. handle records the request, looks up a handler by
 * path and answers with that handler's FakeResponse. The answer goes out either whole or as a
 * chunked stream driven by a byte-offset walk over the chunks. Impl's mutex guards the routes, the
 * recorded requests and the stopping flag. The destructor sets stopping and wakes any pauses
 * before stopping the server. freeLoopbackPort and loopbackListening probe loopback ports with
 * plain sockets.
 */
#include "fake_server.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace tarvik::fakes {

FakeResponse htmlResponse(std::string body, int status) {
  FakeResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, FakeHandler> routes;
  std::vector<RecordedRequest> requests;
  // Scripted delays end early when the server stops, so a test that is done
  // with a slow peer does not wait out its pauses at teardown.
  std::condition_variable stopped;
  bool stopping = false;

  // False when the server stopped during the pause.
  bool pause(int ms) {
    std::unique_lock lock(mu);
    // wait_for with a predicate returns true when stopping became true, so the negation means the
    // full pause passed.
    return !stopped.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // httplib would compress answers (brotli at its slowest) and hold a
    // streamed one back until the end; a fake answers plainly, piece by piece.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (auto& [k, v] : req.params) r.params.emplace(k, v);
    // Names are lower-cased; when a name appears twice, the last value iterated is the one kept.
    for (auto& [k, v] : req.headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), ::tolower);
      r.headers[lk] = v;
    }
    r.body = req.body;
    for (auto& [name, f] : req.files)
      r.parts.push_back({f.name, f.filename, f.content_type, f.content});
    // The handler is copied under the lock and called after it, so a handler can call on() or
    // requests() without deadlocking, and a slow handler does not hold up the recording of other
    // requests.
    FakeHandler h;
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      // An exact path beats "*".
      if (auto it = routes.find(req.path); it != routes.end())
        h = it->second;
      else if (auto any = routes.find("*"); any != routes.end())
        h = any->second;
    }
    if (!h) {
      res.status = 404;
      res.set_content("{\"error\":\"no such route\"}", "application/json");
      return;
    }
    FakeResponse fr = h(r);
    // A pause cut short by the server stopping gives 503 with no body.
    if (fr.delayMs && !pause(fr.delayMs)) {
      res.status = 503;
      return;
    }
    res.status = fr.status;
    for (auto& [k, v] : fr.headers) res.set_header(k, v);
    if (fr.chunks.empty()) {
      res.set_content(fr.body, fr.contentType);
      return;
    }
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(fr.chunks));
    int delay = fr.chunkDelayMs;
    bool drop = fr.dropAfterChunks;
    auto onChunk = fr.onChunk;
    // Total number of chunk writes across all rounds; a chunkRounds of 0 counts as 1, and two
    // chunks with three rounds give 6.
    const size_t total = chunks->size() * std::max<size_t>(1, fr.chunkRounds);
    res.set_chunked_content_provider(
        fr.contentType, [this, chunks, total, delay, drop, onChunk,
                         walk = std::make_shared<std::pair<size_t, size_t>>(0, 0)](
                            size_t offset, httplib::DataSink& sink) {
          // `offset` counts bytes sent and only grows; walk chunks by their sizes.
          auto& [i, pos] = *walk;
          // i is the chunk index counted over all rounds and pos is the byte offset where chunk i
          // starts; at wraps the index modulo the chunk list. With chunks "ab" and "cde" and two
          // rounds: offset 0 writes "ab", offset 2 moves to i 1 and pos 2 and writes "cde", and
          // offset 5 moves to i 2, which is "ab" again.
          auto at = [&](size_t k) -> const std::string& { return (*chunks)[k % chunks->size()]; };
          while (i < total && pos + at(i).size() <= offset) pos += at(i++).size();
          // Past the last chunk, dropping returns false so the connection closes without the
          // terminating chunk; otherwise done() ends the stream.
          if (i >= total) {
            if (drop) return false;
            sink.done();
            return true;
          }
          // The delay comes before every chunk except the first; a stop during it aborts the
          // stream.
          if (delay && i > 0 && !pause(delay)) return false;
          const std::string& c = at(i);
          // onChunk gets the overall index, which runs past the chunk count when there are several
          // rounds.
          if (onChunk) onChunk(i);
          return sink.write(c.data(), c.size());
        });
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto h = [im](const httplib::Request& req, httplib::Response& res) { im->handle(req, res); };
  for (auto* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    std::string method = m;
    if (method == "GET")
      im->server.Get(".*", h);
    else if (method == "POST")
      im->server.Post(".*", h);
    else if (method == "PUT")
      im->server.Put(".*", h);
    else if (method == "DELETE")
      im->server.Delete(".*", h);
    else
      im->server.Patch(".*", h);
  }
  // Bodies up to 64 MiB are accepted (64 << 20 bytes).
  im->server.set_payload_max_length(64ull << 20);
  // One request per connection: stop() then never waits on an idle keep-alive.
  im->server.set_keep_alive_max_count(1);
  // A streamed chunk goes out as several small writes; without this each
  // would wait for the reader's delayed acknowledgement, unlike a real gateway.
  im->server.set_tcp_nodelay(true);
  // bind_to_any_port lets the system choose a free port and returns it. Listening starts on the
  // thread, and the loop after it waits until the server reports running, so a request sent right
  // after construction finds it ready.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  // Notifying after setting stopping ends handlers that sit in pause; stop() and join follow. The
  // raw Impl pointer held by the handlers stays valid because impl_ is freed only after the join.
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::on(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

void FakeServer::onJson(const std::string& path, int status, const std::string& body) {
  // Uses FakeResponse's default content type, application/json.
  on(path, [status, body](const RecordedRequest&) {
    FakeResponse r;
    r.status = status;
    r.body = body;
    return r;
  });
}

int FakeServer::port() const {
  return impl_->port;
}
std::string FakeServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the test can read it while requests keep arriving.
  return impl_->requests;
}

std::vector<RecordedRequest> FakeServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick, and getsockname reports the pick; the result is 0 when the
  // socket, bind or lookup fails.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool loopbackListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // connect succeeds only when something accepts on the port; a failed socket() gives fd -1 and a
  // false result.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tarvik::fakes
