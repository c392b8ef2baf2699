#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarvik {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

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

// ---------------------------------------------------------------------------
// The keeper of a contained child. It runs between fork and exit in a child
// of a multi-threaded process, so it makes system calls only: no memory
// allocation, no locks, no stdio.

struct KeeperPlan {
  const char* program;  // a path
  char* const* argv;
  char* const* envp;
  const char* workDir;  // nullptr: ours
  int stdio[3];         // descriptor for 0, 1, 2; -1: /dev/null
  bool stderrToStdout;
  int ctlRead, statusWrite, errWrite;
};

void writeInt(int fd, int v) {
  (void)!::write(fd, &v, sizeof v);
}

// Our direct children, from /proc. Orphaned descendants become direct
// children of a subreaper, so repeating this reaches the whole tree.
size_t listChildren(pid_t* out, size_t max) {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  size_t n = 0;
  long cur = -1;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        cur = (cur < 0 ? 0 : cur * 10) + (c - '0');
      } else if (cur >= 0) {
        if (n < max) out[n++] = static_cast<pid_t>(cur);
        cur = -1;
      }
    }
  }
  if (cur >= 0 && n < max) out[n++] = static_cast<pid_t>(cur);
  ::close(fd);
  return n;
}

void signalChildren(int sig) {
  pid_t kids[512];
  size_t n = listChildren(kids, 512);
  for (size_t i = 0; i < n; ++i) {
    ::kill(kids[i], sig);
    // A child that leads its own group takes its group with it.
    ::kill(-kids[i], sig);
  }
}

int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reaps what has ended; reports the program's status once. Returns false
// when no child is left.
bool reapSome(pid_t program, bool& reported, int statusWrite, bool block) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;  // ECHILD
    if (r == 0) return true;
    if (r == program && !reported) {
      writeInt(statusWrite, st);
      reported = true;
    }
    if (block) return true;
  }
}

// SIGTERM to the whole family, `graceMs` to end, then SIGKILL until nothing
// is left.
[[noreturn]] void endFamily(pid_t program, bool& reported, int statusWrite, int sigFd,
                            int graceMs) {
  // A family that cannot be ended in time leaves the rest to our parent,
  // which kills what stays in our session.
  ::alarm(5);
  ::kill(0, SIGTERM);  // our session's group; we ignore SIGTERM ourselves
  signalChildren(SIGTERM);
  int64_t until = monotonicMs() + graceMs;
  while (reapSome(program, reported, statusWrite, false)) {
    int64_t left = until - monotonicMs();
    if (left <= 0) break;
    pollfd p{sigFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      signalfd_siginfo info;
      while (::read(sigFd, &info, sizeof info) > 0) {
      }
    }
  }
  for (;;) {
    signalChildren(SIGKILL);
    if (!reapSome(program, reported, statusWrite, true)) break;
  }
  ::_exit(0);
}

[[noreturn]] void runProgram(const KeeperPlan& k) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // Above the standard slots first, so that dup2 below cannot overwrite a
  // source that happens to sit in 0..2.
  int src[3];
  for (int i = 0; i < 3; ++i) src[i] = k.stdio[i] >= 0 ? ::fcntl(k.stdio[i], F_DUPFD, 10) : -1;
  int errFd = ::fcntl(k.errWrite, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && k.stderrToStdout) {
      ::dup2(1, 2);
      continue;
    }
    if (src[i] >= 0) {
      ::dup2(src[i], i);
    } else {
      int n = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != i) {
        ::dup2(n, i);
        ::close(n);
      }
    }
  }
  ::dup2(errFd, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);
  if (k.workDir && ::chdir(k.workDir) != 0) {
    writeInt(3, -errno);  // negative: the folder, not the program
    ::_exit(127);
  }
  ::execve(k.program, k.argv, k.envp);
  writeInt(3, errno);
  ::_exit(127);
}

[[noreturn]] void keeperMain(const KeeperPlan& k) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // A kill of our session's group must reach the family, not us.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);  // a parent gone before our status report
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sigFd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

  pid_t program = ::fork();
  if (program == 0) runProgram(k);
  if (program < 0) {
    writeInt(k.errWrite, errno);
    ::_exit(127);
  }
  // Only the program's copies may keep its pipes open.
  for (int fd : k.stdio)
    if (fd >= 0) ::close(fd);
  ::close(k.errWrite);

  bool reported = false;
  for (;;) {
    pollfd fds[2] = {{k.ctlRead, POLLIN, 0}, {sigFd, POLLIN, 0}};
    int r = ::poll(fds, sigFd >= 0 ? 2 : 1, sigFd >= 0 ? -1 : 20);
    if (r < 0 && errno != EINTR) ::_exit(1);
    if (sigFd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(sigFd, &info, sizeof info) > 0) {
      }
    }
    if (!reapSome(program, reported, k.statusWrite, false)) ::_exit(0);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // A grace in milliseconds, or the end of the pipe (our parent gave up
      // or died): end everything now.
      int graceMs = 0;
      if (::read(k.ctlRead, &graceMs, sizeof graceMs) != sizeof graceMs) graceMs = 0;
      endFamily(program, reported, k.statusWrite, sigFd, graceMs);
    }
  }
}

// The program's path as execve needs it: names without "/" are looked up in
// PATH like posix_spawnp does.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> shellArgv(std::string_view command) {
  return {"/bin/sh", "-c", std::string(command)};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return nameOf(o) == nameOf(entry); });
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
      keeperCtl_(std::exchange(o.keeperCtl_, -1)),
      keeperStatus_(std::exchange(o.keeperStatus_, -1)),
      contained_(o.contained_),
      keeperReaped_(o.keeperReaped_),
      status_(std::move(o.status_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    keeperCtl_ = std::exchange(o.keeperCtl_, -1);
    keeperStatus_ = std::exchange(o.keeperStatus_, -1);
    contained_ = o.contained_;
    keeperReaped_ = o.keeperReaped_;
    status_ = std::move(o.status_);
  }
  return *this;
}

Process::~Process() {
  closeAll();
  if (pid_ > 0 && (contained_ ? !keeperReaped_ : !status_)) (void)killTree();
  closeFd(keeperCtl_);
  closeFd(keeperStatus_);
  pid_ = -1;
}

void Process::closeAll() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::closeStdin() {
  closeFd(in_);
}
void Process::closeStdout() {
  closeFd(out_);
}
void Process::closeStderr() {
  closeFd(err_);
}

namespace {

// The folder a child starts in: an error now rather than a failed chdir in
// the child.
Status checkWorkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return fail(Error::io("chdir " + dir + ": " + errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::io("chdir " + dir + ": " + errnoText(ENOTDIR)));
  return {};
}

}  // namespace

Result<Process> Process::spawn(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail(Error::invalid("no program to run"));
  if (opts.stdinMode == Stdio::kStdout || opts.stdoutMode == Stdio::kStdout) {
    return fail(Error::invalid("only stderr can follow stdout"));
  }
  if (opts.containDescendants) return spawnContained(opts);
  const std::string& program = opts.argv[0];
  if (auto st = checkWorkDir(opts.workDir); !st) return fail(st.error());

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
  if (contained_) {
    readKeeperStatus(false);
    return status_;
  }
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
  if (contained_) {
    readKeeperStatus(true);
    return status_.value_or(ExitStatus{});
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decodeStatus(st) : ExitStatus{};
  return *status_;
}

namespace {

// The children of every thread of `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = tasks + "/" + e->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find(' ', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) out.push_back(static_cast<pid_t>(std::strtol(text.c_str() + i, nullptr, 10)));
      i = j + 1;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> Process::descendants() const {
  std::vector<pid_t> out;
  if (!contained_ || pid_ <= 0 || keeperReaped_) return out;
  std::vector<pid_t> todo = childrenOf(pid_);
  for (size_t i = 0; i < todo.size() && out.size() < 4096; ++i) {
    pid_t p = todo[i];
    // Descendants already ended and not yet reaped (a zombie has no command
    // line).
    if (processCommandLine(p, 1).empty()) continue;
    out.push_back(p);
    for (pid_t c : childrenOf(p)) todo.push_back(c);
  }
  return out;
}

std::string processCommandLine(pid_t pid, size_t max) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(max + 1, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (text.size() > max) text = text.substr(0, max) + "…";
  return text;
}

Status Process::killTree(Clock::duration grace) {
  if (contained_) return killContained(grace);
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

Result<Process> Process::spawnContained(const ProcessOptions& opts) {
  const std::string& name = opts.argv[0];
  if (auto st = checkWorkDir(opts.workDir); !st) return fail(st.error());
  auto program = findProgram(name);
  if (!program) return fail(Error::io("fork/exec " + name + ": " + errnoText(ENOENT)));

  Fd parentEnds[3], childEnds[3];
  const Stdio modes[3] = {opts.stdinMode, opts.stdoutMode, opts.stderrMode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::kPipe && modes[i] != Stdio::kInherit) continue;
    if (modes[i] == Stdio::kInherit) {
      childEnds[i] = Fd(::fcntl(i, F_DUPFD_CLOEXEC, 3));
      continue;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::io("pipe: " + errnoText(errno)));
    parentEnds[i] = Fd(i == 0 ? p[1] : p[0]);
    childEnds[i] = Fd(i == 0 ? p[0] : p[1]);
  }
  int ctl[2], status[2], err[2];
  // A socket, so that a word to a keeper already gone raises no SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0)
    return fail(Error::io("socketpair: " + errnoText(errno)));
  Fd ctlRead(ctl[0]), ctlWrite(ctl[1]);
  if (::pipe2(status, O_CLOEXEC) != 0) return fail(Error::io("pipe: " + errnoText(errno)));
  Fd statusRead(status[0]), statusWrite(status[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(Error::io("pipe: " + errnoText(errno)));
  Fd errRead(err[0]), errWrite(err[1]);

  // Everything the keeper needs is built before the fork.
  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char* const* envArg = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  KeeperPlan plan{program->c_str(),
                  argv.data(),
                  envArg,
                  opts.workDir.empty() ? nullptr : opts.workDir.c_str(),
                  {childEnds[0].get(), childEnds[1].get(), childEnds[2].get()},
                  opts.stderrMode == Stdio::kStdout,
                  ctlRead.get(),
                  statusWrite.get(),
                  errWrite.get()};

  pid_t pid = ::fork();
  if (pid < 0) return fail(Error::io("fork/exec " + name + ": " + errnoText(errno)));
  if (pid == 0) {
    // Only the descriptors of the plan stay open in the keeper.
    int keep[6] = {plan.stdio[0], plan.stdio[1],    plan.stdio[2],
                   plan.ctlRead,  plan.statusWrite, plan.errWrite};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 3;
    for (int fd : keep) {
      if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
      if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    keeperMain(plan);
  }
  for (auto& c : childEnds) c.reset();
  ctlRead.reset();
  statusWrite.reset();
  errWrite.reset();

  // The keeper and the program close their copies of this pipe; a number on
  // it is the errno of a failed fork, chdir or exec.
  int code = 0;
  ssize_t got;
  do {
    got = ::read(errRead.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof code) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (code < 0) return fail(Error::io("chdir " + opts.workDir + ": " + errnoText(-code)));
    return fail(Error::io("fork/exec " + name + ": " + errnoText(code)));
  }
  ::fcntl(statusRead.get(), F_SETFL, O_NONBLOCK);

  Process p;
  p.pid_ = pid;
  p.group_ = true;
  p.contained_ = true;
  p.in_ = parentEnds[0].release();
  p.out_ = parentEnds[1].release();
  p.err_ = parentEnds[2].release();
  p.keeperCtl_ = ctlWrite.release();
  p.keeperStatus_ = statusRead.release();
  return p;
}

bool Process::readKeeperStatus(bool block) {
  if (status_) return true;
  if (keeperStatus_ < 0) return false;
  if (block) {
    pollfd p{keeperStatus_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  int raw = 0;
  ssize_t got;
  do {
    got = ::read(keeperStatus_, &raw, sizeof raw);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof raw) {
    status_ = decodeStatus(raw);
  } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
    status_ = ExitStatus{};  // the keeper ended without a word; the code is unknown
  }
  if (status_) closeFd(keeperStatus_);
  return status_.has_value();
}

Status Process::killContained(Clock::duration grace) {
  if (pid_ <= 0 || keeperReaped_) return {};
  if (keeperCtl_ >= 0) {
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    (void)!::send(keeperCtl_, &ms, sizeof ms, MSG_NOSIGNAL);
    closeFd(keeperCtl_);
  }
  // The keeper ends the family and then itself; should it not, what is left
  // in its session goes with it.
  Status result;
  auto until = Clock::now() + grace + std::chrono::seconds(2);
  int st = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (r == 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    result = fail(Error::io("kill " + std::to_string(pid_) + ": the keeper did not end in time"));
  }
  keeperReaped_ = true;
  if (!readKeeperStatus(false)) status_ = ExitStatus{false, -1, SIGKILL};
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
