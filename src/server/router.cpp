/*
 * Maps each exact request path to its handler: add replaces any handler already registered for the
 * path, and dispatch finds it by full string equality.
 */
#include "server/router.h"

namespace tarvik {

void Router::add(std::string path, ApiHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

ApiResponse Router::dispatch(const ApiRequest& req) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return jsonError(404, "not found: " + req.path);
  return it->second(req);
}

}  // namespace tarvik
