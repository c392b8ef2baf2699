/*
 * Starts a program as a forked child and feeds its standard output, and optionally its standard
 * error, into a pipe that the parent reads line by line. It also offers helpers that check through
 * /proc whether processes still live. The constructor forks and execs the program. readLine
 * buffers pipe bytes in buf_ until a line end arrives. The destructor terminates and reaps the
 * child, then closes the read end, and residentKiB reads the child's memory while it runs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvik::fakes {

bool processAlive(pid_t pid) {
  // kill with signal 0 only checks that the pid exists and may be signalled; a zombie still
  // passes, so the state letter is read next.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows ") " in the stat line, searched from the right because the command
  // name in parentheses may itself contain ')'. If the file cannot be read, the process counts as
  // alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    // Only all-digit words count: "12 ok 345" gives 12 and 345.
    if (!word.empty() && std::all_of(word.begin(), word.end(), ::isdigit))
      pids.push_back(static_cast<pid_t>(std::stol(word)));
  }
  return pids;
}

bool waitProcessesGone(const std::vector<pid_t>& pids, int limitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::any_of(pids.begin(), pids.end(), processAlive)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, bool withStderr) {
  int fds[2];
  // Both ends are close-on-exec; dup2 below gives the child copies on 1 (and 2) without that flag,
  // so only those survive execv.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    if (withStderr) ::dup2(fds[1], 2);
    // setenv runs after fork, so only the child's environment changes.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv takes argv[0] as a path and does no PATH search; 127 is the exit code when it fails.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has dropped its write end, so readLine sees end of file once the child and any
  // process that inherited the pipe have closed theirs.
  out_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Up to 200 tries 10 ms apart, about two seconds, for the child to exit after SIGTERM before
    // SIGKILL and a blocking wait.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::readLine(int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass, so bytes that arrive without a line end do not
    // extend the overall timeout.
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A timeout, poll error, end of file or read error all return "", and bytes of an unfinished
    // line stay in buf_ for the next call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return "";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

long ChildProcess::residentKiB() const {
  // The value is the number after the key, in kB as /proc writes it; -1 when the file cannot be
  // opened or has no VmRSS line.
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long v;
      f >> v;
      return v;
    }
    // Skips the rest of a line whose first word is not the key.
    f.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace tarvik::fakes
