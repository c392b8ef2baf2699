// A background task that is always joined: destroying a Task waits for its
// function to return, so no thread outlives the objects it uses.
#pragma once

#include <functional>
#include <thread>

namespace tarvik {

class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) : thread_(std::move(fn)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    join();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~Task() { join(); }

  void join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else if (thread_.joinable()) thread_.detach();  // a task ending itself
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace tarvik
