/*
 * Builds the fixed tier table, resolves tier names, and keeps two catalogues of model ids used to
 * hide tiers whose model is not served. DiscoverGatewayModels fetches the relay catalogue from two
 * routes, caches it in memory with its fetch time and saves it to models.json. loadRelayLocked
 * serves that cache while it is under six hours old and rereads the file when memory is empty or
 * stale. RefreshUpstreamModels fetches the upstream catalogue, which is kept in memory with no age
 * limit and saved to upstream-models.json; UpstreamModelIDs reads that file when memory is empty.
 * AvailableModels joins both catalogues to filter DefaultModels by model name, and
 * StartModelCatalogRefresh runs both fetches on one background task guarded by taskMu.
 */
#include "chat/tiers.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/appdir.h"
#include "core/deployment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/task.h"
#include "core/text.h"

namespace tarvik {

namespace {

// Route names that getAPIKey accepts; any other name gets an empty key without routeCredential
// being asked.
constexpr const char* kRoutes[] = {"kelvra-low",      "kelvra-medium",          "kelvra-high",
                                   "kelvra-ultra",    "kelvra-vision",          "dorvane",
                                   "freetokenfaucet", "freetokenfaucet-backup", "google-aistudio"};

// 6 * 3600 * 1000 = 21,600,000 ms. The relay catalogue counts as stale once its stamp is this old
// or older.
constexpr int64_t kRelayMaxAgeMs = 6LL * 3600 * 1000;

// Wall-clock milliseconds since the epoch; the same clock writes and checks fetchedAtMs, so a
// stamp read back from the file compares directly with it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string upstreamBaseUrl() {
  return deploymentSetting("upstream_base_url");
}

std::string relayBaseUrl() {
  std::string b = deploymentSetting("relay_base_url");
  if (!b.empty() && b.back() != '/') b.push_back('/');
  return b;
}

// Every tier gets an id equal to its tier name, the same brand, the "kelvra-ultra" credential and
// the upstream base URL. Both are read on each call, so changed deployment settings show on the
// next DefaultModels call.
ModelConfig tier(const char* id, const char* label, const char* model, const char* fallback,
                 std::vector<std::string> features, bool canWrite) {
  ModelConfig m;
  m.id = m.tier = id;
  m.brand = "Tarvik Ai";
  m.label = label;
  m.model = model;
  m.fallbackModel = fallback;
  m.apiKey = getAPIKey("kelvra-ultra");
  m.apiBaseUrl = upstreamBaseUrl();
  m.features = std::move(features);
  m.canWriteFiles = canWrite;
  return m;
}

// Decodes {"data":[{"id":...}]}; nullopt when the body is not that shape.
std::optional<std::vector<std::string>> decodeModelList(const std::string& body) {
  // Anything other than a JSON object fails, including text that is not JSON.
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("data");
  // A missing or null "data" is a valid empty list, not a failure.
  if (it == j->end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (auto& e : *it) {
    if (!e.is_object()) return std::nullopt;
    auto idIt = e.find("id");
    // An element with no id or a null id keeps its place as an empty string, for callers to drop.
    // Any other wrong type fails the whole body: {"data":[{"id":"a"},{}]} gives {"a",""}, while
    // {"data":[1]} gives nullopt.
    if (idIt == e.end() || idIt->is_null()) {
      ids.emplace_back();
      continue;
    }
    if (!idIt->is_string()) return std::nullopt;
    ids.push_back(idIt->get<std::string>());
  }
  return ids;
}

}  // namespace

// Exact, case-sensitive match against the route names; only a listed name reaches routeCredential.
std::string getAPIKey(std::string_view route) {
  for (auto* r : kRoutes)
    if (route == r) return routeCredential(route);
  return "";
}

// Seven tiers in a fixed order. "chat" is the only one with canWriteFiles false, and each entry
// names a primary model and a fallback.
std::vector<ModelConfig> DefaultModels() {
  return {
      tier("chat", "Chat", "sensenova-6.8-flash-lite", "MiMo-V2.6-Flash",
           {"chat", "streaming", "thinking"}, false),
      tier("low", "Low", "sensenova-6.8-flash-lite", "MiMo-V2.6-Flash",
           {"chat", "code", "streaming", "thinking", "tools", "files"}, true),
      tier("medium", "Medium", "MiMo-V2.6-Flash", "sensenova-6.8-flash-lite",
           {"chat", "code", "reasoning", "streaming", "thinking", "tools", "files"}, true),
      tier("high", "High", "DeepSeek-V4-Pro", "auto",
           {"chat", "code", "reasoning", "streaming", "thinking", "tools", "files"}, true),
      tier("ultra", "Ultra", "auto", "DeepSeek-V4-Pro",
           {"chat", "code", "reasoning", "streaming", "thinking", "tools", "files"}, true),
      tier("qwen3.8-27b", "Qwen3.8 27B", "Qwen3.8-27B", "sensenova-6.8-flash-lite",
           {"chat", "reasoning", "streaming", "thinking", "tools", "files"}, true),
      tier("glm-5.3-flash", "GLM 5.3 Flash", "glm-5.3-flash", "glm-5.3",
           {"chat", "reasoning", "streaming", "thinking", "tools", "files"}, true),
  };
}

// The vision entry has no fallback, only the "vision" feature and no file writing; image reading
// is switched on after the shared builder runs.
ModelConfig VisionModel() {
  ModelConfig m = tier("vision", "Vision", "DeepSeek-V4-Flash", "", {"vision"}, false);
  m.canReadImages = true;
  return m;
}

// Order of lookup: the trimmed name, or activeTier when the name is blank. The user's own models
// are searched first, then the built-in table, each by id or tier, with case-sensitive matching.
// If none matches, the built-in "low" tier is returned, so "HIGH" resolves to low.
std::optional<ModelConfig> PickModel(std::string_view tierName, const Settings& settings) {
  std::string want = trim(tierName);
  if (want.empty()) want = settings.activeTier;
  if (settings.models) {
    for (auto& m : *settings.models)
      if (m.id == want || m.tier == want) return m;
  }
  auto table = DefaultModels();
  for (auto& m : table)
    if (m.id == want || m.tier == want) return m;
  for (auto& m : table)
    if (m.id == "low") return m;
  if (settings.models && !settings.models->empty()) return settings.models->front();
  if (!table.empty()) return table.front();
  return std::nullopt;
}

// Three independent locks. relayMu guards relay and discovering, upstreamMu (shared) guards
// upstream and its stamp, and taskMu guards refreshTask.
struct ModelCatalog::State {
  std::mutex relayMu;
  // The stamp is when the routes were fetched, not when they were loaded, so routes read later
  // from the file still age from the original fetch.
  std::optional<std::pair<int64_t, RouteMap>> relay;  // fetchedAtMs, routes
  // Set while a discovery runs outside relayMu, so a second caller returns the cached routes
  // instead of fetching again.
  bool discovering = false;

  std::shared_mutex upstreamMu;
  std::optional<std::vector<std::string>> upstream;
  int64_t upstreamFetchedMs = 0;

  std::mutex taskMu;
  Task refreshTask;

  // REQUIRES: relayMu is held.
  std::optional<RouteMap> loadRelayLocked() {
    int64_t now = nowMs();
    // A fresh memory copy is returned without touching the file; a stale one falls through to
    // reread models.json, which another process may have refreshed.
    if (relay && now - relay->first < kRelayMaxAgeMs) return relay->second;
    auto text = readFile(FilePath("models.json"), 16 << 20);
    if (!text) return std::nullopt;
    auto j = parseJSON(*text);
    if (!j || !j->is_object()) return std::nullopt;
    auto at = j->find("fetchedAtMs");
    if (at == j->end() || !at->is_number()) return std::nullopt;
    int64_t fetched = at->get<int64_t>();
    // A stale or unstamped file gives nullopt and leaves memory as it was. For example, a stamp 7
    // h old gives 25,200,000 >= 21,600,000, so it is rejected.
    if (now - fetched >= kRelayMaxAgeMs) return std::nullopt;
    RouteMap routes;
    // Route values that are not arrays and ids that are not strings are skipped rather than
    // failing the load.
    if (auto r = j->find("routes"); r != j->end() && r->is_object()) {
      for (auto& [name, list] : r->items()) {
        if (!list.is_array()) continue;
        for (auto& id : list)
          if (id.is_string()) routes[name].push_back(id.get<std::string>());
      }
    }
    // The cache keeps the file's own stamp, so it expires when the file would.
    relay = std::make_pair(fetched, routes);
    return routes;
  }
};

// State starts empty; nothing is read or fetched until the first call.
ModelCatalog::ModelCatalog() : s_(std::make_unique<State>()) {}
// The background task captures this, so it is joined under taskMu before State is freed; otherwise
// it could still write into the caches.
ModelCatalog::~ModelCatalog() {
  std::lock_guard lock(s_->taskMu);
  s_->refreshTask.join();
}

ModelCatalog& modelCatalog() {
  static ModelCatalog* c = new ModelCatalog();  // process-wide, never destroyed
  return *c;
}

// The ids of all routes are merged into one set. The flag is false only when no fresh catalogue
// exists, so a fresh catalogue with no routes gives an empty set and true.
std::pair<std::set<std::string>, bool> ModelCatalog::GatewayModelsAvailable() {
  std::lock_guard lock(s_->relayMu);
  auto routes = s_->loadRelayLocked();
  if (!routes) return {{}, false};
  std::set<std::string> ids;
  for (auto& [name, list] : *routes) ids.insert(list.begin(), list.end());
  return {ids, true};
}

// Tiers are matched by model name, not tier id. If the live ids name no tier model, kept is empty
// and the whole table is offered. For example, a relay listing only "something-else" still offers
// all seven tiers.
std::vector<ModelConfig> ModelCatalog::AvailableModels() {
  auto [live, ok] = GatewayModelsAvailable();
  for (auto& id : UpstreamModelIDs()) live.insert(id);
  auto table = DefaultModels();
  if (live.empty()) return table;
  std::vector<ModelConfig> kept;
  for (auto& m : table)
    if (live.count(m.model)) kept.push_back(m);
  return kept.empty() ? table : kept;
}

// The claim is made under relayMu, but the HTTP calls run without it, so readers are not blocked.
// A concurrent caller gets the current cache, or a successful empty map.
Result<RouteMap> ModelCatalog::DiscoverGatewayModels(Clock::duration timeout) {
  {
    std::lock_guard lock(s_->relayMu);
    if (s_->discovering) {
      auto loaded = s_->loadRelayLocked();
      return loaded ? *loaded : RouteMap{};
    }
    s_->discovering = true;
  }
  std::string base = relayBaseUrl();
  std::string token = deploymentSetting("relay_catalog_token");
  RouteMap routes;
  std::vector<std::string> errors;
  // Both routes are always tried; each failure adds "route: reason" to the combined error.
  for (const char* route : {"cloud", "pro"}) {
    if (base.empty()) {
      errors.push_back(std::string(route) + ": relay gateway address is not configured");
      continue;
    }
    HttpRequest req;
    req.url = base + route + "/v1/models";
    req.headers = {{"Authorization", "Bearer " + token},
                   {"Accept", "application/json"},
                   {"User-Agent", "TarvikAi/2.5.0"}};
    req.timeout = timeout;
    req.maxBodyBytes = 16 << 20;
    auto resp = httpFetch(Context::background(), req);
    if (!resp) {
      errors.push_back(std::string(route) + ": " + resp.error().message());
      continue;
    }
    auto ids = decodeModelList(resp->body);
    // nullopt covers an unreadable body such as "not json"; an empty list covers a missing or
    // empty "data". Both give the same message.
    if (!ids || ids->empty()) {
      errors.push_back(std::string(route) + ": empty or unreadable model list");
      continue;
    }
    std::vector<std::string> kept;
    for (auto& id : *ids)
      if (!isBlank(id)) kept.push_back(id);
    // Blank ids are dropped and the rest sorted; unlike the upstream list, duplicates are kept.
    std::sort(kept.begin(), kept.end());
    // A list of only blank identifiers produces nothing for the route.
    if (!kept.empty())
      routes[route] = std::move(kept);
    else
      errors.push_back(std::string(route) + ": empty or unreadable model list");
  }
  // Every path after the claim reaches this point, so discovering is always cleared, on failure as
  // well as success.
  std::lock_guard lock(s_->relayMu);
  s_->discovering = false;
  // A failed discovery leaves the earlier cache and file unchanged.
  if (routes.empty()) {
    return fail("gateway model discovery failed: " + joinStrings(errors, "; "));
  }
  int64_t now = nowMs();
  Json file = Json::object();
  file["fetchedAtMs"] = now;
  Json r = Json::object();
  for (auto& [name, list] : routes) r[name] = list;
  file["routes"] = r;
  (void)writeFileAtomic(FilePath("models.json"), encodeJSON(file), 0644);
  s_->relay = std::make_pair(now, routes);
  return routes;
}

// A key and a base URL are required before any request. A non-OK status becomes a kHttp error
// quoting the status line. The body is parsed first to surface the JSON error text, then decoded
// for its shape.
Status ModelCatalog::RefreshUpstreamModels(Clock::duration timeout) {
  std::string key = getAPIKey("kelvra-ultra");
  if (key.empty()) return fail("no embedded provider key");
  std::string base = upstreamBaseUrl();
  if (base.empty()) return fail("upstream gateway address is not configured");
  HttpRequest req;
  req.url = base + "/models";
  req.headers = {{"Authorization", "Bearer " + key},
                 {"Accept", "application/json"},
                 {"User-Agent", "TarvikAi/2.5.0"}};
  req.timeout = timeout;
  req.maxBodyBytes = 16 << 20;
  auto resp = httpFetch(Context::background(), req);
  if (!resp) return fail(resp.error());
  if (!resp->ok()) return fail("upstream catalogue returned " + resp->statusLine, ErrorKind::kHttp);
  auto parsed = parseJSON(resp->body);
  if (!parsed) return fail(parsed.error());
  auto ids = decodeModelList(resp->body);
  if (!ids) return fail("json: cannot decode model list", ErrorKind::kInvalid);
  std::vector<std::string> clean;
  std::set<std::string> seen;
  // Ids are trimmed, and empty ones and duplicates after trimming are dropped, then the rest are
  // sorted: " b","a","b","" gives "a","b".
  for (auto& id : *ids) {
    std::string t = trim(id);
    if (t.empty() || !seen.insert(t).second) continue;
    clean.push_back(t);
  }
  std::sort(clean.begin(), clean.end());
  if (clean.empty()) return fail("upstream returned an empty model list");
  // Memory is updated under the exclusive lock before the file is written. The file gets mode
  // 0600, and a failed write is ignored.
  int64_t now = nowMs();
  {
    std::unique_lock lock(s_->upstreamMu);
    s_->upstream = clean;
    s_->upstreamFetchedMs = now;
  }
  Json file = Json::object();
  file["fetchedAtMs"] = now;
  file["ids"] = clean;
  (void)writeFileAtomic(FilePath("upstream-models.json"), encodeJSON(file), 0600);
  return {};
}

// Memory is checked first under a shared lock. Otherwise the file is read with no age check,
// unlike the relay catalogue.
std::vector<std::string> ModelCatalog::UpstreamModelIDs() {
  {
    std::shared_lock lock(s_->upstreamMu);
    if (s_->upstream) return *s_->upstream;
  }
  auto text = readFile(FilePath("upstream-models.json"), 16 << 20);
  if (!text) return {};
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return {};
  std::vector<std::string> ids;
  if (auto it = j->find("ids"); it != j->end() && it->is_array()) {
    for (auto& e : *it)
      if (e.is_string()) ids.push_back(e.get<std::string>());
  }
  // An empty or unreadable file leaves memory unset, so the next call reads the file again.
  if (ids.empty()) return {};
  std::unique_lock lock(s_->upstreamMu);
  // Another thread may have filled the cache since the shared lock was released; its value wins
  // and is returned.
  if (!s_->upstream) s_->upstream = ids;
  return *s_->upstream;
}

// A running task makes this a no-op. Otherwise the finished task is replaced by a new one that
// runs discovery then the upstream refresh, whose results act only through the caches and files.
void ModelCatalog::StartModelCatalogRefresh() {
  std::lock_guard lock(s_->taskMu);
  if (s_->refreshTask.running()) return;
  s_->refreshTask = Task([this] {
    (void)DiscoverGatewayModels(std::chrono::seconds(30));
    (void)RefreshUpstreamModels(std::chrono::seconds(20));
  });
}

}  // namespace tarvik
