/*
 * Builds a tree of contexts that carry cancellation and an optional deadline. Every Context copy
 * shares one State block. A child holds its parent strongly and is listed in the parent only
 * weakly, so cancellation flows down while a child's lifetime is its own. Cancelling marks a State
 * once, wakes sleepers, runs the registered hooks outside the lock and then cancels each living
 * child. CancelHook::reset unregisters a hook and waits for a call already running on another
 * thread.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarvik {

// One block per context; mu guards every field, and cv wakes both sleepers and hook removers.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  uint64_t nextHookId = 1;
  uint64_t firingId = 0;  // hook being called right now (0: none)
  // Lets reset tell a hook removing itself from inside its own call apart from a removal on
  // another thread.
  std::thread::id firingThread;

  // A child that goes leaves nothing in its parent: the parent's weak link
  // would keep the child's whole block allocated (one allocation with its
  // count) until the parent's next child is made, and a long-lived parent
  // (a server's, the chat sessions') scatters such blocks over the heap.
  ~State() {
    if (!parent) return;
    std::lock_guard lock(parent->mu);
    std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    // Swapping with an empty vector frees the capacity, which clear alone keeps.
    if (parent->children.empty()) std::vector<std::weak_ptr<State>>().swap(parent->children);
  }

  void cancelTree() {
    std::vector<std::shared_ptr<State>> kids;
    std::vector<std::pair<uint64_t, std::function<void()>>> toCall;
    {
      std::lock_guard lock(mu);
      // Returning here keeps each hook to at most one call, even when cancel and a parent cascade
      // race.
      if (cancelled) return;
      cancelled = true;
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
      // Hooks are called from a copy with mu released, since a hook may call reset or onCancel,
      // which lock mu.
      toCall = hooks;
    }
    cv.notify_all();
    for (auto& [id, fn] : toCall) {
      {
        std::lock_guard lock(mu);
        // Skip hooks unregistered since we copied the list.
        bool still = false;
        for (auto& h : hooks) still = still || h.first == id;
        if (!still) continue;
        // Recording the running id makes a reset on another thread wait until fn returns.
        firingId = id;
        firingThread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lock(mu);
        firingId = 0;
      }
      cv.notify_all();
    }
    // Children are cancelled after this node's hooks, each under its own lock only.
    for (auto& k : kids) k->cancelTree();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::background() {
  return Context();
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  // A strong link upward keeps the parent State alive while any child lives.
  s->parent = parent.state_;
  bool parentCancelled;
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    parentCancelled = parent.state_->cancelled;
    auto& kids = parent.state_->children;
    std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
    // An already cancelled parent gets no new child entry; the child is cancelled at once instead,
    // outside the parent's lock.
    if (!parentCancelled) kids.push_back(s);
  }
  if (parentCancelled) s->cancelTree();
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  Context c = withCancel(parent);
  auto d = Clock::now() + timeout;
  std::lock_guard lock(c.state_->mu);
  // The earlier deadline wins: with 2s left on the parent and a 5s timeout, the child keeps the 2s
  // deadline.
  if (!c.state_->deadline || d < *c.state_->deadline) c.state_->deadline = d;
  return c;
}

void Context::cancel() const {
  state_->cancelTree();
}

bool Context::done() const {
  return err().has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  // Cancellation takes precedence over an expired deadline.
  if (state_->cancelled) return Error::cancelled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::timeout();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

// Returns true only when the whole span passed without cancellation; with 1s left on the deadline
// and a 3s span, it waits 1s and returns false.
bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  if (state_->deadline && *state_->deadline < until) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
    return false;
  }
  // wait_until returns the predicate, so true here means cancelled, which is returned as false.
  return !state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
}

CancelHook Context::onCancel(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      id = state_->nextHookId++;
      state_->hooks.emplace_back(id, std::move(fn));
      return CancelHook(state_, id);
    }
  }
  // On an already cancelled context the hook runs at once on the caller's thread, outside the
  // lock, and the returned CancelHook holds nothing.
  fn();
  return CancelHook();
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    // The hook this object held is unregistered before it takes over the other one.
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelHook::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  // Once erased, cancelTree's recheck of the id skips this hook even if it already copied the
  // list.
  std::erase_if(state_->hooks, [&](const auto& h) { return h.first == id_; });
  // Wait for a call in progress on another thread; on our own thread the hook
  // is being destroyed from inside itself, so waiting would deadlock.
  state_->cv.wait(lock, [&] {
    return state_->firingId != id_ || state_->firingThread == std::this_thread::get_id();
  });
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace tarvik
