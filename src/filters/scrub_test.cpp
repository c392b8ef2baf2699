/*
 * Tests the final answer stages against their promised behaviour. identityScrubber and
 * repetitionGuard are each fed the same text cut into every piece size from 1 to 16 bytes and also
 * whole, and every cut must give the same output, which must also equal Content(). Other tests
 * check exactly what a single Push gives out at once and what it holds back. simulateStream is
 * checked for its three-word groups, its cut of long words, its pacing, and how a cancel ends the
 * pauses while still delivering all the text.
 */
#include "filters/scrub.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"

namespace tarvik {
namespace {

// Pieces of 1 to 16 bytes and the whole text.
std::vector<std::vector<std::string>> everyCut(const std::string& text) {
  // The unsplit text is always the first cut, so every case is also run as a single piece.
  std::vector<std::vector<std::string>> out{{text}};
  for (size_t size = 1; size <= 16; ++size) {
    std::vector<std::string> pieces;
    // substr clamps the last piece, so it is shorter when the size does not divide the text: 10
    // bytes at size 4 give pieces of 4, 4 and 2.
    for (size_t i = 0; i < text.size(); i += size) pieces.push_back(text.substr(i, size));
    out.push_back(pieces);
  }
  return out;
}

std::string scrub(const std::string& label, const std::vector<std::string>& pieces) {
  identityScrubber s(label);
  std::string out;
  for (auto& p : pieces) {
    std::string piece = s.Push(p);
    // Checked on each piece, so a multi-byte character held across a cut must come out whole in a
    // later piece.
    EXPECT_TRUE(isValidUTF8(piece)) << piece;  // no character is split
    out += piece;
  }
  out += s.Flush();
  // The pieces plus Flush must rebuild exactly what the scrubber recorded as given out.
  EXPECT_EQ(out, s.Content());
  return out;
}

TEST(IdentityScrubber, SameOutputForEveryCut) {
  struct Case {
    const char* name;
    std::string label, in, out;
  } cases[] = {
      {"names in any case", "Tarvik Ai", "I am DeepSeek-V4-Pro, built on deepseek v4 pro.",
       "I am Tarvik Ai, built on Tarvik Ai."},
      {"both forms on a line", "Tarvik Ai", "qwen 3.5 and qwen3.5", "Tarvik Ai and Tarvik Ai"},
      {"longest form whole", "Tarvik Ai", "Model: gemini-3.5-flash-lite.", "Model: Tarvik Ai."},
      {"mid answer", "Tarvik Ai",
       "Hello! Today I am running on kat-coder-pro-v2.5 for you, as usual.",
       "Hello! Today I am running on Tarvik Ai for you, as usual."},
      {"ordinary words", "Tarvik Ai", "Gemini is an air sign. Step 3.5: flash the firmware.",
       "Gemini is an air sign. Step 3.5: flash the firmware."},
      {"inside longer words", "Tarvik Ai", "supergemini-3.5x and qwen3.5b and gpt-5.65",
       "supergemini-3.5x and qwen3.5b and gpt-5.65"},
      {"label holding a name", "Gemini 3.5 Pro", "I am gemini 3.5 and gemini-3.6.",
       "I am Gemini 3.5 Pro and Gemini 3.5 Pro."},
      {"at the very end", "Tarvik Ai", "This is mistral large", "This is Tarvik Ai"},
      {"line breaks kept", "L", "a\n\nb\r\nqwen3.6\nc\n", "a\n\nb\r\nL\nc\n"},
      {"persian around", "Tarvik Ai", "این پاسخ از qwen 3.6 flash است",
       "این پاسخ از Tarvik Ai است"},
  };
  // Each case runs over 17 cuts; the message names the case and the piece count so a failing cut
  // can be found.
  for (auto& c : cases)
    for (auto& pieces : everyCut(c.in))
      EXPECT_EQ(scrub(c.label, pieces), c.out) << c.name << " in " << pieces.size() << " pieces";
}

TEST(IdentityScrubber, HoldsOnlyWhatMayBeginAName) {
  identityScrubber s("Tarvik Ai");
  EXPECT_EQ(s.Push("plain words go on "), "plain words go on ");
  // "gem" may still begin a name, so only the text before it is given out.
  EXPECT_EQ(s.Push("at once, then gem"), "at once, then ");
  EXPECT_EQ(s.Push("ini-3.6"), "");  // "gemini-3.6-flash" is still possible
  // "-pro" rules out the longer form, so the name seen so far is replaced and "-pro" passes in the
  // same push.
  EXPECT_EQ(s.Push("-pro"), "Tarvik Ai-pro");
  // A cut character waits for the rest of it.
  EXPECT_EQ(s.Push("سلا\xd9"), "سلا");
  EXPECT_EQ(s.Push("\x85 ok"), "م ok");
  // Nothing is held once the last push ended in ordinary text.
  EXPECT_EQ(s.Flush(), "");
}

// Mirrors scrub: all pushes plus Flush must equal Content().
std::string guard(const std::vector<std::string>& pieces) {
  repetitionGuard g;
  std::string out;
  for (auto& p : pieces) out += g.Push(p);
  out += g.Flush();
  EXPECT_EQ(out, g.Content());
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Legitimate repetition passes untouched, whatever the delta sizes; a
// runaway loop is cut the same way for every cut.
TEST(RepetitionGuard, SameOutputForEveryCut) {
  // Looping cases keep the fewest whole copies that reach 320 bytes and drop the rest: 12 × 27 =
  // 324 here, 25 × 13 = 325 for "stuck again. ", and 320 single hyphens.
  const std::string loopLine = "I will check the file now.\n";  // 27 bytes
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"repeated code line", "```python\n    print('hello world')\n    print('hello world')\n```\n",
       ""},
      {"deep indent",
       "root:\n  a:\n" + std::string(24, ' ') + "key: value\n" + std::string(24, ' ') +
           "other: 1\n",
       ""},
      {"table", "| a | b | c | d |\n| --- | --- | --- | --- |\n| 1 | 2 | 3 | 4 |\n", ""},
      {"wide table", "| x |\n|" + repeat(" --- |", 80) + "\n|" + repeat(" 0 |", 80) + "\n", ""},
      {"code fence of same lines", "```\n" + repeat("x = 1\n", 100) + "```\nafter", ""},
      {"tilde fence", "~~~~\n" + repeat("0000 ", 100) + "\n~~~~\n", ""},
      {"indented yaml list", "items:\n" + repeat("  - name: item\n    value: 0\n", 5), ""},
      {"list with repeated words", "- yes\n- yes\n- yes\n- yes\n- no\n", ""},
      {"laughter", "ha" + repeat("ha", 20) + "!", ""},
      {"rule", std::string(80, '-') + "\n", ""},
      {"runaway loop", "Sure. " + repeat(loopLine, 60) + "Done.",
       "Sure. " + repeat(loopLine, 12) + "Done."},
      {"runaway hyphens", "a" + std::string(5000, '-') + "b", "a" + std::string(320, '-') + "b"},
      {"loop ending mid copy", repeat("stuck again. ", 100) + "stuck",
       repeat("stuck again. ", 25) + "stuck"},
  };
  for (auto& c : cases) {
    // An empty expected output means the input must pass unchanged, so legitimate cases are
    // written only once.
    std::string want = c.out.empty() ? c.in : c.out;
    for (auto& pieces : everyCut(c.in))
      EXPECT_EQ(guard(pieces), want) << c.name << " in " << pieces.size() << " pieces";
  }
}

TEST(RepetitionGuard, HoldsOnlyAPartialCopyOfTheLoop) {
  repetitionGuard g;
  EXPECT_EQ(g.Push("ordinary text goes on at once"), "ordinary text goes on at once");
  std::string line = "loop forever and ever and ever.\n";  // 32 bytes: 10 copies make 320
  // All ten copies come out; the cut starts with the copy after them.
  std::string out = g.Push(repeat(line, 10));
  EXPECT_EQ(out, repeat(line, 10));
  EXPECT_EQ(g.Push(line), "");                    // a whole copy: dropped
  EXPECT_EQ(g.Push("loop for"), "");              // maybe another copy: held
  EXPECT_EQ(g.Push("mally."), "loop formally.");  // it was not
  EXPECT_EQ(g.Flush(), "");
}

TEST(SimulateStream, GroupsOfThreeWords) {
  std::vector<std::string> pushes;
  auto push = [&](std::string_view s) { pushes.emplace_back(s); };
  // Empty text pushes nothing and still reports the context live.
  EXPECT_TRUE(simulateStream(Context::background(), "", push));
  EXPECT_TRUE(pushes.empty());

  EXPECT_TRUE(simulateStream(Context::background(),
                             "one two three four five six seven eight nine ten", push));
  // Each group keeps the space after its third word; the leftover last word forms a group alone,
  // with no trailing space.
  EXPECT_EQ(pushes, (std::vector<std::string>{"one two three ", "four five six ",
                                              "seven eight nine ", "ten"}));

  pushes.clear();
  // One 1000-byte word is cut into 120-character words, three per push: 360, 360, and the
  // remaining 1000 − 720 = 280.
  std::string blob(1000, 'x');
  auto t0 = Clock::now();
  simulateStream(Context::background(), blob, push);
  auto took = Clock::now() - t0;
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].size(), 360u);
  EXPECT_EQ(pushes[1].size(), 360u);
  EXPECT_EQ(pushes[2].size(), 280u);
  // Three pushes with a 12 ms pause after each take at least 36 ms, above the 30 checked.
  EXPECT_GE(took, std::chrono::milliseconds(30));

  pushes.clear();
  // The leading spaces count as a word of their own, so the first group holds only two real words;
  // tabs and doubled spaces stay with the word before them.
  simulateStream(Context::background(), "  lead\tتب  و  تاب ", push);
  EXPECT_EQ(pushes, (std::vector<std::string>{"  lead\tتب  ", "و  تاب "}));
}

TEST(SimulateStream, CancelEndsThePausesAtOnce) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word ";  // 1000 pushes: 12 s when paced
  Context ctx = Context::withCancel(Context::background());
  std::string got;
  std::thread canceller([&] {
    // The cancel comes after about 50 ms, so only a few pauses pass before the rest goes out
    // unpaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto t0 = Clock::now();
  bool live = simulateStream(ctx, text, [&](std::string_view s) { got += s; });
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_FALSE(live);
  EXPECT_EQ(got, text);  // nothing that arrived is lost
  // Far below the 12 s a paced run would need, showing the pauses stopped after the cancel.
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarvik
