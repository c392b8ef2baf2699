// The ChatGPT sign-in against a fake sign-in service: the browser's redirect
// played through a fake loopback callback (the real server is tested in
// shell/callback_server_test.cpp), the code exchange, refresh, and failures
// that name no token.
#include "chat/openai_sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/credential_store.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "fake_callback.h"
#include "fake_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// The claim key under which these tokens carry account ids; it is passed both to
// accountIdFromToken and, through the settings, as authClaim.
constexpr const char* kClaim = "https://api.openai.com/auth";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token whose claims are `claims` (unsigned: nothing here checks it).
std::string jwt(const Json& claims) {
  // Header, claims and a fixed signature, joined by dots; only the middle part matters to
  // accountIdFromToken.
  return base64UrlEncode(R"({"alg":"none"})") + "." + base64UrlEncode(claims.dump()) + ".sig";
}

// Polls done every 10 ms for up to 500 tries, about five seconds, then checks once more; used
// wherever the sign-in acts on another thread.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string queryParam(const std::string& url, const std::string& key) {
  // Without a '?', find returns npos and q + 1 wraps to 0, so the whole string is scanned.
  auto q = url.find('?');
  std::string rest = url.substr(q + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The value is returned still escaped, which is why redirect_uri is compared with queryEscape
    // of the address.
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Decodes a form value: '+' becomes a space and %XX becomes one byte, so "a%3Ab" yields "a:b".
std::string formValue(const std::string& body, const std::string& key) {
  std::string v = queryParam("?" + body, key);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+')
      out += ' ';
    else if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += v[i];
  }
  return out;
}

class OAuthTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer signin;
  // The callback port the settings answer; StartLogin must hand it to the callback, as the first
  // test checks.
  int port = 1455;
  fakes::FakeCallback callbacks;
  std::string credentials = iso.appDir() + "/credentials.json";
  CredentialStore secrets{credentials};
  std::string file = iso.appDir() + "/openai-oauth.json";

  // Each settings call answers the fake server's current addresses; timeout sets how long a
  // sign-in waits for the browser.
  OAuthOptions options(Clock::duration timeout = std::chrono::minutes(5)) {
    OAuthOptions o;
    o.settings = [this] {
      return OAuthSettings{"app_TestClientIdentifier0001",
                           signin.baseUrl() + "/oauth/authorize",
                           signin.baseUrl() + "/oauth/token",
                           signin.baseUrl() + "/codex",
                           kClaim,
                           port};
    };
    o.loginTimeout = timeout;
    return o;
  }

  // The browser's redirect with `query`; nullopt when nothing listens.
  std::optional<CallbackPage> callback(const std::string& query) { return callbacks.get(query); }

  // Every request to the token endpoint, whether code exchange or refresh, gets this same answer.
  void answerTokens(Json answer) {
    signin.on("/oauth/token", [answer](const RecordedRequest&) {
      FakeResponse f;
      f.body = answer.dump();
      return f;
    });
  }
};

TEST_F(OAuthTest, SignsInThroughTheLoopbackCallback) {
  // The identity token names no account: the access token's claim is used.
  std::string access = jwt({{kClaim, {{"chatgpt_account_id", "acct-from-access"}}}});
  answerTokens({{"access_token", access},
                {"refresh_token", "refresh-1"},
                {"id_token", jwt({{"email", "a@b.c"}})},
                {"expires_in", 3600}});
  OpenAIOAuthService oauth(secrets, file, callbacks, options());
  EXPECT_FALSE(oauth.IsLoggedIn());

  auto url = oauth.StartLogin();
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with(signin.baseUrl() +
                               "/oauth/authorize?client_id=app_TestClientIdentifier0001&"))
      << *url;
  // The state parameter must be 32 characters long.
  std::string state = queryParam(*url, "state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(queryParam(*url, "code_challenge_method"), "S256");
  EXPECT_EQ(queryParam(*url, "redirect_uri"),
            queryEscape("http://localhost:" + std::to_string(port) + "/auth/callback"));
  // Spaces in the scope are form-encoded as '+'.
  EXPECT_EQ(queryParam(*url, "scope"), "openid+profile+email+offline_access");
  EXPECT_EQ(queryParam(*url, "codex_cli_simplified_flow"), "true");

  ASSERT_TRUE(callbacks.listening());
  EXPECT_EQ(callbacks.port(), port);
  EXPECT_EQ(callbacks.path(), "/auth/callback");

  // A code plus the state from the address is the only redirect this sign-in accepts.
  auto answer = callback("code=the-code&state=" + state);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->contentType, "text/html; charset=utf-8");
  EXPECT_NE(answer->body.find("Sign-in complete"), std::string::npos);

  // The code exchange finishes after the callback has already answered, so its effect is awaited.
  ASSERT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
  auto exchange = signin.requestsTo("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  const std::string& form = exchange[0].body;
  // The exchange is a form post, unlike the refresh checked later, whose body is JSON.
  EXPECT_EQ(exchange[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(formValue(form, "grant_type"), "authorization_code");
  EXPECT_EQ(formValue(form, "code"), "the-code");
  EXPECT_EQ(formValue(form, "client_id"), "app_TestClientIdentifier0001");
  EXPECT_EQ(formValue(form, "redirect_uri"),
            "http://localhost:" + std::to_string(port) + "/auth/callback");
  // PKCE: the challenge in the address is the S256 of the verifier sent now.
  std::string verifier = formValue(form, "code_verifier");
  // The verifier is 64 characters, and its SHA-256 in base64url must equal the challenge sent at
  // the start.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(queryParam(*url, "code_challenge"), base64UrlEncode(sha256(verifier)));

  auto session = oauth.LoadSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accessToken, access);
  EXPECT_EQ(session->accountId, "acct-from-access");
  // Within 5 s of now plus the answered expires_in of 3600.
  EXPECT_NEAR(static_cast<double>(session->expiresAt), static_cast<double>(now() + 3600), 5);

  // Without a keyring the session is in the 0600 credentials file; the
  // callback server is gone.
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fakes::readTestFile(credentials).find("openai-oauth"), std::string::npos);
  // No legacy session file was written.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  // The callback server stops once a sign-in has succeeded.
  EXPECT_TRUE(eventually([&] { return !callbacks.listening(); }));
}

TEST_F(OAuthTest, ForeignCallbacksAreRefusedAndTheSignInWaitsOn) {
  answerTokens({{"access_token", "tok"}, {"expires_in", 60}});
  OpenAIOAuthService oauth(secrets, file, callbacks, options());
  auto url = oauth.StartLogin();
  ASSERT_TRUE(url);
  std::string state = queryParam(*url, "state");

  // Four redirects are refused with 400: a state that does not match, an empty code, no code, and
  // an error with a forged state.
  for (std::string query :
       std::vector<std::string>{"code=x&state=forged", "code=&state=" + state, "state=" + state,
                                "error=access_denied&state=forged"}) {
    auto answer = callback(query);
    ASSERT_TRUE(answer) << query;
    EXPECT_EQ(answer->status, 400) << query;
    EXPECT_EQ(answer->body,
              query.starts_with("error=") ? "Login failed: access_denied" : "Invalid callback");
  }
  // No refused redirect reached the token endpoint, and no credentials file was written.
  EXPECT_TRUE(signin.requestsTo("/oauth/token").empty());
  EXPECT_FALSE(oauth.IsLoggedIn());
  EXPECT_NE(::access(credentials.c_str(), F_OK), 0);

  // The sign-in kept waiting through the refusals, so the real redirect still succeeds.
  ASSERT_EQ(callback("code=c&state=" + state)->status, 200);
  EXPECT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
}

TEST_F(OAuthTest, ErrorCallbackEndsTheSignIn) {
  OpenAIOAuthService oauth(secrets, file, callbacks, options());
  auto url = oauth.StartLogin();
  ASSERT_TRUE(url);
  // An error carrying the right state ends the sign-in: the server stops and no token is
  // requested.
  auto answer = callback("error=access_denied&state=" + queryParam(*url, "state"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Login failed: access_denied");
  EXPECT_TRUE(eventually([&] { return !callbacks.listening(); }));
  EXPECT_TRUE(signin.requestsTo("/oauth/token").empty());
  EXPECT_FALSE(oauth.IsLoggedIn());
}

TEST_F(OAuthTest, TimeLimitClosesTheCallbackServer) {
  // With a 300 ms limit, the server closes well inside eventually's five seconds.
  OpenAIOAuthService oauth(secrets, file, callbacks, options(std::chrono::milliseconds(300)));
  ASSERT_TRUE(oauth.StartLogin());
  EXPECT_TRUE(callbacks.listening());
  EXPECT_TRUE(eventually([&] { return !callbacks.listening(); }));
  EXPECT_FALSE(oauth.IsLoggedIn());
}

TEST_F(OAuthTest, SecondSignInReplacesTheFirst) {
  answerTokens({{"access_token", "tok"}, {"expires_in", 60}});
  {
    OpenAIOAuthService oauth(secrets, file, callbacks, options());
    auto first = oauth.StartLogin();
    auto second = oauth.StartLogin();  // the same port: the first gave it up
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << second.error().message();
    // The first sign-in's state is no longer accepted once the second has replaced it.
    EXPECT_EQ(callback("code=c&state=" + queryParam(*first, "state"))->status, 400);
    EXPECT_EQ(callback("code=c&state=" + queryParam(*second, "state"))->status, 200);
    EXPECT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
    // A third sign-in is left waiting, for the destructor to end.
    ASSERT_TRUE(oauth.StartLogin());
  }
  // Destroying the service ends the sign-in still waiting.
  EXPECT_FALSE(callbacks.listening());
}

TEST_F(OAuthTest, RefreshesWithinAMinuteOfExpiry) {
  struct Case {
    int64_t expiresIn;
    bool refreshed;
  } cases[] = {{30, true}, {-10, true}, {120, false}};
  // The new identity token names no account: the stored one is kept.
  answerTokens({{"access_token", "new-access"},
                {"refresh_token", "refresh-2"},
                {"id_token", jwt({{kClaim, {{"plan", "plus"}}}})},
                {"expires_in", 3600}});
  for (auto& c : cases) {
    // Requests are cleared so that each case counts only its own calls.
    signin.clearRequests();
    OpenAIOAuthService oauth(secrets, file, callbacks, options());
    ASSERT_TRUE(
        oauth.SaveSession({"old-access", "refresh-1", "", "acct-stored", now() + c.expiresIn}));
    auto token = oauth.GetValidAccessToken(Context::background());
    ASSERT_TRUE(token) << token.error().message();
    auto calls = signin.requestsTo("/oauth/token");
    if (!c.refreshed) {
      EXPECT_EQ(token->first, "old-access") << c.expiresIn;
      EXPECT_TRUE(calls.empty()) << c.expiresIn;
      continue;
    }
    EXPECT_EQ(token->first, "new-access") << c.expiresIn;
    // The account stays the stored one, since the new identity token names none.
    EXPECT_EQ(token->second, "acct-stored") << c.expiresIn;
    ASSERT_EQ(calls.size(), 1u);
    // The refresh body is JSON holding client_id, grant_type and the old refresh token.
    EXPECT_EQ(*parseJSON(calls[0].body), Json({{"client_id", "app_TestClientIdentifier0001"},
                                               {"grant_type", "refresh_token"},
                                               {"refresh_token", "refresh-1"}}));
    // Stored: a fresh service reads the refreshed session.
    OpenAIOAuthService again(secrets, file, callbacks, options());
    // A new service reads the rotated refresh token from the store.
    EXPECT_EQ(again.LoadSession()->refreshToken, "refresh-2");
  }
}

TEST_F(OAuthTest, FailuresNameNoToken) {
  OpenAIOAuthService oauth(secrets, file, callbacks, options());
  auto none = oauth.GetValidAccessToken(Context::background());
  ASSERT_FALSE(none);
  // With nothing stored, the error names the missing sign-in.
  EXPECT_EQ(none.error().message(), "not logged in");

  signin.onJson("/oauth/token", 400, R"({"error":"invalid_grant"})");
  // An expiresAt of now forces a refresh, which the server refuses with 400.
  ASSERT_TRUE(oauth.SaveSession({"secret-access", "secret-refresh", "", "a", now()}));
  auto refused = oauth.GetValidAccessToken(Context::background());
  ASSERT_FALSE(refused);
  // Only the status code appears in the message, never a token.
  EXPECT_EQ(refused.error().message(), "token refresh failed: refresh failed (HTTP 400)");

  OAuthOptions gone = options();
  gone.settings = [] {
    // Port 1 on the loopback address, so the token request cannot connect.
    return OAuthSettings{"id", "", "http://127.0.0.1:1/oauth/token", "", kClaim, 1455};
  };
  // Shares secrets, so it loads the session saved above and tries to refresh it.
  OpenAIOAuthService offline(secrets, file, callbacks, gone);
  auto unreachable = offline.GetValidAccessToken(Context::background());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "token refresh failed: can't reach 127.0.0.1:1 — make sure you have a VPN active: "))
      << unreachable.error().message();
  // Neither stored token appears in the message.
  EXPECT_EQ(unreachable.error().message().find("secret-"), std::string::npos);
}

TEST(AccountIdFromToken, ReadsTheAuthorizationClaim) {
  std::string claims = Json({{kClaim, {{"account_id", "acct-2"}}}}).dump();
  std::string padded = base64Encode(claims);  // standard padding, URL-safe here
  // Keeps the '=' padding while switching to the URL-safe alphabet, so this case checks padded
  // claims.
  for (auto& c : padded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string token, want;
  } cases[] = {
      {jwt({{kClaim, {{"chatgpt_account_id", "acct-1"}, {"account_id", "other"}}}}), "acct-1"},
      {jwt({{kClaim, {{"account_id", "acct-2"}}}}), "acct-2"},
      {"h." + padded + ".s", "acct-2"},
      {jwt({{kClaim, {{"chatgpt_account_id", 7}}}}), ""},
      {jwt({{"https://other/auth", {{"account_id", "x"}}}}), ""},
      {jwt({{kClaim, "acct"}}), ""},
      {"only.two", ""},
      {"a.b.c.d", ""},
      {"h.!!!.s", ""},
      {"no-dots", ""},
  };
  // chatgpt_account_id wins over account_id; a non-string id, another claim key, a claim that is
  // not an object, a token without exactly three parts, or undecodable claims all give "".
  for (auto& c : cases) EXPECT_EQ(accountIdFromToken(c.token, kClaim), c.want) << c.token;
}

}  // namespace
}  // namespace tarvik
