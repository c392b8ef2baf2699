/*
 * Runs a loopback TCP listener on its own thread that accepts connections and stores whatever the
 * clients send, but never writes a byte back. The constructor binds, starts the poll loop, and
 * publishes the port. After that, received() copies the per-connection buffers under the mutex the
 * loop shares with it. The destructor wakes the loop through a pipe, joins the thread, and only
 * then closes the sockets, so the loop never polls a descriptor that has already been closed.
 */
#include "silent_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvik::fakes {

struct SilentServer::Impl {
  int listenFd = -1;
  int wakeRead = -1, wakeWrite = -1;  // ends the loop from the destructor
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  struct Conn {
    int fd;
    size_t index;  // into inbound
  };
  std::vector<Conn> conns;           // guarded by mu; the open ones
  std::vector<std::string> inbound;  // guarded by mu; one per connection ever accepted

  // Accepts and reads everything, writes nothing, until woken.
  void loop() {
    // The poll set is rebuilt on every pass from the current conns, so a connection accepted in
    // one pass is first read in the next. Slot 0 is always the wake pipe and slot 1 the listener.
    for (;;) {
      std::vector<pollfd> fds{{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
      {
        std::lock_guard lock(mu);
        for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      }
      // With no timeout, poll blocks until an event arrives, and an interrupted or failed call
      // just tries again.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      // Any event on the wake pipe, including a hang-up, ends the thread.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int c = ::accept(listenFd, nullptr, nullptr);
        if (c >= 0) {
          std::lock_guard lock(mu);
          conns.push_back({c, inbound.size()});
          inbound.emplace_back();
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu);
        for (auto& c : conns) {
          if (c.fd != fds[i].fd) continue;
          if (n > 0) {
            // The index stays valid because inbound only ever grows, even as closed connections
            // are removed from conns.
            inbound[c.index].append(buf, static_cast<size_t>(n));
          } else {
            // The client gave up: keep what it sent, stop watching it.
            ::close(c.fd);
            c.fd = -1;
          }
        }
        // Closed connections are removed right away, and the next pass leaves them out of the poll
        // set.
        std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
      }
    }
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  int wake[2];
  if (::pipe(wake) != 0) throw std::runtime_error("pipe failed");
  im.wakeRead = wake[0];
  im.wakeWrite = wake[1];
  im.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The zero-initialised sin_port asks the kernel for a free port, and getsockname below reads
  // back the one it chose.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (im.listenFd < 0 || ::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(im.listenFd, 16) != 0 ||
      ::getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("silent server: ") + std::strerror(errno));
  im.port = ntohs(a.sin_port);
  // The thread holds a reference into the heap-allocated Impl, which stays put until the
  // destructor has joined the thread.
  im.thread = std::thread([&im] { im.loop(); });
}

SilentServer::~SilentServer() {
  Impl& im = *impl_;
  // A single byte on the pipe makes poll return with fds[0] set, which lets join() finish.
  char x = 1;
  (void)!::write(im.wakeWrite, &x, 1);
  im.thread.join();
  for (auto& c : im.conns) ::close(c.fd);
  ::close(im.listenFd);
  ::close(im.wakeRead);
  ::close(im.wakeWrite);
}

int SilentServer::port() const {
  return impl_->port;
}

std::string SilentServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> SilentServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inbound;
}

}  // namespace tarvik::fakes
