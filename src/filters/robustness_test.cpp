// Stages fed the same text cut in different ways, hostile input, and very
// large tool calls.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filters/markup.h"
#include "filters/scrub.h"
#include "filters/tool_call.h"

namespace tarvik {
namespace {

using Pieces = std::vector<std::string_view>;

// The cuts every chunking test compares: one piece, single bytes, and
// random sizes from several seeds.
std::vector<Pieces> cuts(std::string_view text) {
  // The whole text goes first; every test below takes this single-piece run as the reference the
  // other cuts must match.
  std::vector<Pieces> out;
  out.push_back({text});
  Pieces single;
  // Single bytes also split multi-byte UTF-8 characters (the Persian input), so each stage must
  // hold a partial character until the rest arrives.
  for (size_t i = 0; i < text.size(); ++i) single.push_back(text.substr(i, 1));
  out.push_back(single);
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    // Odd seeds draw pieces of 1 to 7 bytes and even seeds 1 to 40, so the six random cuts mix
    // short and long pieces.
    std::uniform_int_distribution<size_t> len(1, seed % 2 ? 7 : 40);
    Pieces p;
    for (size_t i = 0; i < text.size();) {
      // The last piece is clamped so the pieces cover the text exactly. For empty text the
      // single-byte and random cuts are empty vectors, while the first cut holds one empty view.
      size_t n = std::min(len(rng), text.size() - i);
      p.push_back(text.substr(i, n));
      i += n;
    }
    out.push_back(p);
  }
  return out;
}

// The file content inside this call holds a triple-backtick fence and inline backticks, so a fence
// filter must not end the call at them; it sits inside a four-backtick fence in the inputs and in
// the spot check.
const std::string kWrite =
    "{\"name\":\"write_file\",\"args\":{\"path\":\"r.md\",\"content\":\"# "
    "R\\n```js\\nx=`a`\\n```\\n\"}}";

// Inputs are used by index further down: 9 for think tags, 11 for XML tool calls. Several end in
// unclosed fences or tags, so the state left at Flush is compared too.
const std::vector<std::string> kInputs = {
    "",
    "plain answer with no markers at all",
    "Hi!\n```tool_call\n{\"name\":\"web_search\",\"args\":{\"query\":\"q\"}}\n```\nbye",
    "Code:\n```python\nprint(1)\n```\n`inline` and ``double``",
    "Save.\n````tool_call\n" + kWrite + "\n````\nDone ````tool_call not closed",
    "```memory\nuser likes tea\n````\nafter\n```memory\nsecond",
    "a```tool\n[{\"name\":\"a\"},{\"name\":\"b\",\"args\":{\"x\":\"```\"}}]  \n``` tail",
    "```tool_call\n{\"name\":\"a\"} junk\n```\nlost",
    "```tool_call\n{\"name\":\"a\",\"args\":{\"s\":\"\\\"}\"}}\n``",
    "<think>plan <b>x</b></think>answer <thinking>more</thought> end <reason",
    "<<think>>a</</think>>b<think></think><thought>c",
    "before <tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"a\"}}</tool_call> mid "
    "<tool_call><name>s</name><parameters><q>x</q></parameters></tool_call> end "
    "<tool_call>{\"name\":\"b\"",
    "<tool_call><tool_call></tool_call></tool_call><tool_cal",
    "Image ![alt](data:image/png;base64,AAAA) and ![x](pic.png) and ! [y] and done!",
    "Persian: این یک پاسخ است ```memory\nنام کاربر سارا است\n``` پایان",
};

TEST(Chunking, FenceFilterAgreesOnEveryCut) {
  for (const auto& in : kInputs) {
    std::string wantText;
    std::vector<std::string> wantMem;
    std::vector<ToolCall> wantCalls;
    bool wantTrunc = false;
    bool first = true;
    // A fresh filter per cut keeps state from one cut out of the next.
    for (const auto& p : cuts(in)) {
      toolCallFilter f;
      std::vector<std::string> mem;
      for (auto s : p)
        for (auto& m : f.Push(s).memories) mem.push_back(m);
      for (auto& m : f.Flush().memories) mem.push_back(m);
      if (first) {
        wantText = f.Content();
        wantMem = mem;
        wantCalls = f.Tools();
        wantTrunc = f.Truncated();
        first = false;
        continue;
      }
      EXPECT_EQ(f.Content(), wantText) << in << " / " << p.size() << " pieces";
      EXPECT_EQ(mem, wantMem) << in;
      EXPECT_EQ(f.Tools(), wantCalls) << in;
      EXPECT_EQ(f.Truncated(), wantTrunc) << in;
    }
  }
  // Spot checks that the single-piece run is right, not merely stable.
  EXPECT_EQ(StripFencedToolCalls("Save.\n````tool_call\n" + kWrite + "\n````\nDone"),
            "Save.\n\nDone\n");
  // The array form yields one call per element, two here.
  EXPECT_EQ(ParseFencedToolCalls("a```tool\n[{\"name\":\"a\"},{\"name\":\"b\"}]\n```").size(), 2u);
}

TEST(Chunking, ThinkSplitterAndTagStripperAgreeOnEveryCut) {
  for (const auto& in : kInputs) {
    ThinkOutput want;
    std::string wantStripped;
    bool wantIn = false, first = true;
    for (const auto& p : cuts(in)) {
      thinkTagSplitter s;
      tagStripper t;
      ThinkOutput got;
      std::string stripped;
      for (auto piece : p) {
        auto o = s.Push(piece);
        got.content += o.content;
        got.think += o.think;
        // The stripper gets the same raw pieces as the splitter, not the splitter's output; only
        // its Push output is compared, and it is never flushed.
        stripped += t.Push(piece);
      }
      auto o = s.Flush();
      got.content += o.content;
      got.think += o.think;
      if (first) {
        want = got;
        wantStripped = stripped;
        // InThink after Flush is compared too, so an unclosed think tag must leave the same state
        // whatever the cut.
        wantIn = s.InThink();
        first = false;
        continue;
      }
      EXPECT_EQ(got.content, want.content) << in;
      EXPECT_EQ(got.think, want.think) << in;
      EXPECT_EQ(s.InThink(), wantIn) << in;
      EXPECT_EQ(stripped, wantStripped) << in;
    }
  }
  thinkTagSplitter s;
  auto o = s.Push(kInputs[9]);
  auto f = s.Flush();
  // Traced on input 9: "plan <b>x</b>" sits inside think tags and "more" between an opening
  // thinking tag and a closing thought tag, so both go to think; the unfinished "<reason" at the
  // end stays in content.
  EXPECT_EQ(o.think + f.think, "plan <b>x</b>more");
  EXPECT_EQ(o.content + f.content, "answer  end <reason");
}

TEST(Chunking, XmlStripperAgreesOnEveryCut) {
  for (const auto& in : kInputs) {
    std::string want;
    std::vector<ToolCall> wantCalls;
    bool wantTrunc = false, first = true;
    for (const auto& p : cuts(in)) {
      xmlToolCallStripper x;
      std::string got;
      for (auto piece : p) got += x.Push(piece);
      got += x.Flush();
      if (first) {
        want = got;
        wantCalls = x.Tools();
        wantTrunc = x.Truncated();
        first = false;
        continue;
      }
      EXPECT_EQ(got, want) << in;
      EXPECT_EQ(x.Tools(), wantCalls) << in;
      EXPECT_EQ(x.Truncated(), wantTrunc) << in;
    }
  }
  xmlToolCallStripper x;
  std::string got = x.Push(kInputs[11]);
  got += x.Flush();
  // Both complete blocks are removed and the last, unclosed block is dropped from the text,
  // leaving the spaces around them.
  EXPECT_EQ(got, "before  mid  end ");
  ASSERT_EQ(x.Tools().size(), 2u);  // the cut-off JSON is not a call
  // The second call's XML parameters come out as the JSON arguments {"q":"x"}, and the unclosed
  // third block sets Truncated.
  EXPECT_EQ(x.Tools()[1].arguments, "{\"q\":\"x\"}");
  EXPECT_TRUE(x.Truncated());
}

// What each stage gives out for one piece whose end may start a marker: the
// hold is exactly as long as the longest possible start, and never longer.
TEST(HoldBack, EachStageHoldsOnlyWhatMayStillBecomeAMarker) {
  // Each lambda builds a fresh stage and pushes once with no Flush, so the output shows exactly
  // what a stage releases before it knows more.
  auto fence = [](std::string_view t) { return toolCallFilter().Push(t).text; };
  auto think = [](std::string_view t) { return thinkTagSplitter().Push(t).content; };
  auto strip = [](std::string_view t) { return tagStripper().Push(t); };
  auto xml = [](std::string_view t) { return xmlToolCallStripper().Push(t); };
  auto scrub = [](std::string_view t) { return identityScrubber("Tarvik Ai").Push(t); };
  auto guard = [](std::string_view t) { return repetitionGuard().Push(t); };
  std::string distinct;  // no byte repeats, so the guard finds no repetition
  // 65 bytes counting up from '0', each different, so the guard finds no earlier copy of any byte.
  for (char c = '0'; distinct.size() < 65; ++c) distinct.push_back(c);
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> push;
    std::string in, out;
  } cases[] = {
      {"fence: 20 backticks", fence, "x" + std::string(20, '`'), "x"},
      {"fence: a long run whole", fence, "x" + std::string(40, '`'), "x"},
      {"fence: 20-byte start", fence, "ab`antml:function_call", "ab"},
      {"fence: whole type", fence, "ab```antml:function_calls", "ab"},
      {"fence: memory start", fence, "ab```memo", "ab"},
      {"fence: not a type", fence, "ab```mem0", "ab```mem0"},
      {"think: 11-byte start", think, "a</reasoning", "a"},
      {"think: whole tag text", think, "a</reasoning ", "a</reasoning "},
      {"think: thinking start", think, "a<thinkin", "a"},
      {"strip: 11-byte start", strip, "a</reasoning", "a"},
      {"xml: 10-byte start", xml, "a<tool_call", "a"},
      {"xml: closing tag", xml, "a</tool_call", "a</tool_call"},
      {"scrub: ordinary text", scrub, "plain answer text", "plain answer text"},
      {"scrub: a name may begin", scrub, "I run on deepseek v4", "I run on "},
      {"scrub: inside a word", scrub, "undeepseek", "undeepseek"},
      {"guard: ordinary text", guard, distinct, distinct},
      {"guard: short repeats", guard, "abcabcabcabc abcabc", "abcabcabcabc abcabc"},
  };
  // Worked cases: "mem0" cannot begin a memory fence and passes whole; a space after "</reasoning"
  // ends any tag start, so it is released; a name right after a word byte is not matched; and the
  // "abc" repeats are far below the guard's loop size.
  for (auto& c : cases) EXPECT_EQ(c.push(c.in), c.out) << c.name;
}

// Runs every stage over the pieces; nothing may crash or hang.
size_t runAll(const std::vector<std::string>& pieces) {
  // All seven stages get the same pieces independently, not chained one into the next.
  toolCallFilter fence;
  thinkTagSplitter think;
  tagStripper strip;
  bareJsonToolStripper bare;
  xmlToolCallStripper xml;
  identityScrubber scrub("Tarvik Ai");
  repetitionGuard guard;
  // Output sizes are summed so every result is used; callers ignore the total.
  size_t out = 0;
  for (auto& p : pieces) {
    out += fence.Push(p).text.size();
    out += think.Push(p).content.size();
    out += strip.Push(p).size();
    out += bare.Push(p).size();
    out += xml.Push(p).size();
    out += scrub.Push(p).size();
    out += guard.Push(p).size();
  }
  // Every stage but the tag stripper is flushed.
  out += fence.Flush().text.size() + think.Flush().content.size() + bare.Flush().size() +
         xml.Flush().size() + scrub.Flush().size() + guard.Flush().size();
  return out + fence.Tools().size() + bare.Tools().size() + xml.Tools().size();
}

TEST(HostileInput, RandomFragmentsNeverCrashOrHang) {
  const std::vector<std::string> atoms = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      "\\",
      "`",
      "```",
      "````tool_call\n",
      "```memory\n",
      "```tool ",
      "<think>",
      "</think>",
      "<tool_call>",
      "</tool_call>",
      "<name>",
      "</name>",
      "<a>",
      "</a>",
      "<",
      ">",
      "/",
      "{\"name\":\"bash\",\"args\":",
      "{\"name\"",
      "![",
      "](data:",
      ")",
      "!",
      "\xff",
      "\xc3",
      "\xe2\x80",
      std::string(1, '\0'),
      "\n",
      " ",
      "gemini",
      "Gemini 3.5 flash",
      "abcabcabcabc",
      "-----",
      "سلام",
      "args\":",
      ":",
      ",",
      "null",
      "1e999",
      "\"\\u00",
  };
  // A fixed seed makes every run produce the same 300 texts, so a failure repeats.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Up to 399 atoms per text; 0 gives an empty text.
    size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size();) {
      // Every third round uses pieces of 1 to 3 bytes, the others 1 to 64; substr clamps the last
      // piece.
      size_t len = 1 + rng() % (round % 3 == 0 ? 3 : 64);
      pieces.push_back(text.substr(i, len));
      i += len;
    }
    runAll(pieces);
    runAll({text});
    ParseFencedToolCalls(text);
    StripFencedToolCalls(text);
  }
  // Only reaching this line counts; no output is checked.
  SUCCEED();
}

TEST(HostileInput, HugePieces) {
  // 8u << 20 is 8,388,608 bytes.
  constexpr size_t k8MiB = 8u << 20;
  std::vector<std::string> blobs = {
      std::string(k8MiB, '{'),
      "```tool_call\n" + std::string(k8MiB, '['),
      "<tool_call>" +
          [] {
            std::string s;
            // Tag names <p0>, <p1>, … never repeat.
            for (size_t i = 0; s.size() < k8MiB; ++i) s += "<p" + std::to_string(i) + ">";
            return s;
          }(),
      "<tool_call><name>n</name>" +
          [] {
            std::string s;
            while (s.size() < k8MiB) s += "</</</<x>";
            return s;
          }(),
      [] {
        std::string s;
        while (s.size() < k8MiB) s += "```memory\nx\n```<think></think>![a](data:b)";
        return s;
      }(),
      std::string(k8MiB, '\x80'),
      std::string(k8MiB, '`'),
      std::string(k8MiB, '\0'),
  };
  // Each blob is pushed as a single piece.
  for (auto& b : blobs) runAll({b});
  toolCallFilter f;
  f.Push("```tool_call\n" + std::string(k8MiB, '['));
  f.Flush();
  // An 8 MiB array opened inside a fenced call and never closed must be reported as truncated
  // after Flush.
  EXPECT_TRUE(f.Truncated());
}

// A write_file call with 1 MiB of content (code with backticks, braces and
// escapes) streamed in 16-byte pieces goes through every stage whole.
TEST(LargeCall, OneMebibyteWriteFileIn16BytePieces) {
  std::string content;
  // At least 1,048,576 bytes of JavaScript-like text with backticks, template braces, escaped
  // quotes and a backtick fence, written as JSON string escapes.
  while (content.size() < (1u << 20))
    content += "function f() { return `x${y}` + \\\"}\\\"; }\\n```\\n";
  std::string args = "{\"path\":\"big.js\",\"content\":\"" + content + "\"}";
  // The call uses the "arguments" key, and each stripper must give back args byte for byte.
  std::string call = "{\"name\":\"write_file\",\"arguments\":" + args + "}";

  // substr clamps the last piece, e.g. a 40-byte text gives 16, 16 and 8.
  auto feed16 = [](std::string_view text, auto&& push) {
    for (size_t i = 0; i < text.size(); i += 16) push(text.substr(i, 16));
  };

  toolCallFilter fence;
  std::string visible;
  feed16("Saving.\n```tool_call\n" + call + "\n```\nSaved.",
         [&](std::string_view p) { visible += fence.Push(p).text; });
  visible += fence.Flush().text;
  // Only the fenced block goes; the text on both sides survives.
  EXPECT_EQ(visible, "Saving.\n\nSaved.");
  ASSERT_EQ(fence.Tools().size(), 1u);
  EXPECT_EQ(fence.Tools()[0].arguments, args);

  bareJsonToolStripper bare;
  std::string text;
  feed16("Saving. " + call + " Saved.", [&](std::string_view p) { text += bare.Push(p); });
  text += bare.Flush();
  // The bare JSON object is cut out from between the spaces, and both spaces remain.
  EXPECT_EQ(text, "Saving.  Saved.");
  ASSERT_EQ(bare.Tools().size(), 1u);
  EXPECT_EQ(bare.Tools()[0].arguments, args);

  xmlToolCallStripper xml;
  text.clear();
  feed16("<tool_call>" + call + "</tool_call>ok", [&](std::string_view p) { text += xml.Push(p); });
  text += xml.Flush();
  EXPECT_EQ(text, "ok");
  ASSERT_EQ(xml.Tools().size(), 1u);
  EXPECT_EQ(xml.Tools()[0].arguments, args);

  thinkTagSplitter think;
  repetitionGuard guard;
  identityScrubber scrub("Tarvik Ai");
  size_t passed = 0;
  feed16(call, [&](std::string_view p) {
    passed += think.Push(p).content.size();
    passed += guard.Push(p).size();
    passed += scrub.Push(p).size();
  });
  passed += think.Flush().content.size() + guard.Flush().size() + scrub.Flush().size();
  // The bound is twice the call size, not three times, so it still holds if one stage drops much
  // of this repetitive text, but fails if two of them hold the call back.
  EXPECT_GT(passed, 2 * call.size());
}

}  // namespace
}  // namespace tarvik
