// Functions run at a later time on one thread shared by all of them, in the
// order they fall due: a thousand pending timers cost a thousand small
// entries, not a thousand sleeping threads. The thread starts with the first
// timer. Thread-safe. The destructor drops the timers not yet due and waits
// for one that is running.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace tarvik {

class TimerQueue {
 public:
  TimerQueue() = default;
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the queue's thread once `delay` has passed. Timers due at
  // the same moment run in the order they were added.
  void runAfter(Clock::duration delay, std::function<void()> fn);
  // Timers not yet run.
  size_t pending();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                                           // GUARDED_BY(mu_)
  std::thread thread_;                                              // started under mu_
};

}  // namespace tarvik
