#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarvik {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Closes its descriptor on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Owns the spawn attribute objects for the length of one spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::vector<std::string> shellArgv(std::string_view command) {
  return {"/bin/sh", "-c", std::string(command)};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
      return nameOf(o) == nameOf(entry);
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::move(o.status_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

Process::~Process() {
  closeAll();
  if (pid_ > 0 && !status_) (void)killTree();
  pid_ = -1;
}

void Process::closeAll() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::closeStdin() { closeFd(in_); }
void Process::closeStdout() { closeFd(out_); }
void Process::closeStderr() { closeFd(err_); }

Result<Process> Process::spawn(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail(Error::invalid("no program to run"));
  if (opts.stdinMode == Stdio::kStdout || opts.stdoutMode == Stdio::kStdout) {
    return fail(Error::invalid("only stderr can follow stdout"));
  }
  const std::string& program = opts.argv[0];
  if (!opts.workDir.empty()) {
    struct stat st;
    if (::stat(opts.workDir.c_str(), &st) != 0) {
      return fail(Error::io("chdir " + opts.workDir + ": " + errnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(Error::io("chdir " + opts.workDir + ": " + errnoText(ENOTDIR)));
    }
  }

  SpawnSetup s;
  Fd parentEnds[3], childEnds[3];
  const Stdio modes[3] = {opts.stdinMode, opts.stdoutMode, opts.stderrMode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::kPipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::io("pipe: " + errnoText(errno)));
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      parentEnds[i] = Fd(i == 0 ? p[1] : p[0]);
      childEnds[i] = Fd(i == 0 ? p[0] : p[1]);
      posix_spawn_file_actions_adddup2(&s.fa, childEnds[i].get(), i);
    } else if (modes[i] == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&s.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[i] == Stdio::kStdout) {
      posix_spawn_file_actions_adddup2(&s.fa, 1, 2);
    }
  }
  // Nothing of ours leaks into the child, whatever other code left open.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, opts.workDir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newProcessGroup) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // Ignored signals (SIGPIPE in a server) would otherwise stay ignored.
  posix_spawnattr_setsigdefault(&s.attr, &all);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &s.fa, &s.attr, argv.data(), envArg)
               : ::posix_spawn(&pid, program.c_str(), &s.fa, &s.attr, argv.data(), envArg);
  if (rc != 0) return fail(Error::io("fork/exec " + program + ": " + errnoText(rc)));

  Process p;
  p.pid_ = pid;
  p.group_ = opts.newProcessGroup;
  p.in_ = parentEnds[0].release();
  p.out_ = parentEnds[1].release();
  p.err_ = parentEnds[2].release();
  return p;
}

std::optional<ExitStatus> Process::tryWait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decodeStatus(st);
  } else if (r < 0) {
    status_ = ExitStatus{};  // reaped elsewhere; the code is unknown
  }
  return status_;
}

ExitStatus Process::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decodeStatus(st) : ExitStatus{};
  return *status_;
}

Status Process::killTree(Clock::duration grace) {
  if (pid_ <= 0 || status_) return {};
  // The child stays unreaped until the final SIGKILL, so its number (the
  // group's number) cannot be reused by an unrelated process meanwhile.
  const pid_t target = group_ ? -pid_ : pid_;
  Status result;
  if (::kill(target, SIGTERM) != 0 && errno != ESRCH) {
    result = fail(Error::io("kill " + std::to_string(pid_) + ": " + errnoText(errno)));
  }
  auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever ignored SIGTERM, or outlived the leader, ends here.
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH && result) {
    result = fail(Error::io("kill " + std::to_string(pid_) + ": " + errnoText(errno)));
  }
  wait();
  return result;
}

Result<CapturedRun> runCaptured(const Context& ctx, ProcessOptions opts,
                                const CaptureOptions& capture) {
  opts.stdoutMode = Stdio::kPipe;
  // Nothing starts once the context has ended.
  if (auto e = ctx.err()) return fail(*e);
  auto spawned = Process::spawn(opts);
  if (!spawned) return fail(spawned.error());
  Process p = std::move(*spawned);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid(), 0)));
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
    bool watchPid = !p.status() && pidfd.get() >= 0;
    if (watchPid) fds[n++] = {pidfd.get(), POLLIN, 0};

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
    if (!p.status() && pidfd.get() < 0) shorten(std::chrono::milliseconds(20));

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
  if (!p.status()) {
    // Only reached after a kill whose pipes stayed open past the drain limit.
    (void)p.killTree();
  }
  run.status = *p.status();
  return run;
}

}  // namespace tarvik
