// The sign-in of one remote MCP server: discovery of its authorization
// server, client identity, the grant, refresh and scope step-up. Used by
// the HTTP transport; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/mcp/mcp.h"

namespace tarvik::engine::mcp {

// The parameters of a "WWW-Authenticate: Bearer k=v, ..." challenge, keys
// lower-cased.
std::map<std::string, std::string> parseChallenge(std::string_view header);

class OAuth {
 public:
  OAuth(std::string serverName, std::string serverUrl, AuthOptions opts);

  // "Bearer …" for our requests; "" before any sign-in.
  std::string authorization();
  // After a 401 or a 403 for too small a scope: a new token (refreshed when
  // that is enough), from the challenge the server sent.
  Status signIn(const Context& ctx, std::string_view challenge, bool insufficientScope);
  // Renews a token about to expire, when it can without the person.
  void freshen(const Context& ctx);

 private:
  struct Endpoints {
    std::string issuer, authorization, token, registration;
    Json metadata;
  };
  Result<Endpoints> discover(const Context& ctx,
                             const std::map<std::string, std::string>& challenge);
  Status register_(const Context& ctx, const Endpoints& ep);
  Result<Json> tokenRequest(const Context& ctx, const Endpoints& ep,
                            std::vector<std::pair<std::string, std::string>> form);
  Status take(const Json& answer);
  Status authorizationCode(const Context& ctx, const Endpoints& ep, const std::string& scope);
  Status refresh(const Context& ctx, const Endpoints& ep);

  std::string name_;
  std::string serverUrl_;
  AuthOptions opts_;
  std::mutex mu_;
  std::string resource_;  // what the tokens are for (RFC 8707)
  std::string clientId_, clientSecret_, authMethod_;
  std::string scope_;  // granted or asked so far
  OAuthTokens tokens_;
  std::mutex bearerMu_;                 // guards bearer_ alone
  std::string bearer_;                  // "Bearer " + the access token, or ""
  std::optional<Endpoints> endpoints_;  // of the last sign-in
};

}  // namespace tarvik::engine::mcp
