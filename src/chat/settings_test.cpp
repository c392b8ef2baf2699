/*
 * Tests SettingsService against a real settings.json in an isolated app folder. The tests cover
 * defaults and file mode on first load, re-reading once the file changes, normalising each field,
 * repairing broken or wrong-typed files, applying partial patches with Merge, and keeping keys the
 * record has no field for. gtest builds a fresh fixture for each test, so no cache carries over
 * between tests.
 */
#include "chat/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/files.h"
#include "test_env.h"

namespace tarvik {
namespace {

// iso is declared before store, so the isolated folder is set up before store's initializer calls
// FilePath.
class SettingsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  SettingsService store{FilePath("settings.json")};

  void writeFile(const std::string& text) {
    ASSERT_TRUE(writeFileAtomic(store.Path(), text, 0644));
  }
  // Dereferences both results without checking, so call it only when the file surely exists and
  // holds valid JSON.
  Json fileJson() { return *parseJSON(*readFile(store.Path())); }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndWritesThemWithoutCredentials) {
  // Puts a credential in the environment so the test can check that writing the defaults never
  // copies it into the file.
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "sk-secret-value");
  Settings s = store.Load();
  EXPECT_EQ(s.theme, "tarvik");
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.mode, "normal");
  EXPECT_EQ(s.activeTier, "low");
  EXPECT_TRUE(s.agentEngine);
  ASSERT_TRUE(s.models);
  EXPECT_EQ(s.models->size(), 7u);
  std::string text = *readFile(store.Path());
  EXPECT_EQ(text.find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(text.find("apiKey"), std::string::npos);
  EXPECT_EQ(fileJson()["models"].size(), 7u);
  // The record's keys are written first, with two-space indentation.
  EXPECT_TRUE(text.starts_with("{\n  \"theme\": \"tarvik\""));
  struct stat st {};
  ::stat(store.Path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // memories and page preferences are the user's own
}

// Loads reuse what they read while the file stays the same; any change, an
// edit in place included, is read anew.
TEST_F(SettingsTest, AChangedFileIsReadAgain) {
  writeFile(R"({"theme": "pink"})");
  EXPECT_EQ(store.Load().theme, "pink");
  // The second Load finds the file unchanged and is served from the cache.
  EXPECT_EQ(store.Load().theme, "pink");
  // Same length, same inode.
  ASSERT_TRUE(tarvik::writeFile(store.Path(), R"({"theme": "dark"})", 0600));
  // The in-place write above keeps size and inode, yet this Load must still see the new theme.
  EXPECT_EQ(store.Load().theme, "dark");
  ASSERT_TRUE(store.Save([&] {
    Settings s = store.Load();
    s.theme = "ocean";
    return s;
  }()));
  // A Save through the store replaces what the cache returns next.
  EXPECT_EQ(store.Load().theme, "ocean");
}

TEST_F(SettingsTest, NormalisersOnLoad) {
  // Each case is the raw file text, a pointer to the field to read and the expected value.
  // Examples: "  high  " is trimmed to high. "HIGH" matches no tier and falls back to low. An
  // unknown theme gives tarvik, and an unknown language gives en. permission is not normalised, so
  // its spaces survive.
  struct Case {
    const char* json;
    std::string Settings::*field;
    std::string want;
  } cases[] = {
      {R"({"activeTier":"  high  "})", &Settings::activeTier, "high"},
      {R"({"activeTier":"HIGH"})", &Settings::activeTier, "low"},
      {R"({"activeTier":"qwen3.8-27b"})", &Settings::activeTier, "qwen3.8-27b"},
      {R"({"theme":"Dark"})", &Settings::theme, "dark"},
      {R"({"theme":"neon"})", &Settings::theme, "tarvik"},
      {R"({"theme":"System"})", &Settings::theme, "system"},
      {R"({"language":"FA"})", &Settings::language, "fa"},
      {R"({"language":"de"})", &Settings::language, "en"},
      {R"({"mode":"Advanced"})", &Settings::mode, "advanced"},
      {R"({"permission":" Ask "})", &Settings::permission, " Ask "},
  };
  for (auto& c : cases) {
    writeFile(c.json);
    EXPECT_EQ(store.Load().*c.field, c.want) << c.json;
  }
}

TEST_F(SettingsTest, FileTierListIsIgnoredAndFileNotRewrittenOnSuccess) {
  writeFile(R"({"theme":"Dark","models":[{"id":"mine","model":"x"}]})");
  Settings s = store.Load();
  ASSERT_EQ(s.models->size(), 7u);
  EXPECT_EQ(s.models->front().id, "chat");
  // The file parsed cleanly, so Load leaves its bytes alone even though its own models list was
  // replaced.
  EXPECT_EQ(*readFile(store.Path()), R"({"theme":"Dark","models":[{"id":"mine","model":"x"}]})");
}

TEST_F(SettingsTest, BrokenFileIsRepaired) {
  writeFile("{not json");
  Settings s = store.Load();
  EXPECT_EQ(s.theme, "tarvik");
  auto j = fileJson();
  EXPECT_EQ(j["activeTier"], "low");
  EXPECT_EQ(j["models"].size(), 7u);
}

TEST_F(SettingsTest, WrongTypedValueIsRepairedKeepingTheOtherValues) {
  // In one variant the wrong type sits in a record field, in the other inside a models entry. In
  // both, the other values survive in memory and in the rewritten file.
  for (
      const char* text :
      {R"({"theme":5,"folderName":"/work/x","onboarded":true,"activeTier":"medium"})",
       R"({"folderName":"/work/x","onboarded":true,"activeTier":"medium","models":[{"pricePerRequest":"free"}]})"}) {
    writeFile(text);
    Settings s = store.Load();
    EXPECT_EQ(s.folderName, "/work/x") << text;
    EXPECT_TRUE(s.onboarded) << text;
    EXPECT_EQ(s.activeTier, "medium") << text;
    EXPECT_EQ(s.theme, "tarvik") << text;
    EXPECT_EQ(s.models->size(), 7u) << text;
    auto j = fileJson();
    EXPECT_EQ(j["folderName"], "/work/x") << text;
    EXPECT_EQ(j["theme"], "tarvik") << text;
    EXPECT_EQ(j["models"].size(), 7u) << text;
  }
}

TEST_F(SettingsTest, MergeAppliesTypedKeysOnly) {
  // Load first so the file exists and `before` is the baseline.
  store.Load();
  std::string before = *readFile(store.Path());
  // An empty patch and a whitespace-padded "{}" must both leave the file byte for byte unchanged.
  for (const char* p : {"", "  {}  "}) {
    auto r = store.Merge(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->theme, "tarvik");
    EXPECT_EQ(*readFile(store.Path()), before);
  }
  EXPECT_FALSE(store.Merge("{broken"));

  // Wrong-typed theme and memorize are dropped and keep their defaults, and the models list in the
  // patch is ignored, while the correctly typed keys apply.
  auto r = store.Merge(
      R"({"theme":5,"memorize":"yes","activeTier":"medium","agentEngine":false,"models":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->theme, "tarvik");
  EXPECT_FALSE(r->memorize);
  Settings s = store.Load();
  EXPECT_EQ(s.activeTier, "medium");
  EXPECT_FALSE(s.agentEngine);
  EXPECT_EQ(s.models->size(), 7u);
}

TEST_F(SettingsTest, KeysTheRecordDoesNotKnowSurviveEveryWrite) {
  writeFile(R"({"theme":"dark","page":{"memories":["likes tea"]},"futureKey":[1,2]})");
  ASSERT_TRUE(store.Merge(R"({"language":"fa"})"));
  ASSERT_TRUE(store.Save(store.Load()));
  // A repair of a wrong-typed value rewrites the file too.
  auto j = fileJson();
  // Injects a wrong-typed value so the next Load takes the repair path, which is one more write
  // the unknown keys must survive.
  j["memorize"] = "yes";
  writeFile(encodeJSON(j));
  store.Load();

  j = fileJson();
  EXPECT_EQ(j["theme"], "dark");
  EXPECT_EQ(j["language"], "fa");
  EXPECT_EQ(j["page"]["memories"][0], "likes tea");
  EXPECT_EQ(j["futureKey"], Json::parse("[1,2]"));
  // The record's keys come first, in field order.
  EXPECT_EQ(j.begin().key(), "theme");
  EXPECT_EQ(store.Extra("futureKey"), Json::parse("[1,2]"));
  EXPECT_TRUE(store.Extra("absent").is_null());
}

TEST_F(SettingsTest, ExtraKeyIsStoredBesideTheRecordAndCannotReplaceAField) {
  ASSERT_TRUE(store.Merge(R"({"folderName":"/work/x"})"));
  ASSERT_TRUE(store.SaveExtra("page", Json::parse(R"({"a":1})")));
  EXPECT_EQ(store.Load().folderName, "/work/x");
  EXPECT_EQ(store.Extra("page")["a"], 1);
  // A record key is refused even through SaveExtra, and the file keeps its value.
  EXPECT_FALSE(store.SaveExtra("theme", "neon"));
  EXPECT_EQ(fileJson()["theme"], "tarvik");
  // Saving null removes the extra key without touching the record's fields.
  ASSERT_TRUE(store.SaveExtra("page", nullptr));
  EXPECT_FALSE(fileJson().contains("page"));
  EXPECT_EQ(fileJson()["folderName"], "/work/x");
}

}  // namespace
}  // namespace tarvik
