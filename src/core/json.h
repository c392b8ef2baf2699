// The one JSON encoder and the small helpers around nlohmann::json.
//
// Json keeps object keys in insertion order, so records serialise in field
// order. Objects that stand for maps are built with jsonMap() (or sorted with
// sortKeys), so their keys come out ascending.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarvik {

using Json = nlohmann::ordered_json;

enum class JsonStyle { kCompact, kIndented };

// Compact, or indented by two spaces per level. Inside strings "<", ">" and
// "&" become \u003c \u003e \u0026, U+2028/U+2029 become \u2028/\u2029, and
// invalid UTF-8 becomes U+FFFD.
std::string encodeJSON(const Json& value, JsonStyle style = JsonStyle::kCompact);

// An object whose keys are sorted ascending (a map's JSON form).
Json jsonMap(std::initializer_list<std::pair<std::string, Json>> items);
// Sorts the keys of one object (not of nested values).
Json sortKeys(Json object);
// Sorts the keys of every object inside the value (for arbitrary parsed data).
Json sortKeysDeep(Json value);

// A number as Go writes it: integral values without a fraction ("0", not
// "0.0").
Json jsonNumber(double v);

// Deepest nesting of arrays and objects that parseJSON accepts. Copying,
// printing and comparing a value recurse once per level, so a value from
// outside must not be deeper than the stack can take.
inline constexpr int kMaxJsonDepth = 256;

// Parses exactly one JSON value (white space around it allowed). Every JSON
// that comes from outside the program is read through here; a value nested
// deeper than kMaxJsonDepth is refused before anything is built.
Result<Json> parseJSON(std::string_view text);

// True when the text opens no more than kMaxJsonDepth arrays and objects
// inside each other (strings are skipped; the text need not be valid JSON).
bool withinJsonDepth(std::string_view text);

// Reads typed fields out of an object with the usual rules: missing keys and
// null leave the target unchanged, unknown keys are ignored, a value of the
// wrong type is an error reported by status().
class JsonFields {
 public:
  explicit JsonFields(const Json& object);
  void get(const char* key, std::string& out);
  void get(const char* key, bool& out);
  void get(const char* key, int64_t& out);
  void get(const char* key, int& out);
  void get(const char* key, double& out);
  void get(const char* key, std::vector<std::string>& out);
  // The raw value, or nullptr when missing.
  const Json* raw(const char* key) const;
  Status status() const;

 private:
  const Json* find(const char* key);
  void typeError(const char* key, const char* want);
  const Json& obj_;
  std::string error_;
};

// Text of a string value, or "" for anything else (missing, null, number).
std::string jsonText(const Json& object, const char* key);

}  // namespace tarvik
