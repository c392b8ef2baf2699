#include "shell/callback_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace tarvik {

namespace {

class HttpListener : public CallbackListener {
 public:
  // stop() ends listen_after_bind() on the thread. The join waits for that thread, and the tests
  // expect reset() to return only after a running handler has finished.
  ~HttpListener() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }

  httplib::Server server;
  std::thread thread;
};

}  // namespace

Result<std::unique_ptr<CallbackListener>> CallbackServer::listen(int port, const std::string& path,
                                                                 CallbackHandler handler) {
  auto l = std::make_unique<HttpListener>();
  l->server.Get(
      path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        CallbackRequest r;
        for (auto& [k, v] : req.params) r.query.emplace(k, v);
        CallbackPage page = handler(r);
        res.status = page.status;
        res.set_content(page.body, page.contentType);
      });
  // Not the library's default SO_REUSEPORT: a port another server holds
  // must fail to bind rather than be shared with it.
  l->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!l->server.bind_to_port("127.0.0.1", port))
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", port), ErrorKind::kIo);
  HttpListener* raw = l.get();
  // The thread holds a raw pointer, which is valid because the listener that owns the server also
  // joins this thread before it is destroyed.
  l->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  while (!l->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<CallbackListener>(std::move(l));
}

}  // namespace tarvik
