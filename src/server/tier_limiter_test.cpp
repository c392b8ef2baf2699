#include "server/tier_limiter.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(SpecialTier, Names) {
  for (auto* t : {"", "low", "chat", "high", "ultra", "medium", "custom-x"})
    EXPECT_FALSE(isSpecialTier(t)) << t;
  for (auto* t : {"qwen3.8-27b", "Low", " low", "glm-5.3-flash"})
    EXPECT_TRUE(isSpecialTier(t)) << t;
}

TEST(TierLimiter, FiveAMinutePerKeyWithRefunds) {
  int64_t now = 1'000'000;
  TierLimiter limiter([&] { return now; });
  for (int i = 0; i < TierLimiter::kPerMinute; ++i) {
    EXPECT_EQ(limiter.check("a"), 0) << i;
    now += 1000;
  }
  // The first start was 5 s ago: the next slot opens 55 s from now.
  EXPECT_EQ(limiter.check("a"), 55000);
  EXPECT_EQ(limiter.check("b"), 0) << "counted per key";

  limiter.refund("a");
  EXPECT_EQ(limiter.check("a"), 0) << "a refunded slot is free again";
  EXPECT_EQ(limiter.check("a"), 55000);

  // A start leaves the count once a minute has passed since it.
  now += 55000;
  EXPECT_EQ(limiter.check("a"), 0);
  EXPECT_EQ(limiter.check("a"), 1000);

  limiter.refund("unknown");  // nothing to give back
  EXPECT_EQ(limiter.check("unknown"), 0);
}

}  // namespace
}  // namespace tarvik
