/*
 * Reads JSON and UTF-8 text by scanning bytes, without building a value tree: the length of the
 * character or white-space character at a byte, a resumable scan for where a brace or bracket
 * value closes, and shallow readers that return object members and array elements as raw slices of
 * the input. Both readers step through values with valueEnd, which uses stringEnd for strings and
 * a fresh BalanceScan for nested values. decodeCallFields validates the whole object first and
 * then reads it with objectMembers. Returned string_views point into the caller's text, so that
 * text must outlive them.
 */
#include "filters/scan.h"

#include <cstring>

#include "core/json.h"
#include "core/text.h"

namespace tarvik::filterscan {

namespace {

// Expected length of a UTF-8 sequence from its first byte; 1 for ASCII and
// for bytes that cannot start a sequence.
size_t seqLen(unsigned char c) {
  // Bytes below 0xC2 (ASCII, continuation bytes, and 0xC0/0xC1) and bytes from 0xF5 up start no
  // sequence, so they count as 1; for example 0xE2 gives 3.
  if (c < 0xC2) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 1;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// Returns one past the closing quote. A backslash skips the byte after it, so an escaped quote
// does not end the string; an unterminated string runs to s.size().
size_t stringEnd(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the valid JSON value starting at s[i].
size_t valueEnd(std::string_view s, size_t i) {
  // At the end of s the value is empty (end == i).
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    // Brackets are on, so arrays and objects nest alike; a value that never closes runs to the end
    // of s.
    BalanceScan scan(true);
    scan.reset(i);
    size_t e = scan.advance(s);
    return e == npos ? s.size() : e;
  }
  while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

size_t charLen(std::string_view s, size_t i) {
  size_t n = seqLen(static_cast<unsigned char>(s[i]));
  // A truncated or invalid multi-byte sequence counts as one byte, so a caller stepping by charLen
  // always moves forward.
  if (n == 1 || i + n > s.size()) return 1;
  return isValidUTF8(s.substr(i, n)) ? n : 1;
}

size_t spaceLen(std::string_view s, size_t i, bool* incomplete) {
  *incomplete = false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII white space is the space and tab through carriage return (tab, LF, VT, FF, CR).
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  size_t n = seqLen(c);
  if (n == 1) return 0;
  // Example: s ends with 0xE2 0x80; the three-byte sequence is cut, both bytes after the lead are
  // continuations, so *incomplete is set. A non-continuation byte after the lead means it can
  // never complete, so 0 is returned without waiting.
  if (i + n > s.size()) {
    // Only wait when what is there could still become a whole sequence.
    for (size_t k = i + 1; k < s.size(); ++k)
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 0;
    *incomplete = true;
    return 0;
  }
  std::string_view ch = s.substr(i, n);
  if (!isValidUTF8(ch)) return 0;
  // A whole valid character counts as white space when trimView trims it away entirely.
  return trimView(ch).empty() ? n : 0;
}

size_t BalanceScan::advance(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // Scanning resumes at pos_, and the string and escape flags carry over, so a piece that ends
  // mid-string or right after a backslash continues correctly. Each call must pass the same text
  // grown at the end, since pos_ indexes into it.
  size_t i = pos_;
  while (i < n) {
    if (inString_) {
      if (escape_) {
        escape_ = false;
        ++i;
        continue;
      }
      // Jump to the next quote or backslash.
      const char* q = p + i;
      const char* end = p + n;
      while (q < end && *q != '"' && *q != '\\') ++q;
      i = size_t(q - p);
      // Text ends inside a string: pos_ becomes n with inString_ still set.
      if (i >= n) break;
      if (*q == '\\') {
        escape_ = true;
      } else {
        inString_ = false;
      }
      ++i;
      continue;
    }
    char c = p[i++];
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || (brackets_ && c == '[')) {
      ++depth_;
    } else if (c == '}' || (brackets_ && c == ']')) {
      // A depth at or below zero also ends the scan on a closer seen before any opener, e.g.
      // starting at "}" returns 1. Opener and closer kinds are not matched against each other.
      if (--depth_ <= 0) {
        pos_ = i;
        return i;
      }
    }
  }
  // npos with pos_ at the end, so the next call with longer text starts here.
  pos_ = i;
  return npos;
}

// Stops at the first thing that does not fit and returns the members read so far; e.g.
// {"a":1,"b":[2]} gives ("a","1") and ("b","[2]").
std::vector<std::pair<std::string, std::string_view>> objectMembers(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipJsonSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    i = skipJsonSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t ke = stringEnd(s, i);
    std::string_view rawKey = s.substr(i, ke - i);
    std::string key;
    // Keys without a backslash are taken raw between the quotes; escaped keys are decoded with
    // stringOrNull, and the key stays empty if that fails.
    if (rawKey.find('\\') == npos) {
      key = std::string(rawKey.substr(1, rawKey.size() >= 2 ? rawKey.size() - 2 : 0));
    } else if (auto k = stringOrNull(rawKey)) {
      key = std::move(*k);
    }
    i = skipJsonSpace(s, ke);
    if (i >= s.size() || s[i] != ':') break;
    i = skipJsonSpace(s, i + 1);
    size_t ve = valueEnd(s, i);
    out.emplace_back(std::move(key), s.substr(i, ve - i));
    i = skipJsonSpace(s, ve);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return out;
}

// Example: [1, "x"] gives the raw texts 1 and "x"; [] gives none.
std::vector<std::string_view> arrayElements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = skipJsonSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  ++i;
  for (;;) {
    i = skipJsonSpace(s, i);
    if (i >= s.size() || s[i] == ']') break;
    size_t ve = valueEnd(s, i);
    out.push_back(s.substr(i, ve - i));
    i = skipJsonSpace(s, ve);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return out;
}

std::optional<std::string> stringOrNull(std::string_view raw) {
  // A null gives an empty string, the same as "".
  if (raw == "null") return std::string();
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  if (raw.find('\\') == npos && raw.size() >= 2) return std::string(raw.substr(1, raw.size() - 2));
  // With exceptions off, bad input yields a value that is not a string, which becomes nullopt.
  Json v = Json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool validJSON(std::string_view text) {
  return Json::accept(text.begin(), text.end());
}

std::optional<CallFields> decodeCallFields(std::string_view text, bool readId) {
  size_t i = skipJsonSpace(text, 0);
  // The whole text is validated first, so the shallow member reading below runs only on
  // well-formed JSON.
  if (i >= text.size() || text[i] != '{' || !validJSON(text)) return std::nullopt;
  CallFields f;
  for (auto& [key, raw] : objectMembers(text)) {
    // A repeated key overwrites the earlier value, so the last one wins.
    if ((key == "id" && readId) || key == "name") {
      // For example, {"name":"a","name":null} keeps "a".
      if (raw == "null") continue;  // null leaves a field as it was
      auto v = stringOrNull(raw);
      if (!v) return std::nullopt;
      (key == "id" ? f.id : f.name) = std::move(*v);
    } else if (key == "arguments") {
      // arguments and args are kept as raw text of any JSON kind (object, string or other), not
      // decoded.
      f.arguments = raw;
    } else if (key == "args") {
      f.args = raw;
    }
  }
  return f;
}

}  // namespace tarvik::filterscan
