// A background task that is always joined: destroying a Task waits for its
// function to return, so no thread outlives the objects it uses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
      thread_.join();
    else if (thread_.joinable())
      thread_.detach();  // a task ending itself
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Background tasks that are joined together: finished ones are reaped when a
// new one starts, and the destructor waits for all. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    reapLocked();
    auto entry = std::make_unique<Entry>();
    Entry* e = entry.get();
    entry->thread = std::thread([e, fn = std::move(fn)] {
      fn();
      e->done.store(true);
    });
    entries_.push_back(std::move(entry));
  }

  void joinAll() {
    std::vector<std::unique_ptr<Entry>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& e : all)
      if (e->thread.joinable()) e->thread.join();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    reapLocked();
    return entries_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // REQUIRES: mu_ is held.
  void reapLocked() {
    std::erase_if(entries_, [](std::unique_ptr<Entry>& e) {
      if (!e->done.load()) return false;
      e->thread.join();
      return true;
    });
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace tarvik
