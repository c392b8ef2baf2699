/*
 * Wraps nlohmann's ordered JSON for the rest of the program. encodeJSON dumps a value, then
 * rewrites the dumped text with addSafeEscapes, a character scan that tracks whether it is inside
 * a string. parseJSON first runs withinJsonDepth over the raw text, so deep nesting is refused
 * before nlohmann builds anything, and it trims nlohmann's tag from error messages. jsonMap,
 * sortKeys and sortKeysDeep rebuild objects with ascending keys. JsonFields reads typed fields
 * from an object and keeps only the first type error for status().
 */
#include "core/json.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tarvik {

namespace {

// nlohmann escapes only what JSON requires; add the HTML-safe escapes and
// Go-compatible forms of \b and \f. Works on dumped text: outside strings
// none of these characters can occur.
std::string addSafeEscapes(const std::string& in) {
  std::string out;
  // Reserves a sixteenth extra so the longer escapes seldom force a reallocation.
  out.reserve(in.size() + in.size() / 16);
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Outside strings the text is copied as is, and a quote opens a string.
    if (!inString) {
      out.push_back(c);
      if (c == '"') inString = true;
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '\\': {
        char n = i + 1 < in.size() ? in[i + 1] : '\0';
        ++i;
        if (n == 'b')
          out += "\\u0008";
        else if (n == 'f')
          out += "\\u000c";
        else {
          out.push_back('\\');
          out.push_back(n);
        }
        break;
      }
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8; any other sequence
      // starting with E2 is copied byte by byte.
      case '\xE2':
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string encodeJSON(const Json& value, JsonStyle style) {
  // An indent of -1 asks nlohmann for compact output; false keeps non-ASCII characters unescaped,
  // and the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  int indent = style == JsonStyle::kIndented ? 2 : -1;
  return addSafeEscapes(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Json jsonMap(std::initializer_list<std::pair<std::string, Json>> items) {
  std::vector<std::pair<std::string, Json>> v(items.begin(), items.end());
  // Stable, so of two items with the same key the later one is assigned last and wins:
  // {{"a",1},{"a",2}} gives {"a":2}.
  std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, val] : v) out[k] = std::move(val);
  return out;
}

Json sortKeys(Json object) {
  if (!object.is_object()) return object;
  std::vector<std::pair<std::string, Json>> v;
  for (auto& [k, val] : object.items()) v.emplace_back(k, std::move(val));
  // Keys compare in std::string order, that is by bytes, so "B" sorts before "a".
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, val] : v) out[k] = std::move(val);
  return out;
}

Json sortKeysDeep(Json value) {
  if (value.is_array()) {
    for (auto& e : value) e = sortKeysDeep(std::move(e));
    return value;
  }
  if (!value.is_object()) return value;
  // Children are sorted first, then this object's own keys.
  for (auto& [k, val] : value.items()) val = sortKeysDeep(std::move(val));
  return sortKeys(std::move(value));
}

Json jsonNumber(double v) {
  // Only integral values inside ±9e15, where a double still holds every integer exactly, become
  // int64: 3.0 prints as 3, while 2.5 and 1e16 stay doubles.
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -9.0e15 && v < 9.0e15)
    return Json(static_cast<int64_t>(v));
  return Json(v);
}

bool withinJsonDepth(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Only openers count toward the limit: "[[1]]" reaches depth 2. A stray closer at depth 0 is
      // ignored, so it cannot lower the count below zero.
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Result<Json> parseJSON(std::string_view text) {
  if (!withinJsonDepth(text)) {
    return fail(fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth),
                ErrorKind::kInvalid);
  }
  try {
    // Parsing the whole range makes trailing data such as "{} x" an error, while white space
    // around the value is accepted.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.starts_with("[json.") && p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    return fail(msg, ErrorKind::kInvalid);
  }
}

// obj_ is a reference, so the object must outlive this reader. A null object reads as empty
// without error; any other non-object sets the error at once, and every get then finds nothing.
JsonFields::JsonFields(const Json& object) : obj_(object) {
  if (!object.is_object() && !object.is_null()) error_ = "json: cannot unmarshal non-object value";
}

const Json* JsonFields::find(const char* key) {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // A null value is treated like a missing key, so the target keeps its value.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json* JsonFields::raw(const char* key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // Unlike find, this returns a present null value.
  return it == obj_.end() ? nullptr : &*it;
}

void JsonFields::typeError(const char* key, const char* want) {
  // Only the first type error is kept; later ones are dropped.
  if (error_.empty()) error_ = std::string("json: field \"") + key + "\" is not " + want;
}

void JsonFields::get(const char* key, std::string& out) {
  if (auto v = find(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      typeError(key, "a string");
  }
}
void JsonFields::get(const char* key, bool& out) {
  if (auto v = find(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      typeError(key, "a boolean");
  }
}
void JsonFields::get(const char* key, int64_t& out) {
  if (auto v = find(key)) {
    // A float with an integral value is accepted: 3.0 gives 3, while 3.5 is an error.
    if (v->is_number_integer())
      out = v->get<int64_t>();
    else if (v->is_number_float() &&
             v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>())))
      out = static_cast<int64_t>(v->get<double>());
    else
      typeError(key, "an integer");
  }
}
void JsonFields::get(const char* key, int& out) {
  // Starts from the current value, so a missing key leaves out unchanged; the result is narrowed
  // to int by static_cast.
  int64_t v = out;
  get(key, v);
  out = static_cast<int>(v);
}
void JsonFields::get(const char* key, double& out) {
  if (auto v = find(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      typeError(key, "a number");
  }
}
void JsonFields::get(const char* key, std::vector<std::string>& out) {
  if (auto v = find(key)) {
    if (!v->is_array()) return typeError(key, "an array");
    // The list is built aside and moved in at the end, so a bad element leaves out as it was.
    std::vector<std::string> items;
    for (auto& e : *v) {
      if (!e.is_string()) return typeError(key, "an array of strings");
      items.push_back(e.get<std::string>());
    }
    out = std::move(items);
  }
}

Status JsonFields::status() const {
  if (error_.empty()) return {};
  return fail(error_, ErrorKind::kInvalid);
}

std::string jsonText(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace tarvik
