/*
 * Exercises the process launcher through runCaptured() and Process::spawn(): exit codes and merged
 * output, start failures, working folder and environment, descriptors, bounded output, killing
 * whole trees on a deadline or cancel, contained descendants, piped stdin and the destructor. Most
 * tests build a /bin/sh command with shell(); the process-family commands print their pids, which
 * pidsIn() pulls back out of the captured output so the test can check afterwards that each of
 * those processes is gone.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/text.h"
#include "test_env.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

using fakes::pidsIn;

bool alive(pid_t pid) {
  return fakes::processAlive(pid);
}

// The limit is cut to whole milliseconds because the helper takes an int count.
bool waitGone(const std::vector<pid_t>& pids, Clock::duration limit) {
  return fakes::waitProcessesGone(
      pids, static_cast<int>(std::chrono::duration_cast<Millis>(limit).count()));
}

// Only argv is set, so every test using this gets the defaults: stdin from /dev/null, stdout
// piped, stderr joined to stdout, a new process group and no keeper.
ProcessOptions shell(const std::string& cmd) {
  ProcessOptions o;
  o.argv = shellArgv(cmd);
  return o;
}

// Because stderr defaults to Stdio::kStdout, "err" lands in the same pipe right after "out". The
// kill -9 case expects code to stay at ExitStatus's default of -1 with signal SIGKILL.
TEST(ProcessTest, ExitCodesAndMergedOutput) {
  struct Case {
    std::string cmd;
    bool exited;
    int code;
    int signal;
    std::string output;
  } cases[] = {
      {"echo out; echo err >&2", true, 0, 0, "out\nerr\n"},
      {"printf abc; exit 3", true, 3, 0, "abc"},
      {"exit 255", true, 255, 0, ""},
      {"kill -9 $$", false, -1, SIGKILL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto run = runCaptured(Context::background(), shell(c.cmd));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->output, c.output);
    EXPECT_EQ(run->status.exited, c.exited);
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_EQ(run->status.signal, c.signal);
    EXPECT_FALSE(run->killed);
  }
}

// Exec and chdir failures come back as errors with the failing step and strerror text, not as a
// child that exits non-zero. A bare name not found in PATH fails at spawn() too.
TEST(ProcessTest, StartFailuresAreReported) {
  ProcessOptions missing;
  missing.argv = {"/nonexistent/program"};
  auto r = runCaptured(Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/program: No such file or directory");

  ProcessOptions inPath;
  inPath.argv = {"no-such-program-anywhere-4711"};
  EXPECT_FALSE(Process::spawn(inPath));

  auto badDir = shell("true");
  badDir.workDir = "/nonexistent/folder";
  r = runCaptured(Context::background(), badDir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chdir /nonexistent/folder: No such file or directory");
}

TEST(ProcessTest, WorkingFolderAndEnvironment) {
  fakes::TempDir dir;
  auto o = shell("pwd; echo \"$TARVIK_PROBE\"; echo \"${HOME:+has-home}\"");
  o.workDir = dir.path();
  o.env = environmentWith({"TARVIK_PROBE=value 1"});
  auto run = runCaptured(Context::background(), o);
  ASSERT_TRUE(run);
  // The expected folder is compared canonically, since the temp path given to the child may
  // contain symlinks that pwd does not show.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(run->output,
            std::string(real) + "\nvalue 1\n" + (getenv("HOME") ? "has-home\n" : "\n"));

  // A full env replaces our environment entirely, so HOME expands to nothing; environmentWith()
  // above kept it.
  o.env = std::vector<std::string>{"ONLY=this"};
  o.argv = shellArgv("echo \"[$HOME][$ONLY]\"");
  run = runCaptured(Context::background(), o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "[][this]\n");
}

TEST(ProcessTest, DescriptorsAreNotInherited) {
  // Opened without close-on-exec so that only the launcher can keep it from reaching the child.
  // The second shell test relies on stdin defaulting to /dev/null: read hits end of file at once
  // and fails.
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto run = runCaptured(Context::background(), shell("if [ -e /proc/$$/fd/" + std::to_string(fd) +
                                                      " ]; then echo leaked; else echo clean; fi; "
                                                      "[ -t 0 ] || read x || echo stdin-empty"));
  ::close(fd);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "clean\nstdin-empty\n");
}

TEST(ProcessTest, OutputIsBoundedButCounted) {
  CaptureOptions cap;
  cap.maxOutput = 1000;
  // 20000000 zero bytes plus "done\n" give the 20000005 counted bytes, of which only the first
  // 1000 are kept.
  auto run =
      runCaptured(Context::background(), shell("head -c 20000000 /dev/zero; echo done"), cap);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output.size(), 1000u);
  EXPECT_EQ(run->outputBytes, 20000005u);
  EXPECT_TRUE(run->truncated());
  EXPECT_EQ(run->status.code, 0);
}

// The shell starts a child that starts its own children; every one of them
// records its pid, then sleeps past the deadline.
const char* kFamily =
    "sleep 60 & echo $!; "
    "sh -c 'sleep 60 & echo $!; trap \"\" TERM; echo $$; while :; do sleep 1; done' & echo $!; "
    "echo $$; wait";

// kFamily prints five pid lines (the inner sh appears twice, as $! and as $$). The inner sh
// ignores SIGTERM, so its end also shows the SIGKILL after the grace period. The outer shell dies
// by a signal, hence exited is false.
TEST(ProcessTest, DeadlineKillsTheWholeTree) {
  auto ctx = Context::withTimeout(Context::background(), 500ms);
  auto start = Clock::now();
  auto run = runCaptured(ctx, shell(kFamily));
  ASSERT_TRUE(run);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(run->killed);
  EXPECT_TRUE(ctx.err()->isTimeout());
  auto pids = pidsIn(run->output);
  ASSERT_GE(pids.size(), 5u) << run->output;
  EXPECT_TRUE(waitGone(pids, 2s)) << run->output;
  EXPECT_FALSE(run->status.exited);
}

TEST(ProcessTest, CancelEndsTheWaitQuickly) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto run = runCaptured(ctx, shell(kFamily));
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->killed);
  EXPECT_TRUE(ctx.err()->isCancelled());
  // The bound shows the wait ends soon after the cancel rather than after the 60-second sleeps.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(waitGone(pidsIn(run->output), 2s)) << run->output;
}

// Both an already-cancelled context and a zero timeout must fail before spawning; the short sleep
// gives a child that did start time to create the file.
TEST(ProcessTest, NothingStartsOnAnEndedContext) {
  fakes::TempDir dir;
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto o = shell("touch ran");
  o.workDir = dir.path();
  auto r = runCaptured(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled());
  auto late = Context::withTimeout(Context::background(), 0ms);
  r = runCaptured(late, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

// The custom action replaces killTree() and must run exactly once; with a zero grace, SIGKILL
// follows SIGTERM without waiting.
TEST(ProcessTest, CustomKillActionIsUsed) {
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  int calls = 0;
  CaptureOptions cap;
  cap.kill = [&](Process& p) {
    ++calls;
    EXPECT_TRUE(p.killTree(0ms));
  };
  auto run = runCaptured(ctx, shell("sleep 30"), cap);
  ASSERT_TRUE(run);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(run->killed);
}

// The setsid sleep leaves the group, so killTree() misses it and it keeps stdout open; only the
// 300ms drainAfterKill bound lets the call return. The test then kills that stray sleep itself.
TEST(ProcessTest, DrainAfterKillIsBounded) {
  // A descendant that left the group keeps the output pipe open.
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  CaptureOptions cap;
  cap.drainAfterKill = 300ms;
  auto start = Clock::now();
  auto run = runCaptured(ctx, shell("setsid sleep 30 & echo $!; sleep 30"), cap);
  auto took = Clock::now() - start;
  ASSERT_TRUE(run);
  auto pids = pidsIn(run->output);
  for (pid_t p : pids) ::kill(p, SIGKILL);
  EXPECT_TRUE(run->killed);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(pids.size(), 1u) << run->output;
}

// Each command leaves descendants that print their pids; some hold the
// output pipe, some left the group or the session, some ignore SIGTERM.
TEST(ProcessTest, ContainedChildrenLeaveNothingBehind) {
  // holdsPipe marks commands whose leftover descendant still holds stdout; there the run can only
  // end at the 700ms deadline, so killed is true. Otherwise the pipe closes when the shell exits
  // and killed stays false, yet the descendants must still be gone.
  struct Case {
    const char* name;
    const char* command;
    bool holdsPipe;
  };
  const Case cases[] = {
      {"background", "sleep 7704 & echo $!; echo started", true},
      {"nohup", "nohup sleep 7704 >/dev/null 2>&1 & echo $!", false},
      {"setsid", "setsid sleep 7704 & echo $!", true},
      {"setsid, no pipe", "setsid sleep 7704 >/dev/null 2>&1 & echo $!", false},
      {"double fork", "sh -c 'sleep 7704 & echo $!' &", true},
      {"daemon", "setsid sh -c 'sh -c \"sleep 7704 >/dev/null 2>&1 & echo \\$!\" &' ; sleep 0.2",
       false},
      {"ignores TERM", "sh -c 'trap \"\" TERM; echo $$; exec sleep 7704' &", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::withTimeout(Context::background(), 700ms);
    auto o = shell(c.command);
    o.containDescendants = true;
    auto start = Clock::now();
    auto run = runCaptured(ctx, o);
    auto took = Clock::now() - start;
    ASSERT_TRUE(run) << run.error().message();
    auto pids = pidsIn(run->output);
    ASSERT_FALSE(pids.empty()) << run->output;
    // Gone by the time the call returns, not later.
    for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
    EXPECT_EQ(run->killed, c.holdsPipe);
    EXPECT_LT(took, 2s);
  }
}

// With a keeper in between, the status must be the program's own exit code or signal, not the
// keeper's, and exec failures must still surface as errors.
TEST(ProcessTest, ContainedChildReportsItsOwnExitAndStartErrors) {
  auto o = shell("echo out; echo err >&2; exit 7");
  o.containDescendants = true;
  auto run = runCaptured(Context::background(), o);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->status.exited);
  EXPECT_EQ(run->status.code, 7);
  EXPECT_EQ(run->output, "out\nerr\n");

  o = shell("kill -9 $$");
  o.containDescendants = true;
  run = runCaptured(Context::background(), o);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->status.exited);
  EXPECT_EQ(run->status.signal, SIGKILL);

  ProcessOptions missing;
  missing.argv = {"/no/such/program"};
  missing.containDescendants = true;
  auto r = runCaptured(Context::background(), missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("fork/exec /no/such/program"), std::string::npos);
  ProcessOptions badDir = shell("true");
  badDir.workDir = "/proc/self/fdinfo/999999";
  badDir.containDescendants = true;
  EXPECT_FALSE(runCaptured(Context::background(), badDir));
}

// cat echoes what arrives on stdin, as a long-lived piped server would. tryWait() must report
// nothing while it runs; closing stdin gives cat end of file, so it exits with 0.
TEST(ProcessTest, PipedStdinForLongLivedChildren) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdinMode = Stdio::kPipe;
  o.stderrMode = Stdio::kPipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  ASSERT_GE(p->stdinFd(), 0);
  ASSERT_GE(p->stderrFd(), 0);
  std::string msg = "{\"jsonrpc\":\"2.0\"}\n";
  ASSERT_EQ(::write(p->stdinFd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  std::string got;
  char buf[256];
  while (got.size() < msg.size()) {
    ssize_t n = ::read(p->stdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, msg);
  EXPECT_FALSE(p->tryWait());
  p->closeStdin();
  auto st = p->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

// Leaving the scope runs ~Process() on a live child, which kills and reaps it, so the pid is
// already gone afterwards.
TEST(ProcessTest, DestroyingARunningProcessKillsIt) {
  pid_t pid;
  {
    auto p = Process::spawn(shell("sleep 30"));
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace tarvik
