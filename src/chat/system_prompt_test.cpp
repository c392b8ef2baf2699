/*
 * Tests for the system prompt builder. Each test builds a prompt through a fixture that pins the
 * time zone to UTC and passes a fixed epoch second, so the time block text is the same on every
 * run. The tests then check prefixes, suffixes and substrings of the returned string. They cover
 * how the mode string picks the opening line, the identity phrase and the mode block, the sections
 * that memories, memorize and tool permission add, the time block, and the layout of
 * workspaceContextBlock.
 */
#include "chat/system_prompt.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace tarvik {
namespace {

// Substring test used by every assertion below; an empty part would always match, so each call
// passes a phrase.
bool has(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

class SystemPromptTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ before any local-time formatting; without it a zone cached
  // earlier in the process could still shape the time block.
  void SetUp() override {
    env.set("TZ", "UTC");
    tzset();
  }
  void TearDown() override { tzset(); }
  fakes::ScopedEnv env;
  // Forwards to BuildSystemPromptAt with a fixed instant and with defaults of no memories,
  // memorize off, and empty label and permission, so most cases pass only the mode.
  std::string build(std::string_view mode, std::vector<std::string> mem = {}, bool memorize = false,
                    std::string_view label = "", std::string_view perm = "") {
    // Sunday, December 13, 2026, 03:53:20 AM UTC
    return BuildSystemPromptAt(mode, mem, memorize, label, perm, 1797134000);
  }
};

// Each case needs exactly one of the two openers, chosen by customOpener. From the expectations, "
// special" with a leading space is not treated as special mode, "Custom" is treated as custom mode
// regardless of case, and the label " My Model " appears trimmed in the identity sentence.
TEST_F(SystemPromptTest, ModeChoosesOpenerIdentityAndModeBlock) {
  struct Case {
    std::string mode, label;
    bool customOpener;
    std::string identity;  // a phrase only that identity block has
    bool special, advanced;
  } cases[] = {
      {"special", "Ultra", false, "\"I am Ultra.\"", true, false},
      {" special", "Ultra", false, "You are Tarvik Ai, made by Quenfel", true, false},
      {"Custom", "", true, "you are yourself, the model the user connected", false, false},
      {"custom", " My Model ", true, "you are My Model, the model", false, false},
      {"advanced", "", false, "You are Tarvik Ai, made by Quenfel", false, true},
      {"normal", "X", false, "You are Tarvik Ai, made by Quenfel", false, false},
  };
  for (auto& c : cases) {
    std::string p = build(c.mode, {}, false, c.label);
    EXPECT_EQ(p.starts_with("You are running inside Tarvik Ai"), c.customOpener) << c.mode;
    EXPECT_EQ(p.starts_with("You are Tarvik Ai 2.0"), !c.customOpener) << c.mode;
    EXPECT_TRUE(has(p, c.identity)) << c.mode;
    EXPECT_EQ(has(p, "<special_mode>"), c.special) << c.mode;
    EXPECT_EQ(has(p, "<advanced_mode>"), c.advanced) << c.mode;
    // No prompt may contain an embedded NUL byte, whatever the mode.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\0'), 0);
  }
}

// Memories are numbered from 1 in the order given, under a heading. With "Ask" in capitals the
// prompt gets the AUTO text, so only the exact "ask" asks first. With no memories and memorize
// off, neither block appears and the prompt ends with the permission sentence.
TEST_F(SystemPromptTest, MemoriesMemorizeAndPermission) {
  std::string p = build("normal", {"likes Go", "lives in Shiraz"}, true, "", "ask");
  EXPECT_TRUE(has(p, "\n\nWHAT YOU KNOW ABOUT THE USER:\n1. likes Go\n2. lives in Shiraz\n"));
  EXPECT_TRUE(has(p, "\n\nMEMORIZE MODE: "));
  EXPECT_TRUE(has(p, "\n\nTOOL PERMISSION: ASK FIRST. "));
  std::string q = build("normal", {}, false, "", "Ask");
  EXPECT_FALSE(has(q, "WHAT YOU KNOW ABOUT THE USER"));
  EXPECT_FALSE(has(q, "MEMORIZE MODE"));
  EXPECT_TRUE(
      has(q,
          "\n\nTOOL PERMISSION: AUTO. You may call tools freely whenever they advance the answer, "
          "without asking first."));
  EXPECT_TRUE(q.ends_with("without asking first."));
}

// The time block gives the long date on its own line and repeats the date in the following
// sentence; searching from just past the first dated sentence must find another copy.
TEST_F(SystemPromptTest, TimeBlockCarriesTheLongDateTwice) {
  std::string p = build("normal");
  EXPECT_TRUE(has(
      p,
      "\n\n<current_time>\nCURRENT TIME: Sunday, December 13, 2026, 03:53:20 AM UTC\nThe current "
      "year is 2026 and today's date is December 13, 2026. "));
  size_t first = p.find("December 13, 2026.");
  EXPECT_NE(p.find("December 13, 2026", first + 1), std::string::npos);
  EXPECT_TRUE(has(p, ".\n</current_time>"));
}

// The block opens with two newlines, the folder line and the file listing, then a blank line
// before the instructions, and it closes with the end tag.
TEST(WorkspaceBlock, Layout) {
  std::string b = workspaceContextBlock("/w", "a.txt");
  EXPECT_TRUE(b.starts_with(
      "\n\n<workspace_context>\nWORKSPACE FOLDER: /w\nFILES IN THE WORKSPACE RIGHT NOW:\na.txt\n\n"
      "When the user asks to ADD, CHANGE, UPDATE, or FIX anything in this project:"));
  EXPECT_TRUE(b.ends_with("\n</workspace_context>"));
}

}  // namespace
}  // namespace tarvik
