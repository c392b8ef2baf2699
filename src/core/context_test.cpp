#include "core/context.h"

#include <gtest/gtest.h>
#include <malloc.h>
#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's own count; GCC ships no header declaring it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "core/mailbox.h"

namespace tarvik {
namespace {

// Bytes the allocator has handed out and not got back; a sanitizer build
// has its own allocator, which glibc's figures know nothing of.
size_t heapInUse() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Context, CancelReachesChildrenAndHooks) {
  Context root = Context::withCancel(Context::background());
  Context child = Context::withCancel(root);
  Context grandchild = Context::withTimeout(child, std::chrono::hours(1));
  std::atomic<int> fired{0};
  auto hook = grandchild.onCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  root.cancel();
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->isCancelled());
  EXPECT_EQ(fired.load(), 1);
  // A hook registered after the cancel runs at once.
  auto late = child.onCancel([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  Context root = Context::withCancel(Context::background());
  root.cancel();
  EXPECT_TRUE(Context::withCancel(root).done());
}

TEST(Context, DeadlineEndsSleepAndReportsTimeout) {
  Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(ctx.sleepFor(std::chrono::seconds(5)));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->isTimeout());
  // A child cannot outlive its parent's deadline.
  Context child = Context::withTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(child.done());
}

TEST(Context, UnregisteredHookIsNotCalled) {
  Context ctx = Context::withCancel(Context::background());
  bool called = false;
  {
    auto hook = ctx.onCancel([&] { called = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(called);
}

// A long-lived parent (a server's, the sessions') keeps nothing of children
// that are gone: their memory is freed as they go, not when the parent makes
// its next child, while a cancel still reaches those that remain.
TEST(Context, ChildrenThatGoAreFreedAtOnce) {
  Context root = Context::withCancel(Context::background());
  Context kept = Context::withCancel(root);
  const size_t before = heapInUse();
  {
    std::vector<Context> kids;
    for (int i = 0; i < 2000; ++i)
      kids.push_back(i % 2 ? Context::withCancel(root)
                           : Context::withTimeout(root, std::chrono::hours(1)));
    // Each child takes a few hundred bytes.
    EXPECT_GT(heapInUse(), before + 2000 * 100);
  }
  // What may stay is the parent's list of links, 16 bytes a child.
  EXPECT_LT(heapInUse(), before + 2000 * 40);
  root.cancel();
  EXPECT_TRUE(kept.done());
}

TEST(Mailbox, OneSlotPutAndTake) {
  Mailbox<int> box;
  EXPECT_TRUE(box.tryPut(1));
  EXPECT_FALSE(box.tryPut(2));  // slot full
  auto v = box.take(Context::background(), std::chrono::seconds(1));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(box.tryPut(3));
}

TEST(Mailbox, TakeEndsOnTimeoutAndOnCancel) {
  Mailbox<int> box;
  auto r = box.take(Context::background(), std::chrono::milliseconds(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());

  Context ctx = Context::withCancel(Context::background());
  std::thread t([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx.cancel();
  });
  auto start = Clock::now();
  r = box.take(ctx, std::chrono::seconds(30));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(Mailbox, ValueFromAnotherThreadWakesTaker) {
  Mailbox<std::string> box;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(box.tryPut("yes"));
  });
  auto r = box.take(Context::background(), std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "yes");
}

}  // namespace
}  // namespace tarvik
