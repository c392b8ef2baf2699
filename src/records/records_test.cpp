/*
 * Pins the JSON format of the shared records. The checks cover which fields are left out when
 * empty, and that in-memory-only texts never reach the output. They also cover that Settings
 * writes its full key set, how unknown and wrong-typed keys are read, and how Settings reads layer
 * over a base.
 */
#include "records/records.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Records, ChatMessageOmitsEmptyFields) {
  ChatMessage m{.id = "1", .role = "user", .content = "hi"};
  EXPECT_EQ(encodeJSON(toJson(m)), R"({"id":"1","role":"user","content":"hi"})");
  m.thinking = "t";
  m.canceled = true;
  m.steps = {{"s", "T", "", "done"}};
  EXPECT_EQ(
      encodeJSON(toJson(m)),
      R"({"id":"1","role":"user","content":"hi","thinking":"t","steps":[{"id":"s","title":"T","detail":"","status":"done"}],"canceled":true})");
}

// The empty apiKey must vanish from the output while unset features still writes null. On the
// parse side, neither spelling of a backup key in the input is read, and a JSON null leaves
// features unset.
TEST(Records, ModelConfigNeverCarriesBackupKeyAndFeaturesNullVsEmpty) {
  ModelConfig m{.id = "x", .apiKey = "", .backupApiKey = "secret-backup"};
  std::string out = encodeJSON(toJson(m));
  EXPECT_EQ(out.find("secret-backup"), std::string::npos);
  EXPECT_EQ(out.find("apiKey"), std::string::npos);
  EXPECT_NE(out.find(R"("features":null)"), std::string::npos);
  m.features = std::vector<std::string>{};
  EXPECT_NE(encodeJSON(toJson(m)).find(R"("features":[])"), std::string::npos);

  auto parsed = modelConfigFromJson(
      *parseJSON(R"({"id":"y","backupApiKey":"b","BackupAPIKey":"c","features":null})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->backupApiKey, "");
  EXPECT_FALSE(parsed->features.has_value());
}

// The key list is compared in order, so adding, removing or reordering a Settings key breaks this
// check.
TEST(Records, SettingsAlwaysCarriesAllTenKeys) {
  Json j = toJson(Settings{});
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "language", "mode", "activeTier", "onboarded",
                                            "permission", "folderName", "memorize", "models",
                                            "agentEngine"}));
}

TEST(Records, ToolResultHidesModelText) {
  ToolResult r{.id = "c1",
               .name = "read_file",
               .content = "shown",
               .isError = false,
               .aiMessage = "for the model"};
  EXPECT_EQ(encodeJSON(toJson(r)),
            R"({"id":"c1","name":"read_file","content":"shown","isError":false})");
}

// The unknown key "x" is skipped. A numeric size inside an attachment parses, while a string size
// inside a list element fails the whole message.
TEST(Records, ReadingIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto m = chatMessageFromJson(*parseJSON(
      R"({"id":"1","role":" Assistant ","content":"c","x":1,"attachments":[{"name":"a.txt","size":3,"content":"abc"}]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->normalizedRole(), "assistant");
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].size, 3);
  EXPECT_EQ(ChatMessage{}.normalizedRole(), "user");
  EXPECT_FALSE(chatMessageFromJson(*parseJSON(R"({"content":5})")));
  EXPECT_FALSE(chatMessageFromJson(*parseJSON(R"({"attachments":[{"size":"big"}]})")));
}

TEST(Records, SettingsReadOverBase) {
  Settings base{.theme = "tarvik", .agentEngine = true};
  auto s = settingsFromJson(*parseJSON(R"({"theme":"dark"})"), base);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->theme, "dark");
  EXPECT_TRUE(s->agentEngine);

  // A wrong type fails the read but spoils only its own field.
  Settings into = base;
  // Both theme 7 and models "x" are wrong. The checks below show theme held at the base value,
  // folderName and memorize applied, and models still unset.
  auto st = readSettingsInto(
      *parseJSON(R"({"theme":7,"folderName":"/w","memorize":true,"models":"x"})"), into);
  EXPECT_FALSE(st);
  // The same bad theme through settingsFromJson fails outright, with no partial record returned.
  EXPECT_FALSE(settingsFromJson(*parseJSON(R"({"theme":7})"), base));
  EXPECT_EQ(into.theme, "tarvik");
  EXPECT_EQ(into.folderName, "/w");
  EXPECT_TRUE(into.memorize);
  EXPECT_FALSE(into.models.has_value());
}

}  // namespace
}  // namespace tarvik
