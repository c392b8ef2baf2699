#include "filters/scrub.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"

namespace tarvik {
namespace {

std::string scrub(std::string label, const std::vector<std::string>& pieces) {
  identityScrubber s(label);
  std::string out;
  for (auto& p : pieces) out += s.Push(p);
  out += s.Flush();
  EXPECT_EQ(out, s.Content());
  return out;
}

TEST(IdentityScrubber, ReplacesModelNames) {
  EXPECT_EQ(scrub("Tarvik Ai", {"I am DeepSeek-V4-Pro, built on deepseek v4 pro."}),
            "I am Tarvik Ai, built on Tarvik Ai.");
  EXPECT_EQ(scrub("Tarvik Ai", {"qwen 3.5 and qwen3.5"}), "Tarvik Ai and Tarvik Ai");
  EXPECT_EQ(scrub("Tarvik Ai", {"supergeminix"}), "superTarvik Aix");
  // The longest known form goes whole.
  EXPECT_EQ(scrub("Tarvik Ai", {"gemini-3.5-flash-lite"}), "Tarvik Ai");
  // A label that holds a phrase is not scrubbed again by that phrase.
  EXPECT_EQ(scrub("Gemini Pro", {"Ask gemini."}), "Ask Gemini Pro.");
}

TEST(IdentityScrubber, HoldsAndKeepsLineBreaks) {
  identityScrubber s("Tarvik Ai");
  EXPECT_EQ(s.Push("text, mistral "), "");  // under 25 bytes: held
  EXPECT_EQ(s.Push("large\n"), "");
  EXPECT_EQ(s.Flush(), "text, Tarvik Ai\n");
  EXPECT_EQ(scrub("L", {"a\n\nb\r\nc\n", std::string(40, 'x') + "\n"}), "a\n\nb\r\nc\n" + std::string(40, 'x') + "\n");
  // Persian text is cut only between characters.
  std::string fa = "این یک متن فارسی است که مدل نوشته است و ادامه دارد";
  std::string out;
  identityScrubber p("Tarvik Ai");
  for (size_t i = 0; i < fa.size(); i += 7) {
    std::string piece = p.Push(fa.substr(i, 7));
    EXPECT_TRUE(isValidUTF8(piece)) << i;
    out += piece;
  }
  out += p.Flush();
  EXPECT_EQ(out, fa);
  // A name cut by the pieces is still found while no cut falls inside it.
  EXPECT_EQ(scrub("Tarvik Ai", {"I am gpt-", "5.6 here"}), "I am Tarvik Ai here");
}

std::string guard(const std::vector<std::string>& pieces) {
  repetitionGuard g;
  std::string out;
  for (auto& p : pieces) out += g.Push(p);
  out += g.Flush();
  EXPECT_EQ(out, g.Content());
  return out;
}

TEST(RepetitionGuard, DropsBackToBackRepeats) {
  std::string block = "stuck again. ";  // 13 bytes
  EXPECT_EQ(guard({block + block}), block);
  EXPECT_EQ(guard({block + block, block, "end", block}), block + "end");
  EXPECT_EQ(guard({std::string(30, '-')}), std::string(15, '-'));
  std::string line = "| a | b | c |\n";
  EXPECT_EQ(guard({"Table:\n" + line + line}), "Table:\n" + line);
  std::string prose = "Nothing repeats in this sentence at all, it just goes on.";
  EXPECT_EQ(guard({prose}), prose);
}

TEST(RepetitionGuard, DelaysBySixtyFourBytes) {
  repetitionGuard g;
  std::string text;
  for (int i = 0; text.size() < 100; ++i) text += std::to_string(i) + ",";
  text.resize(100);
  std::string out = g.Push(text);
  EXPECT_EQ(out, text.substr(0, 36));
  EXPECT_EQ(g.Flush(), text.substr(36));
}

TEST(RepetitionGuard, NeverTakesBackTextAlreadyPassedOn) {
  std::string block = "0123456789ab";  // 12 bytes
  repetitionGuard g;
  std::string out = g.Push(block + block);
  EXPECT_EQ(out, block);
  // Later copies are dropped, but the copy the user already has stays, and
  // text after it is not lost.
  out += g.Push(block);
  out += g.Push(block);
  out += g.Push(std::string(70, 'z'));
  out += g.Flush();
  EXPECT_EQ(out, block + std::string(70, 'z'));
}

TEST(SimulateStream, GroupsOfThreeWords) {
  std::vector<std::string> pushes;
  auto push = [&](std::string_view s) { pushes.emplace_back(s); };
  EXPECT_TRUE(simulateStream(Context::background(), "", push));
  EXPECT_TRUE(pushes.empty());

  EXPECT_TRUE(simulateStream(Context::background(), "one two three four five six seven eight nine ten", push));
  EXPECT_EQ(pushes, (std::vector<std::string>{"one two three ", "four five six ", "seven eight nine ", "ten"}));

  pushes.clear();
  std::string blob(1000, 'x');
  auto t0 = Clock::now();
  simulateStream(Context::background(), blob, push);
  auto took = Clock::now() - t0;
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].size(), 360u);
  EXPECT_EQ(pushes[1].size(), 360u);
  EXPECT_EQ(pushes[2].size(), 280u);
  EXPECT_GE(took, std::chrono::milliseconds(30));

  pushes.clear();
  simulateStream(Context::background(), "  lead\tتب  و  تاب ", push);
  EXPECT_EQ(pushes, (std::vector<std::string>{"  lead\tتب  ", "و  تاب "}));
}

TEST(SimulateStream, CancelEndsThePausesAtOnce) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "word ";  // 1000 pushes: 12 s when paced
  Context ctx = Context::withCancel(Context::background());
  std::string got;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto t0 = Clock::now();
  bool live = simulateStream(ctx, text, [&](std::string_view s) { got += s; });
  auto took = Clock::now() - t0;
  canceller.join();
  EXPECT_FALSE(live);
  EXPECT_EQ(got, text);  // nothing that arrived is lost
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarvik
