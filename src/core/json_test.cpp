/*
 * Unit tests for the JSON helpers. They cover escaping applied only inside strings, insertion
 * order for records against sorted keys for maps, both output styles, and replacement of invalid
 * UTF-8. They also cover strictness about trailing data, the nesting limit at and past its edge,
 * and the reading rules of JsonFields. Each test builds its input inline and compares the exact
 * encoded text.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Json, HtmlSafeEscapesOnlyInsideStrings) {
  Json v = Json::object();
  // The key also holds <>&, so escaping covers keys too; the closing \\< checks that an escaped
  // backslash does not hide the character after it.
  v["k<>&"] = "a<b>&c\u2028\u2029\b\f\n\"\\<";
  EXPECT_EQ(
      encodeJSON(v),
      R"({"k\u003c\u003e\u0026":"a\u003cb\u003e\u0026c\u2028\u2029\u0008\u000c\n\"\\\u003c"})");
}

TEST(Json, RecordsKeepOrderMapsAreSorted) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(encodeJSON(rec), R"({"zeta":1,"alpha":2})");
  // The nested rec keeps its own insertion order inside the sorted outer map, since jsonMap sorts
  // only its top level.
  EXPECT_EQ(encodeJSON(jsonMap({{"zeta", 1}, {"alpha", rec}})),
            R"({"alpha":{"zeta":1,"alpha":2},"zeta":1})");
  auto parsed = parseJSON(R"({"b":{"d":1,"c":2},"a":[{"z":1,"y":2}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(encodeJSON(sortKeysDeep(*parsed)), R"({"a":[{"y":2,"z":1}],"b":{"c":2,"d":1}})");
}

TEST(Json, IndentedFormUsesTwoSpaces) {
  Json v = Json::object();
  v["a"] = Json::array({1});
  v["b"] = Json::array();
  EXPECT_EQ(encodeJSON(v, JsonStyle::kIndented), "{\n  \"a\": [\n    1\n  ],\n  \"b\": []\n}");
}

TEST(Json, InvalidUtf8IsReplaced) {
  Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(encodeJSON(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ParseErrorsAndTrailingData) {
  EXPECT_FALSE(parseJSON("{"));
  EXPECT_FALSE(parseJSON("{} x"));
  EXPECT_TRUE(parseJSON("  {}  \n"));
}

// `levels` arrays or objects inside each other, closed or not.
std::string nested(size_t levels, bool objects, bool closed = true) {
  std::string s;
  s.reserve(levels * 6 + 2);
  for (size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  if (closed)
    for (size_t i = 0; i < levels; ++i) s += objects ? '}' : ']';
  return s;
}

TEST(Json, NestingBeyondTheLimitIsRefusedNotRecursedInto) {
  // Both sizes are far deeper than the limit; the unclosed inputs show that the depth check alone
  // refuses them, not a later parse error.
  for (size_t levels : {size_t(100000), size_t(1000000)}) {
    for (bool objects : {false, true}) {
      for (bool closed : {true, false}) {
        auto r = parseJSON(nested(levels, objects, closed));
        ASSERT_FALSE(r) << levels;
        EXPECT_EQ(r.error().message(), "json: nesting deeper than 256 levels");
        EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
      }
    }
  }
  // At the limit the value parses, and can be copied and printed.
  auto ok = parseJSON(nested(kMaxJsonDepth, true));
  ASSERT_TRUE(ok);
  Json copy = *ok;
  EXPECT_EQ(encodeJSON(copy), nested(kMaxJsonDepth, true));
  // One level past the limit is refused.
  EXPECT_FALSE(parseJSON(nested(kMaxJsonDepth + 1, false)));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parseJSON("{\"s\":\"" + std::string(100000, '[') + "\\\"{{\"}"));
  // A lone quote opens a string that never ends, so none of the brackets after it count.
  EXPECT_TRUE(withinJsonDepth(std::string(1000, '[').insert(0, "\"")));
}

TEST(Json, FieldsReadWithZeroValueRules) {
  auto j = parseJSON(R"({"s":"x","b":true,"n":3,"nul":null,"list":["a"],"extra":1})");
  ASSERT_TRUE(j);
  std::string s = "old", missing = "keep", nul = "keep";
  bool b = false;
  int64_t n = 0;
  std::vector<std::string> list;
  JsonFields f(*j);
  f.get("s", s);
  f.get("b", b);
  f.get("n", n);
  f.get("nul", nul);
  f.get("missing", missing);
  f.get("list", list);
  // Null values, missing keys and unknown keys raise no error.
  EXPECT_TRUE(f.status());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(nul, "keep");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(list, std::vector<std::string>{"a"});

  JsonFields bad(*j);
  std::string wrong;
  // Reading a boolean into a string is a type error, and it shows only through status().
  bad.get("b", wrong);
  EXPECT_FALSE(bad.status());
}

}  // namespace
}  // namespace tarvik
