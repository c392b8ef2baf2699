/*
 * Tests for the markup stages, driven through the same Push-then-Flush sequence a stream uses. The
 * helpers splitAll, bare and xml push every piece, call Flush last and only then read Tools and
 * Truncated, so each test sees whole-stream results, including what Flush releases or marks as cut
 * short. The bare JSON table runs each case at several piece sizes, so its outputs must not depend
 * on where the text is cut.
 */
#include "filters/markup.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// Flush must come after every Push, because it releases the held bytes to whichever side inThink_
// currently selects.
ThinkOutput splitAll(thinkTagSplitter& s, const std::vector<std::string>& pieces) {
  ThinkOutput all;
  for (auto& p : pieces) {
    auto o = s.Push(p);
    all.content += o.content;
    all.think += o.think;
  }
  auto o = s.Flush();
  all.content += o.content;
  all.think += o.think;
  return all;
}

TEST(ThinkTagSplitter, SplitsThoughtsFromAnswer) {
  thinkTagSplitter s;
  // "<thi" is a prefix of "<think>" and "<thinking>", so safeEmitLen keeps those 4 bytes in the
  // buffer.
  auto o = s.Push("Sure. <thi");
  EXPECT_EQ(o.content, "Sure. ");  // the partial tag is held
  auto rest = splitAll(s, {"nk>plan: check files</think>Here you go."});
  EXPECT_EQ(rest.content, "Here you go.");
  EXPECT_EQ(rest.think, "plan: check files");
  EXPECT_FALSE(s.InThink());
}

TEST(ThinkTagSplitter, AnyClosingTagEndsAThought) {
  thinkTagSplitter s;
  // The splitter pairs no tags: each tag hit just sets inThink to whether it is an opening tag, so
  // any closing tag ends any thought.
  auto o = splitAll(s, {"<thinking>a</think>b<reasoning>c</thought>d<thought>e</reasoning>f"});
  EXPECT_EQ(o.think, "ace");
  EXPECT_EQ(o.content, "bdf");
}

TEST(ThinkTagSplitter, EndingInsideAThought) {
  thinkTagSplitter s;
  // The trailing "<" could start a tag, so Push holds it; Flush then appends it to think because
  // inThink_ is still true.
  auto o = splitAll(s, {"<think>still going <"});
  EXPECT_TRUE(s.InThink());
  EXPECT_EQ(o.think, "still going <");  // Flush releases the held bytes
  EXPECT_EQ(o.content, "");
}

TEST(TagStripper, DropsTagsKeepsText) {
  tagStripper t;
  std::string out = t.Push("<think>step one");
  // "</th" is a prefix of several closing tags, so it is held and dropped once the next piece
  // completes "</think>".
  out += t.Push(", step two</th");
  out += t.Push("ink>");
  EXPECT_EQ(out, "step one, step two");
  tagStripper u;
  EXPECT_EQ(u.Push("a < b and x<"), "a < b and x");  // the held "<" is dropped at the end
}

struct Bare {
  std::string text;
  std::vector<ToolCall> tools;
  bool truncated;
};

// Tools and Truncated are read after Flush, which is where truncated gets set for a held object.
Bare bare(const std::vector<std::string>& pieces) {
  bareJsonToolStripper b;
  Bare r;
  for (auto& p : pieces) r.text += b.Push(p);
  r.text += b.Flush();
  r.tools = b.Tools();
  r.truncated = b.Truncated();
  return r;
}

TEST(BareJsonToolStripper, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string text;
    size_t calls;
    bool truncated;
  } cases[] = {
      {"json example", "Example: {\"a\": {\"b\": 1}} done", "Example: {\"a\": {\"b\": 1}} done", 0,
       false},
      {"known tool", "Searching {\"name\": \"web_search\", \"arguments\": {\"query\": \"x\"}} now",
       "Searching  now", 1, false},
      {"spaced key", "{ \n \"name\" : \" Read_File\", \"args\": {\"path\": \"a\"}}", "", 1, false},
      // Begins like a call once white space is removed, but does not decode.
      {"broken key", "{ \"na\nme\" : \"bash\"}", "{ \"na\nme\" : \"bash\"}", 0, false},
      {"unknown tool", "{\"name\": \"dance\", \"arguments\": {}}",
       "{\"name\": \"dance\", \"arguments\": {}}", 0, false},
      {"invalid json", "{\"name\": \"bash\", oops}", "{\"name\": \"bash\", oops}", 0, false},
      {"unfinished call", "ok {\"name\": \"bash\", \"arguments\": {\"cmd\": \"ls",
       "ok {\"name\": \"bash\", \"arguments\": {\"cmd\": \"ls", 0, true},
      {"lone brace at end", "a {", "a {", 0, true},
      {"brace not a call", "f() { return 1; }", "f() { return 1; }", 0, false},
  };
  // " Read_File" matches because knownTool trims and lowercases the name. The lone "{" is held
  // with holding set, so Flush returns it and marks truncation.
  for (auto& c : cases) {
    // A step of 1000 is longer than every input, so that run is a single piece; steps 1 and 3 cut
    // through keys and strings, relying on prefixPos and the scan state surviving between pushes.
    for (size_t step : {1, 3, 1000}) {
      std::vector<std::string> pieces;
      for (size_t i = 0; i < c.in.size(); i += step) pieces.push_back(c.in.substr(i, step));
      Bare r = bare(pieces);
      EXPECT_EQ(r.text, c.text) << c.name << " step " << step;
      EXPECT_EQ(r.tools.size(), c.calls) << c.name << " step " << step;
      EXPECT_EQ(r.truncated, c.truncated) << c.name << " step " << step;
    }
  }
}

TEST(BareJsonToolStripper, CallFields) {
  Bare r = bare({"{\"name\":\"web_search\",\"arguments\":{\"query\":\"a } b\"}}",
                 "{\"name\":\"code\",\"args\":[1,2]}{\"name\":\"shell\"}"});
  // The second piece holds two objects back to back; settle clears holding, so the next "{" starts
  // a fresh prefix check. "args" is used when "arguments" is absent, and "{}" when both are.
  ASSERT_EQ(r.tools.size(), 3u);
  EXPECT_EQ(r.tools[0], (ToolCall{"", "web_search", "{\"query\":\"a } b\"}"}));
  EXPECT_EQ(r.tools[1], (ToolCall{"", "code", "[1,2]"}));
  EXPECT_EQ(r.tools[2], (ToolCall{"", "shell", "{}"}));
  // A brace inside a string, split over many pieces, does not end the call.
  std::string call = "{\"name\":\"write_file\",\"arguments\":{\"content\":\"}}}\\\"{\"}}";
  std::vector<std::string> pieces;
  // One-byte pieces force the balance scan to carry string and escape state across every Push.
  for (char c : call) pieces.emplace_back(1, c);
  Bare s = bare(pieces);
  ASSERT_EQ(s.tools.size(), 1u);
  EXPECT_EQ(s.tools[0].arguments, "{\"content\":\"}}}\\\"{\"}");
  EXPECT_EQ(s.text, "");
}

struct Xml {
  std::string text;
  std::vector<ToolCall> tools;
  bool truncated;
};

Xml xml(const std::vector<std::string>& pieces) {
  xmlToolCallStripper x;
  Xml r;
  for (auto& p : pieces) r.text += x.Push(p);
  r.text += x.Flush();
  r.tools = x.Tools();
  r.truncated = x.Truncated();
  return r;
}

TEST(XmlToolCallStripper, JsonAndFieldBlocks) {
  Xml r =
      xml({"Reading.<tool_call> {\"name\":\"read_file\",\"args\":{\"path\":\"notes.txt\"}} "
           "</tool_call>ok"});
  EXPECT_EQ(r.text, "Reading.ok");
  ASSERT_EQ(r.tools.size(), 1u);
  // The JSON block has no id, so nextId numbers it from tools_.size() + 1, here 1.
  EXPECT_EQ(r.tools[0], (ToolCall{"xmlcall_1", "read_file", "{\"path\":\"notes.txt\"}"}));

  Xml f =
      xml({"<tool_call><name>web_search</name><parameters><query> a < b & c </query>"
           "<limit/></parameters></tool_call>"});
  ASSERT_EQ(f.tools.size(), 1u);
  EXPECT_EQ(f.tools[0].name, "web_search");
  // encodeJSON writes < and & as unicode escapes; "<limit/>" ends with "/", so parseParams skips
  // it.
  EXPECT_EQ(f.tools[0].arguments, "{\"query\":\" a \\u003c b \\u0026 c \"}");

  // Without <parameters> the whole block is scanned (the name element too);
  // later pairs replace earlier ones; keys come out ascending.
  Xml w = xml({"<tool_call><name>x</name><b>1</b><a>2</a><b>3</b><open>no close</tool_call>"});
  ASSERT_EQ(w.tools.size(), 1u);
  // "<open>" has no matching closer, so it adds no key.
  EXPECT_EQ(w.tools[0].arguments, "{\"a\":\"2\",\"b\":\"3\",\"name\":\"x\"}");

  Xml ids =
      xml({"<tool_call>{\"id\":\"given\",\"name\":\"a\"}</tool_call><tool_call>{\"name\":\"b\"}</"
           "tool_call>"
           "<tool_call></tool_call><tool_call>junk</tool_call>"});
  ASSERT_EQ(ids.tools.size(), 2u);
  EXPECT_EQ(ids.tools[0].id, "given");
  // The empty block returns early and "junk" has no name element, so neither adds a tool; only the
  // second call gets a generated id.
  EXPECT_EQ(ids.tools[1].id, "xmlcall_2");
  EXPECT_EQ(ids.tools[1].arguments, "{}");
  EXPECT_EQ(ids.text, "");
}

TEST(XmlToolCallStripper, PartialTagAndTruncation) {
  xmlToolCallStripper x;
  EXPECT_EQ(x.Push("Hi <tool_"), "Hi ");
  EXPECT_EQ(x.Push("call>{\"name\":\"a\"}</tool_call>"), "");
  EXPECT_EQ(x.Tools().size(), 1u);

  xmlToolCallStripper y;
  EXPECT_EQ(y.Push("Hi <tool_"), "Hi ");
  // "<tool_box>" no longer matches the opening tag, so the held bytes are released as text.
  EXPECT_EQ(y.Push("box>"), "<tool_box>");

  Xml t = xml({"<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"a\"}}"});
  EXPECT_TRUE(t.truncated);
  ASSERT_EQ(t.tools.size(), 1u);
  // Flush sets truncated whenever the stream ends inside a block, even when the block is empty and
  // parses to nothing.
  EXPECT_TRUE(xml({"x<tool_call>"}).truncated);
  // The partial opening tag is held outside a block, so Flush returns it as text without marking
  // truncation.
  EXPECT_FALSE(xml({"x<tool_cal"}).truncated);
  EXPECT_EQ(xml({"x<tool_cal"}).text, "x<tool_cal");
}

}  // namespace
}  // namespace tarvik
