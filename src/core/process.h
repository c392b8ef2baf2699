// Child processes: start a program (or a shell command) in its own process
// group, wait for it under a Context, and kill its whole tree.
//
// One launcher for shell commands of the chat tools, for the engine's
// commands and for long-lived MCP servers with piped standard streams.
//
// Thread safety: a Process is owned by one thread at a time (move it to hand
// it over). runCaptured() and the free helpers may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // our own descriptor
  kPipe,     // a pipe the caller reads or writes
  kStdout,   // stderr only: the same pipe or file as stdout
};

struct ProcessOptions {
  // argv[0] is a path, or a name looked up in PATH. See shellArgv().
  std::vector<std::string> argv;
  // Empty: our own working folder.
  std::string workDir;
  // Whole environment as "NAME=value"; nullopt: our own.
  std::optional<std::vector<std::string>> env;
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kPipe;
  Stdio stderrMode = Stdio::kStdout;
  // Start a new session (and so a new process group) led by the child, so
  // that killTree() reaches every descendant that stays in the group.
  bool newProcessGroup = true;
  // Run the program under a small keeper process that adopts every orphaned
  // descendant (a child subreaper), so that killTree() also ends children
  // that left the group or the session, daemons that forked twice, and
  // background children left after the program itself exited. The keeper
  // leads its own session. pid() is then the keeper's.
  bool containDescendants = false;
};

// {"/bin/sh", "-c", command}.
std::vector<std::string> shellArgv(std::string_view command);

// Our environment with `overrides` ("NAME=value") replacing or adding entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit code when exited
  int signal = 0;       // the signal otherwise
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed with its tree and reaped.
  ~Process();

  // Starts the child. Descriptors other than the three standard ones are not
  // inherited. A failure to change folder or to execute is reported here.
  static Result<Process> spawn(const ProcessOptions& opts);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for (-1 otherwise); owned by the Process.
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  void closeStdout();
  void closeStderr();

  // Ends the child and every process of its group: SIGTERM, then SIGKILL
  // after `grace` (sooner when the child is already gone), then reaps it.
  // Nothing happens when the child was never started or is already reaped.
  // A contained child: every descendant still alive ends the same way, also
  // after the child itself has exited.
  Status killTree(Clock::duration grace = std::chrono::milliseconds(300));

  // Reaps the child if it has ended; nullopt while it runs.
  std::optional<ExitStatus> tryWait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Set once the child has been reaped.
  const std::optional<ExitStatus>& status() const { return status_; }
  // A contained child: readable once tryWait() has news; -1 otherwise.
  int exitNoticeFd() const { return keeperStatus_; }
  // A contained child: the processes still running below the keeper (the
  // program itself once it has exited and been reaped no longer counts),
  // parents before their children. Empty otherwise.
  std::vector<pid_t> descendants() const;
  bool contained() const { return contained_; }

 private:
  static Result<Process> spawnContained(const ProcessOptions& opts);
  void closeAll();
  bool readKeeperStatus(bool block);
  Status killContained(Clock::duration grace);
  pid_t pid_ = -1;
  bool group_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  // A contained child: our end of the keeper's control pipe (closing or
  // writing to it ends every descendant) and of its status pipe (the
  // program's wait status arrives there).
  int keeperCtl_ = -1, keeperStatus_ = -1;
  bool contained_ = false;
  bool keeperReaped_ = false;
  std::optional<ExitStatus> status_;
};

// A running process's command line, its arguments joined by blanks (at most
// `max` bytes); "" when it is gone.
std::string processCommandLine(pid_t pid, size_t max = 200);

struct CaptureOptions {
  // Output kept in memory; the rest is read and counted but discarded.
  size_t maxOutput = 1 << 20;
  // Once killed, how long to keep draining pipes that a descendant which
  // left the group may still hold open.
  Clock::duration drainAfterKill = std::chrono::seconds(10);
  // What ends the child when the context ends first; default killTree().
  std::function<void(Process&)> kill;
};

struct CapturedRun {
  std::string output;        // the first maxOutput bytes of stdout (+ stderr)
  uint64_t outputBytes = 0;  // everything the child wrote
  bool truncated() const { return outputBytes > output.size(); }
  ExitStatus status;
  // The context ended before the child and its output did; the tree was
  // killed. ctx.err() says why.
  bool killed = false;
};

// Runs the child to its end with stdout (and stderr, as the options say)
// captured, and stdin from /dev/null unless asked otherwise. Waits until the
// child has exited and its output pipe is closed. When the context is
// cancelled or its deadline passes first, the tree is killed and the output
// drained for at most drainAfterKill. Fails when the child cannot start, or
// with the context's error when it has already ended (nothing is started).
Result<CapturedRun> runCaptured(const Context& ctx, ProcessOptions opts,
                                const CaptureOptions& capture = {});

}  // namespace tarvik
