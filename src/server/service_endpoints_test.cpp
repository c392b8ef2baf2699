/*
 * Exercises /api/search, /api/tts, /api/music and /api/update through API::Handler. The search and
 * speech base URLs are pointed at one FakeServer, whose routes each test sets up to serve canned
 * answers or a deliberately slow one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/crypto.h"
#include "core/files.h"
#include "fake_server.h"
#include "server/api.h"
#include "server/endpoints.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

class ServiceEndpointsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer services;
  API api{ApiServices{}};

  // The search, Google speech and StreamElements base URLs all lead to the fake server.
  // USERPROFILE and XDG_DOWNLOAD_DIR are removed from the isolated environment.
  void SetUp() override {
    for (const char* key :
         {"TARVIK_SEARCH_BASE_URL", "TARVIK_GOOGLE_TTS_BASE_URL", "TARVIK_STREAMELEMENTS_BASE_URL"})
      iso.env().set(key, services.baseUrl());
    iso.env().unset("USERPROFILE");
    iso.env().unset("XDG_DOWNLOAD_DIR");
  }
  // The Json body is serialised with dump, so every request is a POST with a JSON object.
  ApiResponse post(const std::string& path, const Json& body) {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    r.body = body.dump();
    return api.Handler(r);
  }
};

TEST_F(ServiceEndpointsTest, SearchAddsHosts) {
  // One result page with a single hit, in the HTML form the search tool reads.
  services.on("/html/", [](const RecordedRequest&) {
    FakeResponse f;
    f.contentType = "text/html";
    f.body =
        fakes::ddgResultsPage({{"https://example.com/a/b", "Example <b>A</b>", "Snippet", true}});
    return f;
  });
  auto r = post("/api/search", {{"query", "example"}, {"count", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = *parseJSON(r.body);
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["host"], "example.com");
  EXPECT_EQ(j["results"][0]["url"], "https://example.com/a/b");
}

TEST_F(ServiceEndpointsTest, SpeechAnswersRawAudio) {
  // The fake returns bare bytes as audio/mpeg. The endpoint must give the same bytes and type back
  // after the tool has wrapped them in a data URI.
  services.on("/translate_tts", [](const RecordedRequest&) {
    FakeResponse f;
    f.contentType = "audio/mpeg";
    f.body = "MP3DATA";
    return f;
  });
  auto r = post("/api/tts", {{"text", "Hello there."}, {"voice", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "audio/mpeg");
  EXPECT_EQ(r.body, "MP3DATA");
  // Error bodies are exact, including the newline after the JSON.
  EXPECT_EQ(post("/api/tts", {{"text", "  "}}).body, "{\"error\":\"text required\"}\n");
  EXPECT_EQ(post("/api/music", {{"prompt", " "}}).body, "{\"error\":\"prompt required\"}\n");
  // Without a music gateway the answer says so inside a 200.
  auto m = post("/api/music", {{"prompt", "calm piano"}});
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ((*parseJSON(m.body))["ok"], false);
}

// The request's context has no deadline of its own; the check's 12 seconds
// still hold against a site that does not answer.
TEST_F(ServiceEndpointsTest, UpdateKeepsItsDeadline) {
  // The update site is pointed at the fake server as well, for this test only.
  iso.env().set("TARVIK_UPDATE_SITE_URL", services.baseUrl());
  services.on("/app", [](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "text/html";
    r.body = "<span class=\"version\">9.9</span>";
    // 13 seconds, which is longer than the 12-second deadline the check applies.
    r.delayMs = 13000;
    return r;
  });
  // The content listing answers at once; only the /app page is slow.
  services.onJson("/api/content", 200, R"({"apps":[{"id":"tarvik-ai","version":"9.9"}]})");
  ApiRequest r;
  r.method = "GET";
  r.path = "/api/update";
  auto resp = api.Handler(r);
  ASSERT_EQ(resp.status, 200) << resp.body;
  Json j = *parseJSON(resp.body);
  EXPECT_EQ(j["latestVersion"], "2.5.0");
  // The check still answers 200, with the deadline error carried in its "error" text.
  EXPECT_NE(jsonText(j, "error").find("context deadline exceeded"), std::string::npos) << resp.body;
}

}  // namespace
}  // namespace tarvik
