/*
 * Tests TimerQueue against real time. They check the order of due times, with ties kept in the
 * order added, and that one worker thread serves all timers, counted through /proc/self/task. They
 * also check that destruction releases pending functions with their captures, and that a timer can
 * schedule another from the worker thread.
 */
#include "core/timer_queue.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Counts the entries under /proc/self/task, one per thread of the process, skipping "." and "..".
// It returns 0 when the directory cannot be opened.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Waits (without a time limit that could fail a slow machine) until `done`.
template <typename F>
void waitUntil(F done) {
  while (!done()) Context().sleepFor(1ms);
}

TEST(TimerQueue, RunsInOrderOfDueTimeOnOneThread) {
  size_t before = threadCount();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    TimerQueue q;
    auto record = [&](int i) {
      return [&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      };
    };
    // Added out of order; two fall due together and keep their order.
    q.runAfter(60ms, record(3));
    q.runAfter(20ms, record(1));
    q.runAfter(40ms, record(2));
    q.runAfter(40ms, record(22));
    q.runAfter(0ms, record(0));
    for (int i = 0; i < 200; ++i) q.runAfter(1h, [] {});
    // 205 timers add one thread, because runAfter starts the worker only while none is joinable.
    EXPECT_EQ(threadCount(), before + 1) << "one thread for every timer";
    waitUntil([&] {
      std::lock_guard lock(mu);
      return order.size() == 5;
    });
    // The 200 hour-long timers are still waiting.
    EXPECT_EQ(q.pending(), 200u);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 22, 3}));
    for (auto& t : threads) EXPECT_EQ(t, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
  }
  // The destructor joined the worker, so the count returns to where it started.
  EXPECT_EQ(threadCount(), before) << "the thread ends with the queue";
}

TEST(TimerQueue, DestructionDropsTimersNotYetDueWithWhatTheyHold) {
  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  {
    TimerQueue q;
    q.runAfter(1h, [held, &ran] { ran = true; });
    // Two owners: the local pointer and the copy captured in the stored function.
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  // Back to one, so the queue's destruction freed the map entry holding the capture.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(TimerQueue, ATimerMayAddAnotherAndAnEarlierOneWakesTheQueue) {
  TimerQueue q;
  std::atomic<int> step{0};
  // The worker now waits until this timer is due. The later 5 ms timer runs only because
  // runAfter's notify wakes it to re-read the earliest entry.
  q.runAfter(1h, [] {});
  // Added while the queue sleeps towards the hour-long timer.
  q.runAfter(5ms, [&] {
    step = 1;
    // This runs on the worker while the lock is released, which lets runAfter take the mutex here.
    q.runAfter(5ms, [&] { step = 2; });
  });
  waitUntil([&] { return step == 2; });
  EXPECT_EQ(q.pending(), 1u);
}

}  // namespace
}  // namespace tarvik
