// Deployment settings: hosts of gateways and outside services and every
// credential. They come from "deployment.json" (0600) in the application data
// folder, each overridable by an environment variable. Nothing secret is built
// into the program. The file is read on each lookup, so edits apply at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvik {

// The value of a top-level key ("upstream_base_url"): environment variable
// TARVIK_<KEY> first, then the file, then `fallback`. Blank values count as
// unset.
std::string deploymentSetting(std::string_view key, std::string_view fallback = "");

// A deployment setting that holds a number of seconds ("180", "0.5"): at
// most a day; `fallback` when it is unset, not a number or not above zero.
std::chrono::milliseconds deploymentSeconds(std::string_view key, double fallback);

// A route credential: TARVIK_ROUTE_KEY_<ROUTE>, then "route_keys"[route] of
// the file; empty when unset.
std::string routeCredential(std::string_view route);

// "TARVIK_" + key upper-cased with every non-alphanumeric character as "_".
std::string deploymentEnvName(std::string_view key);
std::string routeCredentialEnvName(std::string_view route);

}  // namespace tarvik
