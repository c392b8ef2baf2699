// /api/models and /api/connections/detect.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "chat/tiers.h"
#include "core/http_client.h"
#include "core/text.h"
#include "server/endpoints.h"

namespace tarvik {

std::string modelBlurb(const ModelConfig& m) {
  if (m.tier == "low") return "Fast and efficient — great for everyday tasks.";
  if (m.tier == "chat") return "Quick chat and explanations (Normal mode).";
  if (m.tier == "high") return "Deep reasoning. The only model that reads images.";
  if (m.tier == "ultra") return "Maximum effort — the gateway picks the model. Slow.";
  if (m.tier == "medium") return "Balanced reasoning and capability. Writes files.";
  if (m.hasFeature("experimental"))
    return m.label + " — pro route: rate-limited, may answer as a different model.";
  return m.label;
}

namespace {

ApiResponse listModels(ModelCatalog& catalog) {
  Json list = Json::array();
  for (auto& m : catalog.AvailableModels()) {
    bool thinking = m.hasFeature("thinking") || m.hasFeature("reasoning");
    list.push_back(jsonMap({
        {"id", m.id},
        {"tier", m.tier},
        {"brand", m.brand},
        {"label", m.label},
        {"model", m.model},
        {"pricePerRequest", jsonNumber(m.pricePerRequest)},
        {"flatCharge", jsonNumber(m.pricePerRequest)},
        {"features", m.features ? Json(*m.features) : Json(nullptr)},
        {"supportsThinking", thinking},
        {"canWriteFiles", m.canWriteFiles},
        {"canReadImages", m.canReadImages},
        {"blurb", modelBlurb(m)},
        // A tier without a gateway credential cannot answer; the page
        // offers to connect a model of the user's own instead.
        {"usable", !isBlank(m.apiKey)},
    }));
  }
  bool live = catalog.GatewayModelsAvailable().second;
  return writeJSON(200, jsonMap({{"models", list}, {"catalogLive", live}}));
}

std::string normalizeBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/chat/completions")) base.resize(base.size() - 17);
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

struct Probe {
  Json models = Json::array();  // empty when the address lists no usable model
  bool answered = false;        // a server answered at all, with whatever status
  std::string error;            // why nothing answered
};

// The models one address lists.
Probe modelsAt(const Context& ctx, const std::string& url, const std::string& key) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  req.maxBodyBytes = 4 << 20;
  req.headers = {{"User-Agent", "TarvikAi/2.5"}};
  if (!key.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + key);
    req.headers.emplace_back("X-API-Key", key);
  }
  Probe p;
  Json& models = p.models;
  auto resp = httpFetch(ctx, req);
  if (!resp) {
    p.error = resp.error().message();
    return p;
  }
  p.answered = true;
  if (!resp->ok()) return p;
  auto body = parseJSON(resp->body);
  if (!body || !body->is_object()) return p;
  auto data = body->find("data");
  if (data == body->end() || !data->is_array()) return p;
  for (auto& e : *data) {
    if (!e.is_object()) continue;
    std::string id = jsonText(e, "id");
    if (id.empty()) continue;
    // A record, not a map: keys in field order.
    Json m = Json::object();
    m["id"] = id;
    m["label"] = id;
    if (std::string owner = jsonText(e, "owned_by"); !owner.empty()) m["description"] = owner;
    models.push_back(m);
  }
  return p;
}

// The base URL comes in the query or the JSON body; the key only in the body,
// as addresses end up in logs, histories and referrers.
ApiResponse detectConnection(const ApiRequest& req) {
  if (!req.queryValue("apiKey").empty())
    return jsonError(400, "apiKey belongs in the request body, not in the address");
  std::string base = req.queryValue("baseUrl");
  std::string key;
  if (!req.body.empty() && !readBodyFields(req, [&](JsonFields& f) {
        f.get("baseUrl", base);
        f.get("apiKey", key);
      }))
    return jsonError(400, "invalid body");
  base = trim(base);
  key = trim(key);
  if (base.empty()) return jsonError(400, "baseUrl is required");
  base = normalizeBase(base);
  // All addresses at once: a server that never answers costs one time limit,
  // not four. The first address in order that lists models still wins.
  static constexpr std::array<const char*, 4> kSuffixes = {"/v1/models", "/models",
                                                           "/api/v1/models", "/api/models"};
  std::array<Probe, kSuffixes.size()> probes;
  {
    std::vector<std::jthread> running;
    for (size_t i = 0; i < kSuffixes.size(); ++i)
      running.emplace_back([&, i] { probes[i] = modelsAt(req.ctx, base + kSuffixes[i], key); });
  }
  for (auto& p : probes)
    if (!p.models.empty())
      return writeJSON(200, jsonMap({{"provider", base}, {"models", p.models}}));
  Json answer = jsonMap({{"provider", ""}, {"models", nullptr}});
  // Nothing answered at all (refused, unknown host, timed out): say so, so
  // that the page tells "unreachable" from "no models listed".
  bool anyAnswer =
      std::any_of(probes.begin(), probes.end(), [](const Probe& p) { return p.answered; });
  if (!anyAnswer) answer["unreachable"] = probes[0].error;
  return writeJSON(200, sortKeys(answer));
}

}  // namespace

void registerModelEndpoints(Router& router, const ApiServices& services) {
  ModelCatalog* catalog = services.catalog ? services.catalog : &modelCatalog();
  router.add("/api/models", [catalog](const ApiRequest&) { return listModels(*catalog); });
  router.add("/api/connections/detect", detectConnection);
}

}  // namespace tarvik
