// /api/models and /api/connections/detect.
#include <chrono>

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

// The models one address lists, or an empty list when it does not answer a
// usable model list.
Json modelsAt(const Context& ctx, const std::string& url, const std::string& key) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(15);
  req.maxBodyBytes = 4 << 20;
  req.headers = {{"User-Agent", "TarvikAi/2.5"}};
  if (!key.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + key);
    req.headers.emplace_back("X-API-Key", key);
  }
  Json models = Json::array();
  auto resp = httpFetch(ctx, req);
  if (!resp || !resp->ok()) return models;
  auto body = parseJSON(resp->body);
  if (!body || !body->is_object()) return models;
  auto data = body->find("data");
  if (data == body->end() || !data->is_array()) return models;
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
  return models;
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
  for (const char* suffix : {"/v1/models", "/models", "/api/v1/models", "/api/models"}) {
    Json models = modelsAt(req.ctx, base + suffix, key);
    if (!models.empty()) return writeJSON(200, jsonMap({{"provider", base}, {"models", models}}));
  }
  return writeJSON(200, jsonMap({{"provider", ""}, {"models", nullptr}}));
}

}  // namespace

void registerModelEndpoints(Router& router, const ApiServices& services) {
  ModelCatalog* catalog = services.catalog ? services.catalog : &modelCatalog();
  router.add("/api/models", [catalog](const ApiRequest&) { return listModels(*catalog); });
  router.add("/api/connections/detect", detectConnection);
}

}  // namespace tarvik
