/*
 * Example-based tests of the text helpers: truncation at character boundaries, trimming of Unicode
 * spaces, Go-style quoting, ASCII-only case folding, UTF-8 validation and repair, and split, join,
 * replace and collapse.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Text, TruncateNeverSplitsACharacter) {
  std::string s = "ab\xD8\xB3\xD9\x84";  // "ab" + two 2-byte letters
  struct Case {
    size_t max;
    std::string want;
  } cases[] = {{0, ""},           {2, "ab"}, {3, "ab"}, {4, "ab\xD8\xB3"},
               {5, "ab\xD8\xB3"}, {6, s},    {99, s}};
  // Limits 3 and 5 each fall inside a two-byte letter, so the cut backs off one byte.
  for (auto& c : cases) EXPECT_EQ(truncateUTF8(s, c.max), c.want) << c.max;
  // The mark adds its own three bytes beyond the limit of 3.
  EXPECT_EQ(truncateWithMark("hello", 3, "…"), "hel…");
  EXPECT_EQ(truncateWithMark("hi", 3, "…"), "hi");
}

TEST(Text, TrimHandlesUnicodeSpace) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0"
                 "a"
                 "\xE3\x80\x80"),
            "a");  // NBSP, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(isBlank("\n\t "));
  // The trailing scan must step back to the letter's lead byte and not treat its continuation byte
  // as space.
  EXPECT_EQ(trim("\xD8\xB3 "), "\xD8\xB3");  // non-space multibyte kept
}

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  // An invalid byte is escaped as \x, not copied.
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("سلام"), "\"سلام\"");
}

TEST(Text, CaseHelpers) {
  EXPECT_TRUE(equalFoldASCII("HeLLo", "hello"));
  EXPECT_TRUE(startsWithFold("Think>", "think"));
  EXPECT_EQ(findFold("abc</THINK>", "</think>"), 3u);
  // The multibyte letter stays unchanged while ASCII "B" lowers.
  EXPECT_EQ(toLowerASCII("ÀB"), "Àb");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(isValidUTF8("héllo"));
  EXPECT_FALSE(isValidUTF8("\xC0\x80"));      // overlong
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(toValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, SplitJoinReplaceCollapse) {
  EXPECT_EQ(splitString("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(joinStrings({"a", "b"}, "; "), "a; b");
  EXPECT_EQ(replaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(collapseSpaces("  a \n\t b  "), "a b");
}

}  // namespace
}  // namespace tarvik
