/*
 * Wraps poll, read and write for pipes so that a wait ends on readiness, on a timeout or when the
 * Context ends. Each wait makes its own eventfd WakeSignal and registers a cancel hook that
 * notifies it, so a cancel from another thread breaks the poll. The Context's error is checked
 * both before and after every poll.
 */
#include "core/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tarvik {

namespace {

int pollTimeoutMs(const Context& ctx, std::optional<Clock::duration> timeout) {
  std::optional<Clock::duration> left = ctx.remaining();
  if (timeout && (!left || *timeout < *left)) left = timeout;
  if (!left) return -1;
  // Takes the shorter of the Context's remaining time and `timeout`, rounded up so that 0.3 ms
  // sleeps 1 ms instead of spinning. No bound at all gives -1, which is poll's endless wait, and
  // the clamp keeps very large values within int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

Error pollError(int err) {
  return Error::io(std::string("poll: ") + std::strerror(err));
}

}  // namespace

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::notify() {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() {
  uint64_t n;
  // A single read returns the eventfd counter and resets it to zero; the next read on the
  // non-blocking descriptor then fails with EAGAIN and ends the loop.
  while (::read(fd_, &n, sizeof n) > 0) {
  }
}

Result<std::vector<bool>> waitReadable(const Context& ctx, std::span<const int> fds,
                                       std::optional<Clock::duration> timeout) {
  // The context's end wakes the poll through one more descriptor.
  WakeSignal ended;
  CancelHook hook = ctx.onCancel([&ended] { ended.notify(); });
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  polled.push_back({ended.fd(), POLLIN, 0});
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    int rc = ::poll(polled.data(), polled.size(), pollTimeoutMs(ctx, timeout));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(pollError(errno));
    if (auto e = ctx.err()) return fail(*e);
    std::vector<bool> ready(fds.size());
    // A negative descriptor never counts as ready; poll also leaves its revents at zero.
    for (size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i] >= 0 && polled[i].revents != 0;
    return ready;
  }
}

Status waitWritable(const Context& ctx, int fd) {
  WakeSignal ended;
  CancelHook hook = ctx.onCancel([&ended] { ended.notify(); });
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ended.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, pollTimeoutMs(ctx, std::nullopt));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(pollError(errno));
    if (auto e = ctx.err()) return fail(*e);
    // Any revents counts, including POLLERR or POLLHUP.
    if (fds[0].revents) return {};
  }
}

PipeRead readPipe(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got > 0) return {static_cast<size_t>(got), false};
    if (got == 0) return {0, true};
    if (errno == EINTR) continue;
    // EAGAIN on an empty but open pipe is not the end; any other error is reported as one.
    return {0, errno != EAGAIN};
  }
}

Result<size_t> writePipe(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(Error::io(std::string("write to pipe: ") + std::strerror(errno)));
  }
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(Error::io(std::string("fcntl: ") + std::strerror(errno)));
  return {};
}

bool pipeHungUp(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace tarvik
