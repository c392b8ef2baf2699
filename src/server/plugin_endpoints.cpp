// /api/plugins, /api/plugins/probe and /api/plugins/save: the MCP servers
// declared for the agent engine. Only the app's own registry is written.
#include <algorithm>
#include <cctype>

#include "core/credential_store.h"
#include "core/text.h"
#include "engine/mcp/mcp.h"
#include "engine/secrets/secrets.h"
#include "server/endpoints.h"
#include "server/mcp_signin.h"

namespace tarvik {

namespace {

namespace mcp = engine::mcp;

// The credential store item of a server's tokens; the token store's load and save and the signedIn
// flag in listPlugins all use this name.
std::string mcpTokenName(std::string_view url) {
  return "mcp-oauth:" + std::string(url);
}
std::string mcpHeadersName(std::string_view url) {
  return "mcp-headers:" + std::string(url);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A missing item, text that is not JSON, or JSON that is not an object gives an empty list;
// non-string values are skipped, so {"Authorization":"Bearer x","X-N":5} yields only
// Authorization.
Headers storedHeadersOf(CredentialStore& secrets, std::string_view url) {
  Headers out;
  std::string saved = secrets.lookup(mcpHeadersName(url));
  // An empty item is not parsed at all; the failed result only steers into the early return.
  auto j = saved.empty() ? Result<Json>(fail("none")) : parseJSON(saved);
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items())
    if (v.is_string()) out.emplace_back(k, v.get<std::string>());
  return out;
}

// What the request's own transport sets; a stored header must not replace it.
bool reservedHeader(std::string_view name) {
  // Compared in lowercase, so "Content-Type" and "CONTENT-TYPE" are both refused.
  for (std::string_view r :
       {"host", "content-length", "content-type", "accept", "mcp-session-id",
        "mcp-protocol-version", "last-event-id", "transfer-encoding", "connection"}) {
    if (toLowerASCII(name) == r) return true;
  }
  return false;
}

bool headerNameOK(std::string_view name) {
  if (name.empty()) return false;
  // Letters, digits and these marks are the token characters HTTP allows in a header name, so "X
  // Key" or "X:Key" is refused.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  }
  return true;
}

bool headerValueOK(std::string_view value) {
  // CR, LF and NUL are refused so a value cannot end its header line and start another.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// Plugin names match ignoring case and surrounding spaces: " Docs " and "docs" are the same
// plugin.
std::string nameKey(std::string_view name) {
  return toLowerASCII(trim(name));
}

std::string workspaceOf(const ApiRequest& req) {
  return verifyWorkspace(req.queryValue("workspace"));
}

Json sourcedJSON(const mcp::SourcedServer& s) {
  Json j = mcp::toJSON(s.server);
  j["source"] = s.source;
  j["origin"] = s.origin;
  return j;
}

// A server reached by its address also says whether a sign-in is stored
// and the names (never the values) of its stored headers.
ApiResponse listPlugins(const ApiRequest& req, CredentialStore* secrets) {
  // The first push_back turns the null into an array, so no servers answers "plugins": null.
  Json plugins = Json();  // null when there is none
  for (const auto& s : mcp::ListServers(workspaceOf(req))) {
    Json j = sourcedJSON(s);
    std::string url = trim(s.server.URL);
    // Only servers reached by an address (a URL and no command) get sign-in and header details.
    if (secrets && !url.empty() && isBlank(s.server.Command)) {
      // Only says that an item is stored, not that its tokens are still good.
      j["signedIn"] = !secrets->lookup(mcpTokenName(url)).empty();
      std::vector<std::string> names;
      for (const auto& h : storedHeadersOf(*secrets, url)) names.push_back(h.first);
      std::sort(names.begin(), names.end());
      if (!names.empty()) j["headers"] = names;
    }
    plugins.push_back(std::move(j));
  }
  return writeJSON(200, Json{{"plugins", plugins}, {"path", mcp::appRegistryPath()}});
}

// The first listed server whose name matches wins.
std::optional<mcp::Server> findServer(const ApiRequest& req, std::string_view name) {
  for (const auto& s : mcp::ListServers(workspaceOf(req))) {
    if (nameKey(s.server.Name) == nameKey(name)) return s.server;
  }
  return std::nullopt;
}

// A sign-in that cannot start is still answered 200 with ok false; its message goes through Redact
// first so a registered secret does not reach the page. Otherwise the answer carries either
// signedIn true or the address to open.
ApiResponse beginSignIn(const ApiRequest& req, McpSignIns& signIns) {
  std::string name;
  if (!readBodyFields(req, [&](JsonFields& f) { f.get("name", name); }))
    return jsonError(400, "invalid body");
  if (nameKey(name).empty()) return jsonError(400, "name required");
  auto server = findServer(req, name);
  if (!server) return jsonError(404, "no such plugin");
  auto begun = signIns.begin(*server);
  if (!begun)
    return writeJSON(
        200, jsonMap({{"ok", false}, {"error", engine::secrets::Redact(begun.error().message())}}));
  if (begun->signedIn) return writeJSON(200, jsonMap({{"ok", true}, {"signedIn", true}}));
  return writeJSON(200, jsonMap({{"ok", true}, {"url", begun->url}}));
}

// Polled by the page after beginSignIn; the name is passed to McpSignIns as given.
ApiResponse signInStatus(const ApiRequest& req, McpSignIns& signIns) {
  std::string name = req.queryValue("name");
  if (nameKey(name).empty()) return jsonError(400, "name required");
  auto st = signIns.status(name);
  Json j = jsonMap({{"state", st.state}});
  if (!st.error.empty()) j["error"] = st.error;
  return writeJSON(200, sortKeys(j));
}

// The headers of a server reached by its address, kept in the credential
// store under its address: {"name", "headers": {"Authorization": "Bearer …"}}
// replaces them; an empty object removes them.
ApiResponse saveHeaders(const ApiRequest& req, CredentialStore* secrets) {
  if (!secrets) return jsonError(409, "this program keeps no credentials");
  std::string name;
  Json headers;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("name", name);
        // Kept as raw JSON so a missing or non-object headers field is told apart below and
        // refused.
        if (const Json* h = f.raw("headers")) headers = *h;
      })) {
    return jsonError(400, "invalid body");
  }
  if (nameKey(name).empty()) return jsonError(400, "name required");
  if (!headers.is_object()) return jsonError(400, "headers must be an object of texts");
  auto server = findServer(req, name);
  if (!server) return jsonError(404, "no such plugin");
  std::string url = trim(server->URL);
  if (url.empty() || !isBlank(server->Command))
    return jsonError(400, "only a plugin reached by its address takes headers");
  // Every entry is checked before anything is written, so one bad entry refuses the whole request
  // and the stored headers stay as they were.
  Json clean = Json::object();
  for (const auto& [k, v] : headers.items()) {
    // Names and values are trimmed before the checks; an empty value drops its header, so {"X-A":"
    // "} leaves clean empty and erases the item.
    std::string key = trim(k);
    if (!v.is_string()) return jsonError(400, "headers must be an object of texts");
    if (!headerNameOK(key)) return jsonError(400, "not a header name: " + quote(key));
    if (reservedHeader(key))
      return jsonError(400, "the header " + key + " is set by the program itself");
    std::string value = trim(v.get<std::string>());
    if (!headerValueOK(value)) return jsonError(400, "the value of " + key + " holds a line break");
    if (!value.empty()) clean[key] = value;
  }
  Status st = clean.empty() ? secrets->erase(mcpHeadersName(url))
                            : secrets->store(mcpHeadersName(url), encodeJSON(clean));
  if (!st) return jsonError(500, st.error().message());
  std::vector<std::string> names;
  // Only the names go back to the page, never the values.
  for (const auto& [k, v] : clean.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  return writeJSON(200, jsonMap({{"ok", true}, {"headers", names}}));
}

ApiResponse probePlugin(const ApiRequest& req) {
  std::string name;
  if (!readBodyFields(req, [&](JsonFields& f) { f.get("name", name); }))
    return jsonError(400, "invalid body");
  if (nameKey(name).empty()) return jsonError(400, "name required");
  // Probes with the request's context, so the probe ends with the request.
  for (const auto& s : mcp::ListServers(workspaceOf(req))) {
    if (nameKey(s.server.Name) == nameKey(name))
      return writeJSON(200, mcp::toJSON(mcp::ProbeServer(req.ctx, s.server)));
  }
  return jsonError(404, "no such plugin");
}

// Rewrites the app's registry as a whole: reads it, rebuilds the list with the one change and
// writes it back.
ApiResponse savePlugin(const ApiRequest& req) {
  std::string name, command, url;
  std::vector<std::string> args;
  bool remove = false;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("name", name);
        f.get("command", command);
        f.get("args", args);
        f.get("url", url);
        f.get("remove", remove);
      })) {
    return jsonError(400, "invalid body");
  }
  name = trim(name);
  if (name.empty()) return jsonError(400, "a plugin needs a name");
  std::string path = mcp::appRegistryPath();
  auto old = mcp::readRegistry(path);
  // An unreadable registry is refused before writing, so it is never overwritten with a list that
  // lost its servers.
  if (!old) return jsonError(400, "your mcp.json could not be read: " + old.error().message());

  std::vector<mcp::Server> next;
  bool matched = false;
  for (auto& s : *old) {
    // Every entry matching the name is updated or dropped, not only the first, and each keeps its
    // stored spelling of the name.
    if (nameKey(s.Name) != nameKey(name)) {
      next.push_back(std::move(s));
      continue;
    }
    matched = true;
    // Removing a name that matches nothing still writes the list unchanged and answers removed
    // true.
    if (remove) continue;
    // An update sets command, args and URL together, so a field left out of the body ends up
    // empty.
    s.Command = trim(command);
    s.Args = args;
    s.URL = trim(url);
    next.push_back(std::move(s));
  }
  if (!matched && !remove) {
    if (isBlank(command) && isBlank(url))
      return jsonError(400, "a plugin needs a command or a URL");
    // A new server goes to the end of the list, with the name as trimmed above.
    next.push_back({name, trim(command), args, trim(url)});
  }
  if (auto st = mcp::writeRegistry(path, next); !st) return jsonError(500, st.error().message());
  return writeJSON(200, Json{{"ok", true}, {"removed", remove}, {"path", path}});
}

}  // namespace

void registerPluginEndpoints(Router& router, const ApiServices& services) {
  // Remote servers' sign-ins live in the credential store, one item per
  // server address.
  if (CredentialStore* secrets = services.secrets) {
    mcp::TokenStore store;
    store.load = [secrets](const std::string& url) -> std::optional<mcp::OAuthTokens> {
      std::string saved = secrets->lookup(mcpTokenName(url));
      // A missing or unparsable item is treated as no sign-in; what tokensFromJSON makes of the
      // JSON decides the rest.
      auto j = saved.empty() ? Result<Json>(fail("none")) : parseJSON(saved);
      if (!j) return std::nullopt;
      return mcp::tokensFromJSON(*j);
    };
    store.save = [secrets](const std::string& url, const mcp::OAuthTokens& t) {
      (void)secrets->store(mcpTokenName(url), encodeJSON(mcp::toJSON(t)));
    };
    store.headers = [secrets](const std::string& url) { return storedHeadersOf(*secrets, url); };
    mcp::setTokenStore(std::move(store));
  }
  CredentialStore* secrets = services.secrets;
  // One McpSignIns is shared by both sign-in routes through their lambdas, so status sees attempts
  // begun by the other route; it lives as long as the router keeps those routes.
  auto signIns = std::make_shared<McpSignIns>();
  router.add("/api/plugins",
             [secrets](const ApiRequest& req) { return listPlugins(req, secrets); });
  router.add("/api/plugins/probe", probePlugin);
  router.add("/api/plugins/save", savePlugin);
  router.add("/api/plugins/signin",
             [signIns](const ApiRequest& req) { return beginSignIn(req, *signIns); });
  router.add("/api/plugins/signin/status",
             [signIns](const ApiRequest& req) { return signInStatus(req, *signIns); });
  router.add("/api/plugins/headers",
             [secrets](const ApiRequest& req) { return saveHeaders(req, secrets); });
}

}  // namespace tarvik
