// Exact-path routing for the local API. Paths are registered at start-up;
// dispatch is safe from any number of request threads afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "server/api_types.h"

namespace tarvik {

using ApiHandler = std::function<ApiResponse(const ApiRequest&)>;

class Router {
 public:
  void add(std::string path, ApiHandler handler);
  // The handler of exactly this path; otherwise the JSON 404
  // {"error": "not found: PATH"}.
  ApiResponse dispatch(const ApiRequest& req) const;
  bool has(const std::string& path) const { return routes_.count(path) > 0; }

 private:
  std::map<std::string, ApiHandler> routes_;
};

}  // namespace tarvik
