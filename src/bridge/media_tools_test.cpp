// The media and document tools lent to the engine.
#include "bridge/media_tools.h"

#include <gtest/gtest.h>

#include "engine/tools/runner.h"
#include "fake_server.h"
#include "test_env.h"

namespace tarvik::bridge {
namespace {

namespace et = engine::tools;

// Counts table entries whose names carry either media prefix and, for each one, expects Dangerous
// to be false, naming the tool in any failure; the count lets a test see whether repeated
// registration added duplicates.
size_t mediaToolsInTable() {
  size_t n = 0;
  for (auto& t : et::Table()) {
    if (t.Name.starts_with("Tarvik_Generate_") || t.Name.starts_with("Tarvik_Create_")) {
      ++n;
      EXPECT_FALSE(t.Dangerous) << t.Name;
    }
  }
  return n;
}

// Each test gets an isolated app directory, a temporary workspace and one fake server, and the
// tools read their service addresses from the environment this fixture sets.
class MediaToolsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir ws;
  fakes::FakeServer services;

  void SetUp() override {
    RegisterMediaTools();
    // All three service base URLs point at the same fake server, so a test chooses which service
    // answers by the request path it registers, such as /translate_tts.
    for (const char* key : {"TARVIK_GOOGLE_TTS_BASE_URL", "TARVIK_STREAMELEMENTS_BASE_URL",
                            "TARVIK_MEDIA_RELAY_BASE_URL"})
      iso.env().set(key, services.baseUrl());
    iso.env().set("TARVIK_SPEECH_ENGINE_COMMAND", ws.file("no-such-speech-engine"));
  }
  et::ToolOutput run(const std::string& name, const Json& input) {
    // A fresh engine runner rooted at the workspace runs each call, so files a tool writes land
    // under ws.path().
    return et::Runner(ws.path()).Run(Context::background(), name, input);
  }
};

TEST_F(MediaToolsTest, RegisteredOnceAtTheEndOfTheTable) {
  // SetUp already registered once; two more calls must still leave seven media tools, with
  // Tarvik_Create_Zip as the table's last entry.
  RegisterMediaTools();
  RegisterMediaTools();
  EXPECT_EQ(mediaToolsInTable(), 7u);
  EXPECT_EQ(et::Table().back().Name, "Tarvik_Create_Zip");
  auto pdf = et::Lookup("Tarvik_Create_Pdf");
  EXPECT_EQ(pdf.Schema["required"], Json::array({"title", "content"}));
  EXPECT_EQ(pdf.Schema["properties"]["filename"]["description"],
            "Optional file name, e.g. report.pdf.");
  // Other names go on to the next extension.
  EXPECT_FALSE(
      runMediaTool(Context::background(), et::Runner(ws.path()), "mcp.x.y", Json::object()));
}

TEST_F(MediaToolsTest, APdfLandsInTheWorkspaceAndIsAnnounced) {
  auto out = run("Tarvik_Create_Pdf", {{"title", "Report"}, {"content", "Line one\nLine two"}});
  EXPECT_FALSE(out.isError);
  EXPECT_NE(out.text.find("PDF document created and delivered to the user"), std::string::npos)
      << out.text;
  ASSERT_EQ(out.cards.size(), 1u);
  EXPECT_EQ(out.cards[0].event, "file_generated");
  const Json& p = out.cards[0].data;
  EXPECT_EQ(p["kind"], "pdf");
  std::string path = p["path"];
  // The file must sit in the workspace's generated folder, and the card's size must equal the
  // bytes actually on disk.
  EXPECT_TRUE(path.starts_with(ws.path() + "/generated/")) << path;
  EXPECT_TRUE(fakes::readTestFile(path).starts_with("%PDF-"));
  EXPECT_EQ(p["size"], static_cast<int64_t>(fakes::readTestFile(path).size()));
  EXPECT_TRUE(p["url"].get<std::string>().starts_with("data:application/pdf;base64,"));
}

TEST_F(MediaToolsTest, SpeechSucceedsWithTheDefaultVoiceOrFailsQuietly) {
  services.on("/translate_tts", [](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "audio/mpeg";
    r.body = "ID3fake";
    return r;
  });
  // No voice is given, yet the card reports alloy, and its text field is empty although the input
  // carried text.
  auto out = run("Tarvik_Generate_Audio", {{"text", "Hello there."}});
  EXPECT_NE(out.text.find("Audio generated successfully"), std::string::npos) << out.text;
  ASSERT_EQ(out.cards.size(), 1u);
  EXPECT_EQ(out.cards[0].event, "audio_generated");
  EXPECT_EQ(out.cards[0].data["voice"], "alloy");
  EXPECT_EQ(out.cards[0].data["text"], "");
  EXPECT_TRUE(out.cards[0].data["url"].get<std::string>().starts_with("data:audio/mpeg;base64,"));

  // The test relies on this handler taking over /translate_tts, so the next call gets a 500; the
  // tool must then return a fixed error message and emit no card.
  services.on("/translate_tts", [](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.status = 500;
    return r;
  });
  auto failed = run("Tarvik_Generate_Audio", {{"text", "Hello there."}});
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text, "The audio service is temporarily unavailable. Please try again later.");
  EXPECT_TRUE(failed.cards.empty());
}

}  // namespace
}  // namespace tarvik::bridge
