/*
 * Tests toolCallFilter by feeding texts one byte at a time, in every piece size from 1 to 16, or
 * whole, and checking the visible text, memories, calls and truncated flag that come out. feed
 * sums every Push and Flush output and requires it to match Content(). Cases cover markers split
 * across pieces, backticks inside JSON strings, array bodies with generated ids, cut-off fences
 * and fences that hold plain code. They also cover fences emptied by bareJsonToolStripper run
 * ahead, data-URI images and the held trailing "!", and finally the whole-text helpers and
 * toolCallAccumulator.
 */
#include "filters/tool_call.h"

#include "filters/markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// Text and memories are summed over every Push and Flush; tools and truncated are read once, after
// Flush.
struct Outcome {
  std::string text;
  std::vector<std::string> memories;
  std::vector<ToolCall> tools;
  bool truncated = false;
};

Outcome feed(const std::vector<std::string>& pieces) {
  toolCallFilter f;
  Outcome r;
  auto take = [&](FenceOutput o) {
    r.text += o.text;
    for (auto& m : o.memories) r.memories.push_back(m);
  };
  for (auto& p : pieces) take(f.Push(p));
  take(f.Flush());
  // Text given out piece by piece must equal what the filter reports as Content().
  EXPECT_EQ(r.text, f.Content());
  r.tools = f.Tools();
  r.truncated = f.Truncated();
  return r;
}

// One-byte pieces split every marker and every multi-byte character, the hardest cut for the
// filter.
std::vector<std::string> bytes(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(ToolCallFilter, LiftsACallFedOneByteAtATime) {
  std::string text =
      "Let me look that up.\n```tool_call\n"
      "{\"name\": \"web_search\", \"args\": {\"query\": \"weather in Tabriz\"}}\n```\nDone.\n";
  Outcome r = feed(bytes(text));
  // The marker, body and closing run vanish, but the line break after the closing run stays, hence
  // the blank line.
  EXPECT_EQ(r.text, "Let me look that up.\n\nDone.\n");
  ASSERT_EQ(r.tools.size(), 1u);
  // No id was given, so one is made from the number of calls collected: the first is call_1.
  EXPECT_EQ(r.tools[0].id, "call_1");
  EXPECT_EQ(r.tools[0].name, "web_search");
  // The "args" key is renamed before decoding; the value keeps the spacing it was written with.
  EXPECT_EQ(r.tools[0].arguments, "{\"query\": \"weather in Tabriz\"}");
  EXPECT_FALSE(r.truncated);
}

TEST(ToolCallFilter, MarkerSplitAcrossPieces) {
  Outcome r = feed(
      {"Look:\n``", "`tool_call\n{\"name\":\"read_file\",\"arguments\":{\"path\":\"a\"}}\n```"});
  // The first piece ends in "``", held since it may grow into a marker; with the next piece's
  // "`tool_call" it opens the fence, so only "Look:\n" shows.
  EXPECT_EQ(r.text, "Look:\n");
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].arguments, "{\"path\":\"a\"}");

  Outcome code = feed({"Code:\n``", "`python\nprint(1)\n```\n"});
  // An unknown fence type releases the held backticks in the next push and the block shows as
  // written.
  EXPECT_EQ(code.text, "Code:\n```python\nprint(1)\n```\n");
  EXPECT_TRUE(code.tools.empty());
  // A longer word is not a fence type.
  Outcome calls = feed({"```tool_calls\nx\n```\n"});
  // Neither "tool_call" nor "tool" matches, because the marker pattern needs a byte after the type
  // that is not a letter, digit or underscore.
  EXPECT_EQ(calls.text, "```tool_calls\nx\n```\n");
}

TEST(ToolCallFilter, BackticksInsideJsonDoNotCloseTheFence) {
  // The JSON string holds a fenced code block and a bare "```"; since the scan follows the JSON
  // value, these runs cannot close the fence.
  std::string content = "# Title\\n```python\\nprint(\\\"hi\\\")\\n```\\nmore ``` text";
  std::string call =
      "{\"name\":\"write_file\",\"args\":{\"path\":\"a.md\",\"content\":\"" + content + "\"}}";
  std::string text = "Writing.\n```tool_call\n" + call + "\n```\nSaved.";
  // A step of 100000 exceeds the text, so the last run feeds it as one piece.
  for (size_t step : {1, 5, 64, 100000}) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size(); i += step) pieces.push_back(text.substr(i, step));
    Outcome r = feed(pieces);
    EXPECT_EQ(r.text, "Writing.\n\nSaved.") << step;
    ASSERT_EQ(r.tools.size(), 1u) << step;
    EXPECT_EQ(r.tools[0].name, "write_file");
    EXPECT_EQ(r.tools[0].arguments, "{\"path\":\"a.md\",\"content\":\"" + content + "\"}");
  }
}

TEST(ToolCallFilter, MemoryFence) {
  // The memory body is trimmed of its spaces and line breaks; the fence itself leaves only the
  // line break after its closing run.
  Outcome r = feed(bytes("Noted.\n```memory\n  The user lives in Shiraz.  \n```\n"));
  EXPECT_EQ(r.text, "Noted.\n\n");
  EXPECT_EQ(r.memories, std::vector<std::string>{"The user lives in Shiraz."});
  EXPECT_TRUE(r.tools.empty());
  // An empty memory calls nothing; an unclosed one is settled by Flush.
  EXPECT_TRUE(feed({"```memory\n   \n```"}).memories.empty());
  EXPECT_EQ(feed({"```memory\nlikes tea"}).memories, std::vector<std::string>{"likes tea"});
}

TEST(ToolCallFilter, ArrayBodyAndIds) {
  Outcome r =
      feed({"```tool\n[{\"name\":\"a\",\"args\":{}},{\"id\":\"x9\",\"name\":\"b\"},{\"name\":\"c\","
            "\"id\":\"  \"}]\n```"});
  ASSERT_EQ(r.tools.size(), 3u);
  // The first and third calls have no usable id, the third's being only spaces, so each gets call_
  // plus its position among the calls collected.
  EXPECT_EQ(r.tools[0].id, "call_1");
  EXPECT_EQ(r.tools[0].arguments, "{}");
  EXPECT_EQ(r.tools[1].id, "x9");
  EXPECT_EQ(r.tools[1].arguments, "");  // none given: left to the dispatcher
  EXPECT_EQ(r.tools[2].id, "call_3");
  // Numbering counts calls across fences.
  Outcome two = feed({"```tool_call\n{\"name\":\"a\"}\n```\n```tool_call\n{\"name\":\"b\"}\n```"});
  ASSERT_EQ(two.tools.size(), 2u);
  // Numbering counts calls already collected, so the second fence's call becomes call_2.
  EXPECT_EQ(two.tools[1].id, "call_2");
}

TEST(ToolCallFilter, TruncatedFences) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"mid string", "```tool_call\n{\"name\":\"write_file\",\"args\":{\"content\":\"abc"},
      {"no closing run", "```tool_call\n{\"name\":\"a\"}\n"},
      {"opened only", "```tool_call\n"},
  };
  // Each case leaves a tool fence open at Flush without a closing run after a value, so nothing is
  // shown, no call is kept and truncated is set.
  for (auto& c : cases) {
    Outcome r = feed({c.text});
    EXPECT_TRUE(r.truncated) << c.name;
    EXPECT_TRUE(r.tools.empty()) << c.name;
    EXPECT_EQ(r.text, "") << c.name;
  }
}

// Pieces of 1 to 16 bytes and the whole text.
std::vector<std::vector<std::string>> everyCut(const std::string& text) {
  std::vector<std::vector<std::string>> out{{text}};
  for (size_t size = 1; size <= 16; ++size) {
    std::vector<std::string> pieces;
    // Same cuts as the scrub tests: the whole text, then pieces of 1 to 16 bytes.
    for (size_t i = 0; i < text.size(); i += size) pieces.push_back(text.substr(i, size));
    out.push_back(pieces);
  }
  return out;
}

// A tool fence whose body is no call is the model's own code block: it is
// shown as written, the answer goes on after it, and nothing reads as cut off.
TEST(ToolCallFilter, AFenceThatHoldsNoCallIsShownAsCode) {
  struct Case {
    const char* name;
    std::string text, shown;
  } cases[] = {
      {"shell text", "Run this:\n```tool\nls -la\n```\nThen check.",
       "Run this:\n```tool\nls -la\n```\nThen check."},
      {"key: value", "```tool_call\nname: a\n```\nafter", "```tool_call\nname: a\n```\nafter"},
      {"scalar", "```tool_call\n\"a\"\n```", "```tool_call\n\"a\"\n```"},
      {"array of scalars", "```tool_call\n[1]\n```\nok", "```tool_call\n[1]\n```\nok"},
      {"name not text", "```tool_call\n{\"name\":1}\n```", "```tool_call\n{\"name\":1}\n```"},
      {"text after the value", "```tool\n{\"name\":\"a\"} and more\n```\nend",
       "```tool\n{\"name\":\"a\"} and more\n```\nend"},
      {"short run in the body", "```tool\nuse `x` or ``y``\n```\nend",
       "```tool\nuse `x` or ``y``\n```\nend"},
      {"never closed", "```tool\nplain words", "```tool\nplain words"},
      {"two fences", "```tool\nnot json\n```\nmid\n```tool_call\n{\"name\":\"a\"}\n```\nend",
       "```tool\nnot json\n```\nmid\n\nend"},
  };
  for (auto& c : cases) {
    for (auto& pieces : everyCut(c.text)) {
      Outcome r = feed(pieces);
      EXPECT_EQ(r.text, c.shown) << c.name << " in " << pieces.size() << " pieces";
      EXPECT_FALSE(r.truncated) << c.name;
      // Only the second fence of "two fences" holds a real call; its first fence shows as code.
      EXPECT_EQ(r.tools.size(), std::string(c.name) == "two fences" ? 1u : 0u) << c.name;
    }
  }
}

// The bare-JSON stage ahead lifts known calls out of a fenced array and
// leaves "[,]" behind: the fence still closes, nothing reads as cut off, and
// the text after it is shown.
TEST(ToolCallFilter, CallsLiftedAheadLeaveAFenceThatCloses) {
  const std::string read = R"({"name":"read_file","args":{"path":"a.txt"}})";
  const std::string list = R"({"name":"list_files","args":{"path":"."}})";
  struct Case {
    const char* name;
    std::string text, shown;
    size_t calls;
  } cases[] = {
      {"array", "Two reads.\n```tool_call\n[" + read + "," + list + "]\n```\nAfter the fence.",
       "Two reads.\n\nAfter the fence.", 2},
      {"array over lines", "A\n```tool\n[\n  " + read + ",\n  " + list + "\n]\n```\nB", "A\n\nB",
       2},
      {"one object", "A\n```tool_call\n" + read + "\n```\nB", "A\n\nB", 1},
  };
  for (auto& c : cases) {
    for (auto& pieces : everyCut(c.text)) {
      bareJsonToolStripper bare;
      toolCallFilter fence;
      std::string shown;
      // Each piece passes through bareJsonToolStripper first and its output feeds the fence
      // filter, so the fence sees only what the stripper left.
      for (auto& p : pieces) shown += fence.Push(bare.Push(p)).text;
      // The stripper's flushed text also goes through the fence filter before that filter is
      // flushed, so nothing the stripper held is lost.
      shown += fence.Push(bare.Flush()).text;
      shown += fence.Flush().text;
      EXPECT_EQ(shown, c.shown) << c.name << " in " << pieces.size() << " pieces";
      // Calls are counted on the stripper, which lifted them before the fence filter saw the body.
      EXPECT_EQ(bare.Tools().size(), c.calls) << c.name;
      // The leftover "[,]" or blank body closes the fence without marking the answer cut off.
      EXPECT_FALSE(fence.Truncated()) << c.name;
      EXPECT_FALSE(bare.Truncated()) << c.name;
    }
  }
}

// The bare-JSON stage runs first and lifts {"name":...} out of a fence,
// leaving it empty; that must not read as a cut-off answer.
TEST(ToolCallFilter, EmptyFenceClosesWithoutCallOrTruncation) {
  for (auto pieces :
       {std::vector<std::string>{"```tool_call\n\n```\nafter"}, bytes("```tool_call\n```\nafter"),
        std::vector<std::string>{"```tool_call\n  \n```"}}) {
    Outcome r = feed(pieces);
    EXPECT_FALSE(r.truncated);
    EXPECT_TRUE(r.tools.empty());
  }
  // The empty fence is removed, but the line break after its closing run is shown.
  EXPECT_EQ(feed({"```tool_call\n\n```\nafter"}).text, "\nafter");
}

TEST(ToolCallFilter, TextAfterAFenceInTheLastPieceIsKept) {
  Outcome r = feed({"```tool_call\n{\"name\":\"a\"}\n```\nThat is all."});
  // Fence and trailing text arrive in one piece; the text must still come out, at the latest on
  // Flush.
  EXPECT_EQ(r.text, "\nThat is all.");
  EXPECT_EQ(r.tools.size(), 1u);
}

TEST(ToolCallFilter, DataUriImages) {
  std::string img = "![chart](data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==)";
  Outcome r = feed({"Here it is: " + img + " and more."});
  // The image with its data URI is removed; the spaces on both sides stay, hence the double space.
  EXPECT_EQ(r.text, "Here it is:  and more.");
  EXPECT_EQ(feed(bytes("A " + img + " B")).text, "A  B");

  // An ordinary image waits for the end of the stream, then shows unchanged.
  toolCallFilter f;
  // "![" starts an image candidate, held until it proves to be a data-URI image or is released;
  // here Flush releases it.
  EXPECT_EQ(f.Push("See ![logo](logo.png) here").text, "See ");
  EXPECT_EQ(f.Flush().text, "![logo](logo.png) here");

  // ... or for 200 more bytes.
  toolCallFilter g;
  std::string out = g.Push("![x](y.png)").text;
  out += g.Push(std::string(189, 'a')).text;
  // The 11-byte candidate plus 189 bytes is exactly 200, not yet over the limit, so all of it is
  // still held.
  EXPECT_EQ(out, "");  // 200 bytes held
  out += g.Push("bc").text;
  // The next byte makes 201, over the limit, so the held text is released in order and the rest
  // passes.
  EXPECT_EQ(out, "![x](y.png)" + std::string(189, 'a') + "bc");

  // An image cut off inside its data URI is dropped.
  EXPECT_EQ(feed({"x ![a](data:image/png;base64,AAAA"}).text, "x ");
}

TEST(ToolCallFilter, TrailingBangWaitsForTheNextPiece) {
  toolCallFilter f;
  // A trailing "!" may begin "![", so it waits for the next piece to show what follows.
  EXPECT_EQ(f.Push("Wow!").text, "Wow");
  EXPECT_EQ(f.Push(" ok").text, "! ok");
  toolCallFilter g;
  EXPECT_EQ(g.Push("End!").text, "End");
  // With no next piece, Flush releases the held "!".
  EXPECT_EQ(g.Flush().text, "!");
  toolCallFilter h;
  EXPECT_EQ(h.Push("x!").text, "x");
  // The held "!" joins the next piece into a data-URI image, which is dropped whole; only the text
  // after it shows.
  EXPECT_EQ(h.Push("[i](data:image/gif;base64,R0l)y").text, "y");
}

TEST(ToolCallFilter, HeldBangSurvivesAMemoryFenceAtTheEnd) {
  // The "!" is held when the memory fence opens; Flush settles the open memory, then releases the
  // "!".
  Outcome r = feed({"Hi!```memory\nfact"});
  EXPECT_EQ(r.text, "Hi!");
  EXPECT_EQ(r.memories, std::vector<std::string>{"fact"});
}

TEST(ToolCallFilter, WholeTextHelpers) {
  std::string text =
      "Sure.\n```tool_call\n{\"name\":\"list_files\",\"args\":{\"path\":\".\"}}\n```\nbye";
  auto calls = ParseFencedToolCalls(text);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "list_files");
  EXPECT_EQ(calls[0].arguments, "{\"path\":\".\"}");
  // Every line is pushed with its line break, the last one too.
  EXPECT_EQ(StripFencedToolCalls(text), "Sure.\n\nbye\n");
  // Long lines go in 800-character pieces without splitting a character.
  std::string persian;
  for (int i = 0; i < 1000; ++i) persian += "سلام ";
  // 1000 × "سلام " is 5000 characters, fed in 800-character pieces cut at character edges; the
  // text passes unchanged apart from the added final line break.
  EXPECT_EQ(StripFencedToolCalls(persian), persian + "\n");
}

TEST(ToolCallAccumulator, BuildsCallsByIndex) {
  toolCallAccumulator acc;
  // With no fragments pushed, Build returns no calls.
  EXPECT_TRUE(acc.Build().empty());
  acc.Push(0, "", "read_file", "");
  acc.Push(0, "", "", "{\"path\":");
  acc.Push(0, "", "", "\"a.txt\"}");
  acc.Push(2, "call_x", " list_files ", "");
  acc.Push(1, "id1", "", "{}");  // no name: dropped
  auto calls = acc.Build();
  ASSERT_EQ(calls.size(), 2u);
  // Index 0 brought no id, so Build makes one from index + 1; its arguments are the two fragments
  // joined in push order.
  EXPECT_EQ(calls[0], (ToolCall{"call_1", "read_file", "{\"path\":\"a.txt\"}"}));
  // Calls come out in index order, so index 2 follows 0; its name is trimmed, and with no
  // fragments its arguments become "{}".
  EXPECT_EQ(calls[1], (ToolCall{"call_x", "list_files", "{}"}));
}

}  // namespace
}  // namespace tarvik
