// The loopback callback server over real HTTP: what a browser's redirect
// reaches, a port another server holds, the end of listening, and the
// ChatGPT sign-in through it end to end.
#include "shell/callback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chat/openai_sign_in.h"
#include "core/credential_store.h"
#include "core/http_client.h"
#include "fake_server.h"
#include "loopback.h"
#include "test_env.h"

namespace tarvik {
namespace {

// Sends a plain GET to the loopback port under a background context that is never cancelled. The
// target carries both the path and the query.
Result<HttpResponse> get(int port, const std::string& target) {
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  return httpFetch(Context::background(), r);
}

// Polls done() every 10 ms, 500 times (about 5 s), then checks once more. It is used for effects
// that happen on other threads after a response.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(CallbackServer, AnswersItsPathWithTheHandlersPage) {
  CallbackServer server;
  int port = fakes::freeLoopbackPort();
  std::multimap<std::string, std::string> seen;
  auto listener = server.listen(port, "/auth/callback", [&](const CallbackRequest& r) {
    seen = r.query;
    return CallbackPage{201, "text/html; charset=utf-8", "<p>" + r.param("code") + "</p>"};
  });
  ASSERT_TRUE(listener) << listener.error().message();

  // %2B decodes to '+' and %20 to a space, so code becomes "a+b c". "empty=" still reaches the
  // handler, as the key "empty" with "".
  auto answer = get(port, "/auth/callback?code=a%2Bb%20c&state=s&empty=");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->body, "<p>a+b c</p>");
  // The multimap sorts by key, so the expected entries are in key order (code, empty, state)
  // rather than request order.
  EXPECT_EQ(seen, (std::multimap<std::string, std::string>{
                      {"code", "a+b c"}, {"empty", ""}, {"state", "s"}}));

  // Only the exact path is served. The root, a longer path below it and a prefix of it all get 404
  // without reaching the handler.
  struct Case {
    std::string target;
    int status;
  } others[] = {{"/", 404}, {"/auth/callback/x", 404}, {"/auth", 404}};
  for (auto& c : others) {
    auto r = get(port, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }

  // Dropping the listener must close the port at once.
  listener->reset();
  EXPECT_FALSE(fakes::loopbackListening(port)) << "listening ends with the listener";
}

// squatter already holds the port. Since the socket sets only SO_REUSEADDR, the bind fails, and
// the error names the address.
TEST(CallbackServer, APortAnotherServerHoldsIsNotShared) {
  fakes::FakeServer squatter;
  CallbackServer server;
  auto listener =
      server.listen(squatter.port(), "/cb", [](const CallbackRequest&) { return CallbackPage{}; });
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(),
            "cannot listen on 127.0.0.1:" + std::to_string(squatter.port()));
}

// The handler sleeps 300 ms. reset() during that sleep must block until the handler returns, so
// finished is already true afterwards.
TEST(CallbackServer, ListenerWaitsForAHandlerStillRunning) {
  CallbackServer server;
  int port = fakes::freeLoopbackPort();
  std::atomic<bool> entered{false}, finished{false};
  auto listener = server.listen(port, "/cb", [&](const CallbackRequest&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    return CallbackPage{};
  });
  ASSERT_TRUE(listener);
  // Runs on its own thread because the GET blocks until the handler returns.
  std::thread browser([&] { (void)get(port, "/cb"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  listener->reset();
  EXPECT_TRUE(finished.load());
  browser.join();
}

// The ChatGPT sign-in with the program's own callback server: the browser's
// redirect over HTTP ends in a stored session.
TEST(CallbackServer, CarriesTheChatGPTSignIn) {
  fakes::IsolatedAppDir iso;
  fakes::FakeServer signin;
  signin.onJson("/oauth/token", 200, R"({"access_token":"tok","expires_in":3600})");
  CredentialStore secrets{iso.appDir() + "/credentials.json"};
  CallbackServer callbacks;
  int port = fakes::freeLoopbackPort();
  OAuthOptions options;
  options.settings = [&] {
    return OAuthSettings{"app_TestClientIdentifier0001",    signin.baseUrl() + "/oauth/authorize",
                         signin.baseUrl() + "/oauth/token", signin.baseUrl() + "/codex",
                         "https://api.openai.com/auth",     port};
  };
  OpenAIOAuthService oauth(secrets, iso.appDir() + "/openai-oauth.json", callbacks, options);
  auto url = oauth.StartLogin();
  ASSERT_TRUE(url) << url.error().message();
  // Takes everything after "&state=" (7 characters), which holds only while state is the last
  // query parameter.
  std::string state = url->substr(url->find("&state=") + 7);

  auto forged = get(port, "/auth/callback?code=c&state=forged");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
  EXPECT_EQ(forged->body, "Invalid callback");

  auto answer = get(port, "/auth/callback?code=c&state=" + state);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(answer->body.find("Sign-in complete"), std::string::npos);
  // Login completion and closing the callback port happen after the answer is sent, so both are
  // polled.
  EXPECT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
  EXPECT_TRUE(eventually([&] { return !fakes::loopbackListening(port); }));

  // A port another server holds: the sign-in says so before it starts.
  fakes::FakeServer squatter;
  // The settings lambda captured port by reference, so the next StartLogin listens on the
  // squatter's port.
  port = squatter.port();
  auto busy = oauth.StartLogin();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "callback server error: cannot listen on 127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace tarvik
