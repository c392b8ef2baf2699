#include "shell/serve_mode.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "server/router.h"

namespace tarvik {
namespace {

class ServeModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("/api/ping", [](const ApiRequest& r) { return writeJSON(200, jsonMap({{"method", r.method}})); });
    server = std::make_unique<LoopbackServer>(
        ServeOptions{0, "secret-token", [this](const ApiRequest& r) { return router.dispatch(r); }});
    auto p = server->start();
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }
  HttpResponse get(const std::string& path, HttpHeaders headers = {}) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = std::move(headers);
    // No idle keep-alive connection, so stopping the server does not wait.
    req.headers.emplace_back("Connection", "close");
    req.followRedirects = false;
    auto r = httpFetch(Context::background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(port); }

  Router router;
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
};

TEST_F(ServeModeTest, ApiNeedsTheToken) {
  struct Case {
    HttpHeaders headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"X-Tarvik-Token", "wrong"}}, 401},
      {{{"Cookie", "tarvik_token=wrong"}}, 401},
      {{{"X-Tarvik-Token", "secret-token"}}, 200},
      {{{"Cookie", "other=1; tarvik_token=secret-token"}}, 200},
  };
  for (auto& c : cases) {
    auto r = get("/api/ping", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  auto nf = get("/api/nope", {{"X-Tarvik-Token", "secret-token"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"not found: /api/nope\"}\n");
}

TEST_F(ServeModeTest, ForeignHostOrOriginIsForbidden) {
  HttpHeaders tok = {{"X-Tarvik-Token", "secret-token"}};
  struct Case {
    HttpHeaders extra;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "localhost:" + std::to_string(port)}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + hostPort()}}, 200},
  };
  for (auto& c : cases) {
    HttpHeaders h = tok;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = get("/api/ping", h);
    EXPECT_EQ(r.status, c.status) << c.extra[0].second;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
    }
  }
  // The page itself is also refused to a rebinding host.
  EXPECT_EQ(get("/", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
}

TEST_F(ServeModeTest, LaunchUrlSetsStrictCookieAndPageIsServed) {
  auto r = get("/?token=secret-token");
  EXPECT_EQ(r.status, 302);
  std::string cookie = r.header("Set-Cookie");
  EXPECT_NE(cookie.find("tarvik_token=secret-token"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(get("/?token=nope").header("Set-Cookie"), "");

  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.header("Content-Type").starts_with("text/html"));
  EXPECT_NE(page.body.find("Tarvik Ai"), std::string::npos);
  // "/api" itself is outside the API: the plain page 404.
  auto api = get("/api", {{"X-Tarvik-Token", "secret-token"}});
  EXPECT_EQ(api.status, 404);
  EXPECT_TRUE(api.header("Content-Type").starts_with("text/plain"));
  auto missing = get("/no-such-file.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.header("Content-Type").starts_with("text/plain"));
}

}  // namespace
}  // namespace tarvik
