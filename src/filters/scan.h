// Internal to the stream filters: byte scanners shared by the stages. Not a
// public header; nothing outside src/filters includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::filterscan {

inline constexpr size_t npos = std::string_view::npos;

// Length of the UTF-8 character at s[i]; 1 for a byte that does not start
// a whole valid sequence.
size_t charLen(std::string_view s, size_t i);

// Length of the white-space character at s[i] (Unicode White_Space), 0 when
// s[i] starts something else. *incomplete is set when s[i] begins a
// multi-byte sequence that runs past the end of s, so the caller must wait.
size_t spaceLen(std::string_view s, size_t i, bool* incomplete);

// Resumable scan for the end of a balanced value that starts at an opening
// brace (and, with brackets, an opening square bracket). Strings are skipped;
// inside them a backslash escapes the next byte. The state survives between
// calls so a held value is never rescanned when more text arrives.
class BalanceScan {
 public:
  explicit BalanceScan(bool brackets) : brackets_(brackets) {}
  void reset(size_t start) {
    pos_ = start;
    depth_ = 0;
    inString_ = escape_ = false;
  }
  // Scans text[pos..]; returns one past the byte that closes the value, or
  // npos when the value is still open at the end of text.
  size_t advance(std::string_view text);
  size_t pos() const { return pos_; }

 private:
  bool brackets_;
  size_t pos_ = 0;
  int64_t depth_ = 0;
  bool inString_ = false, escape_ = false;
};

// Members of a JSON object text that is already known to be valid: each key
// (decoded) with the raw text of its value, in order.
std::vector<std::pair<std::string, std::string_view>> objectMembers(std::string_view object);
// Raw texts of the elements of a valid JSON array text.
std::vector<std::string_view> arrayElements(std::string_view array);
// Value of a raw JSON string; "" for null; nullopt for any other kind.
std::optional<std::string> stringOrNull(std::string_view raw);
// True when text is exactly one valid JSON value (white space around it
// allowed).
bool validJSON(std::string_view text);

// A JSON object read like a record with "id", "name", "arguments" and
// "args" (other keys ignored; a repeated key keeps its last value). The raw
// values point into the decoded text; empty when the key is absent.
struct CallFields {
  std::string id, name;
  std::string_view arguments, args;
};
// nullopt when the text is not one valid JSON object or "id"/"name" hold
// something other than a text or null. Without readId "id" is ignored.
std::optional<CallFields> decodeCallFields(std::string_view text, bool readId = true);

}  // namespace tarvik::filterscan
