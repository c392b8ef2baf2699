/*
 * Runs GoogleTest cases over the helpers: each test feeds fixed inputs and compares the results
 * with literal expectations, for both accepted and rejected input. The parseMediaType and
 * sniffContentType tests are table-driven and print the failing input through <<. The multipart
 * test fixes the boundary so a whole body can be compared byte for byte, then checks that two
 * default-built forms draw different 60-character boundaries.
 */
#include "tools/net_helpers.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

namespace tarvik {
namespace {

// The second input shows that only %XX and '+' change: "&amp;" is left as it is. The failing
// inputs cover a '%' at the end, non-hex digits and a single digit.
TEST(QueryUnescape, PlusPercentAndBadEscapes) {
  EXPECT_EQ(*queryUnescape("a+b%20c%2Fd"), "a b c/d");
  EXPECT_EQ(*queryUnescape("https%3A%2F%2Fx.org%2F%3Fq%3D1&amp;rut=9"),
            "https://x.org/?q=1&amp;rut=9");
  EXPECT_FALSE(queryUnescape("100%").has_value());
  EXPECT_FALSE(queryUnescape("%zz").has_value());
  EXPECT_FALSE(queryUnescape("%4").has_value());
}

// Covers first match wins, '+' in a value, a broken first pair skipped for a later one, and "" for
// both a missing key and an empty query.
TEST(QueryValue, FirstValueOfAKey) {
  EXPECT_EQ(queryValue("uddg=https%3A%2F%2Fa.org%2F&amp;rut=9", "uddg"), "https://a.org/");
  EXPECT_EQ(queryValue("kh=1&uddg=x+y&uddg=second", "uddg"), "x y");
  EXPECT_EQ(queryValue("uddg=%zz&uddg=ok", "uddg"), "ok");  // a broken pair is passed over
  EXPECT_EQ(queryValue("other=1", "uddg"), "");
  EXPECT_EQ(queryValue("", "uddg"), "");
}

TEST(ParseUrl, AbsoluteAndRelative) {
  // User info and fragment are dropped; the path keeps %20 escaped while the scheme is
  // lower-cased. The host is checked only through origin().
  auto u = parseUrl("HTTPS://user:pw@Example.org:8443/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a%20b/c");
  EXPECT_EQ(u->query, "x=1&y=2");
  EXPECT_EQ(u->origin(), "https://" + u->host + ":8443");

  // The reference's path "/l/" replaces the base path "/html/", and the base's port 5000 carries
  // over.
  auto rel = parseUrl("/l/?uddg=z", "http://127.0.0.1:5000/html/");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->origin(), "http://127.0.0.1:5000");
  EXPECT_EQ(rel->path, "/l/");
  EXPECT_EQ(rel->query, "uddg=z");
  // A scheme-relative reference takes the base's scheme and its own host.
  auto proto = parseUrl("//duckduckgo.com/l/?uddg=z", "https://html.duckduckgo.com");
  ASSERT_TRUE(proto.has_value());
  EXPECT_EQ(proto->origin(), "https://duckduckgo.com");

  // No scheme and no base fails, as does the empty string; a non-HTTP scheme still parses.
  EXPECT_FALSE(parseUrl("example.com/page").has_value());
  EXPECT_FALSE(parseUrl("").has_value());
  EXPECT_EQ(parseUrl("ftp://files.example/x")->scheme, "ftp");
}

TEST(ParseMediaType, DispositionForms) {
  struct Case {
    const char* header;
    const char* value;
    const char* filename;  // nullptr: no filename parameter
  } cases[] = {
      {"attachment; filename=report.pdf", "attachment", "report.pdf"},
      {"Attachment; FileName=\"my file.txt\"", "attachment", "my file.txt"},
      {"attachment; filename=\"a\\\"b.txt\"", "attachment", "a\"b.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "attachment",
       "€ rates.txt"},
      {"attachment; filename*=utf-8'en'caf%C3%A9.csv", "attachment", "café.csv"},
      {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", "attachment", "longname.txt"},
      {"attachment; filename*0*=UTF-8''%C3%A9t%C3%A9; filename*1=\".txt\"", "attachment",
       "été.txt"},
      // Unknown charsets are not decoded; the plain form stays.
      {"attachment; filename=x.bin; filename*=ISO-8859-1''%E9.bin", "attachment", "x.bin"},
      // A backslash escapes only special characters; before others it is kept,
      // so an unescaped Windows path survives.
      {"attachment; filename=\"C:\\dev\\go\\foo.txt\"", "attachment", "C:\\dev\\go\\foo.txt"},
      {"attachment; filename=\"a\\\\b\\;c\"", "attachment", "a\\b;c"},
      {"inline", "inline", nullptr},
      {"text/html; charset=UTF-8;", "text/html", nullptr},
  };
  // Each case checks the lower-cased value and either the exact filename or the absence of one.
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.header);
    ASSERT_TRUE(mt.has_value()) << c.header;
    EXPECT_EQ(mt->value, c.value) << c.header;
    auto it = mt->params.find("filename");
    if (c.filename) {
      ASSERT_NE(it, mt->params.end()) << c.header;
      EXPECT_EQ(it->second, c.filename) << c.header;
    } else {
      EXPECT_EQ(it, mt->params.end()) << c.header;
    }
  }
  // Rejected: an empty header, no base value, a name without '=', an unclosed quote, a repeated
  // plain name and an empty subtype.
  for (const char* bad : {"", "; filename=x", "attachment; filename", "attachment; filename=\"open",
                          "attachment; filename=a; filename=b", "text/; x=1"}) {
    EXPECT_FALSE(parseMediaType(bad).has_value()) << bad;
  }
}

TEST(SniffContentType, StandardSignatures) {
  using namespace std::string_literals;
  // Rows cover whitespace before HTML, a tag missing from the list, masked RIFF rows, an MP4 box
  // read through its size, a signature answered with a charset, control bytes answered as binary
  // and the signature found after 34 leading bytes.
  struct Case {
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a listed tag
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"plain words, nothing else", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03\x04 binary"s, "application/octet-stream"},
      {std::string(34, '\x02') + "LP\x01\x00"s, "application/vnd.ms-fontobject"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}

TEST(LastPathElement, UsableNamesOnly) {
  EXPECT_EQ(lastPathElement("report.pdf"), "report.pdf");
  EXPECT_EQ(lastPathElement("a/b/c.txt"), "c.txt");
  // Parent-directory steps in either separator style are cut away with the rest of the path.
  EXPECT_EQ(lastPathElement("..\\..\\evil.txt"), "evil.txt");
  EXPECT_EQ(lastPathElement("/"), "");
  EXPECT_EQ(lastPathElement("dir/"), "dir");  // trailing separators do not count
  EXPECT_EQ(lastPathElement("a/b.txt//"), "b.txt");
  EXPECT_EQ(lastPathElement("a\\b.txt\\"), "b.txt");
  // "dir/../" loses its trailing '/' and ends in "..", which is refused.
  EXPECT_EQ(lastPathElement("dir/../"), "");
  EXPECT_EQ(lastPathElement("//\\"), "");
  EXPECT_EQ(lastPathElement(".."), "");
  EXPECT_EQ(lastPathElement("x/."), "");
  EXPECT_EQ(lastPathElement(""), "");
}

TEST(UrlPath, DecodedPathOfAbsoluteUrls) {
  // Query and fragment are dropped and %20 decoded; a URL with no path gives "/".
  EXPECT_EQ(urlPath("https://x.org/files/a%20b.txt?x=1#f"), "/files/a b.txt");
  EXPECT_EQ(urlPath("https://x.org"), "/");
  EXPECT_EQ(urlPath("https://x.org/dir/"), "/dir/");
  EXPECT_EQ(urlPath("not a url"), "");
}

TEST(MultipartForm, WritesPartsInOrder) {
  // A fixed boundary makes the body predictable; the file content holds a NUL to show bytes are
  // copied by length.
  MultipartForm form("BOUNDARY");
  form.addFile("file", "audio\".wav", std::string("\0\1", 2));
  form.addField("model", "whisper");
  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=BOUNDARY");
  // Each delimiter after the first follows a CRLF, the quote in the filename is backslash-escaped,
  // and the closing delimiter ends with "--" and CRLF.
  static const char kWant[] =
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"audio\\\".wav\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\0\1"
      "\r\n--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
      "whisper"
      "\r\n--BOUNDARY--\r\n";
  // sizeof minus one keeps the embedded NUL but drops the array's terminator.
  EXPECT_EQ(form.finish(), std::string(kWant, sizeof(kWant) - 1));
  MultipartForm a, b;
  // 60 characters are the hex form of 30 random bytes.
  EXPECT_EQ(a.boundary().size(), 60u);
  EXPECT_NE(a.boundary(), b.boundary());
}

TEST(DataURI, Base64Payload) {
  EXPECT_EQ(dataURI("audio/wav", "abc"), "data:audio/wav;base64,YWJj");
}

}  // namespace
}  // namespace tarvik
