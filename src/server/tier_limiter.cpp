/*
 * Counts turn starts per key in a sliding 60-second window and allows kPerMinute of them. check
 * records a start, and refund takes the newest one back; both run under one mutex.
 */
#include "server/tier_limiter.h"

#include <chrono>

namespace tarvik {

namespace {

constexpr int64_t kWindowMs = 60000;

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The empty tier, the five named tiers and anything starting with "custom-" are standard; every
// other tier is special.
bool isSpecialTier(std::string_view t) {
  for (auto* s : {"", "low", "chat", "high", "ultra", "medium"})
    if (t == s) return false;
  return !t.starts_with("custom-");
}

TierLimiter::TierLimiter(std::function<int64_t()> nowMs)
    : nowMs_(nowMs ? std::move(nowMs) : unixMs) {}

int64_t TierLimiter::check(const std::string& key) {
  std::lock_guard lock(mu_);
  int64_t now = nowMs_();
  auto& times = starts_[key];
  std::deque<int64_t> kept;
  for (auto t : times)
    if (now - t < kWindowMs) kept.push_back(t);
  // When the window is full, the wait lasts until the oldest kept start is 60 s old, with a
  // minimum of 1 ms; for example, starts at 0 through 4000 with now at 10000 give a wait of 50000.
  if (static_cast<int>(kept.size()) >= kPerMinute) {
    int64_t wait = kept.front() + kWindowMs - now;
    return wait > 0 ? wait : 1;
  }
  kept.push_back(now);
  // Expired starts are pruned only when a turn is accepted.
  times = std::move(kept);
  return 0;
}

void TierLimiter::refund(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = starts_.find(key);
  // This does nothing for an unknown key or an empty list.
  if (it != starts_.end() && !it->second.empty()) it->second.pop_back();
}

}  // namespace tarvik
