// One-slot mailbox: a turn waits on it for the page's answer (approval,
// workspace folder, question). Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace tarvik {

template <typename T>
class Mailbox {
 public:
  // Non-blocking; false when the slot already holds a value.
  bool tryPut(T value) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return false;
      slot_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }

  // Waits for a value until `timeout` passes or `ctx` ends. The error is
  // kTimeout for the time-out and the context's own error when it ended.
  Result<T> take(const Context& ctx, Clock::duration timeout) {
    auto until = Clock::now() + timeout;
    auto hook = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (slot_) {
        T v = std::move(*slot_);
        slot_.reset();
        return v;
      }
      if (auto e = ctx.err()) return std::unexpected(*e);
      auto now = Clock::now();
      if (now >= until) return std::unexpected(Error::timeout("timed out waiting for an answer"));
      auto wake = until;
      if (auto d = ctx.deadline(); d && *d < wake) wake = *d;
      cv_.wait_until(lock, wake);
    }
  }

  // Drops a value nobody will read (a stale answer from an earlier wait).
  void clear() {
    std::lock_guard lock(mu_);
    slot_.reset();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

}  // namespace tarvik
