/*
 * UTF-8 helpers built around one decoder, utf8Len, which checks a sequence and yields its code
 * point. Trimming, quoting, validation, repair, space collapsing and character counting step
 * through text with it, and a byte it rejects is treated as a unit of one. The ASCII case helpers
 * and the split, join and replace helpers work on raw bytes without decoding. Non-ASCII bytes pass
 * through the case helpers unchanged.
 */
#include "core/text.h"

#include <fmt/format.h>
#include <cstdint>

namespace tarvik {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, char32_t* cp = nullptr) {
  // s[i] is read without a bounds check, so callers must keep i < s.size(). decodeUTF8 enforces
  // this for outside callers.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  // The lead byte picks the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte (10xxxxxx) or 0xF8 and above cannot start a sequence.
  if (b < 0x80) {
    if (cp) *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid, so nothing past the end is read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds its low 6 bits. For example, 0xC2 0xA0 gives (0x02 << 6) | 0x20
    // = 0xA0.
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && c < 0x80) || (n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  if (cp) *cp = c;
  return n;
}

// The range in the default branch covers U+2000 to U+200A. The cases listed are the other space
// code points; U+200B falls outside the range and does not count as space.
bool isSpaceRuneImpl(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Only A to Z change. Every byte of a multibyte sequence is 0x80 or above and passes unchanged, so
// lowering never breaks UTF-8.
char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool isSpaceRune(char32_t c) {
  return isSpaceRuneImpl(c);
}

}  // namespace

// Adds the bounds check that utf8Len leaves to its callers. An index at or past the end returns 0.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  return i < s.size() ? utf8Len(s, i, cp) : 0;
}
bool isUnicodeSpace(char32_t c) {
  return isSpaceRuneImpl(c);
}

std::string_view truncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[maxBytes] exists because s is longer than maxBytes. For "ab" followed by two 2-byte letters
  // and a limit of 3, s[3] is a continuation byte, so the cut steps back to 2. Text made only of
  // continuation bytes can shrink to empty.
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string truncateWithMark(std::string_view s, size_t maxBytes, std::string_view mark) {
  // The mark is added only when something was cut, and it comes on top of maxBytes. "hello" with a
  // limit of 3 and a 3-byte mark gives 6 bytes.
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(truncateUTF8(s, maxBytes));
  out += mark;
  return out;
}

std::string_view trimView(std::string_view s) {
  // Leading spaces are decoded forward. An invalid byte stops the scan like any non-space
  // character.
  size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    size_t n = utf8Len(s, start, &c);
    if (n == 0 || !isSpaceRune(c)) break;
    start += n;
  }
  size_t end = s.size();
  // The trailing scan looks back at most 4 bytes for a lead byte. The candidate counts only if it
  // decodes to a sequence ending exactly at end; a stray continuation or an invalid byte stops
  // trimming and stays in the result.
  while (end > start) {
    // Find the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t c;
    size_t n = utf8Len(s, k, &c);
    if (n == 0 || k + n != end || !isSpaceRune(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) {
  return std::string(trimView(s));
}
bool isBlank(std::string_view s) {
  return trimView(s).empty();
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerASCII(c);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Strings of different lengths never match. After that, each byte pair is compared with only A to
// Z folded.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

size_t findFold(std::string_view s, std::string_view needle, size_t from) {
  // An empty needle matches at `from` while `from` is within s, and yields npos past the end.
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (equalFoldASCII(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool containsFold(std::string_view s, std::string_view needle) {
  return findFold(s, needle) != std::string_view::npos;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  // An invalid byte is escaped as \xNN on its own, and decoding resumes at the next byte.
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = utf8Len(s, i, &c);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c < 0xA0) || c == 0xAD || c == 0xFEFF || c == 0x2028 || c == 0x2029)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    // The replacement is three bytes, so "a\xffz" grows from 3 to 5 bytes. Only the bad byte is
    // skipped, and the next one is decoded afresh.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator returns s whole as a single element.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    // Adjacent separators yield empty items, so "a,b,,c" splits into "a", "b", "", "c". An empty s
    // yields one empty item.
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    // Matches are found left to right and never overlap. Replaced text is not scanned again, so a
    // `to` that contains `from` cannot loop.
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string collapseSpaces(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = utf8Len(s, i, &c);
    // An invalid byte is handled as U+FFFD, which is not space, so it is copied as its original
    // single byte.
    if (n == 0) n = 1, c = 0xFFFD;
    if (n && isSpaceRune(c)) {
      // A space is pending only after some output exists, which drops leading space. A pending
      // space is written only before the next non-space, which drops trailing space.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Same stepping as charCount, so firstChars(s, charCount(s)) is all of s, and n = 0 gives an empty
// view.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len = decodeUTF8(s, i);
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

size_t charCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    // An invalid byte advances by one and counts as one character.
    size_t len = decodeUTF8(s, i);
    i += len ? len : 1;
  }
  return count;
}

}  // namespace tarvik
