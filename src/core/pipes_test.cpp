/*
 * Tests the pipe helpers on real pipes: which descriptor a wait reports, reads that never block,
 * the three ways a wait ends, and a full pipe whose reader goes away. Pipe owns both ends and
 * closes whatever is still open, and a test closes an end early by setting it to -1.
 */
#include "core/pipes.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeWriter() {
    ::close(w);
    w = -1;
  }
};

TEST(Pipes, WaitSaysWhichDescriptorIsReadyAndReadsTakeWhatIsThere) {
  Pipe quiet, talking;
  ASSERT_TRUE(writePipe(talking.w, "hello"));
  // The -1 in the middle must come back false without making the wait fail.
  const int fds[] = {quiet.r, -1, talking.r};
  auto ready = waitReadable(Context::background(), fds);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(*ready, (std::vector<bool>{false, false, true}));

  // The descriptor becomes non-blocking only here, so the second read below returns 0 bytes
  // instead of hanging.
  ASSERT_TRUE(setNonBlocking(talking.r));
  char buf[16];
  PipeRead got = readPipe(talking.r, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got.bytes), "hello");
  EXPECT_FALSE(got.ended);
  // Empty but open: nothing now, not the end.
  got = readPipe(talking.r, buf, sizeof buf);
  EXPECT_EQ(got.bytes, 0u);
  EXPECT_FALSE(got.ended);
  EXPECT_FALSE(pipeHungUp(talking.r));
  talking.closeWriter();
  EXPECT_TRUE(pipeHungUp(talking.r));
  EXPECT_TRUE(readPipe(talking.r, buf, sizeof buf).ended);
}

TEST(Pipes, AWaitEndsWithItsContextOrItsTimeout) {
  Pipe p;
  const int fds[] = {p.r};
  auto timedOut = waitReadable(Context::background(), fds, 20ms);
  ASSERT_TRUE(timedOut) << timedOut.error().message();
  EXPECT_EQ(*timedOut, std::vector<bool>{false});

  // A Context deadline ends the wait with a timeout error, whereas the `timeout` argument above
  // returns all-false flags.
  auto deadline = waitReadable(Context::withTimeout(Context::background(), 20ms), fds);
  ASSERT_FALSE(deadline);
  EXPECT_TRUE(deadline.error().isTimeout()) << deadline.error().message();

  // A cancel from another thread wakes a wait that has no deadline.
  Context ctx = Context::withCancel(Context::background());
  // The cancel may happen before or after the wait begins; in both cases the wait must end
  // cancelled.
  std::thread canceller([&ctx] { ctx.cancel(); });
  auto cancelled = waitReadable(ctx, fds);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isCancelled()) << cancelled.error().message();

  // A notified signal wakes a wait on it until it is cleared.
  WakeSignal wake;
  wake.notify();
  const int withWake[] = {p.r, wake.fd()};
  auto woken = waitReadable(Context::background(), withWake, 20ms);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, (std::vector<bool>{false, true}));
  wake.clear();
  woken = waitReadable(Context::background(), withWake, 20ms);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, (std::vector<bool>{false, false}));
}

TEST(Pipes, AFullPipeTakesNothingUntilItIsReadAndAGoneReaderIsAnError) {
  // This call is needed before the last write: with SIGPIPE at its default, writing to a pipe that
  // has no reader would end the test process.
  ignoreBrokenPipes();
  Pipe p;
  ASSERT_TRUE(setNonBlocking(p.w));
  std::string block(1 << 16, 'x');
  size_t total = 0;
  // Writes 64 KiB blocks until writePipe returns 0, which leaves the pipe full for waitWritable.
  for (;;) {
    auto n = writePipe(p.w, block);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_GT(total, 0u);
  auto full = waitWritable(Context::withTimeout(Context::background(), 20ms), p.w);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().isTimeout());

  ::close(p.r);
  p.r = -1;
  auto broken = writePipe(p.w, "more");
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace tarvik
