#include "chat/openai_oauth.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/deployment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/keyring.h"
#include "core/mailbox.h"
#include "core/sse.h"
#include "core/text.h"

namespace tarvik {
namespace {

constexpr const char* kKeyringName = "openai-oauth";
constexpr const char* kKeyringLabel = "Tarvik Ai ChatGPT sign-in";
constexpr const char* kCallbackPath = "/auth/callback";
// 64 KiB cap on a token endpoint answer.
constexpr size_t kTokenAnswerLimit = 64 << 10;
constexpr auto kTokenTimeout = std::chrono::seconds(30);
// A session expiring within this many seconds is refreshed before its token is handed out.
constexpr int64_t kRefreshMargin = 60;  // seconds before expiry

constexpr const char* kDonePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Tarvik Ai</title></head>
<body style="margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;color:#e6e6e6;font-family:system-ui,sans-serif;text-align:center">
<div><h1>&#10003; Sign-in complete</h1>
<p>Your ChatGPT credentials are saved. You can close this window and return to Tarvik Ai.</p></div>
</body></html>
)";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "auth.openai.com" out of "https://auth.openai.com/oauth/token".
std::string hostOf(std::string_view url) {
  // The scheme is removed only when present, and the port is kept: "localhost:1455/x?y" gives
  // "localhost:1455".
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// Keeps the cause's kind and chains the cause, adding only the token host and the VPN hint to the
// message.
Error unreachable(const OAuthSettings& s, const Error& cause) {
  return Error::withCause("can't reach " + hostOf(s.tokenUrl) +
                              " — make sure you have a VPN active: " + cause.message(),
                          cause.kind(), cause);
}

struct TokenAnswer {
  std::string accessToken, refreshToken, idToken;
  // Relative lifetime in seconds as sent by the server; it stays 0 unless the answer sets it.
  int64_t expiresIn = 0;
};

Result<TokenAnswer> decodeTokens(std::string_view body, const char* what) {
  auto j = parseJSON(body);
  // The message tells apart text that does not parse, which shows the parse error, from valid JSON
  // that is not an object.
  if (!j || !j->is_object())
    return fail(fmt::format("{}: {}", what, j ? "not a JSON object" : j.error().message()),
                ErrorKind::kInvalid);
  TokenAnswer t;
  JsonFields f(*j);
  f.get("access_token", t.accessToken);
  f.get("refresh_token", t.refreshToken);
  f.get("id_token", t.idToken);
  f.get("expires_in", t.expiresIn);
  // Any field error reported by f.status() comes back wrapped with the caller's what text.
  if (auto st = f.status(); !st) return fail(Error::wrap(what, st.error()));
  return t;
}

// A form or JSON POST to the token endpoint.
Result<HttpResponse> postToken(const Context& ctx, const OAuthSettings& s, std::string contentType,
                               std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = s.tokenUrl;
  req.headers = {{"Content-Type", std::move(contentType)}, {"Accept", "application/json"}};
  req.body = std::move(body);
  req.timeout = kTokenTimeout;
  req.maxBodyBytes = kTokenAnswerLimit;
  auto resp = httpFetch(ctx, req);
  // Only transport failures are turned into errors here; a non-200 status comes back as a response
  // for the caller to check.
  if (!resp) return fail(unreachable(s, resp.error()));
  return resp;
}

// Escapes keys and values and joins the pairs with '&', as in
// "grant_type=authorization_code&code=...".
std::string formEncode(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Exchanges the sign-in code for a session.
Result<OpenAIOAuthSession> exchangeCode(const Context& ctx, const OAuthSettings& s,
                                        const std::string& code, const std::string& verifier) {
  // redirect_uri is built by redirectUri from the same port as in authorizationUrl, so it matches
  // the one the browser was sent to.
  auto resp = postToken(ctx, s, "application/x-www-form-urlencoded",
                        formEncode({{"grant_type", "authorization_code"},
                                    {"code", code},
                                    {"redirect_uri", redirectUri(s.callbackPort)},
                                    {"client_id", s.clientId},
                                    {"code_verifier", verifier}}));
  if (!resp) return fail(resp.error());
  if (resp->status != 200)
    return fail(fmt::format("token exchange failed (HTTP {}): {}", resp->status, resp->body),
                ErrorKind::kHttp);
  auto t = decodeTokens(resp->body, "invalid token response");
  if (!t) return fail(t.error());
  if (t->accessToken.empty()) return fail("no access_token in response", ErrorKind::kInvalid);
  // expiresAt is absolute: with expires_in 3600 at time 1000 it becomes 4600. The account id is
  // filled in just below.
  OpenAIOAuthSession session{t->accessToken, t->refreshToken, t->idToken, "",
                             nowSeconds() + t->expiresIn};
  // The id token is tried first and the access token second; both may leave the id empty.
  session.accountId = accountIdFromToken(t->idToken, s.authClaim);
  if (session.accountId.empty())
    session.accountId = accountIdFromToken(t->accessToken, s.authClaim);
  return session;
}

}  // namespace

// Uses the same keys that openAIOAuthSessionFromJson reads, so a saved session loads back
// unchanged.
Json toJson(const OpenAIOAuthSession& s) {
  return Json{{"accessToken", s.accessToken},
              {"refreshToken", s.refreshToken},
              {"idToken", s.idToken},
              {"accountId", s.accountId},
              {"expiresAt", s.expiresAt}};
}

Result<OpenAIOAuthSession> openAIOAuthSessionFromJson(const Json& j) {
  if (!j.is_object()) return fail("the session is not a JSON object", ErrorKind::kInvalid);
  OpenAIOAuthSession s;
  JsonFields f(j);
  f.get("accessToken", s.accessToken);
  f.get("refreshToken", s.refreshToken);
  f.get("idToken", s.idToken);
  f.get("accountId", s.accountId);
  f.get("expiresAt", s.expiresAt);
  if (auto st = f.status(); !st) return fail(st.error());
  return s;
}

// Every setting except the client id has a default; with the client id unset, StartLogin refuses
// to begin.
OAuthSettings oauthSettingsFromDeployment() {
  OAuthSettings s;
  s.clientId = trim(deploymentSetting("openai_client_id"));
  s.authorizeUrl =
      deploymentSetting("openai_authorize_url", "https://auth.openai.com/oauth/authorize");
  s.tokenUrl = deploymentSetting("openai_token_url", "https://auth.openai.com/oauth/token");
  s.codexUrl =
      deploymentSetting("openai_codex_url", "https://chatgpt.com/backend-api/codex/responses");
  s.authClaim = deploymentSetting("openai_auth_claim", "https://api.openai.com/auth");
  std::string port = trim(deploymentSetting("openai_callback_port", "1455"));
  try {
    size_t used = 0;
    int p = std::stoi(port, &used);
    // The port is taken only when the whole trimmed text is a number from 1 to 65535. "1455x",
    // "0", "70000" and text out of int range leave callbackPort as it was.
    if (used == port.size() && p > 0 && p < 65536) s.callbackPort = p;
  } catch (...) {
  }
  return s;
}

// Accepts only a token with exactly three dot-separated parts. It base64url-decodes the middle
// part, parses it as a JSON object and reads chatgpt_account_id from the object under the
// authClaim key, falling back to account_id there. For "a.b" or "a.b.c.d", or any failed step, it
// returns "".
std::string accountIdFromToken(std::string_view token, std::string_view authClaim) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return "";
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return "";
  auto payload = base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return "";
  auto claims = parseJSON(*payload);
  if (!claims || !claims->is_object()) return "";
  auto auth = claims->find(std::string(authClaim));
  if (auth == claims->end() || !auth->is_object()) return "";
  std::string id = jsonText(*auth, "chatgpt_account_id");
  return id.empty() ? jsonText(*auth, "account_id") : id;
}

std::string redirectUri(int port) {
  return fmt::format("http://localhost:{}{}", port, kCallbackPath);
}

std::string authorizationUrl(const OAuthSettings& s, std::string_view challenge,
                             std::string_view state) {
  // Keys in ascending order.
  std::string q;
  // Only values are escaped; the keys are fixed strings.
  auto add = [&](const char* k, std::string_view v) {
    q += q.empty() ? "" : "&";
    q += k;
    q += '=';
    q += queryEscape(v);
  };
  add("client_id", s.clientId);
  add("code_challenge", challenge);
  add("code_challenge_method", "S256");
  add("codex_cli_simplified_flow", "true");
  add("id_token_add_organizations", "true");
  add("redirect_uri", redirectUri(s.callbackPort));
  add("response_type", "code");
  add("scope", "openid profile email offline_access");
  add("state", state);
  // Joins with '&' when the configured authorize URL already carries a query.
  return s.authorizeUrl + (s.authorizeUrl.find('?') == std::string::npos ? "?" : "&") + q;
}

// One sign-in waiting for the browser: its callback server and the task
// that waits for the outcome.
struct OpenAIOAuthService::Login {
  // A copy of the settings taken at start, so the exchange uses the same URLs, client id and port
  // as the browser.
  OAuthSettings settings;
  std::string verifier, state;
  // The sign-in's own context; cancelling it ends the wait for the callback and the code exchange.
  Context ctx = Context::withCancel(Context::background());
  struct Outcome {
    std::string code;
    std::optional<std::string> error;
  };
  // Carries the callback's code or error from the server thread to the waiter thread.
  Mailbox<Outcome> outcome;
  httplib::Server server;
  // listener runs the callback server; waiter runs runLogin, which also stops the server and joins
  // the listener.
  std::thread listener, waiter;
};

OpenAIOAuthService::OpenAIOAuthService(std::string sessionFile, Keyring& keyring,
                                       OAuthOptions options)
    : file_(std::move(sessionFile)), keyring_(keyring), options_(std::move(options)) {}

// Cancels and joins any pending sign-in, so runLogin, which uses this object, has finished before
// it is destroyed.
OpenAIOAuthService::~OpenAIOAuthService() {
  stopLogin();
}

// Called on each load and save, with each non-empty token of the session.
void OpenAIOAuthService::noteSecrets(const OpenAIOAuthSession& s) {
  if (!secretSink_) return;
  for (const std::string* t : {&s.accessToken, &s.refreshToken, &s.idToken})
    if (!t->empty()) secretSink_(*t);
}

// The caller holds mu_. The cache comes first, then the keyring, then the file. A keyring entry
// that fails to parse is an error and does not fall back to the file.
Result<OpenAIOAuthSession> OpenAIOAuthService::loadLocked() {
  if (cached_) return *cached_;
  bool keyring = keyring_.available();
  if (keyring) {
    auto stored = keyring_.lookup(kKeyringName);
    if (stored && *stored) {
      auto j = parseJSON(**stored);
      if (!j) return fail(Error::wrap("the stored ChatGPT session is damaged", j.error()));
      auto s = openAIOAuthSessionFromJson(*j);
      if (!s) return fail(Error::wrap("the stored ChatGPT session is damaged", s.error()));
      cached_ = *s;
      noteSecrets(*s);
      return *s;
    }
  }
  // The session file is read with a 1 MiB limit; a missing file fails here, which callers treat as
  // not signed in.
  auto text = readFile(file_, 1 << 20);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(Error::wrap("reading " + file_, j.error()));
  auto s = openAIOAuthSessionFromJson(*j);
  if (!s) return fail(Error::wrap("reading " + file_, s.error()));
  // A file from before the keyring was reachable moves into it; the file
  // goes only once the keyring holds the session.
  if (keyring && keyring_.store(kKeyringName, kKeyringLabel, encodeJSON(*j)))
    ::unlink(file_.c_str());
  cached_ = *s;
  noteSecrets(*s);
  return *s;
}

// The cache is set first, so this process uses the new session even if writing it fails. A keyring
// write removes the file, so only one stored copy remains.
Status OpenAIOAuthService::saveLocked(const OpenAIOAuthSession& session) {
  cached_ = session;
  noteSecrets(session);
  std::string text = encodeJSON(toJson(session), JsonStyle::kIndented);
  if (keyring_.available() && keyring_.store(kKeyringName, kKeyringLabel, text)) {
    ::unlink(file_.c_str());
    return {};
  }
  // An older session in the keyring would otherwise shadow the file.
  (void)keyring_.erase(kKeyringName);
  // Parent directories are created with 0700, except when the path has no directory part or sits
  // directly under "/".
  auto slash = file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(file_.substr(0, slash), 0700); !st) return st;
  }
  // Written atomically with mode 0600.
  return writeFileAtomic(file_, text, 0600);
}

Result<OpenAIOAuthSession> OpenAIOAuthService::LoadSession() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Status OpenAIOAuthService::SaveSession(const OpenAIOAuthSession& session) {
  std::lock_guard lock(mu_);
  return saveLocked(session);
}

// Drops all three copies: the cache, the keyring entry and the file.
void OpenAIOAuthService::ClearSession() {
  std::lock_guard lock(mu_);
  cached_.reset();
  (void)keyring_.erase(kKeyringName);
  ::unlink(file_.c_str());
}

// A load error counts as signed out, as does a session with an empty access token.
bool OpenAIOAuthService::IsLoggedIn() {
  auto s = LoadSession();
  return s && !s->accessToken.empty();
}

// Unlike the code exchange, the body goes as JSON. The account id comes from the new id token,
// falling back to the old session's id.
Result<OpenAIOAuthSession> OpenAIOAuthService::refresh(const Context& ctx,
                                                       const OpenAIOAuthSession& old) {
  OAuthSettings s = settings();
  Json body{{"client_id", s.clientId},
            {"grant_type", "refresh_token"},
            {"refresh_token", old.refreshToken}};
  auto resp = postToken(ctx, s, "application/json", encodeJSON(body));
  if (!resp) return fail(resp.error());
  if (resp->status != 200)
    return fail(fmt::format("refresh failed (HTTP {})", resp->status), ErrorKind::kHttp);
  auto t = decodeTokens(resp->body, "invalid refresh response");
  if (!t) return fail(t.error());
  OpenAIOAuthSession next{t->accessToken, t->refreshToken, t->idToken, "",
                          nowSeconds() + t->expiresIn};
  next.accountId = accountIdFromToken(t->idToken, s.authClaim);
  if (next.accountId.empty()) next.accountId = old.accountId;
  return next;
}

Result<std::pair<std::string, std::string>> OpenAIOAuthService::GetValidAccessToken(
    const Context& ctx) {
  // Held across the refresh, so two turns at once refresh once.
  std::lock_guard lock(mu_);
  auto session = loadLocked();
  if (!session)
    return fail(Error::withCause("not logged in", ErrorKind::kNotFound, session.error()));
  // Refreshes only inside the margin and only with a refresh token. With expiresAt at now + 30, 30
  // < 60 triggers a refresh; at now + 3600 it does not. Without a refresh token, the old token is
  // returned as it is.
  if (session->expiresAt < nowSeconds() + kRefreshMargin && !session->refreshToken.empty()) {
    auto next = refresh(ctx, *session);
    if (!next) return fail(Error::wrap("token refresh failed", next.error()));
    // The refreshed session is saved before it is returned, so the next call, and the next start,
    // see it.
    if (auto st = saveLocked(*next); !st)
      return fail(Error::wrap("token refresh failed", st.error()));
    session = *next;
  }
  // first is the access token, second the account id, which may be empty.
  return std::pair{session->accessToken, session->accountId};
}

// login_ is taken under loginMu_, but the cancel and join happen outside it. Joining the waiter
// also waits for any code exchange in progress.
void OpenAIOAuthService::stopLogin() {
  std::shared_ptr<Login> old;
  {
    std::lock_guard lock(loginMu_);
    old = std::move(login_);
  }
  if (!old) return;
  old->ctx.cancel();
  if (old->waiter.joinable()) old->waiter.join();
}

// 48 random bytes give the verifier and 24 the state, both base64url-encoded; the challenge is the
// base64url SHA-256 of the verifier. The returned URL is for the browser, and the sign-in finishes
// in the background.
Result<std::string> OpenAIOAuthService::StartLogin() {
  auto verifierBytes = randomBytes(48);
  if (!verifierBytes)
    return fail(Error::wrap("failed to generate code verifier", verifierBytes.error()));
  auto stateBytes = randomBytes(24);
  if (!stateBytes) return fail(Error::wrap("failed to generate state", stateBytes.error()));

  auto login = std::make_shared<Login>();
  login->settings = settings();
  // Checked before stopLogin, so a missing client id leaves a pending sign-in untouched.
  if (login->settings.clientId.empty())
    return fail("no sign-in client identifier is set (deployment setting openai_client_id)",
                ErrorKind::kInvalid);
  login->verifier = base64UrlEncode(*verifierBytes);
  login->state = base64UrlEncode(*stateBytes);
  std::string url =
      authorizationUrl(login->settings, base64UrlEncode(sha256(login->verifier)), login->state);

  // Serialises sign-ins: the one still waiting gives up its port first.
  std::lock_guard starting(startMu_);
  stopLogin();

  // The handler holds a raw pointer. The Login stays alive while the server runs because runLogin
  // holds the shared_ptr and stops and joins the listener before returning.
  Login* l = login.get();
  l->server.Get(kCallbackPath, [l](const httplib::Request& req, httplib::Response& res) {
    std::string error = req.get_param_value("error");
    std::string code = req.get_param_value("code");
    // Only a callback carrying this sign-in's random state can deliver a code or an error.
    bool ours = req.get_param_value("state") == l->state;
    if (!error.empty()) {
      res.status = 400;
      res.set_content("Login failed: " + error, "text/plain; charset=utf-8");
      // Only the sign-in service, which knows the state, can end the sign-in.
      if (ours) l->outcome.tryPut({"", error});
      return;
    }
    // A missing code or foreign state gets a 400, and the sign-in keeps waiting for a proper
    // callback.
    if (code.empty() || !ours) {
      res.status = 400;
      res.set_content("Invalid callback", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content(kDonePage, "text/html; charset=utf-8");
    l->outcome.tryPut({code, std::nullopt});
  });
  // Not the library's default SO_REUSEPORT: a port another server holds
  // must fail to bind rather than be shared with it.
  l->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // If binding fails, the new Login is dropped, and any earlier sign-in has already been stopped.
  if (!l->server.bind_to_port("127.0.0.1", l->settings.callbackPort))
    return fail(fmt::format("callback server error: cannot listen on 127.0.0.1:{}",
                            l->settings.callbackPort),
                ErrorKind::kIo);
  // The loop below spins until the server runs, so the URL is not handed out before the callback
  // can be received.
  l->listener = std::thread([l] { l->server.listen_after_bind(); });
  while (!l->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The waiter keeps its own shared_ptr, so the Login lives until runLogin returns.
  l->waiter = std::thread([this, login] { runLogin(login); });
  {
    std::lock_guard lock(loginMu_);
    // Published only once the server runs and the waiter exists, so stopLogin only ever sees a
    // fully started sign-in.
    login_ = std::move(login);
  }
  return url;
}

void OpenAIOAuthService::runLogin(std::shared_ptr<Login> login) {
  // Ends on a callback outcome, on cancellation or after options_.loginTimeout.
  auto outcome = login->outcome.take(login->ctx, options_.loginTimeout);
  // The server is stopped and the listener joined before the exchange, which frees the port for a
  // later sign-in.
  login->server.stop();
  login->listener.join();
  // A failed or abandoned sign-in ends silently: the page sees only whether
  // the user is signed in.
  if (!outcome || outcome->error) return;
  auto session = exchangeCode(login->ctx, login->settings, outcome->code, login->verifier);
  // A sign-in cancelled during the exchange saves nothing, so it cannot overwrite what a newer
  // sign-in or a stop left behind.
  if (!session || login->ctx.done()) return;
  (void)SaveSession(*session);
}

// Example: a system message followed by {"role":"assistant","content":"ok"} gives a single entry,
// assistant with output_text "ok"; content is read with jsonText.
Json codexInput(const Json& conversation) {
  Json input = Json::array();
  if (!conversation.is_array()) return input;
  for (const Json& m : conversation) {
    if (!m.is_object()) continue;
    std::string role = jsonText(m, "role");
    if (role == "system") continue;
    if (role.empty()) role = "user";
    input.push_back(Json{
        {"role", role},
        {"content", Json::array({Json{{"type", role == "assistant" ? "output_text" : "input_text"},
                                      {"text", jsonText(m, "content")}}})}});
  }
  return input;
}

// Returns success on a terminal event, on "[DONE]" or at the end of the stream, and fails on a
// transport error, a non-200 status or a response.error event.
Status StreamCodexCompletion(const Context& ctx, const std::string& codexUrl,
                             const std::string& accessToken, const std::string& accountId,
                             const std::string& model,
                             const std::function<void(const std::string&)>& onDelta,
                             const std::string& instructions, const Json& conversation,
                             const std::function<void(const std::string&)>& onThink) {
  Json body{{"model", model},
            {"instructions", instructions},
            {"input", codexInput(conversation)},
            {"stream", true},
            {"store", false},
            {"include", Json::array({"reasoning.encrypted_content"})}};
  std::string encoded;
  try {
    encoded = encodeJSON(body);
  } catch (const std::exception& e) {
    return fail(std::string("failed to marshal request: ") + e.what(), ErrorKind::kInvalid);
  }
  HttpRequest req;
  req.method = "POST";
  req.url = codexUrl;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + accessToken},
                 {"Accept", "text/event-stream"}};
  if (!accountId.empty()) req.headers.emplace_back("chatgpt-account-id", accountId);
  req.body = std::move(encoded);
  req.connectTimeout = std::chrono::seconds(15);
  req.headersTimeout = std::chrono::seconds(90);
  req.timeout = std::chrono::seconds(300);
  // The bearer token goes in Authorization; chatgpt-account-id is added above only when an account
  // id is known.
  auto stream = HttpStream::open(ctx, req);
  if (!stream) {
    if (stream.error().isCancelled()) return fail(stream.error());
    return fail(Error::withCause(
        "can't reach ChatGPT API — make sure you have a VPN active: " + stream.error().message(),
        stream.error().kind(), stream.error()));
  }
  const HttpResponse& head = (*stream)->response();
  if (head.status != 200) {
    // Reads at most 4096 bytes of the body; only the generic message below uses them.
    auto text = (*stream)->readAll(4096);
    std::string detail = text ? *text : "";
    if (head.status == 401) return fail("session expired — please sign in again", ErrorKind::kHttp);
    if (head.status == 403)
      return fail("region blocked — make sure you have a VPN active", ErrorKind::kHttp);
    return fail(fmt::format("Codex API returned {}: {}", head.statusLine, detail),
                ErrorKind::kHttp);
  }
  SseStream events(**stream);
  for (;;) {
    auto ev = events.next();
    if (!ev) {
      if (ev.error().isCancelled()) return fail(ev.error());
      return fail(Error::wrap("stream read error", ev.error()));
    }
    // A null event is the end of the stream, accepted as success.
    if (!*ev) return {};
    std::string payload = trim((*ev)->data);
    if (payload == "[DONE]") return {};
    auto j = parseJSON(payload);
    // Payloads that do not parse, or are not objects, are skipped.
    if (!j || !j->is_object()) continue;
    std::string type = jsonText(*j, "type");
    std::string delta = jsonText(*j, "delta");
    if (type == "response.output_text.delta") {
      if (!delta.empty() && onDelta) onDelta(delta);
    } else if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      if (!delta.empty() && onThink) onThink(delta);
    } else if (type == "response.completed" || type == "response.done" ||
               type == "response.incomplete") {
      // Completed, done and incomplete all end the answer; anything sent after them is never read.
      return {};
    } else if (type == "response.error") {
      // The whole event is used as the message unless it has a string error.message.
      std::string text = encodeJSON(*j);
      if (auto err = j->find("error"); err != j->end() && err->is_object())
        if (auto m = err->find("message"); m != err->end() && m->is_string())
          text = m->get<std::string>();
      return fail("Codex error: " + text, ErrorKind::kHttp);
    }
  }
}

}  // namespace tarvik
