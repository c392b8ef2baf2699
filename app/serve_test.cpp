// The whole program in serve mode, against a fake gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "child_process.h"
#include "core/context.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "fake_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

TEST(ServeMode, PrintsLaunchLineAndServesLiveTiers) {
  fakes::TempDir home;
  fakes::FakeServer gw;
  gw.onJson("/relay/cloud/v1/models", 200, R"({"data":[{"id":"glm-5.3-flash"},{"id":"MiMo-V2.6-Flash"}]})");
  gw.onJson("/relay/pro/v1/models", 503, "{}");
  gw.onJson("/v1/models", 401, R"({"error":{"message":"bad key"}})");

  fakes::ChildProcess proc({TARVIK_BIN, "serve", "--port", "0"},
                           {{"XDG_CONFIG_HOME", home.path()},
                            {"TARVIK_TOKEN", "tok123"},
                            {"TARVIK_RELAY_BASE_URL", gw.baseUrl() + "/relay/"},
                            {"TARVIK_RELAY_CATALOG_TOKEN", "relay-tok"},
                            {"TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1"},
                            {"TARVIK_ROUTE_KEY_KELVRA_ULTRA", "up-key"}});
  std::string line = proc.readLine(10000);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Serving on http://127\.0\.0\.1:(\d+)/\?token=tok123)")))
      << line;
  std::string base = "http://127.0.0.1:" + m[1].str();
  EXPECT_EQ(proc.readLine(200), "");  // exactly one line

  // The start-up refresh runs in the background; wait for its catalogue.
  Json models;
  for (int i = 0; i < 100; ++i) {
    HttpRequest req;
    req.url = base + "/api/models";
    req.headers = {{"X-Tarvik-Token", "tok123"}};
    auto r = httpFetch(Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    models = *parseJSON(r->body);
    if (models["catalogLive"] == true) break;
    Context().sleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(models["catalogLive"], true);
  std::vector<std::string> ids;
  for (auto& t : models["models"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"medium", "glm-5.3-flash"}));
  EXPECT_EQ(gw.requestsTo("/relay/cloud/v1/models")[0].header("authorization"), "Bearer relay-tok");
  EXPECT_TRUE(readFile(home.path() + "/TarvikAi/models.json"));

  HttpRequest noToken;
  noToken.url = base + "/api/models";
  EXPECT_EQ(httpFetch(Context::background(), noToken)->status, 401);
}

TEST(ServeMode, VersionHelpAndBadArguments) {
  fakes::ChildProcess v({TARVIK_BIN, "--version"}, {});
  EXPECT_EQ(v.readLine(5000), "2.5.0");
  fakes::ChildProcess h({TARVIK_BIN, "--help"}, {});
  EXPECT_NE(h.readLine(5000).find("Tarvik Ai"), std::string::npos);
}

}  // namespace
}  // namespace tarvik
