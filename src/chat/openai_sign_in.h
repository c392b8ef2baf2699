// The sign-in to the user's own ChatGPT account: OAuth authorization code
// with PKCE, the browser's redirect caught on a loopback server, and the
// access token refreshed before it expires. The session is kept by
// OpenAISessionStore; the chat itself goes through codex_stream.h.
//
// OpenAIOAuthService is thread-safe: the page's requests, the background
// sign-in and chat turns call it at once. Tokens never leave it except as the
// bearer of a Codex request; no error text carries one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/openai_session_store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/loopback_callback.h"

namespace tarvik {

// Where the sign-in and the Codex endpoint live. Every value is a deployment
// setting (see oauthSettingsFromDeployment); there is no built-in client
// identifier.
struct OAuthSettings {
  std::string clientId;
  std::string authorizeUrl;
  std::string tokenUrl;
  std::string codexUrl;
  std::string authClaim;  // key of the identity token's authorization claim
  int callbackPort = 1455;
};

// "openai_client_id", "openai_authorize_url", "openai_token_url",
// "openai_codex_url", "openai_auth_claim", "openai_callback_port", read
// anew on each call.
OAuthSettings oauthSettingsFromDeployment();

// The ChatGPT account id out of a token's claims, or "" when it carries none.
std::string accountIdFromToken(std::string_view token, std::string_view authClaim);

// The sign-in address for a PKCE challenge and state.
std::string authorizationUrl(const OAuthSettings& settings, std::string_view challenge,
                             std::string_view state);

// "http://localhost:<port>/auth/callback".
std::string redirectUri(int port);

struct OAuthOptions {
  // Settings for each operation; by default the deployment settings.
  std::function<OAuthSettings()> settings = oauthSettingsFromDeployment;
  // How long a sign-in waits for the browser.
  Clock::duration loginTimeout = std::chrono::minutes(5);
};

class OpenAIOAuthService {
 public:
  // The session is kept in `secrets`; `legacySessionFile` is where earlier
  // versions kept it (read once, see OpenAISessionStore). The browser's
  // redirect is caught through `callbacks`.
  OpenAIOAuthService(CredentialStore& secrets, std::string legacySessionFile,
                     LoopbackCallback& callbacks, OAuthOptions options = {});
  // Ends a sign-in still waiting and frees its port.
  ~OpenAIOAuthService();
  OpenAIOAuthService(const OpenAIOAuthService&) = delete;
  OpenAIOAuthService& operator=(const OpenAIOAuthService&) = delete;

  // The cached session, else the stored one (then cached). kNotFound when
  // there is none.
  Result<OpenAIOAuthSession> LoadSession();
  // Caches it and stores it.
  Status SaveSession(const OpenAIOAuthSession& session);
  // Forgets the session everywhere; failures to delete are ignored.
  void ClearSession();
  bool IsLoggedIn();

  // (access token, account id), refreshed first when it expires within a
  // minute.
  Result<std::pair<std::string, std::string>> GetValidAccessToken(const Context& ctx);

  // Prepares a sign-in, starts its callback server on 127.0.0.1 and answers
  // the address for the browser. A sign-in still waiting is ended first, so
  // its port is free again. The outcome is seen only through IsLoggedIn().
  Result<std::string> StartLogin();

  // Called with every token as it is learnt, so other layers can keep it out
  // of what they show. Set once before use.
  void setSecretSink(std::function<void(std::string_view)> sink) { secretSink_ = std::move(sink); }

  OAuthSettings settings() const { return options_.settings(); }

 private:
  struct Login;
  Result<OpenAIOAuthSession> loadLocked();
  Status saveLocked(const OpenAIOAuthSession& session);
  Result<OpenAIOAuthSession> refresh(const Context& ctx, const OpenAIOAuthSession& old);
  void runLogin(std::shared_ptr<Login> login);
  void stopLogin();
  void noteSecrets(const OpenAIOAuthSession& s);

  LoopbackCallback& callbacks_;
  const OAuthOptions options_;
  std::function<void(std::string_view)> secretSink_;

  std::mutex mu_;  // the cached session and its storage
  OpenAISessionStore store_;
  std::optional<OpenAIOAuthSession> cached_;

  std::mutex startMu_;  // one StartLogin at a time
  std::mutex loginMu_;  // guards login_; never held with mu_
  std::shared_ptr<Login> login_;
};

}  // namespace tarvik
