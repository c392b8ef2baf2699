// Runs the program under test as a child process with a pipe on its standard
// output, for tests and benchmarks of the whole binary.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarvik::fakes {

// True while the process exists and is not a zombie waiting to be reaped.
bool processAlive(pid_t pid);
// The whole-number words of a text, as process ids (what a test script
// printed with "echo $$").
std::vector<pid_t> pidsIn(const std::string& text);
// Waits up to `limitMs` for every process to be gone.
bool waitProcessesGone(const std::vector<pid_t>& pids, int limitMs);

class ChildProcess {
 public:
  // Starts argv[0] with the extra environment variables set; with
  // `withStderr` its standard error comes through the same pipe.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               bool withStderr = false);
  ~ChildProcess();  // SIGTERM, then SIGKILL; always reaped

  // One line of standard output, without its line end; "" at the end or
  // after timeoutMs.
  std::string readLine(int timeoutMs);
  pid_t pid() const { return pid_; }
  // Resident memory in KiB, from /proc.
  long residentKiB() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

}  // namespace tarvik::fakes
