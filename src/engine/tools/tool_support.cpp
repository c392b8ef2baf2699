/*
 * Reads tool arguments leniently from a JSON object, caps long result text, and classifies folder
 * names and data for the tools. findArg is the shared lookup for textArg, hasArg, argMissing and
 * intArg. For all of them, a non-object input, an absent key and a JSON null each count as an
 * absent argument.
 */
#include "engine/tools/tool_support.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "engine/tools/runner.h"

namespace tarvik::engine::tools {

namespace {

const Json* findArg(const Json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  // A null value is treated like a missing key, so callers never receive a pointer to a JSON null.
  if (it == input.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string textArg(const Json& input, const char* key) {
  const Json* v = findArg(input, key);
  if (!v) return std::string(kNil);
  if (v->is_string()) return v->get<std::string>();
  // Floats go through jsonNumber before encoding; other non-string values, such as integers,
  // booleans, arrays and objects, are passed straight to encodeJSON.
  if (v->is_number_float()) return encodeJSON(jsonNumber(v->get<double>()));
  return encodeJSON(*v);
}

bool hasArg(const Json& input, const char* key) {
  return findArg(input, key) != nullptr;
}

bool argMissing(const Json& input, const char* key) {
  const Json* v = findArg(input, key);
  // Only a string can count as empty here; a number 0 or a false value counts as present.
  return !v || (v->is_string() && v->get_ref<const std::string&>().empty());
}

int64_t intArg(const Json& input, const char* key) {
  const Json* v = findArg(input, key);
  if (!v) return 0;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    int64_t n = v->is_number_unsigned()
                    ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                    : v->get<int64_t>();
    // Unsigned values above INT64_MAX clamp to INT64_MAX, and negative integers read as 0.
    return n >= 0 ? n : 0;
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // NaN fails every comparison, so this one test sends both NaN and negative values to 0.
    if (!(d >= 0)) return 0;
    // INT64_MAX is about 9.22e18, so clamping from 9.2e18 upward keeps the cast in range; 3.9
    // truncates to 3.
    return d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view t = trimView(v->get_ref<const std::string&>());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole trimmed text must parse: " 42 " gives 42, while "12abc", "+5", "0" and "-5" all
    // give 0.
    if (ec != std::errc() || end != t.data() + t.size() || n <= 0) return 0;
    return n;
  }
  return 0;
}

std::string limitText(std::string_view text, size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // Only texts over cap change, and the marker is added after the cut, so the result is longer
  // than cap.
  return Truncate(text, cap) + "\n...(truncated)";
}

bool isSkippedDir(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSkipped = {
      ".git",    "node_modules", "vendor",      "dist",  "build",
      ".tarvik", "target",       "__pycache__", ".venv", "venv"};
  for (auto s : kSkipped) {
    if (s == name) return true;
  }
  return false;
}

bool isBinary(std::string_view data) {
  // Only the first 8000 bytes are scanned, so a zero byte further in goes unseen; shorter data is
  // scanned whole.
  return data.substr(0, 8000).find('\0') != std::string_view::npos;
}

}  // namespace tarvik::engine::tools
