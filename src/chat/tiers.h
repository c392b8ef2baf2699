// Model tiers: the built-in tier table, tier resolution, route credentials,
// and the two gateway model catalogues that tell which tier models are live.
// Every function here is safe to call from several threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "records/records.h"

namespace tarvik {

// The built-in tiers, built fresh on each call with the endpoint settings of
// the moment (upstream base URL and the "kelvra-ultra" credential).
std::vector<ModelConfig> DefaultModels();
ModelConfig VisionModel();

// The credential of a known route name; empty for any other name or when
// the deployment does not set it.
std::string getAPIKey(std::string_view route);

// Resolves a tier name; an unknown name gives the "low" tier.
std::optional<ModelConfig> PickModel(std::string_view tier, const Settings& settings);

using RouteMap = std::map<std::string, std::vector<std::string>>;

// The relay and upstream catalogues with their caches. One process-wide
// instance backs the free functions below; tests make their own.
class ModelCatalog {
 public:
  ModelCatalog();
  ~ModelCatalog();

  // Tiers whose model is live, or the whole table when nothing is known.
  std::vector<ModelConfig> AvailableModels();
  // Union of a fresh (under 6 hours) relay catalogue; false when none.
  std::pair<std::set<std::string>, bool> GatewayModelsAvailable();
  Result<RouteMap> DiscoverGatewayModels(Clock::duration timeout);
  Status RefreshUpstreamModels(Clock::duration timeout);
  std::vector<std::string> UpstreamModelIDs();
  // Runs discovery (30 s) then the upstream refresh (20 s) on a background
  // task and returns at once. The task is joined when the catalogue is
  // destroyed.
  void StartModelCatalogRefresh();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

ModelCatalog& modelCatalog();

inline std::vector<ModelConfig> AvailableModels() {
  return modelCatalog().AvailableModels();
}
inline std::pair<std::set<std::string>, bool> GatewayModelsAvailable() {
  return modelCatalog().GatewayModelsAvailable();
}
inline void StartModelCatalogRefresh() {
  modelCatalog().StartModelCatalogRefresh();
}

}  // namespace tarvik
