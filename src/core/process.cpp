#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/process_internal.h"

extern char** environ;

namespace tarvik {

namespace process_detail {

Status checkWorkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return fail(Error::io("chdir " + dir + ": " + errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(Error::io("chdir " + dir + ": " + errnoText(ENOTDIR)));
  return {};
}

}  // namespace process_detail

using namespace process_detail;

namespace {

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

}  // namespace tarvik
