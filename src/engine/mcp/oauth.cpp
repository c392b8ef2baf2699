// Signing in to remote MCP servers: protected-resource metadata, then the
// authorization server's metadata (OAuth and OpenID discovery, with the
// older fallbacks), a client identity, and a grant.
#include "engine/mcp/oauth.h"

#include <chrono>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "tools/net_helpers.h"

namespace tarvik::engine::mcp {

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Wall-clock Unix time in whole seconds; expiry times stored in tokens use this scale.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins pairs in their given order as k=v separated by '&', escaping both sides, so
// {{"a","1"},{"b","x y"}} gives a=1&b= followed by the escaped "x y"; an empty form gives an empty
// string.
std::string formEncode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// Draws the given number of random bytes and returns them base64url-encoded.
std::string randomToken(size_t bytes) {
  auto r = randomBytes(bytes);
  return base64UrlEncode(r ? *r : std::string(bytes, 'x'));
}

// GETs a URL and returns its body only if the status is ok and the body parses as a JSON object.
// The body is capped at 1 << 20 = 1048576 bytes and the wait at 15 seconds. Callers treat any
// failure as "try the next candidate".
Result<Json> fetchJSON(const Context& ctx, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(15);
  req.maxBodyBytes = 1 << 20;
  auto resp = httpFetch(ctx, req);
  if (!resp) return fail(resp.error());
  if (!resp->ok())
    return fail(Error(fmt::format("{} answered {}", url, resp->statusLine), ErrorKind::kHttp));
  auto j = parseJSON(resp->body);
  if (!j || !j->is_object())
    return fail(Error::invalid(url + " did not answer with a JSON object"));
  return *j;
}

std::string stripSlash(std::string s) {
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// The PRM's resource names this server: the same address, or one above it.
bool resourceCovers(std::string_view resource, std::string_view server) {
  std::string r = stripSlash(std::string(resource)), s = stripSlash(std::string(server));
  if (r == s) return true;
  return s.starts_with(r) && s.size() > r.size() && s[r.size()] == '/';
}

// Turns a JSON array of scope names into one space-separated string, skipping non-string entries;
// anything but an array yields no scopes.
std::string joinScopes(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& s : list)
      if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return joinStrings(out, " ");
}

// True only when the value is an array holding the exact string v; non-arrays count as not listing
// it.
bool listHas(const Json& list, std::string_view v) {
  if (!list.is_array()) return false;
  for (const auto& s : list)
    if (s.is_string() && s.get<std::string>() == v) return true;
  return false;
}

// Merges two space-separated scope lists, keeping the first appearance of each and dropping empty
// pieces from doubled spaces: "a b" with "b  c" gives "a b c".
std::string unionScopes(std::string_view a, std::string_view b) {
  std::vector<std::string> out;
  for (auto part : {a, b}) {
    for (auto& s : splitString(part, " ")) {
      if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return joinStrings(out, " ");
}

// Guards the process-wide token store, both its replacement and every call into its callbacks.
std::mutex storeMu;
// Function-local static, so the store exists on first use; it is read and written only under
// storeMu.
TokenStore& store() {
  static TokenStore s;
  return s;
}

// Registers each non-empty credential with the secrets registry; empty fields are skipped.
void keepSecret(const OAuthTokens& t) {
  if (!t.accessToken.empty()) secrets::Register(t.accessToken);
  if (!t.refreshToken.empty()) secrets::Register(t.refreshToken);
  if (!t.clientSecret.empty()) secrets::Register(t.clientSecret);
}

}  // namespace

void setTokenStore(TokenStore s) {
  std::lock_guard lock(storeMu);
  store() = std::move(s);
}

// Headers are copied out under the lock, and their non-blank values are registered as secrets
// after it is released.
std::vector<std::pair<std::string, std::string>> storedHeaders(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> headers;
  {
    std::lock_guard lock(storeMu);
    if (store().headers) headers = store().headers(url);
  }
  for (const auto& h : headers) {
    if (!isBlank(h.second)) secrets::Register(h.second);
  }
  return headers;
}

Json toJSON(const OAuthTokens& t) {
  return jsonMap({{"access_token", t.accessToken},
                  {"refresh_token", t.refreshToken},
                  {"expires_at", t.expiresAt},
                  {"scope", t.scope},
                  {"client_id", t.clientId},
                  {"client_secret", t.clientSecret},
                  {"token_endpoint_auth_method", t.authMethod}});
}

// Reverses toJSON. A non-object gives default tokens, and expires_at is read only when it is an
// integer; otherwise the field keeps its default.
OAuthTokens tokensFromJSON(const Json& j) {
  OAuthTokens t;
  if (!j.is_object()) return t;
  t.accessToken = jsonText(j, "access_token");
  t.refreshToken = jsonText(j, "refresh_token");
  if (j.contains("expires_at") && j["expires_at"].is_number_integer())
    t.expiresAt = j["expires_at"].get<int64_t>();
  t.scope = jsonText(j, "scope");
  t.clientId = jsonText(j, "client_id");
  t.clientSecret = jsonText(j, "client_secret");
  t.authMethod = jsonText(j, "token_endpoint_auth_method");
  return t;
}

// Parses a WWW-Authenticate value into lower-cased keys. For example, Bearer realm="x", scope="a
// b" gives realm=x and scope="a b". The "bearer" prefix is matched without regard to case. Quoted
// values honour backslash escapes. Unquoted ones end at the next comma and are trimmed. A later
// duplicate key overwrites an earlier one, and a piece without '=' stops parsing.
std::map<std::string, std::string> parseChallenge(std::string_view header) {
  std::map<std::string, std::string> out;
  std::string_view h = trimView(header);
  if (startsWithFold(h, "bearer")) h.remove_prefix(6);
  size_t i = 0;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    size_t eq = h.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = toLowerASCII(trim(h.substr(i, eq - i)));
    i = eq + 1;
    while (i < h.size() && h[i] == ' ') ++i;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i++];
      }
      ++i;
    } else {
      size_t end = h.find(',', i);
      value = trim(h.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? h.size() : end;
    }
    out[key] = value;
  }
  return out;
}

OAuth::OAuth(std::string serverName, std::string serverUrl, AuthOptions opts)
    : name_(std::move(serverName)), serverUrl_(std::move(serverUrl)), opts_(std::move(opts)) {
  // Until discovery reads a resource from protected-resource metadata, the resource sent in
  // requests is the server URL itself.
  resource_ = serverUrl_;
  std::optional<OAuthTokens> t;
  // A per-server loader in the options takes precedence over the shared store. With neither, the
  // object starts with no tokens and an empty bearer.
  if (opts_.loadTokens) {
    t = opts_.loadTokens();
  } else {
    std::lock_guard l(storeMu);
    if (store().load) t = store().load(serverUrl_);
  }
  if (t) {
    tokens_ = *t;
    keepSecret(tokens_);
    clientId_ = t->clientId;
    clientSecret_ = t->clientSecret;
    authMethod_ = t->authMethod;
    bearer_ = tokens_.accessToken.empty() ? "" : "Bearer " + tokens_.accessToken;
  }
}

// Not under mu_: a sign-in holds that while the person is in the browser,
// and other requests (the GET stream's) must not wait for them.
std::string OAuth::authorization() {
  // bearer_ is written only under bearerMu_, in the constructor and in take, so callers get either
  // the old or the new header whole.
  std::lock_guard lock(bearerMu_);
  return bearer_;
}

Result<OAuth::Endpoints> OAuth::discover(const Context& ctx,
                                         const std::map<std::string, std::string>& challenge) {
  auto server = parseUrl(serverUrl_);
  if (!server) return fail(server.error());
  std::string origin = server->origin();
  std::string path = server->path == "/" ? "" : stripSlash(server->path);

  // Protected-resource metadata: where the challenge says, else path-based,
  // else at the root.
  std::vector<std::string> prmCandidates;
  if (auto it = challenge.find("resource_metadata"); it != challenge.end() && !it->second.empty()) {
    prmCandidates.push_back(it->second);
  } else {
    if (!path.empty())
      prmCandidates.push_back(origin + "/.well-known/oauth-protected-resource" + path);
    prmCandidates.push_back(origin + "/.well-known/oauth-protected-resource");
  }
  std::optional<Json> prm;
  for (const auto& url : prmCandidates) {
    if (auto j = fetchJSON(ctx, url)) {
      prm = *j;
      break;
    }
    // A failed fetch moves on to the next candidate unless the context has ended, in which case
    // its error is returned at once.
    if (ctx.done()) return fail(*ctx.err());
  }
  std::string issuer = origin;  // servers of before protected-resource metadata
  if (prm) {
    std::string resource = jsonText(*prm, "resource");
    if (!resource.empty()) {
      // A metadata document naming a resource that does not cover this server's URL ends the
      // sign-in rather than sending tokens meant for another resource.
      if (!resourceCovers(resource, serverUrl_)) {
        return fail(Error::invalid(
            fmt::format("MCP server {} names another server ({}) as the one its sign-in is for",
                        quote(name_), resource)));
      }
      resource_ = resource;
    }
    if (prm->contains("authorization_servers") && (*prm)["authorization_servers"].is_array() &&
        !(*prm)["authorization_servers"].empty() &&
        (*prm)["authorization_servers"][0].is_string()) {
      // Only the first listed authorization server is used, and only if it is a string; otherwise
      // the server's own origin stays the issuer.
      issuer = (*prm)["authorization_servers"][0].get<std::string>();
    }
    // Scopes the resource advertises are a default only. They are ignored when a scope is already
    // set or when the challenge brings its own, which signIn applies after discovery.
    if (scope_.empty() && !challenge.contains("scope"))
      scope_ = joinScopes(prm->value("scopes_supported", Json()));
  }

  auto as = parseUrl(issuer);
  if (!as) return fail(as.error());
  std::string asOrigin = as->origin();
  std::string asPath = as->path == "/" ? "" : stripSlash(as->path);
  std::vector<std::string> metaCandidates;
  if (!asPath.empty()) {
    metaCandidates = {asOrigin + "/.well-known/oauth-authorization-server" + asPath,
                      asOrigin + "/.well-known/openid-configuration" + asPath,
                      asOrigin + asPath + "/.well-known/openid-configuration"};
  } else {
    metaCandidates = {asOrigin + "/.well-known/oauth-authorization-server",
                      asOrigin + "/.well-known/openid-configuration"};
  }
  Endpoints ep;
  ep.issuer = stripSlash(issuer);
  for (const auto& url : metaCandidates) {
    if (auto j = fetchJSON(ctx, url)) {
      ep.metadata = *j;
      break;
    }
    // As with the resource metadata, an ended context stops the search; plain failures fall
    // through to the next candidate.
    if (ctx.done()) return fail(*ctx.err());
  }
  if (ep.metadata.is_object()) {
    // The metadata's own issuer, trailing slashes removed, replaces the one derived from the
    // resource metadata. It becomes the audience of client assertions and of token exchange.
    if (std::string i = jsonText(ep.metadata, "issuer"); !i.empty()) ep.issuer = stripSlash(i);
    ep.authorization = jsonText(ep.metadata, "authorization_endpoint");
    ep.token = jsonText(ep.metadata, "token_endpoint");
    ep.registration = jsonText(ep.metadata, "registration_endpoint");
  } else {
    // No metadata anywhere: the endpoints' default places.
    ep.authorization = asOrigin + "/authorize";
    ep.token = asOrigin + "/token";
    ep.registration = asOrigin + "/register";
  }
  // A metadata document that omits token_endpoint leaves this empty; every grant needs it, so
  // discovery fails here.
  if (ep.token.empty())
    return fail(Error::invalid(
        fmt::format("MCP server {}'s authorization server names no token endpoint", quote(name_))));
  return ep;
}

Status OAuth::register_(const Context& ctx, const Endpoints& ep) {
  // An id already known, from stored tokens or an earlier sign-in, skips all of this, including
  // the method choice below.
  if (!clientId_.empty()) return {};
  Json supported = ep.metadata.is_object()
                       ? ep.metadata.value("token_endpoint_auth_methods_supported", Json())
                       : Json();
  // Sources of a client id, in order: one configured for the server, a client metadata document
  // URL when the authorization server says it accepts them, dynamic registration, and otherwise an
  // error asking for a configured id.
  if (!opts_.clientId.empty()) {
    clientId_ = opts_.clientId;
    clientSecret_ = opts_.clientSecret;
  } else if (!opts_.clientMetadataUrl.empty() && ep.metadata.is_object() &&
             ep.metadata.value("client_id_metadata_document_supported", Json(false)) ==
                 Json(true)) {
    clientId_ = opts_.clientMetadataUrl;
  } else if (!ep.registration.empty()) {
    // Registration asks for "none" unless the server lists methods and "none" is not among them.
    // In that case it asks for client_secret_basic if listed, else client_secret_post. For
    // example, ["client_secret_post"] yields client_secret_post.
    std::string method = supported.is_array() && !listHas(supported, "none") && !supported.empty()
                             ? (listHas(supported, "client_secret_basic") ? "client_secret_basic"
                                                                          : "client_secret_post")
                             : "none";
    HttpRequest req;
    req.method = "POST";
    req.url = ep.registration;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body =
        encodeJSON(jsonMap({{"client_name", "Tarvik Ai"},
                            {"redirect_uris", Json::array({opts_.redirectUri})},
                            {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                            {"response_types", Json::array({"code"})},
                            {"token_endpoint_auth_method", method}}));
    req.timeout = std::chrono::seconds(15);
    auto resp = httpFetch(ctx, req);
    if (!resp) return fail(resp.error());
    auto j = parseJSON(resp->body);
    // The request counts as failed when the status is not ok, the body is not JSON, or the answer
    // carries no client_id.
    if (!resp->ok() || !j || jsonText(*j, "client_id").empty()) {
      return fail(
          Error(fmt::format("MCP server {}: registering with its authorization server failed ({})",
                            quote(name_), resp->statusLine),
                ErrorKind::kHttp));
    }
    clientId_ = jsonText(*j, "client_id");
    clientSecret_ = jsonText(*j, "client_secret");
    authMethod_ = jsonText(*j, "token_endpoint_auth_method");
  } else {
    return fail(
        Error::invalid(fmt::format("MCP server {}'s sign-in needs a client id registered with it; "
                                   "add one to the server's entry",
                                   quote(name_))));
  }
  // When no method was stored or returned, a configured private key wins. Next, no secret means
  // "none". A secret then goes by form fields only if the server lists client_secret_post but not
  // client_secret_basic, and otherwise by Basic.
  if (authMethod_.empty()) {
    if (!opts_.privateKeyPem.empty()) {
      authMethod_ = "private_key_jwt";
    } else if (clientSecret_.empty()) {
      authMethod_ = "none";
    } else if (supported.is_array() && !listHas(supported, "client_secret_basic") &&
               listHas(supported, "client_secret_post")) {
      authMethod_ = "client_secret_post";
    } else {
      authMethod_ = "client_secret_basic";
    }
  }
  return {};
}

Result<Json> OAuth::tokenRequest(const Context& ctx, const Endpoints& ep, Form form) {
  HttpRequest req;
  req.method = "POST";
  req.url = ep.token;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  if (authMethod_ == "client_secret_basic") {
    // Id and secret are form-escaped before being joined with ':' and base64-encoded, so a ':'
    // inside the id cannot split the pair.
    req.headers.emplace_back("Authorization", "Basic " + base64Encode(queryEscape(clientId_) + ":" +
                                                                      queryEscape(clientSecret_)));
  } else if (authMethod_ == "client_secret_post") {
    form.emplace_back("client_id", clientId_);
    form.emplace_back("client_secret", clientSecret_);
  } else if (authMethod_ == "private_key_jwt") {
    // The client assertion is an ES256-signed JWT naming the client as issuer and subject and the
    // authorization server's issuer as audience. It is valid for 300 seconds from now and carries
    // a random jti.
    int64_t now = nowSeconds();
    std::string header = base64UrlEncode(encodeJSON(jsonMap({{"alg", "ES256"}, {"typ", "JWT"}})));
    std::string claims = base64UrlEncode(encodeJSON(jsonMap({{"iss", clientId_},
                                                             {"sub", clientId_},
                                                             {"aud", ep.issuer},
                                                             {"iat", now},
                                                             {"exp", now + 300},
                                                             {"jti", randomToken(16)}})));
    auto sig = signES256(opts_.privateKeyPem, header + "." + claims);
    if (!sig) return fail(sig.error());
    form.emplace_back("client_id", clientId_);
    form.emplace_back("client_assertion_type",
                      "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    form.emplace_back("client_assertion", header + "." + claims + "." + base64UrlEncode(*sig));
  } else if (authMethod_ == "none") {
    form.emplace_back("client_id", clientId_);
  }
  req.body = formEncode(form);
  req.timeout = std::chrono::seconds(30);
  auto resp = httpFetch(ctx, req);
  if (!resp) return fail(resp.error());
  auto j = parseJSON(resp->body);
  if (!resp->ok() || !j || !j->is_object()) {
    // The error message prefers the server's error_description, falls back to its error code, and
    // shows the status line alone when neither is present.
    std::string why = j && j->is_object() ? jsonText(*j, "error_description") : "";
    if (why.empty() && j && j->is_object()) why = jsonText(*j, "error");
    return fail(Error(
        fmt::format("MCP server {}: its authorization server refused the token request ({}{}{})",
                    quote(name_), resp->statusLine, why.empty() ? "" : ": ", why),
        ErrorKind::kHttp));
  }
  return *j;
}

Status OAuth::take(const Json& answer) {
  std::string access = jsonText(answer, "access_token");
  if (access.empty())
    return fail(Error::invalid(
        fmt::format("MCP server {}: the token answer has no access token", quote(name_))));
  tokens_.accessToken = access;
  // A missing refresh token in the answer keeps the previous one, since refreshes need not return
  // a new one.
  if (std::string r = jsonText(answer, "refresh_token"); !r.empty()) tokens_.refreshToken = r;
  // Expiry is absolute: expires_in 3600 at time 1000 stores 4600. A missing expires_in stores 0,
  // which freshen reads as "never refresh ahead".
  tokens_.expiresAt = answer.contains("expires_in") && answer["expires_in"].is_number()
                          ? nowSeconds() + answer["expires_in"].get<int64_t>()
                          : 0;
  if (std::string sc = jsonText(answer, "scope"); !sc.empty()) tokens_.scope = sc;
  tokens_.clientId = clientId_;
  tokens_.clientSecret = clientSecret_;
  tokens_.authMethod = authMethod_;
  keepSecret(tokens_);
  {
    // The new header is published under bearerMu_, the same lock authorization() reads under.
    std::lock_guard lock(bearerMu_);
    bearer_ = "Bearer " + tokens_.accessToken;
  }
  // Tokens, together with the client identity used to get them, are saved through the per-server
  // callback if given, else through the shared store.
  if (opts_.saveTokens) {
    opts_.saveTokens(tokens_);
  } else {
    std::lock_guard l(storeMu);
    if (store().save) store().save(serverUrl_, tokens_);
  }
  return {};
}

Status OAuth::refresh(const Context& ctx, const Endpoints& ep) {
  // Sent without scope, so the refreshed token keeps whatever scope the server ties to the refresh
  // token.
  Form form = {{"grant_type", "refresh_token"},
               {"refresh_token", tokens_.refreshToken},
               {"resource", resource_}};
  auto answer = tokenRequest(ctx, ep, std::move(form));
  if (!answer) return fail(answer.error());
  return take(*answer);
}

Status OAuth::authorizationCode(const Context& ctx, const Endpoints& ep, const std::string& scope) {
  // Without a way to open the browser, the error carries a SignInRequired detail naming the
  // server, so a caller can start the sign-in elsewhere.
  if (!opts_.authorize) {
    auto detail = std::make_shared<SignInRequired>();
    detail->server = name_;
    return fail(
        Error(fmt::format("MCP server {} needs you to sign in", quote(name_)), ErrorKind::kHttp)
            .withDetail(std::move(detail)));
  }
  if (ep.authorization.empty()) {
    return fail(Error::invalid(fmt::format(
        "MCP server {}'s authorization server names no authorization endpoint", quote(name_))));
  }
  // PKCE: the verifier is 32 random bytes base64url-encoded. Its SHA-256, base64url-encoded, is
  // the S256 challenge sent now, and the verifier is sent only with the code.
  std::string verifier = randomToken(32);
  std::string challenge = base64UrlEncode(sha256(verifier));
  std::string state = randomToken(16);
  Form query = {{"response_type", "code"},
                {"client_id", clientId_},
                {"redirect_uri", opts_.redirectUri},
                {"code_challenge", challenge},
                {"code_challenge_method", "S256"},
                {"state", state},
                {"resource", resource_}};
  if (!scope.empty()) query.emplace_back("scope", scope);
  // An authorization endpoint that already carries a query gets the parameters appended with '&'
  // instead of '?'.
  std::string url = ep.authorization +
                    (ep.authorization.find('?') == std::string::npos ? "?" : "&") +
                    formEncode(query);
  auto back = opts_.authorize(ctx, url);
  if (!back) return fail(back.error());
  auto parts = parseUrl(*back);
  if (!parts) return fail(parts.error());
  // The state check comes before the error check, so even a refusal is ignored unless it answers
  // this very request.
  if (queryValue(parts->query, "state") != state) {
    return fail(Error::invalid(
        fmt::format("MCP server {}: the sign-in came back for another request", quote(name_))));
  }
  if (std::string err = queryValue(parts->query, "error"); !err.empty()) {
    std::string why = queryValue(parts->query, "error_description");
    return fail(Error::invalid(fmt::format("MCP server {}: the sign-in was refused ({})",
                                           quote(name_), why.empty() ? err : why)));
  }
  std::string code = queryValue(parts->query, "code");
  if (code.empty())
    return fail(Error::invalid(
        fmt::format("MCP server {}: the sign-in came back without a code", quote(name_))));
  Form form = {{"grant_type", "authorization_code"},
               {"code", code},
               {"redirect_uri", opts_.redirectUri},
               {"code_verifier", verifier},
               {"resource", resource_}};
  auto answer = tokenRequest(ctx, ep, std::move(form));
  if (!answer) return fail(answer.error());
  return take(*answer);
}

void OAuth::freshen(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Refreshing ahead needs a known expiry, a refresh token, endpoints from an earlier signIn and a
  // client id; any one missing leaves the token alone.
  if (tokens_.expiresAt == 0 || tokens_.refreshToken.empty() || !endpoints_ || clientId_.empty())
    return;
  // Renews once within 60 seconds of expiry: with expiresAt 4600, refresh starts at 4540.
  if (nowSeconds() < tokens_.expiresAt - 60) return;
  (void)refresh(ctx, *endpoints_);  // a refusal leaves the old token, and its 401 a new sign-in
}

Status OAuth::signIn(const Context& ctx, std::string_view challengeHeader, bool insufficientScope) {
  // mu_ is held for the whole sign-in, including any browser wait in authorizationCode, so
  // concurrent signIn and freshen calls queue behind it.
  std::lock_guard lock(mu_);
  auto challenge = parseChallenge(challengeHeader);
  auto ep = discover(ctx, challenge);
  if (!ep) return fail(ep.error());
  endpoints_ = *ep;
  if (auto it = challenge.find("scope"); it != challenge.end()) {
    // An insufficient-scope challenge adds its scopes to those held, so "read" plus "read write"
    // asks for "read write". Any other challenge replaces them.
    scope_ = insufficientScope ? unionScopes(scope_, it->second) : it->second;
  }
  // A token that only expired is renewed without the person.
  if (!insufficientScope && !tokens_.refreshToken.empty() && !clientId_.empty()) {
    if (refresh(ctx, *ep)) return {};
    // A refused refresh drops all tokens but keeps the client identity for the new grant below.
    tokens_ = {};
  }
  if (auto st = register_(ctx, *ep); !st) return st;
  std::string scope = scope_;
  Json asScopes =
      ep->metadata.is_object() ? ep->metadata.value("scopes_supported", Json()) : Json();
  // offline_access brings a refresh token where the server offers one.
  if (listHas(asScopes, "offline_access")) scope = unionScopes(scope, "offline_access");

  Json grants =
      ep->metadata.is_object() ? ep->metadata.value("grant_types_supported", Json()) : Json();
  // With an identity-provider id token, two token requests replace the browser: an exchange at the
  // provider for an assertion, then a jwt-bearer grant at this server's token endpoint using it.
  if (!opts_.idpIdToken.empty()) {
    Form exchange = {{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                     {"requested_token_type", "urn:ietf:params:oauth:token-type:id-jag"},
                     {"subject_token", opts_.idpIdToken},
                     {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"},
                     {"audience", ep->issuer},
                     {"resource", resource_},
                     {"client_id", opts_.idpClientId}};
    if (!scope.empty()) exchange.emplace_back("scope", scope);
    Endpoints idp;
    idp.token = opts_.idpTokenEndpoint;
    std::string method = authMethod_;
    // Setting authMethod_ to "form" matches no method in tokenRequest, so the provider request
    // carries only the fields above. The old value is restored before the result is checked, so
    // failure leaves it intact.
    authMethod_ = "form";  // the identity provider takes the client id in the form above
    auto jag = tokenRequest(ctx, idp, std::move(exchange));
    authMethod_ = method;
    if (!jag) return fail(jag.error());
    Form form = {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                 {"assertion", jsonText(*jag, "access_token")}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    auto answer = tokenRequest(ctx, *ep, std::move(form));
    if (!answer) return fail(answer.error());
    return take(*answer);
  }
  // The client-credentials grant is used when configured, or when the server lists it but not
  // authorization_code. Otherwise the flow falls through to the browser-based code grant.
  bool machine = opts_.clientCredentials ||
                 (listHas(grants, "client_credentials") && !listHas(grants, "authorization_code"));
  if (machine) {
    Form form = {{"grant_type", "client_credentials"}, {"resource", resource_}};
    if (!scope.empty()) form.emplace_back("scope", scope);
    auto answer = tokenRequest(ctx, *ep, std::move(form));
    if (!answer) return fail(answer.error());
    return take(*answer);
  }
  return authorizationCode(ctx, *ep, scope);
}

}  // namespace tarvik::engine::mcp
