// The per-minute limit on special tiers: a few turns a minute per install,
// counted when a turn starts; a turn that fails gives its slot back.
//
// Thread-safe: one lock guards the counts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvik {

// A tier outside the standard set is limited per install.
bool isSpecialTier(std::string_view tier);

class TierLimiter {
 public:
  static constexpr int kPerMinute = 5;

  // `nowMs` is the clock in milliseconds; by default the system clock.
  explicit TierLimiter(std::function<int64_t()> nowMs = {});

  // 0 when a turn for `key` is accepted, and then counted; otherwise the
  // milliseconds until one would be.
  int64_t check(const std::string& key);
  // Gives back the last turn counted for `key`.
  void refund(const std::string& key);

 private:
  std::function<int64_t()> nowMs_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> starts_;  // GUARDED_BY(mu_)
};

}  // namespace tarvik
