#include "core/crypto.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Base64, RoundTripsAndRejectsGarbage) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\x00\xff\x10", 3)})
    EXPECT_EQ(*base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64Decode("aGVs\r\nbG8="), "hello");  // wrapped lines
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "a$Vs", "aGVsbG8=="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, UrlSafeDecodesWithAndWithoutPadding) {
  for (std::string s : {std::string(""), std::string("\xfb\xff"), std::string("abcd\xfe"),
                        std::string("\x00\xff\x10", 3)})
    EXPECT_EQ(*base64UrlDecode(base64UrlEncode(s)), s);
  EXPECT_EQ(*base64UrlDecode("-_8="), "\xfb\xff");
  for (const char* bad : {"+/8", "a", "ab$d", "a=bc"}) EXPECT_FALSE(base64UrlDecode(bad)) << bad;
}

TEST(Hex, EncodesLowercase) {
  EXPECT_EQ(hexEncode(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(hexEncode(sha256("abc")).substr(0, 16), "ba7816bf8f01cfea");
  auto r = randomBytes(16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
}

TEST(Sha256, PiecesHashLikeTheWhole) {
  std::string data(200000, 'x');
  data += std::string("\0tail", 5);
  Sha256 h;
  for (size_t i = 0; i < data.size(); i += 7919) h.update(std::string_view(data).substr(i, 7919));
  EXPECT_EQ(hexEncode(h.finish()), hexEncode(sha256(data)));
  Sha256 empty;
  EXPECT_EQ(hexEncode(empty.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarvik
