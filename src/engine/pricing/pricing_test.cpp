/*
 * Checks the price lookup: the order of the built-in table, case-insensitive overrides and
 * clearing them, the per-million cost formula, and both JSON forms. The tests clear the overrides
 * before reading built-in rates, because the table is process-wide.
 */
#include "engine/pricing/pricing.h"

#include <gtest/gtest.h>

namespace tarvik::engine::pricing {
namespace {

TEST(Pricing, BuiltInRowsInTableOrder) {
  SetOverrides({});
  struct Case {
    const char* model;
    double in, out;
  };
  // "GPT-4o-mini" shows that names are lower-cased before matching. "unknown-model" falls through
  // to the default of 1 and 5.
  const Case cases[] = {
      {"GPT-4o-mini", 2.5, 10},   {"gpt-5-codex", 1.25, 10}, {"deepseek-chat", 0.4, 1.6},
      {"unknown-model", 1, 5},    {"claude-opus-4", 15, 75}, {"Claude-Haiku-3.5", 0.8, 4},
      {"mimo-7b", 0, 0},          {"glm-4.6", 0.6, 2.5},     {"qwen3-coder", 0.4, 1.6},
      {"stepfun-qwen", 0.4, 1.6},  // "qwen" comes before "step" in the table
  };
  for (const auto& c : cases) {
    Rate r = RateFor(c.model);
    EXPECT_DOUBLE_EQ(r.Input, c.in) << c.model;
    EXPECT_DOUBLE_EQ(r.Output, c.out) << c.model;
  }
}

TEST(Pricing, OverridesMatchAnyCaseAndCanBeCleared) {
  SetOverrides({{"DeepSeek", {0.1, 0.2}}});
  Rate r = RateFor("deepseek-chat");
  EXPECT_DOUBLE_EQ(r.Input, 0.1);
  EXPECT_DOUBLE_EQ(r.Output, 0.2);
  // An override for one fragment leaves other models on their built-in rates.
  EXPECT_DOUBLE_EQ(RateFor("gpt-4").Input, 2.5);
  SetOverrides({});
  EXPECT_DOUBLE_EQ(RateFor("deepseek-chat").Input, 0.4);
}

TEST(Pricing, CostPerMillionTokens) {
  SetOverrides({});
  EXPECT_DOUBLE_EQ(Cost(RateFor("claude-sonnet-4"), 1'000'000, 100'000), 4.5);
  EXPECT_DOUBLE_EQ(Cost(RateFor("anything"), 0, 0), 0);
}

TEST(Pricing, JSONForms) {
  EXPECT_EQ(encodeJSON(entryToJSON({3, 15})), R"({"input":3,"output":15})");
  EXPECT_EQ(encodeJSON(rateToJSON({0.4, 1.6})), R"({"input_per_m":0.4,"output_per_m":1.6})");
  auto e = entryFromJSON(*parseJSON(R"({"input":0.5,"output":2})"));
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->Output, 2);
  // A string price is rejected here; a missing "output" on its own would only have read as zero.
  EXPECT_FALSE(entryFromJSON(*parseJSON(R"({"input":"x"})")));
}

}  // namespace
}  // namespace tarvik::engine::pricing
