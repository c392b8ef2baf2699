// Forms a server asks the user to fill in during a call (elicitation).
#include <cstdlib>

#include "core/text.h"
#include "engine/mcp/mcp.h"

namespace tarvik::engine::mcp {

namespace {

// Yields the schema's "properties" object, or a static empty object when the schema is not an
// object or has none, so callers can iterate and look up keys without checks and the returned
// reference stays valid.
const Json& properties(const Json& schema) {
  static const Json none = Json::object();
  if (!schema.is_object()) return none;
  auto it = schema.find("properties");
  return it != schema.end() && it->is_object() ? *it : none;
}

// The text as a value of the property's type; nullopt when it is not one.
std::optional<Json> typed(const Json& prop, std::string_view text) {
  std::string t = trim(text);
  std::string type = prop.is_object() ? jsonText(prop, "type") : "";
  if (type == "boolean") {
    std::string l = toLowerASCII(t);
    if (l == "true" || l == "yes") return Json(true);
    if (l == "false" || l == "no") return Json(false);
    return std::nullopt;
  }
  if (type == "integer" || type == "number") {
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must be a number: for "12abc" strtod stops at 'a' and the value is rejected;
    // an empty text is rejected too, although strtod reads it as 0.
    if (t.empty() || *end) return std::nullopt;
    if (type == "integer") {
      // An integer must survive a round trip through int64_t: "3.0" gives 3, but "2.5" gives 2,
      // which differs from 2.5, so it is rejected.
      if (d != static_cast<double>(static_cast<int64_t>(d))) return std::nullopt;
      return Json(static_cast<int64_t>(d));
    }
    return Json(d);
  }
  // Any other type, or none, keeps the trimmed text as a string.
  return Json(t);
}

}  // namespace

Json withDefaults(const Json& schema, Json content) {
  if (!content.is_object()) content = Json::object();
  for (const auto& [key, prop] : properties(schema).items()) {
    // A key already present keeps its value, even when that value is null.
    if (!content.contains(key) && prop.is_object() && prop.contains("default"))
      content[key] = prop["default"];
  }
  return content;
}

ElicitAnswer formAnswer(const Json& schema, std::string_view reply) {
  std::string text = trim(reply);
  if (text.empty()) return {"cancel", Json()};
  if (equalFoldASCII(text, "decline")) return {"decline", Json()};
  const Json& props = properties(schema);
  Json values = Json::object();
  // In a JSON object reply, keys the schema lacks are dropped, string values are converted by
  // typed, other values are kept as sent, and a value that fails conversion is silently left out.
  if (auto obj = parseJSON(text); obj && obj->is_object()) {
    for (const auto& [key, v] : obj->items()) {
      if (!props.contains(key)) continue;
      auto t = v.is_string() ? typed(props[key], v.get<std::string>()) : std::optional<Json>(v);
      if (t) values[key] = *t;
    }
    return {"accept", withDefaults(schema, values)};
  }
  bool anyLine = false;
  // For example, the line "age: 30" sets "age" to 30 when the field is an integer.
  for (auto& line : splitString(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, colon));
    if (!props.contains(key)) continue;
    if (auto t = typed(props[key], std::string_view(line).substr(colon + 1))) {
      values[key] = *t;
      anyLine = true;
    }
  }
  // For a one-field form where no line matched, the whole reply is the value, e.g. "yes" for a
  // boolean field.
  if (!anyLine && props.size() == 1) {
    if (auto t = typed(props.begin().value(), text)) values[props.begin().key()] = *t;
  }
  return {"accept", withDefaults(schema, values)};
}

}  // namespace tarvik::engine::mcp
