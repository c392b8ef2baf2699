#include "core/run_captured.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/process_internal.h"

namespace tarvik {

using namespace process_detail;

Result<CapturedRun> runCaptured(const Context& ctx, ProcessOptions opts,
                                const CaptureOptions& capture) {
  opts.stdoutMode = Stdio::kPipe;
  // Nothing starts once the context has ended.
  if (auto e = ctx.err()) return fail(*e);
  auto spawned = Process::spawn(opts);
  if (!spawned) return fail(spawned.error());
  Process p = std::move(*spawned);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // A contained child tells of its end through the keeper's status pipe.
  Fd pidfd(p.contained() ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, p.pid(), 0)));
  // Declared after the descriptors it writes to, so it is gone before them.
  CancelHook hook;
  if (wake.get() >= 0) {
    int fd = wake.get();
    hook = ctx.onCancel([fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  CapturedRun run;
  std::string& out = run.output;
  char buf[65536];
  Clock::time_point drainUntil{};

  for (;;) {
    if (!run.killed && ctx.done()) {
      if (capture.kill) {
        capture.kill(p);
      } else {
        (void)p.killTree();
      }
      run.killed = true;
      drainUntil = Clock::now() + capture.drainAfterKill;
    }
    if (!p.status()) p.tryWait();
    if (p.stdoutFd() < 0 && p.stderrFd() < 0 && p.status()) break;
    if (run.killed && Clock::now() >= drainUntil) {
      break;
    }

    pollfd fds[4];
    nfds_t n = 0;
    int outSlot = -1, errSlot = -1;
    if (p.stdoutFd() >= 0) {
      outSlot = static_cast<int>(n);
      fds[n++] = {p.stdoutFd(), POLLIN, 0};
    }
    if (p.stderrFd() >= 0) {
      errSlot = static_cast<int>(n);
      fds[n++] = {p.stderrFd(), POLLIN, 0};
    }
    if (!run.killed && wake.get() >= 0) fds[n++] = {wake.get(), POLLIN, 0};
    const int exitFd = p.contained() ? p.exitNoticeFd() : pidfd.get();
    bool watchPid = !p.status() && exitFd >= 0;
    if (watchPid) fds[n++] = {exitFd, POLLIN, 0};

    std::optional<Clock::duration> wait;
    auto shorten = [&](Clock::duration d) {
      if (d < Clock::duration::zero()) d = Clock::duration::zero();
      if (!wait || d < *wait) wait = d;
    };
    if (run.killed) {
      shorten(drainUntil - Clock::now());
    } else if (auto left = ctx.remaining()) {
      shorten(*left);
    }
    // Without a pidfd the child's end is noticed by polling.
    if (!p.status() && exitFd < 0) shorten(std::chrono::milliseconds(20));

    timespec ts{};
    timespec* tsp = nullptr;
    if (wait) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    int r = ::ppoll(fds, n, tsp, nullptr);
    if (r < 0 && errno != EINTR) {
      // Should not happen; avoid a busy loop if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (r <= 0) continue;

    auto drain = [&](int slot, bool isOut) {
      if (slot < 0 || !(fds[slot].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fds[slot].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        isOut ? p.closeStdout() : p.closeStderr();
        return;
      }
      run.outputBytes += static_cast<uint64_t>(got);
      size_t room = capture.maxOutput > out.size() ? capture.maxOutput - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(got)));
    };
    drain(outSlot, true);
    drain(errSlot, false);
  }
  hook.reset();
  p.closeStdout();
  p.closeStderr();
  if (!p.status() || p.contained()) {
    // Reached after a kill whose pipes stayed open past the drain limit, and
    // for a contained child always: what it left running ends with it.
    (void)p.killTree();
  }
  run.status = *p.status();
  return run;
}

}  // namespace tarvik
