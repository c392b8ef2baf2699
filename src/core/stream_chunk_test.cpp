/*
 * Tests readStreamChunk through tables of payloads and the fields expected from each. They cover
 * which choice supplies the fields and when "delta" gives way to "message". They also cover how
 * values of the wrong type and repeated keys read, and which payloads are rejected outright rather
 * than parsed with no choice. The usage and tool-call tests check when token counts are reported
 * and how tool-call fragments are collected, including elements that are not objects.
 */
#include "core/stream_chunk.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(ReadStreamChunk, PicksTheFieldsOfTheFirstChoice) {
  // One row per payload. An empty expected string means the field stays empty, because a missing
  // or wrongly typed value reads as empty and does not fail the parse.
  struct Case {
    const char* payload;
    const char* content;
    const char* thinking;  // reasoning_content, reasoning, thinking joined by "|"
    bool fromDelta;
    const char* text;
    const char* finish;
  } cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})", "Hi", "||", true, "", ""},
      {R"({"choices":[{"delta":{"content":"a\"b\\n\u00e9\ud83d\ude00"}}]})",
       "a\"b\\n\xC3\xA9\xF0\x9F\x98\x80", "||", true, "", ""},
      {R"({"choices":[{"delta":{"reasoning_content":"r1","reasoning":"r2","thinking":"r3"}}]})", "",
       "r1|r2|r3", true, "", ""},
      // An empty delta gives way to the message.
      {R"({"choices":[{"delta":{},"message":{"content":"whole"},"finish_reason":"stop"}]})",
       "whole", "||", false, "", "stop"},
      {R"({"choices":[{"message":{"content":"no delta"}}]})", "no delta", "||", false, "", ""},
      // A delta with text keeps it even when a message is there too.
      {R"({"choices":[{"delta":{"content":"d"},"message":{"content":"m"}}]})", "d", "||", true, "",
       ""},
      {R"({"choices":[{"text":"legacy","delta":{}}]})", "", "||", true, "legacy", ""},
      // Only the first choice counts, and only these paths.
      {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "one", "||",
       true, "", ""},
      {R"({"content":"top","choices":[{"delta":{"x":{"content":"deep"},"content":"here"}}]})",
       "here", "||", true, "", ""},
      // Other types read as absent; of repeated keys the last counts.
      {R"({"choices":[{"delta":{"content":42,"reasoning":["x"],"thinking":null}}]})", "", "||",
       true, "", ""},
      {R"({"choices":[{"delta":{"content":"old","content":"new"},"finish_reason":1}]})", "new",
       "||", true, "", ""},
      {R"({"choices":[{"delta":{"content":"gone"}}],"choices":[{"delta":{"content":"kept"}}]})",
       "kept", "||", true, "", ""},
      {R"({"choices":[{"delta":{"content":"x"},"delta":7}]})", "", "||", false, "", ""},
  };
  // Each check streams the payload into its failure message, so a failing row identifies itself.
  for (auto& c : cases) {
    auto chunk = readStreamChunk(c.payload);
    // ASSERT ends the test at the first payload that does not parse, because every later check
    // dereferences the result.
    ASSERT_TRUE(chunk) << c.payload;
    EXPECT_TRUE(chunk->hasChoice) << c.payload;
    EXPECT_EQ(chunk->fields.content, c.content) << c.payload;
    // Joining the three fields makes "||" mean all three are empty, and "r1|r2|r3" shows that each
    // key lands in its own field with none merged.
    EXPECT_EQ(chunk->fields.reasoningContent + "|" + chunk->fields.reasoning + "|" +
                  chunk->fields.thinking,
              c.thinking)
        << c.payload;
    // fromDelta is false in the message rows and in the last row. There the repeated "delta" key's
    // final value, 7, is not an object, so that row also gets no content.
    EXPECT_EQ(chunk->fromDelta, c.fromDelta) << c.payload;
    // "text" is read from the choice itself. In the legacy row the empty delta has no message to
    // give way to, so fromDelta stays true.
    EXPECT_EQ(chunk->text, c.text) << c.payload;
    EXPECT_EQ(chunk->finishReason, c.finish) << c.payload;
  }
}

// Payloads that yield nullopt: empty input, the "[DONE]" line, a truncated object, an object
// followed by extra bytes, JSON that is not an object, and an object whose string holds an invalid
// UTF-8 byte.
TEST(ReadStreamChunk, ChunksWithoutAChoiceAndPayloadsThatAreNotObjects) {
  for (const char* bad : {"", "[DONE]", "{", R"({"a":1}x)", "[1,2]", R"("text")", "42", "null",
                          "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}"}) {
    EXPECT_FALSE(readStreamChunk(bad)) << bad;
  }
  // These payloads are objects, so they parse, but none has a usable first choice. The choices are
  // missing, empty, not an array, null, or led by a number, and an object in second place is not
  // used. Spaces around the object are accepted.
  for (const char* none :
       {R"({})", R"({"choices":[]})", R"({"choices":{}})", R"({"choices":[1,{"delta":{}}]})",
        R"({"choices":[null]})", R"( {"choices":"x"} )"}) {
    auto c = readStreamChunk(none);
    ASSERT_TRUE(c) << none;
    EXPECT_FALSE(c->hasChoice) << none;
    // hasAny being false shows that no field is taken from a later element or from a choice that
    // was rejected.
    EXPECT_FALSE(c->fields.hasAny()) << none;
  }
}

TEST(ReadStreamChunk, UsageCountsWhenItHasCompletionOrTotalTokens) {
  // usage is set only when completion or total tokens are non-zero. Prompt tokens 5 with zeros
  // elsewhere gives nullopt. 3.9 reads as 3. The string "3" counts as absent, so it reads 0, while
  // completion 2 still keeps usage.
  struct Case {
    const char* payload;
    std::optional<std::array<int64_t, 3>> usage;
  } cases[] = {
      {R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})",
       std::array<int64_t, 3>{11, 7, 18}},
      {R"({"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":0}})", std::nullopt},
      {R"({"usage":{"total_tokens":3.9}})", std::array<int64_t, 3>{0, 0, 3}},
      {R"({"usage":{"total_tokens":"3","completion_tokens":2}})", std::array<int64_t, 3>{0, 2, 0}},
      {R"({"usage":[1,2,3]})", std::nullopt},
      {R"({"choices":[{"usage":{"total_tokens":9}}]})", std::nullopt},
      {R"({"usage":{"total_tokens":9},"usage":null})", std::nullopt},
  };
  // The last rows show that an array, a "usage" nested inside a choice, and a later "usage":null
  // (last key wins) all leave usage unset.
  for (auto& c : cases) {
    auto chunk = readStreamChunk(c.payload);
    ASSERT_TRUE(chunk) << c.payload;
    // Comparing optionals checks presence and all three counts together.
    EXPECT_EQ(chunk->usage, c.usage) << c.payload;
  }
}

TEST(ReadStreamChunk, NativeToolCallFragments) {
  // Four elements: a full first fragment, a fragment with arguments only, a string, and an object
  // whose index, id and name have the wrong types. Its "name" nested under "extra" must not be
  // picked up.
  auto c = readStreamChunk(R"({"choices":[{"delta":{"tool_calls":[
      {"index":0,"id":"call_1","type":"function","function":{"name":"web_search","arguments":"{\"q\":"}},
      {"index":1,"function":{"arguments":"\"x\"}"}},
      "not an object",
      {"index":2.5,"id":7,"function":{"name":null,"arguments":"{}","extra":{"name":"no"}}}
  ]}}]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->fromDelta);
  EXPECT_TRUE(c->fields.hasAny());
  // The string element counts in toolCallElements but yields no entry in toolCalls, so the counts
  // differ, 4 against 3.
  EXPECT_EQ(c->fields.toolCallElements, 4u);
  ASSERT_EQ(c->fields.toolCalls.size(), 3u);
  auto& a = c->fields.toolCalls[0];
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(a.id, "call_1");
  EXPECT_EQ(a.name, "web_search");
  // Arguments are kept as the raw fragment text, a partial JSON piece that is not parsed.
  EXPECT_EQ(a.arguments, "{\"q\":");
  EXPECT_EQ(c->fields.toolCalls[1].index, 1);
  EXPECT_EQ(c->fields.toolCalls[1].arguments, "\"x\"}");
  auto& odd = c->fields.toolCalls[2];
  EXPECT_EQ(odd.index, 0);  // not an integer
  EXPECT_EQ(odd.id, "");
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.arguments, "{}");

  // A delta whose only content is a non-empty tool_calls array is not empty,
  // even when no element is an object; an empty array is.
  auto bare =
      readStreamChunk(R"({"choices":[{"delta":{"tool_calls":[1]},"message":{"content":"m"}}]})");
  // A tool_calls array of one number makes the delta non-empty, so the message's content is
  // ignored even though no call was read.
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->fromDelta);
  EXPECT_TRUE(bare->fields.toolCalls.empty());
  auto empty =
      readStreamChunk(R"({"choices":[{"delta":{"tool_calls":[]},"message":{"content":"m"}}]})");
  ASSERT_TRUE(empty);
  // An empty tool_calls array leaves the delta empty, so the message supplies the fields.
  EXPECT_FALSE(empty->fromDelta);
  EXPECT_EQ(empty->fields.content, "m");

  // Message tool calls when the delta is empty.
  auto msg = readStreamChunk(
      R"({"choices":[{"delta":{"content":""},"message":{"tool_calls":[{"index":3,"function":{"name":"n"}}]}}]})");
  // Content "" counts as no text, so the message's tool_calls are read, including its index 3.
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->fromDelta);
  ASSERT_EQ(msg->fields.toolCalls.size(), 1u);
  EXPECT_EQ(msg->fields.toolCalls[0].index, 3);
  EXPECT_EQ(msg->fields.toolCalls[0].name, "n");
}

}  // namespace
}  // namespace tarvik
