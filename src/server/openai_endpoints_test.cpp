// The sign-in endpoints through the API: the state, a sign-in driven through
// its callback (a fake listener: the real one is the shell's), sign-out, and
// no token in any answer.
#include <gtest/gtest.h>

#include <thread>

#include "chat/openai_sign_in.h"
#include "core/credential_store.h"
#include "fake_callback.h"
#include "fake_server.h"
#include "server/api.h"
#include "test_env.h"

namespace tarvik {
namespace {

// Members are initialized in declaration order and later ones use earlier ones: the credentials
// path comes from iso, secrets from that path, oauth from secrets, callbacks and options(), and
// api from oauth.
class OpenAIEndpointsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::FakeServer signin;
  // The callback port the service is told to use; the tests check the fake listener got it and
  // mark it busy.
  int port = 1455;
  std::string clientId = "app_TestClientIdentifier0001";
  fakes::FakeCallback callbacks;
  std::string credentials = iso.appDir() + "/credentials.json";
  CredentialStore secrets{credentials};
  // options() runs while oauth is built; signin, port and clientId are declared earlier, so they
  // already exist.
  OpenAIOAuthService oauth{secrets, iso.appDir() + "/openai-oauth.json", callbacks, options()};
  API api{ApiServices{.openaiOauth = &oauth}};

  OAuthOptions options() {
    OAuthOptions o;
    // The lambda reads clientId on each call, so a test that changes clientId after construction
    // changes what the service sees.
    o.settings = [this] {
      return OAuthSettings{clientId,
                           signin.baseUrl() + "/oauth/authorize",
                           signin.baseUrl() + "/oauth/token",
                           signin.baseUrl() + "/codex",
                           "https://api.openai.com/auth",
                           port};
    };
    return o;
  }
  // Goes through the whole API handler, as a page request would, with POST as the method.
  ApiResponse call(const std::string& path) {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    return api.Handler(r);
  }
};

TEST_F(OpenAIEndpointsTest, SignInStatusAndSignOut) {
  // Every token holds the word "secret", so the final scan of all answers for "secret" catches any
  // token that leaks into one.
  signin.onJson("/oauth/token", 200,
                R"({"access_token":"secret-access-token","refresh_token":"secret-refresh-token",)"
                R"("id_token":"secret.id.token","expires_in":3600})");
  std::vector<std::string> answers;
  auto expectAnswer = [&](const std::string& path, int status, const std::string& body) {
    auto r = call(path);
    EXPECT_EQ(r.status, status) << path;
    // Parsed JSON is compared, so key order and spacing in the answer do not matter.
    EXPECT_EQ(*parseJSON(r.body), *parseJSON(body)) << path;
    answers.push_back(r.body);
  };

  expectAnswer("/api/openai/status", 200, R"({"available":true,"loggedIn":false})");
  auto login = call("/api/openai/login");
  ASSERT_EQ(login.status, 200) << login.body;
  Json j = *parseJSON(login.body);
  EXPECT_EQ(j["ok"], true);
  std::string url = j["url"];
  EXPECT_TRUE(url.starts_with(signin.baseUrl() + "/oauth/authorize?")) << url;

  // Takes all text after "&state=", so it relies on state being the last parameter of the address.
  auto state = url.substr(url.find("&state=") + 7);
  EXPECT_EQ(callbacks.port(), port);
  EXPECT_EQ(callbacks.path(), "/auth/callback");
  // The fake listener delivers the browser's return; a 200 means the service accepted the state.
  ASSERT_EQ(callbacks.get("code=c&state=" + state)->status, 200);
  // Polls up to 500 × 10 ms, 5 s, as the status may turn logged-in only after the callback has
  // answered.
  for (int i = 0; i < 500 && !oauth.IsLoggedIn(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  expectAnswer("/api/openai/status", 200, R"({"available":true,"loggedIn":true})");

  // The login answer is scanned too, as it carries the sign-in address.
  answers.push_back(login.body);
  expectAnswer("/api/openai/logout", 200, R"({"ok":true})");
  expectAnswer("/api/openai/status", 200, R"({"available":true,"loggedIn":false})");
  // After sign-out no item named openai-oauth is left in the credentials file.
  EXPECT_EQ(fakes::readTestFile(credentials).find("openai-oauth"), std::string::npos);
  for (auto& a : answers) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
}

TEST_F(OpenAIEndpointsTest, LoginFailuresAreExplained) {
  // The callback port is taken.
  callbacks.busyPorts.insert(port);
  auto busy = call("/api/openai/login");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(
      *parseJSON(busy.body),
      Json({{"error", "Failed to start login: callback server error: cannot listen on 127.0.0.1:" +
                          std::to_string(port)}}));

  // Read through the settings lambda on the next call, with no new service.
  clientId = "";
  auto noClient = call("/api/openai/login");
  EXPECT_EQ(noClient.status, 500);
  EXPECT_EQ(*parseJSON(noClient.body),
            Json({{"error",
                   "Failed to start login: no sign-in client identifier is set "
                   "(deployment setting openai_client_id)"}}));

  // Without a sign-in service every login is answered 503 rather than 500.
  API bare{ApiServices{}};
  ApiRequest r;
  r.path = "/api/openai/login";
  auto unavailable = bare.Handler(r);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(*parseJSON(unavailable.body), Json({{"error", "OAuth not available"}}));
}

TEST_F(OpenAIEndpointsTest, ASignInThatCannotWorkSaysWhatIsMissingBeforeItStarts) {
  clientId.clear();
  Json status = *parseJSON(call("/api/openai/status").body);
  EXPECT_EQ(status["available"], false);
  EXPECT_NE(status["missing"].get<std::string>().find("client identifier"), std::string::npos);
  // Status and login agree: the status says the client identifier is missing and the login still
  // fails.
  EXPECT_EQ(call("/api/openai/login").status, 500);  // and no tab's address to open
  API without{ApiServices{}};
  ApiRequest r;
  r.path = "/api/openai/status";
  EXPECT_EQ(parseJSON(without.Handler(r).body)->at("available"), false);
}

}  // namespace
}  // namespace tarvik
