// Text helpers shared by every module. All work on UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Longest prefix of at most maxBytes bytes that does not split a UTF-8
// sequence.
std::string_view truncateUTF8(std::string_view s, size_t maxBytes);
// The same, followed by `mark` (for example "…") when anything was cut.
std::string truncateWithMark(std::string_view s, size_t maxBytes, std::string_view mark);

// The first n characters (code points; an invalid byte counts as one).
std::string_view firstChars(std::string_view s, size_t n);
// How many characters firstChars counts in s.
size_t charCount(std::string_view s);

// Strips leading and trailing Unicode white space.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
bool isBlank(std::string_view s);

std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);
bool containsFold(std::string_view s, std::string_view needle);
// Byte offset of needle ignoring ASCII case, or npos.
size_t findFold(std::string_view s, std::string_view needle, size_t from = 0);

// Double-quoted with Go-style escapes (the "%q" form).
std::string quote(std::string_view s);

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there;
// `cp` receives the code point.
size_t decodeUTF8(std::string_view s, size_t i, char32_t* cp = nullptr);
// Unicode white space (the set trim() strips).
bool isUnicodeSpace(char32_t c);

bool isValidUTF8(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string toValidUTF8(std::string_view s);

std::vector<std::string> splitString(std::string_view s, std::string_view sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Collapses runs of white space to one space and trims.
std::string collapseSpaces(std::string_view s);

}  // namespace tarvik
