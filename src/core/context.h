// Cancellable context: a cancel flag, an optional deadline and a parent link.
// Every wait in the program (mailbox, HTTP transfer, child process, sleep)
// takes a Context and ends when it is cancelled or its deadline passes.
// Thread-safe: copies share one state and may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace tarvik {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class CancelHook;

class Context {
 public:
  // The same as background().
  Context();
  // A context that is never cancelled and has no deadline.
  static Context background();
  // A child that ends with its parent or when cancel() is called on it.
  static Context withCancel(const Context& parent);
  // A child whose deadline is the earlier of the parent's and now + timeout.
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and every child. Idempotent.
  void cancel() const;

  // True once cancelled or past the deadline.
  bool done() const;
  // Why the context ended: kCancelled or kTimeout; nullopt while live.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt: no deadline). Never negative.
  std::optional<Clock::duration> remaining() const;

  // Sleeps for `d` or until the context ends; false when it ended first.
  bool sleepFor(Clock::duration d) const;

  // Calls `fn` once when the context is cancelled (explicitly or through a
  // parent); at once if it already is. Deadlines do not fire hooks: waiters
  // bound their own waits by deadline(). Destroying the hook unregisters it and
  // waits for a running call to finish, so `fn` may capture raw pointers that
  // outlive the hook.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelHook;
};

class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { reset(); }
  void reset();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<Context::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace tarvik
