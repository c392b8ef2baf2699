/*
 * Tests the update check against a fake site. A table covers CompareVersions. CheckUpdate is then
 * run with handlers for the product page and the catalogue, covering the page-first lookup, the
 * fallback to the catalogue, its error texts and the deadline over the whole check. The fixture
 * points the site setting at the fake server through an isolated environment, and the tests expect
 * the current version to be 2.5.0.
 */
#include "tools/update.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Covers padding with zeros, numeric rather than textual order, suffixes read as 0, trimming, and
// components beyond 32 bits.
TEST(CompareVersions, Table) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.5", "2.5.0", 0},
      {"2.10.0", "2.9.9", 1},
      {"2.9.9", "2.10.0", -1},
      {"2.5.0-beta", "2.5.0", 0},
      {"v3", "2.5.0", 1},
      {" v2.5.1 ", "2.5.0", 1},
      {"2. 6", "2.5", 1},
      {"x.y", "0.0", 0},
      {"", "0", 0},
      {"1.0.0.1", "1", 1},
      {"V2.6", "2.5", -1},  // only a lower-case v is dropped
      // Components are 64-bit; a sign is read once.
      {"2.20240101120000", "2.20231231235959", 1},
      {"2.5.3000000000", "2.5.2999999999", 1},
      {"+3", "2", 1},
      {"+-3", "0", 0},
      {"-1", "0", -1},
  };
  for (auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

FakeResponse html(std::string body, int status = 200) {
  return fakes::htmlResponse(std::move(body), status);
}

class UpdateTest : public ::testing::Test {
 protected:
  // The base is given with a trailing slash, yet pageUrl expects no doubled slash, so the site
  // base must come back without it.
  void SetUp() override { iso.env().set("TARVIK_UPDATE_SITE_URL", server.baseUrl() + "/"); }
  std::string pageUrl() { return server.baseUrl() + "/app?id=tarvik-ai"; }
  fakes::IsolatedAppDir iso;
  FakeServer server;
};

TEST_F(UpdateTest, VersionFromProductPage) {
  server.on("/app", [](const RecordedRequest&) {
    // The first span must match despite upper case, spaces around '=', single quotes, a newline
    // and "v 2.6.1"; the later 9.9.9 span must be ignored.
    return html(
        "<html><div class=\"meta\"><SPAN data-x=1 Class = 'badge Version big'>\n  v 2.6.1 </SPAN>"
        "<span class=\"version\">9.9.9</span></div></html>");
  });
  UpdateInfo info = CheckUpdate();
  EXPECT_EQ(info.currentVersion, "2.5.0");
  EXPECT_EQ(info.latestVersion, "2.6.1");
  EXPECT_TRUE(info.updateNeeded);
  EXPECT_EQ(info.url, pageUrl());
  EXPECT_EQ(info.error, "");
  auto req = server.requestsTo("/app").at(0);
  EXPECT_EQ(req.query, "id=tarvik-ai");
  EXPECT_EQ(req.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvikAi/2.5");
  EXPECT_EQ(req.header("accept"), "text/html,application/json,*/*");
  // When the page yields a version, the catalogue is never requested.
  EXPECT_TRUE(server.requestsTo("/api/content").empty());
}

TEST_F(UpdateTest, CatalogueWhenThePageHasNoVersion) {
  struct {
    const char* name;
    std::string page;
    int pageStatus;
    std::string catalogue;
    std::string latest;
    bool needed;
    std::string error;
  } cases[] = {
      {"same version", "<span class=\"versions-list\">3.0</span>", 200,
       R"({"apps":[{"id":"other","version":"9.0"},{"id":"tarvik-ai","version":" 2.5.0 "}]})",
       "2.5.0", false, ""},
      {"page missing", "", 404, R"({"apps":[{"id":"tarvik-ai","version":"2.7"}]})", "2.7", true,
       ""},
      {"not listed", "<p>nothing</p>", 200, R"({"apps":[{"id":"Tarvik-AI","version":"3"}]})",
       "2.5.0", false, "update check: \"tarvik-ai\" not found in catalogue"},
      {"empty version", "", 500, R"({"apps":[{"id":"tarvik-ai","version":"  "}]})", "2.5.0", false,
       "update check: no version listed for \"tarvik-ai\""},
      {"bad catalogue", "", 500, "<html>", "2.5.0", false, "update check: bad catalogue: "},
  };
  // Each case registers both handlers again; the page handler captures its own copies of the
  // case's text and status.
  for (auto& c : cases) {
    std::string page = c.page, catalogue = c.catalogue;
    int pageStatus = c.pageStatus;
    server.on("/app", [=](const RecordedRequest&) { return html(page, pageStatus); });
    server.onJson("/api/content", 200, catalogue);
    UpdateInfo info = CheckUpdate();
    EXPECT_EQ(info.latestVersion, c.latest) << c.name;
    EXPECT_EQ(info.updateNeeded, c.needed) << c.name;
    EXPECT_EQ(info.url, pageUrl()) << c.name;
    // A case whose expected error ends in ": " gives only a prefix, because the JSON parser's own
    // message follows it.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(info.error.starts_with(c.error)) << c.name << ": " << info.error;
    else
      EXPECT_EQ(info.error, c.error) << c.name;
  }
}

TEST_F(UpdateTest, CatalogueFailures) {
  // No /app handler is set, so the page lookup fails silently and the catalogue's 503 is the error
  // shown, wrapped with its URL and "update check: ".
  server.onJson("/api/content", 503, "{}");
  UpdateInfo info = CheckUpdate();
  EXPECT_EQ(info.error, "update check: GET " + server.baseUrl() + "/api/content: HTTP 503");
  EXPECT_EQ(info.latestVersion, "2.5.0");
  EXPECT_FALSE(info.updateNeeded);

  // Without the site setting, both lookups fail before any request, and url stays empty.
  iso.env().unset("TARVIK_UPDATE_SITE_URL");
  info = CheckUpdate();
  EXPECT_EQ(info.error,
            "update check: update site is not configured (deployment setting \"update_site_url\")");
  EXPECT_EQ(info.url, "");
  EXPECT_EQ(info.currentVersion, "2.5.0");
}

TEST_F(UpdateTest, DeadlineCoversTheWholeCheck) {
  server.on("/app", [](const RecordedRequest&) {
    FakeResponse r = html("<span class=\"version\">3.0</span>");
    // Both responses arrive 1500 ms late. A 300 ms caller deadline must end the whole check in
    // under 2 s and show up as a deadline error.
    r.delayMs = 1500;
    return r;
  });
  server.on("/api/content", [](const RecordedRequest&) {
    FakeResponse r;
    r.body = R"({"apps":[{"id":"tarvik-ai","version":"3.0"}]})";
    r.delayMs = 1500;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  UpdateInfo info =
      checkUpdate(Context::withTimeout(Context::background(), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The page's timeout is swallowed, so the error seen is the catalogue's; hence the "update
  // check: " prefix.
  EXPECT_NE(info.error.find("context deadline exceeded"), std::string::npos) << info.error;
  EXPECT_TRUE(info.error.starts_with("update check: ")) << info.error;
  EXPECT_FALSE(info.updateNeeded);
}

}  // namespace
}  // namespace tarvik
