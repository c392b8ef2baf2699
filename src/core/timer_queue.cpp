#include "core/timer_queue.h"

namespace tarvik {

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::runAfter(Clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    timers_.emplace(Clock::now() + delay, std::move(fn));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  wake_.notify_all();
}

size_t TimerQueue::pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (Clock::now() < first->first) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    auto fn = std::move(first->second);
    timers_.erase(first);
    // Run without the lock: the function may add timers of its own.
    lock.unlock();
    fn();
    fn = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace tarvik
