// /api/plugins, /api/plugins/probe and /api/plugins/save: the MCP servers
// declared for the agent engine. Only the app's own registry is written.
#include "core/text.h"
#include "engine/mcp/mcp.h"
#include "server/credential_store.h"
#include "server/endpoints.h"

namespace tarvik {

namespace {

namespace mcp = engine::mcp;

std::string mcpTokenName(std::string_view url) {
  return "mcp-oauth:" + std::string(url);
}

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

ApiResponse listPlugins(const ApiRequest& req) {
  Json plugins = Json();  // null when there is none
  for (const auto& s : mcp::ListServers(workspaceOf(req))) plugins.push_back(sourcedJSON(s));
  return writeJSON(200, Json{{"plugins", plugins}, {"path", mcp::appRegistryPath()}});
}

ApiResponse probePlugin(const ApiRequest& req) {
  std::string name;
  if (!readBodyFields(req, [&](JsonFields& f) { f.get("name", name); }))
    return jsonError(400, "invalid body");
  if (nameKey(name).empty()) return jsonError(400, "name required");
  for (const auto& s : mcp::ListServers(workspaceOf(req))) {
    if (nameKey(s.server.Name) == nameKey(name))
      return writeJSON(200, mcp::toJSON(mcp::ProbeServer(req.ctx, s.server)));
  }
  return jsonError(404, "no such plugin");
}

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
  if (!old) return jsonError(400, "your mcp.json could not be read: " + old.error().message());

  std::vector<mcp::Server> next;
  bool matched = false;
  for (auto& s : *old) {
    if (nameKey(s.Name) != nameKey(name)) {
      next.push_back(std::move(s));
      continue;
    }
    matched = true;
    if (remove) continue;
    s.Command = trim(command);
    s.Args = args;
    s.URL = trim(url);
    next.push_back(std::move(s));
  }
  if (!matched && !remove) {
    if (isBlank(command) && isBlank(url))
      return jsonError(400, "a plugin needs a command or a URL");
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
      auto j = saved.empty() ? Result<Json>(fail("none")) : parseJSON(saved);
      if (!j) return std::nullopt;
      return mcp::tokensFromJSON(*j);
    };
    store.save = [secrets](const std::string& url, const mcp::OAuthTokens& t) {
      (void)secrets->store(mcpTokenName(url), encodeJSON(mcp::toJSON(t)));
    };
    mcp::setTokenStore(std::move(store));
  }
  router.add("/api/plugins", listPlugins);
  router.add("/api/plugins/probe", probePlugin);
  router.add("/api/plugins/save", savePlugin);
}

}  // namespace tarvik
