/*
 * Reads each setting from its TARVIK_ environment variable first and falls back to
 * deployment.json, which loadFile parses again on every call. Names are derived by upper-casing
 * the key and turning other characters into "_". A missing or malformed file counts as empty, so
 * lookups fall through to the caller's fallback.
 */
#include "core/deployment.h"

#include <algorithm>
#include <cstdlib>

#include "core/appdir.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace tarvik {

namespace {

// "upstream_base_url" becomes "UPSTREAM_BASE_URL". Each byte that is not an ASCII letter or digit
// becomes "_", including each byte of a multibyte character.
std::string envSuffix(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) : '_');
  }
  return out;
}

std::string fromEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? trim(v) : "";
}

// An unreadable file, one past the 1 << 20 read limit, bad JSON or a non-object all give an empty
// object.
Json loadFile() {
  auto text = readFile(FilePath("deployment.json"), 1 << 20);
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

}  // namespace

std::chrono::milliseconds deploymentSeconds(std::string_view key, double fallback) {
  std::string v = deploymentSetting(key);
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  // Text that is not a number leaves end at the start. "0", negative numbers and NaN fail !(s >
  // 0). "0.5" gives 500 ms, and "100000" is capped to 86400 s, which is 86,400,000 ms.
  if (v.empty() || end == v.c_str() || !(s > 0)) s = fallback;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(s, 86400.0) * 1000));
}

std::string deploymentEnvName(std::string_view key) {
  return "TARVIK_" + envSuffix(key);
}
std::string routeCredentialEnvName(std::string_view route) {
  return "TARVIK_ROUTE_KEY_" + envSuffix(route);
}

std::string deploymentSetting(std::string_view key, std::string_view fallback) {
  if (auto v = fromEnv(deploymentEnvName(key)); !v.empty()) return v;
  std::string v = trim(jsonText(loadFile(), std::string(key).c_str()));
  return v.empty() ? std::string(fallback) : v;
}

std::string routeCredential(std::string_view route) {
  if (auto v = fromEnv(routeCredentialEnvName(route)); !v.empty()) return v;
  Json file = loadFile();
  auto it = file.find("route_keys");
  // When "route_keys" is missing or is not an object, the result is "".
  if (it == file.end() || !it->is_object()) return "";
  return trim(jsonText(*it, std::string(route).c_str()));
}

}  // namespace tarvik
