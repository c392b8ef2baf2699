/*
 * Tests for the tier table, tier resolution and the model catalogues. Each test uses an
 * IsolatedAppDir, so catalogue files and environment settings stay private to that test. The
 * deployment settings reach the code through environment variables. CatalogTest points the relay
 * and upstream addresses at a FakeServer and uses its own ModelCatalog, so the process-wide
 * instance's caches play no part.
 */
#include "chat/tiers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "chat/settings.h"
#include "core/appdir.h"
#include "core/files.h"
#include "fake_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Used to write file stamps relative to the present, such as one or seven hours in the past.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// All seven tiers share the upstream base and the "kelvra-ultra" key set above. getAPIKey refuses
// a name outside the route list even when a matching variable is set.
TEST(Tiers, TableAndVisionEntry) {
  fakes::IsolatedAppDir iso;
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", "http://up.example/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "k-ultra");
  auto t = DefaultModels();
  ASSERT_EQ(t.size(), 7u);
  std::vector<std::string> ids;
  for (auto& m : t) {
    ids.push_back(m.id);
    EXPECT_EQ(m.id, m.tier);
    EXPECT_EQ(m.apiBaseUrl, "http://up.example/v1");
    EXPECT_EQ(m.apiKey, "k-ultra");
    EXPECT_EQ(m.brand, "Tarvik Ai");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"chat", "low", "medium", "high", "ultra", "qwen3.8-27b",
                                           "glm-5.3-flash"}));
  EXPECT_FALSE(t[0].canWriteFiles);
  EXPECT_EQ(t[4].model, "auto");
  auto v = VisionModel();
  EXPECT_EQ(v.model, "DeepSeek-V4-Flash");
  EXPECT_TRUE(v.canReadImages);
  EXPECT_EQ(getAPIKey("kelvra-ultra"), "k-ultra");
  iso.env().set("TARVIK_ROUTE_KEY_SOMETHING_ELSE", "x");
  EXPECT_EQ(getAPIKey("something-else"), "");  // not a known route
}

// With activeTier "medium": a blank name uses medium, an unknown name falls back to low,
// surrounding spaces are trimmed, and matching is case-sensitive.
TEST(Tiers, PickModel) {
  fakes::IsolatedAppDir iso;
  Settings s = defaultSettings();
  s.activeTier = "medium";
  struct Case {
    const char* tier;
    const char* want;
  } cases[] = {{"", "medium"},
               {"nope", "low"},
               {"  high ", "high"},
               {"HIGH", "low"},
               {"glm-5.3-flash", "glm-5.3-flash"}};
  for (auto& c : cases) {
    auto m = PickModel(c.tier, s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, c.want) << c.tier;
  }
}

// Members are destroyed in reverse order, so the catalogue goes first, joining any task, before
// the server and the isolated folder. The relay base is given with its trailing slash.
class CatalogTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer gw;
  ModelCatalog catalog;

  void SetUp() override {
    iso.env().set("TARVIK_RELAY_BASE_URL", gw.baseUrl() + "/relay/");
    iso.env().set("TARVIK_RELAY_CATALOG_TOKEN", "tok");
    iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
    iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "up-key");
  }
  std::vector<std::string> availableIds() {
    std::vector<std::string> ids;
    for (auto& m : catalog.AvailableModels()) ids.push_back(m.id);
    return ids;
  }
};

// With no files and no fetch, nothing is known, so all seven tiers are offered.
TEST_F(CatalogTest, NothingKnownOffersAllTiers) {
  EXPECT_EQ(availableIds().size(), 7u);
}

// Cloud returns one real id and one blank id; pro returns an empty list. That counts as a failure
// for pro, but discovery succeeds because cloud produced an id. Only the tier using that id stays
// available, and the file records it under cloud.
TEST_F(CatalogTest, RelayDiscoveryFiltersTiersAndWritesFile) {
  gw.onJson("/relay/cloud/v1/models", 200, R"({"data":[{"id":"glm-5.3-flash"},{"id":"  "}]})");
  gw.onJson("/relay/pro/v1/models", 200, R"({"data":[]})");
  auto routes = catalog.DiscoverGatewayModels(std::chrono::seconds(5));
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->size(), 1u);  // the empty route is left out
  auto req = gw.requestsTo("/relay/cloud/v1/models");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(req[0].header("user-agent"), "TarvikAi/2.5.0");
  EXPECT_EQ(availableIds(), std::vector<std::string>{"glm-5.3-flash"});
  auto file = parseJSON(*readFile(FilePath("models.json")));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["routes"]["cloud"], Json::array({"glm-5.3-flash"}));
  EXPECT_FALSE(file->contains("pro"));
}

// Cloud returns a body that is not JSON and pro has no registered response. Both failures are
// joined in loop order with "; ".
TEST_F(CatalogTest, BothRoutesFailingNamesBoth) {
  gw.onJson("/relay/cloud/v1/models", 200, "not json");
  auto r = catalog.DiscoverGatewayModels(std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "gateway model discovery failed: cloud: empty or unreadable model list; pro: empty or "
            "unreadable model list");
}

// A stamp seven hours old is past the six-hour limit, so nothing is available; after rewriting the
// stamp as one hour old, the same catalogue rereads the file and accepts it.
TEST_F(CatalogTest, StaleRelayFileIsIgnored) {
  Json f = Json::object();
  f["fetchedAtMs"] = nowMs() - 7LL * 3600 * 1000;
  f["routes"] = {{"cloud", {"glm-5.3-flash"}}};
  ASSERT_TRUE(writeFileAtomic(FilePath("models.json"), encodeJSON(f), 0644));
  EXPECT_FALSE(catalog.GatewayModelsAvailable().second);
  f["fetchedAtMs"] = nowMs() - 3600 * 1000;
  ASSERT_TRUE(writeFileAtomic(FilePath("models.json"), encodeJSON(f), 0644));
  EXPECT_TRUE(catalog.GatewayModelsAvailable().second);
}

// A fresh catalogue whose ids match no tier model falls back to the whole table.
TEST_F(CatalogTest, UnknownModelsOnlyOffersAllTiers) {
  Json f = Json::object();
  f["fetchedAtMs"] = nowMs();
  f["routes"] = {{"cloud", {"something-else"}}};
  ASSERT_TRUE(writeFileAtomic(FilePath("models.json"), encodeJSON(f), 0644));
  EXPECT_EQ(availableIds().size(), 7u);
}

// The mixed list is trimmed, deduplicated, stripped of blanks and sorted in byte order, so the
// capitalised id comes first. The only tier whose model is listed remains, and a new catalogue
// object reads the three ids back from the file.
TEST_F(CatalogTest, UpstreamRefreshCleansAndPersists) {
  gw.onJson("/v1/models", 200,
            R"({"data":[{"id":" b"},{"id":"a"},{"id":"b"},{"id":""},{"id":"Qwen3.8-27B"}]})");
  ASSERT_TRUE(catalog.RefreshUpstreamModels(std::chrono::seconds(5)));
  EXPECT_EQ(catalog.UpstreamModelIDs(), (std::vector<std::string>{"Qwen3.8-27B", "a", "b"}));
  EXPECT_EQ(gw.requestsTo("/v1/models")[0].header("authorization"), "Bearer up-key");
  EXPECT_EQ(availableIds(), std::vector<std::string>{"qwen3.8-27b"});
  // A new catalogue object reads the file.
  ModelCatalog fresh;
  EXPECT_EQ(fresh.UpstreamModelIDs().size(), 3u);
}

// A 503 is reported with its status line and an all-blank list as empty. With the key removed, the
// refresh fails before any request is made.
TEST_F(CatalogTest, UpstreamFailures) {
  gw.onJson("/v1/models", 503, "{}");
  auto r = catalog.RefreshUpstreamModels(std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream catalogue returned 503 Service Unavailable");
  gw.onJson("/v1/models", 200, R"({"data":[{"id":" "}]})");
  r = catalog.RefreshUpstreamModels(std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream returned an empty model list");
  iso.env().unset("TARVIK_ROUTE_KEY_KELVRA_ULTRA");
  r = catalog.RefreshUpstreamModels(std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no embedded provider key");
}

}  // namespace
}  // namespace tarvik
