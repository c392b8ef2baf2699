// The ChatGPT-account route against a fake sign-in service and Codex
// endpoint: the sign-in through a real browser-style GET to the loopback
// callback, refresh, the stored session (file and keyring) and the Codex
// round of a chat turn.
#include "chat/openai_sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "chat/chat_service.h"
#include "chat/settings.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/keyring.h"
#include "fake_server.h"
#include "loopback.h"
#include "model_stream.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Claim key shared by the settings and the test tokens: account ids are read from the object
// stored under this key in a token's payload.
constexpr const char* kClaim = "https://api.openai.com/auth";

// Wall-clock seconds since the epoch, the same unit as a session's expiresAt, so expiries can be
// set and checked relative to it.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token whose claims are `claims` (unsigned: nothing here checks it).
std::string jwt(const Json& claims) {
  // Three dot-separated parts, URL-safe base64 header and payload with a literal third part, which
  // is the shape the account-id reader needs.
  return base64UrlEncode(R"({"alg":"none"})") + "." + base64UrlEncode(claims.dump()) + ".sig";
}

// Polls up to 500 times at 10 ms, about five seconds, then checks once more; used for effects that
// land after the call that caused them returns, such as the code exchange after the callback
// answer or the loopback server closing.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Returns the still-encoded value of the first pair starting with `key=`, or "" if none matches.
// Without a '?', npos + 1 wraps to 0 and the whole string is read. The `<=` bound lets a trailing
// '&' yield one last empty pair. Example: "a?x=1&y=2" with key "y" reads pair "x=1", moves to
// position 4 and returns "2".
std::string queryParam(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  std::string rest = url.substr(q + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Decodes a form-encoded value: '+' becomes a space and %XX becomes one byte, so "a%2Fb+c" gives
// "a/b c". A '%' without two following characters is copied as is.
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

// Each test gets its own app directory, a fake server standing in for both the sign-in service and
// the Codex endpoint, and a free loopback port for the callback.
class OAuthTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer signin;
  int port = fakes::freeLoopbackPort();
  // The module path does not exist, so the service has no keyring and keeps the session in the
  // plain file below.
  Keyring noKeyring{"/nonexistent/tarvik-keyring.so"};
  std::string file = iso.appDir() + "/openai-oauth.json";

  // Every endpoint points at the fake server. The settings are a callable rather than a value, and
  // the login timeout can be shortened per test.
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

  Result<HttpResponse> callback(const std::string& query) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?" + query;
    return httpFetch(Context::background(), r);
  }

  // Every token request, whether a code exchange or a refresh, gets this same JSON answer until
  // the handler is replaced.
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
  OpenAIOAuthService oauth(file, noKeyring, options());
  EXPECT_FALSE(oauth.IsLoggedIn());

  auto url = oauth.StartLogin();
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->starts_with(signin.baseUrl() +
                               "/oauth/authorize?client_id=app_TestClientIdentifier0001&"))
      << *url;
  // The state is read back from the address so the callback can quote it; a wrong or missing state
  // is refused in the next test.
  std::string state = queryParam(*url, "state");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(queryParam(*url, "code_challenge_method"), "S256");
  EXPECT_EQ(queryParam(*url, "redirect_uri"),
            queryEscape("http://localhost:" + std::to_string(port) + "/auth/callback"));
  // Spaces in the scope are form-encoded as '+'.
  EXPECT_EQ(queryParam(*url, "scope"), "openid+profile+email+offline_access");
  EXPECT_EQ(queryParam(*url, "codex_cli_simplified_flow"), "true");

  // A path other than /auth/callback gets 404 and does not end the sign-in, since the real
  // callback below still succeeds.
  auto wrongPath = httpFetch(Context::background(),
                             HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_TRUE(wrongPath);
  EXPECT_EQ(wrongPath->status, 404);

  auto answer = callback("code=the-code&state=" + state);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(answer->body.find("Sign-in complete"), std::string::npos);

  // The answer comes back before the code is exchanged, so the sign-in is awaited rather than
  // checked at once.
  ASSERT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
  auto exchange = signin.requestsTo("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  const std::string& form = exchange[0].body;
  EXPECT_EQ(exchange[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(formValue(form, "grant_type"), "authorization_code");
  EXPECT_EQ(formValue(form, "code"), "the-code");
  EXPECT_EQ(formValue(form, "client_id"), "app_TestClientIdentifier0001");
  EXPECT_EQ(formValue(form, "redirect_uri"),
            "http://localhost:" + std::to_string(port) + "/auth/callback");
  // PKCE: the challenge in the address is the S256 of the verifier sent now.
  std::string verifier = formValue(form, "code_verifier");
  // The verifier arrives only with the exchange; its hash must match the challenge sent earlier in
  // the address.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(queryParam(*url, "code_challenge"), base64UrlEncode(sha256(verifier)));

  auto session = oauth.LoadSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accessToken, access);
  EXPECT_EQ(session->accountId, "acct-from-access");
  // Expiry is now plus expires_in, checked within 5 seconds to allow for the time the test takes.
  EXPECT_NEAR(static_cast<double>(session->expiresAt), static_cast<double>(now() + 3600), 5);

  // Without a keyring the session is a 0600 file; the server is gone.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(eventually([&] { return !fakes::loopbackListening(port); }));
}

// A forged state, an empty code, a missing code and an error with a forged state are each refused
// with 400, and none of them stops the waiting server.
TEST_F(OAuthTest, ForeignCallbacksAreRefusedAndTheSignInWaitsOn) {
  answerTokens({{"access_token", "tok"}, {"expires_in", 60}});
  OpenAIOAuthService oauth(file, noKeyring, options());
  auto url = oauth.StartLogin();
  ASSERT_TRUE(url);
  std::string state = queryParam(*url, "state");

  for (std::string query :
       std::vector<std::string>{"code=x&state=forged", "code=&state=" + state, "state=" + state,
                                "error=access_denied&state=forged"}) {
    auto answer = callback(query);
    ASSERT_TRUE(answer) << query;
    EXPECT_EQ(answer->status, 400) << query;
    EXPECT_EQ(answer->body,
              query.starts_with("error=") ? "Login failed: access_denied" : "Invalid callback");
  }
  EXPECT_TRUE(signin.requestsTo("/oauth/token").empty());
  EXPECT_FALSE(oauth.IsLoggedIn());
  // No session file exists yet, so nothing was stored by the refused callbacks.
  EXPECT_NE(::access(file.c_str(), F_OK), 0);

  // The genuine callback still works after the refusals.
  ASSERT_EQ(callback("code=c&state=" + state)->status, 200);
  EXPECT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
}

// An error that carries the right state is final: the server closes and no exchange is tried.
TEST_F(OAuthTest, ErrorCallbackEndsTheSignIn) {
  OpenAIOAuthService oauth(file, noKeyring, options());
  auto url = oauth.StartLogin();
  ASSERT_TRUE(url);
  auto answer = callback("error=access_denied&state=" + queryParam(*url, "state"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Login failed: access_denied");
  EXPECT_TRUE(eventually([&] { return !fakes::loopbackListening(port); }));
  EXPECT_TRUE(signin.requestsTo("/oauth/token").empty());
  EXPECT_FALSE(oauth.IsLoggedIn());
}

// With a 300 ms limit and no callback, the server must close on its own and leave the user signed
// out.
TEST_F(OAuthTest, TimeLimitClosesTheCallbackServer) {
  OpenAIOAuthService oauth(file, noKeyring, options(std::chrono::milliseconds(300)));
  ASSERT_TRUE(oauth.StartLogin());
  EXPECT_TRUE(fakes::loopbackListening(port));
  EXPECT_TRUE(eventually([&] { return !fakes::loopbackListening(port); }));
  EXPECT_FALSE(oauth.IsLoggedIn());
}

// The second StartLogin binds the same port, so the first must have released it; the first state
// is then refused.
TEST_F(OAuthTest, SecondSignInReplacesTheFirst) {
  answerTokens({{"access_token", "tok"}, {"expires_in", 60}});
  {
    OpenAIOAuthService oauth(file, noKeyring, options());
    auto first = oauth.StartLogin();
    auto second = oauth.StartLogin();  // the same port: the first gave it up
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(callback("code=c&state=" + queryParam(*first, "state"))->status, 400);
    EXPECT_EQ(callback("code=c&state=" + queryParam(*second, "state"))->status, 200);
    EXPECT_TRUE(eventually([&] { return oauth.IsLoggedIn(); }));
    // A third sign-in is left waiting on purpose, so the closing brace checks that the destructor
    // shuts it down.
    ASSERT_TRUE(oauth.StartLogin());
  }
  // Destroying the service ends the sign-in still waiting.
  EXPECT_FALSE(fakes::loopbackListening(port));
}

// With 30 s left or already 10 s expired the token is refreshed; with 120 s left it is used as
// stored.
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
    // Requests are cleared so each case counts only its own token calls.
    signin.clearRequests();
    OpenAIOAuthService oauth(file, noKeyring, options());
    // Session fields in order are access token, refresh token, identity token, account id and
    // expiry in epoch seconds, as the file test below shows.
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
    EXPECT_EQ(token->second, "acct-stored") << c.expiresIn;
    ASSERT_EQ(calls.size(), 1u);
    // The refresh is sent as JSON, unlike the form-encoded code exchange.
    EXPECT_EQ(*parseJSON(calls[0].body), Json({{"client_id", "app_TestClientIdentifier0001"},
                                               {"grant_type", "refresh_token"},
                                               {"refresh_token", "refresh-1"}}));
    // Stored: a fresh service reads the refreshed session.
    OpenAIOAuthService again(file, noKeyring, options());
    EXPECT_EQ(again.LoadSession()->refreshToken, "refresh-2");
  }
}

// Each failure message is checked exactly or by prefix, and none may contain the stored tokens.
TEST_F(OAuthTest, FailuresNameNoToken) {
  OpenAIOAuthService oauth(file, noKeyring, options());
  auto none = oauth.GetValidAccessToken(Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not logged in");

  signin.onJson("/oauth/token", 400, R"({"error":"invalid_grant"})");
  // An expiry of now falls inside the refresh window, so the 400 from the token endpoint is
  // reached.
  ASSERT_TRUE(oauth.SaveSession({"secret-access", "secret-refresh", "", "a", now()}));
  auto refused = oauth.GetValidAccessToken(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "token refresh failed: refresh failed (HTTP 400)");

  OAuthOptions gone = options();
  // Port 1 on loopback refuses connections, which gives the unreachable-host message.
  gone.settings = [] {
    return OAuthSettings{"id", "", "http://127.0.0.1:1/oauth/token", "", kClaim, 1455};
  };
  // This service reads the session saved above from the same file and tries to refresh it against
  // the dead address.
  OpenAIOAuthService offline(file, noKeyring, gone);
  auto unreachable = offline.GetValidAccessToken(Context::background());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "token refresh failed: can't reach 127.0.0.1:1 — make sure you have a VPN active: "))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("secret-"), std::string::npos);
}

// The "chatgpt_account_id" key wins over "account_id". Standard base64 with '=' padding is
// accepted once mapped to the URL-safe alphabet. A non-string id, another claim key, a non-object
// claim, a token without exactly three parts and an undecodable payload all give "".
TEST(AccountIdFromToken, ReadsTheAuthorizationClaim) {
  std::string claims = Json({{kClaim, {{"account_id", "acct-2"}}}}).dump();
  std::string padded = base64Encode(claims);  // standard padding, URL-safe here
  // Maps '+' to '-' and '/' to '_' but keeps the '=' padding.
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
  for (auto& c : cases) EXPECT_EQ(accountIdFromToken(c.token, kClaim), c.want) << c.token;
}

// The file holds two-space indented JSON with the keys in fixed order and no trailing newline.
TEST_F(OAuthTest, SessionFileIsIndentedJsonAndClearedOnSignOut) {
  OpenAIOAuthService oauth(file, noKeyring, options());
  ASSERT_TRUE(oauth.SaveSession({"a", "r", "i", "acct", 42}));
  EXPECT_EQ(fakes::readTestFile(file),
            "{\n  \"accessToken\": \"a\",\n  \"refreshToken\": \"r\",\n  \"idToken\": \"i\",\n"
            "  \"accountId\": \"acct\",\n  \"expiresAt\": 42\n}");
  oauth.ClearSession();
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_FALSE(oauth.IsLoggedIn());

  // A damaged file is an error, not a session.
  fakes::writeTestFile(file, "{\"accessToken\": 5}");
  OpenAIOAuthService damaged(file, noKeyring, options());
  EXPECT_FALSE(damaged.LoadSession());
  EXPECT_FALSE(damaged.IsLoggedIn());
}

// On a private bus with gnome-keyring (tests/fakes/with_secret_service.sh).
class OAuthKeyring : public OAuthTest {
 protected:
  // Both checks are assertions, so the tests fail rather than skip when run outside the private
  // bus.
  void SetUp() override {
    ASSERT_NE(std::getenv("PRIVATE_SECRET_SERVICE"), nullptr);
    ASSERT_TRUE(keyring.available());
  }
  // The keyring module path comes from the build.
  Keyring keyring{TARVIK_KEYRING_MODULE};
};

TEST_F(OAuthKeyring, PlainFileMovesIntoTheKeyring) {
  // A session written the way the file store writes it, before any keyring was available.
  fakes::writeTestFile(file, Json({{"accessToken", "legacy-access"},
                                   {"refreshToken", "r"},
                                   {"idToken", ""},
                                   {"accountId", "acct"},
                                   {"expiresAt", now() + 3600}})
                                 .dump(2));
  {
    OpenAIOAuthService oauth(file, keyring, options());
    ASSERT_TRUE(oauth.IsLoggedIn());
    // Constructing the service with a working keyring moves the file's session into it and deletes
    // the file.
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "the file goes once the keyring holds it";
  }
  OpenAIOAuthService fresh(file, keyring, options());
  auto token = fresh.GetValidAccessToken(Context::background());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->first, "legacy-access");
  EXPECT_EQ(token->second, "acct");

  // New sessions go straight to the keyring; signing out empties it.
  ASSERT_TRUE(fresh.SaveSession({"next", "", "", "acct", now() + 3600}));
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  // The session is stored under the name "openai-oauth". The outer result reports the lookup and
  // the inner optional reports whether an entry exists.
  auto stored = keyring.lookup("openai-oauth");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*parseJSON(**stored))["accessToken"], "next");
  fresh.ClearSession();
  // After sign-out the lookup succeeds but finds no entry.
  EXPECT_EQ(keyring.lookup("openai-oauth").value(), std::nullopt);
  OpenAIOAuthService after(file, keyring, options());
  EXPECT_FALSE(after.IsLoggedIn());
}

// A chat turn on a "codex" model.
class CodexRoundTest : public OAuthTest {
 protected:
  SettingsService settings{iso.appDir() + "/settings.json"};
  ChatService chat{settings};
  // Shares the fixture's file and file-only keyring, so each test seeds the session through this
  // instance.
  OpenAIOAuthService oauth{file, noKeyring, options()};
  std::vector<std::string> deltas, thinking;
  std::vector<AgentStep> steps;

  // The third message has an empty role and is sent as a user message. The result model and step
  // titles show the display name "ChatGPT", while the request body carries "gpt-5-codex".
  Json run() {
    chat.SetOpenAIOAuth(&oauth);
    ChatRequest req;
    req.messages = {ChatMessage{.role = "user", .content = "hi"},
                    ChatMessage{.role = "assistant", .content = "hello"},
                    ChatMessage{.role = "", .content = "and you?"}};
    req.customModel = CustomModelInfo{"gpt-5-codex", "codex", "", "ChatGPT", false};
    StreamCallbacks cb;
    cb.onDelta = [this](const std::string& t) { deltas.push_back(t); };
    cb.onThink = [this](const std::string& t) { thinking.push_back(t); };
    cb.onStep = [this](const AgentStep& s) { steps.push_back(s); };
    return chat.Run(Context::background(), req, cb);
  }
};

// Reasoning summary text goes to onThink and output text to onDelta. The empty delta is dropped,
// and the delta after response.completed never reaches the caller.
TEST_F(CodexRoundTest, StreamsDeltasAndReasoning) {
  ASSERT_TRUE(oauth.SaveSession({"access-1", "", "", "acct-9", now() + 3600}));
  signin.on("/codex", [](const RecordedRequest&) {
    return fakes::sse({{{"type", "response.created"}},
                       {{"type", "response.reasoning_summary_text.delta"}, {"delta", "pondering"}},
                       {{"type", "response.output_text.delta"}, {"delta", "Hel"}},
                       {{"type", "response.output_text.delta"}, {"delta", ""}},
                       {{"type", "response.output_text.delta"}, {"delta", "lo"}},
                       {{"type", "response.completed"}},
                       {{"type", "response.output_text.delta"}, {"delta", "after the end"}}},
                      false);
  });
  Json result = run();
  // A single attempt succeeds, and the tier is reported empty.
  EXPECT_EQ(result, jsonMap({{"ok", true}, {"model", "ChatGPT"}, {"tier", ""}, {"attempts", 1}}));
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(thinking, std::vector<std::string>{"pondering"});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].title, "Thinking on ChatGPT…");
  EXPECT_EQ(steps[0].status, "active");
  EXPECT_EQ(steps[1].title, "Done on ChatGPT");
  EXPECT_EQ(steps[1].status, "done");

  auto sent = signin.requestsTo("/codex");
  ASSERT_EQ(sent.size(), 1u);
  // The bearer token and account id come from the stored session, and the request asks for an
  // event stream.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  Json body = *parseJSON(sent[0].body);
  EXPECT_EQ(body["model"], "gpt-5-codex");
  EXPECT_FALSE(body["instructions"].get<std::string>().empty());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  // Nothing is stored server-side, and encrypted reasoning is requested back.
  EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["input"], Json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"hi"}]},
    {"role":"assistant","content":[{"type":"output_text","text":"hello"}]},
    {"role":"user","content":[{"type":"input_text","text":"and you?"}]}])"));
}

// A 401, a 403, a plain-text 500, and an error event after a partial delta each become the final
// answer instead of a thrown failure.
TEST_F(CodexRoundTest, FailuresBecomeTheAnswer) {
  struct Case {
    FakeResponse reply;
    std::string error;
  } cases[] = {
      {FakeResponse{.status = 401, .body = "{}"}, "session expired — please sign in again"},
      {FakeResponse{.status = 403, .body = "{}"},
       "region blocked — make sure you have a VPN active"},
      {FakeResponse{.status = 500, .contentType = "text/plain", .body = "boom"},
       "Codex API returned 500 Internal Server Error: boom"},
      {fakes::sse({{{"type", "response.output_text.delta"}, {"delta", "par"}},
                   {{"type", "response.error"}, {"error", {{"message", "overloaded"}}}}}),
       "Codex error: overloaded"},
  };
  // With an empty account id, the header check at the end applies.
  ASSERT_TRUE(oauth.SaveSession({"access-1", "", "", "", now() + 3600}));
  for (auto& c : cases) {
    deltas.clear();
    steps.clear();
    // The handler holds `c` by reference, which is fine because run() finishes within the
    // iteration that set it.
    signin.on("/codex", [&](const RecordedRequest&) { return c.reply; });
    Json result = run();
    // The user sees the prefixed message both as the result error and as the last delta, while the
    // step detail keeps the bare error.
    std::string answer = "Couldn't reach the ChatGPT API. " + c.error;
    EXPECT_EQ(result, jsonMap({{"ok", false}, {"error", answer}, {"model", "ChatGPT"}}));
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back(), answer);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].title, "Error");
    EXPECT_EQ(steps[1].detail, c.error);
    EXPECT_EQ(steps[1].status, "error");
  }
  // No account id: the header is left out.
  EXPECT_EQ(signin.requestsTo("/codex").back().headers.count("chatgpt-account-id"), 0u);
}

// No session was ever saved, so the turn ends before any Codex request with the sign-in message,
// which is also streamed as the only delta.
TEST_F(CodexRoundTest, NeverSignedInAsksToSignIn) {
  Json result = run();
  const std::string msg = "Your ChatGPT session has expired. Please sign in again in Settings.";
  EXPECT_EQ(result, jsonMap({{"ok", false}, {"error", msg}, {"model", "ChatGPT"}}));
  EXPECT_EQ(deltas, std::vector<std::string>{msg});
  EXPECT_TRUE(signin.requestsTo("/codex").empty());
}

}  // namespace
}  // namespace tarvik
