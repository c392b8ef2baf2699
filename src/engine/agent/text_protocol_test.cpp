/*
 * Pins the text protocol's behaviour with tables of replies and the exact results expected from
 * them. Most tests turn each case into calls, strings or flags and compare them one case at a time
 * under a trace label. describe and expectCalls turn extracted calls into ID, name and
 * compact-input triples so that whole call lists can be compared by index. scanFromEveryBrace is a
 * slow reference scanner, and the fast scanner must agree with it on thousands of seeded random
 * texts. The table of registered tools is shared by the whole process, so the registration checks
 * run in a child process to leave the other tests with the built-in table.
 */
#include "engine/agent/text_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "engine/tools/runner.h"

namespace tarvik::engine::agent {
namespace {

namespace tools = tarvik::engine::tools;

// A call as the tests expect it: ID, name and the compact JSON of its input.
struct wantCall {
  // input holds the encoded Input as encodeJSON writes it: compact, with no spaces. A reply's
  // spacing therefore never affects the comparison.
  std::string id, name, input;
};

// Keeps the calls in order, so the i-th triple belongs to the i-th extracted call.
std::vector<wantCall> describe(const std::vector<toolCall>& calls) {
  std::vector<wantCall> out;
  for (const auto& c : calls) out.push_back({c.ID, c.Name, encodeJSON(c.Input)});
  return out;
}

// Checks that the reply parses without error, gives the wanted number of calls, and matches each
// call's ID, name and input by position. It also checks that every Input is an object, including
// cases where the reply's arguments were null, a list or a string.
void expectCalls(std::string_view reply, const std::vector<wantCall>& want, const char* label) {
  // Every failure below carries the case label, so one table entry can be found among many.
  SCOPED_TRACE(label);
  auto got = extractToolCalls(reply);
  // An ASSERT inside this void helper returns only from the helper. The caller's loop goes on with
  // the next case.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto calls = describe(*got);
  // The size is asserted before the loop so that the loop never indexes past the end of calls when
  // fewer calls come back.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].id, want[i].id) << i;
    EXPECT_EQ(calls[i].name, want[i].name) << i;
    EXPECT_EQ(calls[i].input, want[i].input) << i;
    EXPECT_TRUE((*got)[i].Input.is_object()) << i;
  }
}

// Covers the three written forms: tagged, fenced and bare. IDs run prompt_1, prompt_2, … over the
// usable calls in the order they appear, whatever their form, and one call written once in nested
// tag and fence must yield one ID.
TEST(ExtractToolCalls, FindsTaggedFencedAndBareCalls) {
  struct Case {
    const char* label;
    std::string reply;
    std::vector<wantCall> want;
  };
  const Case cases[] = {
      {"prose then one tagged block",
       "Let me look at the file first.\n"
       R"J(<tool_call>{"name": "read_file", "arguments": {"path": "main.go"}}</tool_call>)J",
       {{"prompt_1", "read_file", R"J({"path":"main.go"})J"}}},
      {"two tagged blocks run in order",
       R"J(<tool_call>{"name": "Tarvik_Read_File", "arguments": {"path": "a"}}</tool_call>)J"
       "\nand then\n"
       R"J(<tool_call>{"name": "Tarvik_Read_File", "arguments": {"path": "b"}}</tool_call>)J",
       {{"prompt_1", "Tarvik_Read_File", R"J({"path":"a"})J"},
        {"prompt_2", "Tarvik_Read_File", R"J({"path":"b"})J"}}},
      {"fenced json block",
       "```json\n{\"name\": \"Tarvik_Glob\", \"arguments\": {\"pattern\": \"*.png\"}}\n```",
       {{"prompt_1", "Tarvik_Glob", R"J({"pattern":"*.png"})J"}}},
      {"fenced tool_call block with spaces after the word",
       "Here:\n```tool_call  \n{\"name\": \"glob\", \"arguments\": {\"pattern\": \"*\"}}\n```\n",
       {{"prompt_1", "glob", R"J({"pattern":"*"})J"}}},
      {"fenced block without a word, the JSON over several lines",
       "```\n{\n  \"name\": \"grep\",\n  \"arguments\": {\"pattern\": \"TODO\"}\n}\n```",
       {{"prompt_1", "grep", R"J({"pattern":"TODO"})J"}}},
      {"fenced and tagged blocks are numbered by position",
       "```json\n{\"name\": \"first\", \"arguments\": {}}\n```\n"
       R"J(<tool_call>{"name": "second", "arguments": {}}</tool_call>)J"
       "\n```json\n{\"name\": \"third\", \"arguments\": {}}\n```",
       {{"prompt_1", "first", "{}"}, {"prompt_2", "second", "{}"}, {"prompt_3", "third", "{}"}}},
      {"two objects in one block",
       R"J(<tool_call>{"name": "a", "arguments": {}} {"name": "b", "arguments": {"x": 1}}</tool_call>)J",
       {{"prompt_1", "a", "{}"}, {"prompt_2", "b", R"J({"x":1})J"}}},
      {"IDs count calls, not blocks: a broken block gets no number",
       R"J(<tool_call>not json</tool_call><tool_call>{"name": "ok", "arguments": {}}</tool_call>)J",
       {{"prompt_1", "ok", "{}"}}},
      {"bare call without tags",
       R"J(I will search. {"name": "grep", "arguments": {"pattern": "x"}} done)J",
       {{"prompt_1", "grep", R"J({"pattern":"x"})J"}}},
      {"bare calls after a stray closing tag, left to right",
       R"J({"name":"glob","arguments":{"pattern":"*"}}</tool_call> {"name":"bash","arguments":{"command":"ls"}})J",
       {{"prompt_1", "glob", R"J({"pattern":"*"})J"},
        {"prompt_2", "bash", R"J({"command":"ls"})J"}}},
      {"a bare call is ignored when a tagged block is present",
       R"J(<tool_call>{"name": "tagged", "arguments": {}}</tool_call> {"name": "bare", "arguments": {}})J",
       {{"prompt_1", "tagged", "{}"}}},
      {"braces and escaped quotes inside strings do not end the object",
       R"J(<tool_call>{"name": "Tarvik_Bash", "arguments": {"command": "echo \"}{\" '{'"}}</tool_call>)J",
       {{"prompt_1", "Tarvik_Bash", R"J({"command":"echo \"}{\" '{'"})J"}}},
      {"an unbalanced outer brace lets the inner object be found",
       R"J(<tool_call>{ oops {"name": "glob", "arguments": {"pattern": "*.c"}}</tool_call>)J",
       {{"prompt_1", "glob", R"J({"pattern":"*.c"})J"}}},
      {"nested arguments in a tagged block",
       R"J(<tool_call>{"name": "todo_write", "arguments": {"todos": [{"content": "a", "status": "pending"}]}}</tool_call>)J",
       {{"prompt_1", "todo_write", R"J({"todos":[{"content":"a","status":"pending"}]})J"}}},
      {"JSON text inside a string value",
       R"J(<tool_call>{"name": "write_file", "arguments": {"path": "a.json", "content": "{\"k\": \"}\"}"}}</tool_call>)J",
       {{"prompt_1", "write_file", R"J({"path":"a.json","content":"{\"k\": \"}\"}"})J"}}},
      // A fence inside a tagged block (or the other way round) is the same
      // call written once; it must not run twice.
      {"fence inside a tagged block is one call",
       "<tool_call>\n```json\n{\"name\": \"Tarvik_Bash\", \"arguments\": {\"command\": "
       "\"make\"}}\n```\n"
       "</tool_call>",
       {{"prompt_1", "Tarvik_Bash", R"J({"command":"make"})J"}}},
      {"tagged block inside a fence is one call",
       "```\n<tool_call>{\"name\": \"Tarvik_Bash\", \"arguments\": {\"command\": "
       "\"make\"}}</tool_call>\n```",
       {{"prompt_1", "Tarvik_Bash", R"J({"command":"make"})J"}}},
      // The closing fence of a code block must not open a block that swallows
      // the prose and the opening of the real call.
      {"code block of another language before the call",
       "Plan:\n```python\nprint(1)\n```\nNow the call:\n"
       "```json\n{\"name\": \"glob\", \"arguments\": {\"pattern\": \"*.py\"}}\n```",
       {{"prompt_1", "glob", R"J({"pattern":"*.py"})J"}}},
      {"two fenced blocks with prose between",
       "```json\n{\"name\": \"a\", \"arguments\": {}}\n```\nthen\n"
       "```json\n{\"name\": \"b\", \"arguments\": {}}\n```",
       {{"prompt_1", "a", "{}"}, {"prompt_2", "b", "{}"}}},
      {"inline backticks in prose before a fenced call",
       "Use ```json``` blocks.\n```json\n{\"name\": \"a\", \"arguments\": {}}\n```",
       {{"prompt_1", "a", "{}"}}},
  };
  // Each case runs through expectCalls, so a failed assertion ends only that case.
  for (const auto& c : cases) expectCalls(c.reply, c.want, c.label);
}

// Each payload object is wrapped in tags and must give prompt_1 with the listed name and input.
// The input comes from arguments when it is an object, from the other members (without id and
// type) when arguments is absent, null or a list, and is empty when arguments is a string.
TEST(ExtractToolCalls, ReadsThePayloadLeniently) {
  struct Case {
    const char* label;
    std::string object;
    std::string name, input;
  };
  const Case cases[] = {
      {"arguments object", R"J({"name": "x", "arguments": {"path": "a", "n": 2}})J", "x",
       R"J({"path":"a","n":2})J"},
      {"empty arguments object", R"J({"name": "x", "arguments": {}})J", "x", "{}"},
      {"no arguments: other members become the input",
       R"J({"name": "read_file", "path": "a.txt", "offset": 3})J", "read_file",
       R"J({"path":"a.txt","offset":3})J"},
      {"id and type are not arguments",
       R"J({"id": "c1", "type": "function", "name": "glob", "pattern": "*"})J", "glob",
       R"J({"pattern":"*"})J"},
      {"null arguments: built from the other members",
       R"J({"name": "glob", "arguments": null, "pattern": "*"})J", "glob", R"J({"pattern":"*"})J"},
      {"arguments as a JSON string are dropped",
       R"J({"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"})J", "read_file", "{}"},
      {"arguments as a list: built from the other members",
       R"J({"name": "glob", "arguments": [1, 2], "pattern": "*"})J", "glob",
       R"J({"pattern":"*"})J"},
      {"name is trimmed", R"J({"name": "  read_file \n", "arguments": {}})J", "read_file", "{}"},
      {"name only", R"J({"name": "Tarvik_List_Dir"})J", "Tarvik_List_Dir", "{}"},
  };
  for (const auto& c : cases) {
    // A tagged wrapper means the bare-call pattern plays no part ("a bare call is ignored when a
    // tagged block is present"), so only the reading of the payload is under test.
    expectCalls("<tool_call>" + c.object + "</tool_call>", {{"prompt_1", c.name, c.input}},
                c.label);
  }
}

TEST(ExtractToolCalls, DeletesInvisibleCharactersBeforeScanning) {
  // Six code points, tried one at a time, each expected to vanish before scanning.
  const char* invisible[] = {"\u200B", "\u200C", "\u200D", "\uFEFF", "\u00A0", "\u2060"};
  for (const char* ch : invisible) {
    std::string c = ch;
    // Inside a key, and as white space between tokens.
    std::string reply = "<tool_call>{\"na" + c + "me\":" + c + "\"glob\", \"argu" + c +
                        "ments\": {\"pattern\": \"*.md\"}" + c + "}</tool_call>";
    // quote(c) is used as the label because the raw character would print as nothing.
    expectCalls(reply, {{"prompt_1", "glob", R"J({"pattern":"*.md"})J"}}, quote(c).c_str());
  }
}

// Each reply must give an empty list and no error. These replies are blank text, plain prose, a
// brace in a python fence, a JSON object without a name, and a lone closing tag.
TEST(ExtractToolCalls, NoCallAndNoError) {
  const std::string replies[] = {
      "",
      "   \n",
      "The build passes; nothing more to do.",
      "Some code:\n```python\nprint({'a': 1})\n```",
      "A JSON answer without a name: {\"result\": 1}",
      "</tool_call> stray closing tag only",
  };
  for (const auto& r : replies) {
    auto got = extractToolCalls(r);
    ASSERT_TRUE(got.has_value()) << quote(r) << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << quote(r);
  }
}

// When no call is usable, every problem becomes "call N: …", joined by "; ". N numbers blocks, not
// calls, so one block can contribute several problems. A tagged block with no closing tag instead
// gets a single message about truncation.
TEST(ExtractToolCalls, ReportsEveryProblemWhenNoCallIsUsable) {
  struct Case {
    const char* label;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"reply cut inside a tagged block",
       "Reading it now.\n<tool_call>{\"name\": \"Tarvik_Read_File\", \"arguments\": {\"pa",
       "the tool call block was cut off before its closing tag — the reply appears truncated; "
       "resend one complete tool_call block"},
      {"fenced code without braces", "```\nls -la\n```",
       "call 1: no JSON object found between the tags"},
      {"empty tagged block", "<tool_call></tool_call>",
       "call 1: no JSON object found between the tags"},
      {"invalid JSON", R"J(<tool_call>{"name": "x", "arguments": {},}</tool_call>)J",
       "call 1: invalid JSON; call 1: no usable tool call in the block"},
      {"single quotes are not JSON", "<tool_call>{'name': 'x'}</tool_call>",
       "call 1: invalid JSON; call 1: no usable tool call in the block"},
      {"missing name", R"J(<tool_call>{"arguments": {"path": "a"}}</tool_call>)J",
       "call 1: missing name; call 1: no usable tool call in the block"},
      {"blank name", R"J(<tool_call>{"name": "  ", "arguments": {}}</tool_call>)J",
       "call 1: missing name; call 1: no usable tool call in the block"},
      {"name is a number", R"J(<tool_call>{"name": 5, "arguments": {}}</tool_call>)J",
       "call 1: name is not a string; call 1: no usable tool call in the block"},
      {"name is null", R"J(<tool_call>{"name": null}</tool_call>)J",
       "call 1: name is not a string; call 1: no usable tool call in the block"},
      {"problems of several blocks joined",
       R"J(<tool_call>nothing here</tool_call> <tool_call>{"x": 1} {"name": 2}</tool_call>)J",
       "call 1: no JSON object found between the tags; call 2: missing name; "
       "call 2: name is not a string; call 2: no usable tool call in the block"},
      // The bare pattern stops at the first two closing braces, so a nested
      // argument object leaves a cut match whose only complete object is the
      // arguments: no call is found, and the model is told so.
      {"bare call with a nested object in its arguments",
       R"J({"name": "todo_write", "arguments": {"todos": {"a": 1}}})J",
       "call 1: missing name; call 1: no usable tool call in the block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = extractToolCalls(c.reply);
    // got.has_value() must be false. The streamed size is only used for the failure message.
    ASSERT_FALSE(got.has_value()) << describe(*got).size() << " calls";
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A usable third block is enough to drop the problems of the first two, and it still receives
// prompt_1 because IDs count only calls that parsed.
TEST(ExtractToolCalls, ProblemsAreDroppedWhenAnyCallIsFound) {
  auto got = extractToolCalls(
      R"J(<tool_call>{"name": 1}</tool_call> <tool_call>```bash\nls\n```</tool_call>)J"
      R"J(<tool_call>{"name": "glob", "arguments": {"pattern": "*"}}</tool_call>)J");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "prompt_1");
  EXPECT_EQ((*got)[0].Name, "glob");
}

// The plain definition: a fresh balanced scan from every brace.
std::vector<std::string> scanFromEveryBrace(std::string_view text) {
  // Each brace that is not inside an object already found starts a fresh scan at depth zero. This
  // costs time proportional to the text for every such brace, which is acceptable for the short
  // random texts of the agreement test.
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    int depth = 0;
    bool inString = false;
    size_t end = std::string_view::npos;
    for (size_t j = i; j < text.size() && end == std::string_view::npos; ++j) {
      char c = text[j];
      if (inString) {
        // Inside a string, a backslash consumes the next character too (this ++j plus the loop's
        // ++j), so an escaped quote never ends the string.
        if (c == '\\')
          ++j;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        end = j + 1;
      }
    }
    // An unclosed start emits nothing, and the outer loop moves on to the next brace. That is how
    // "{ {"a": 1}" still yields the inner object.
    if (end == std::string_view::npos) continue;
    out.emplace_back(text.substr(i, end - i));
    // The outer loop resumes just past the object found. Braces inside a reported object never
    // start a scan of their own, so {"b": {"c": 2}} gives only the outer object.
    i = end - 1;
  }
  return out;
}

TEST(ScanJSONObjects, BalancedObjectsLeftToRight) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Worked example for the case "{" {}: the scan starts at the first brace, the quote after it
  // opens a string that never closes, and that start yields nothing. The later "{}" starts clean
  // and is reported.
  const Case cases[] = {
      {R"J({"a": 1})J", {R"J({"a": 1})J"}},
      {R"J(x {"a": "}"} y {"b": {"c": 2}} z)J", {R"J({"a": "}"})J", R"J({"b": {"c": 2}})J"}},
      {R"J({ {"a": 1})J", {R"J({"a": 1})J"}},
      {R"J({"a": "\"}"})J", {R"J({"a": "\"}"})J"}},
      {R"J({"a": "\\"} })J", {R"J({"a": "\\"})J"}},
      {R"J({"s": "{"})J", {R"J({"s": "{"})J"}},
      {R"J("{" {})J", {"{}"}},
      {"}{", {}},
      {"{", {}},
      {R"J({"a": "})J", {}},
      {"{\\", {}},
      {"{\u200B}\u00A0{\u2060\"a\":1}", {"{}", "{\"a\":1}"}},
      {"", {}},
  };
  // The fast scanner is compared case by case with the literal lists above, not with the
  // reference.
  for (const auto& c : cases) EXPECT_EQ(scanJSONObjects(c.text), c.want) << quote(c.text);

  // A reply full of unclosed braces still ends with the object after them.
  std::string braces(200000, '{');
  // 200000 unclosed braces in front of one object. Rescanning from each of them would walk the
  // whole tail every time, about 2·10^10 steps, while the header promises a scan linear in the
  // text.
  EXPECT_EQ(scanJSONObjects(braces + "{\"a\": 1}"), std::vector<std::string>{"{\"a\": 1}"});
}

TEST(ScanJSONObjects, AgreesWithAFreshScanFromEveryBrace) {
  // A fixed seed makes every failing text reproducible. The failing text itself is printed quoted.
  std::mt19937 rng(12);
  // Four characters the scanner treats specially plus two fillers, so random texts often hit
  // strings, escapes, nesting and stray closers.
  const char alphabet[] = {'{', '}', '"', '\\', 'a', ' '};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 47, so the empty text is among the rounds.
    std::string text(rng() % 48, ' ');
    for (auto& c : text) c = alphabet[rng() % sizeof alphabet];
    ASSERT_EQ(scanJSONObjects(text), scanFromEveryBrace(text)) << quote(text);
  }
}

// The 14 built-in tools under their canonical names and their 28 aliases.
const std::vector<std::string>& builtinNames() {
  // 15 canonical names. builtinAliases derives two aliases from each, 30 in all.
  static const std::vector<std::string> names = {
      "Tarvik_Read_File",  "Tarvik_List_Dir",     "Tarvik_Search_Files",     "Tarvik_Grep",
      "Tarvik_Write_File", "Tarvik_Edit_File",    "Tarvik_Delete_File",      "Tarvik_Ask_User",
      "Tarvik_Todo_Write", "Tarvik_Bash",         "Tarvik_Web_Search",       "Tarvik_Web_Fetch",
      "Tarvik_Glob",       "Tarvik_Image_Reader", "Tarvik_Read_Mcp_Resource"};
  return names;
}

std::vector<std::string> builtinAliases() {
  // Each name gives its lower-case form and that form without its first 7 characters. For example,
  // "Tarvik_Bash" gives "tarvik_bash" and "bash".
  std::vector<std::string> out;
  for (const auto& n : builtinNames()) {
    std::string lower = toLowerASCII(n);
    out.push_back(lower);
    out.push_back(lower.substr(7));
  }
  return out;
}

// A reply is botched when it holds a foreign opening tag ending in _tool_call (letters, digits or
// underscores before it, possibly none, and no attributes) or a closing tag of a tool name or
// alias. An opening tag of a tool name alone, an unknown closing tag, and upper-case aliases do
// not count.
TEST(LooksLikeBotchedToolCall, ForeignTagsAndClosingTagsOfToolNames) {
  struct Case {
    std::string reply;
    bool want;
  };
  const Case cases[] = {
      {"<function_tool_call>{\"name\": \"x\"}", true},
      {"<Bash_tool_call>", true},
      {"<_tool_call>", true},
      {"<tool_call>{\"name\": \"x\"", false},  // our own tag is not foreign
      {"<my-tool_call>", false},
      {"<invoke_tool_call attr=1>", false},
      {"<Tarvik_Bash>ls</Tarvik_Bash>", true},
      {"<Tarvik_Bash>ls", false},
      {"<command>ls</command></bash>", true},
      {"</Bash>", false},  // aliases are lower case only
      {"</TARVIK_BASH>", false},
      {"</unknown_tool>", false},
      {"Plain prose about tool calls and </div> tags.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeBotchedToolCall(c.reply), c.want) << quote(c.reply);
  }
  std::vector<std::string> tags = builtinNames();
  for (const auto& a : builtinAliases()) tags.push_back(a);
  // 15 names plus 30 aliases.
  ASSERT_EQ(tags.size(), 45u);
  for (const auto& t : tags) {
    // Every name and alias is tried both ways: its closing tag must count and its opening tag must
    // not.
    EXPECT_TRUE(looksLikeBotchedToolCall("text </" + t + "> more")) << t;
    EXPECT_FALSE(looksLikeBotchedToolCall("text <" + t + "> more")) << t;
  }
}

// The built-in names come first, and the whole string equals tools::Table() joined in table order.
TEST(ToolNames, EveryToolOfTheTableInOrder) {
  std::string got = toolNames();
  EXPECT_TRUE(got.starts_with(joinStrings(builtinNames(), ", "))) << got;
  std::vector<std::string> all;
  for (const auto& t : tools::Table()) all.push_back(t.Name);
  EXPECT_EQ(got, joinStrings(all, ", "));
}

// Registers a tool and answers 0 when the names and the botched-call test
// take it in; the failed checks go to standard error.
int registeredToolChecks() {
  tools::Extend(tools::Extension{
      {tools::Tool{"Render_Chart", "Draws a chart", false, Json()}},
      [](const Context&, const tools::Runner&, const std::string&,
         const Json&) -> std::optional<tools::ToolOutput> { return std::nullopt; }});
  // Read after Extend, so the registered tool must already appear in it.
  const std::string names = toolNames();
  const std::pair<const char*, bool> checks[] = {
      {"names end with the registered tool",
       names == joinStrings(builtinNames(), ", ") + ", Render_Chart"},
      {"the nudge lists it",
       botchedCallNudge().find("Tarvik_Read_Mcp_Resource, Render_Chart. ") != std::string::npos},
      {"its closing tag is botched", looksLikeBotchedToolCall("x </Render_Chart>")},
      // Registered tools have no aliases.
      {"its lower-case tag is not", !looksLikeBotchedToolCall("x </render_chart>")},
      {"built-in aliases still are", looksLikeBotchedToolCall("x </glob>")},
  };
  int failed = 0;
  for (const auto& [what, passed] : checks) {
    if (passed) continue;
    std::fprintf(stderr, "failed: %s\n", what);
    ++failed;
  }
  // Exit code 0 only when all five checks passed.
  return failed == 0 ? 0 : 1;
}

// A registered tool stays in the process-wide table, so it is registered in
// a child process and the other tests of this binary keep the plain table.
TEST(RegisteredToolsDeathTest, JoinTheNamesAndTheClosingTags) {
  // The death test runs the checks in a child process and requires exit code 0. The empty pattern
  // accepts whatever the child printed.
  EXPECT_EXIT(std::exit(registeredToolChecks()), ::testing::ExitedWithCode(0), "");
}

// The nudge is pinned in full, with toolNames() spliced in, so any change to the tool table also
// changes this text.
TEST(BotchedCallNudge, NamesTheFormatAndEveryTool) {
  EXPECT_EQ(botchedCallNudge(),
            "Your previous reply tried to call a tool but did not use the required format, so it "
            "was not executed. To call a tool, end your reply with exactly one block of the form: "
            "<tool_call>{\"name\": \"tool_name\", \"arguments\": {...}}</tool_call> (valid JSON on "
            "one line). Available tools: " +
                toolNames() +
                ". Please resend the tool call using that exact format. If the task is actually "
                "done, simply answer in plain text with no tool_call block.");
}

TEST(ToolCatalog, SortedSchemasCutAt300Bytes) {
  Json unsorted = Json::object();
  unsorted["type"] = "object";
  unsorted["required"] = Json::array({"path"});
  unsorted["properties"] = Json{{"path", Json{{"type", "string"}, {"description", "A <path>"}}}};
  std::string sorted =
      R"J({"properties":{"path":{"description":"A \u003cpath\u003e","type":"string"}},"required":["path"],"type":"object"})J";

  // A 6-byte opening `{"d":"`, 292 x's and a 2-byte close make exactly 300 bytes.
  std::string exactly300 = R"J({"d":")J" + std::string(300 - 8, 'x') + R"J("})J";
  ASSERT_EQ(exactly300.size(), 300u);
  // 6 + 400 + 2 = 408 bytes, which is over 300, so only the first 299 bytes are kept, followed by
  // "…".
  std::string over = R"J({"d":")J" + std::string(400, 'y') + R"J("})J";
  // "é" takes bytes 298 and 299 of the encoded text: the cut at 299 bytes
  // keeps whole characters.
  std::string accented =
      R"J({"d":")J" + std::string(292, 'z') + "é" + std::string(20, 'z') + R"J("})J";

  struct Case {
    const char* label;
    Json schema;
    std::string want;
  };
  // For accented, 6 + 292 = 298 bytes come before the 2-byte "é" at offsets 298 and 299. A
  // 299-byte cut would keep half of it, so the cut falls back to 298 bytes.
  const Case cases[] = {
      {"keys sorted at every level", unsorted, sorted},
      {"null schema", Json(), "null"},
      {"schema that is a string", Json("object"), "null"},
      {"schema that is a list", Json::array({1, 2}), "null"},
      {"empty object", Json::object(), "{}"},
      {"exactly 300 bytes is kept", Json::parse(exactly300), exactly300},
      {"over 300 bytes: 299 bytes and an ellipsis", Json::parse(over), over.substr(0, 299) + "…"},
      {"the cut never splits a character", Json::parse(accented), accented.substr(0, 298) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(toolCatalog({{"Tool_X", "Does x.", c.schema}}),
              "- Tool_X: Does x.\n  arguments: " + c.want + "\n");
  }

  // No entries give an empty string.
  EXPECT_EQ(toolCatalog({}), "");
  // Entries keep the given order, and names such as "mcp.fs.read" are written unchanged.
  EXPECT_EQ(toolCatalog({{"a", "first", Json::object()}, {"mcp.fs.read", "second", Json()}}),
            "- a: first\n  arguments: {}\n- mcp.fs.read: second\n  arguments: null\n");
}

TEST(ProtocolSection, HeadingThenTheFourInstructionsInOrder) {
  // Only anchors are checked, not the full text, so the wording between them may change.
  std::string s = protocolSection();
  EXPECT_TRUE(s.starts_with("# Tool use protocol\n")) << s;
  const std::string anchors[] = {
      // 1. the block form
      R"J(<tool_call>{"name": "tool_name", "arguments": { ... }}</tool_call>)J",
      // 2. the rules and the result form
      "single line",
      "One tool call per reply",
      R"J(<tool_result name="..." status="ok|error">output</tool_result>)J",
      "Never invent",
      // 3. paging advice
      "Tarvik_Read_File",
      "offset = total/2",
      "Never fall back to Tarvik_Bash just to view a file",
      // 4. plain prose when done
      "plain prose with no tool_call block",
  };
  size_t at = 0;
  // Each search starts after the previous anchor, so a missing anchor and a misplaced anchor both
  // fail here.
  for (const auto& a : anchors) {
    size_t found = s.find(a, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << a << "\n" << s;
    at = found + a.size();
  }
}

// The status comes from the call, whatever the text says: a file may read
// "ERROR" or "User declined".
TEST(ResultBlock, StatusFormatAndClip) {
  struct Case {
    const char* label;
    std::string result;
    bool failed;
    std::string status;
  };
  const Case cases[] = {
      {"plain output", "file1\nfile2", false, "ok"},
      {"a file that says ERROR", "ERROR: file not found", false, "ok"},
      {"a file that says declined", "note: User declined earlier", false, "ok"},
      {"a failure", "ERROR: file not found", true, "error"},
      {"a refusal", "User declined to run this tool.", true, "error"},
      {"empty result", "", false, "ok"},
  };
  // The expected layout is the name, then the id, then the status, with the result between
  // newlines and a trailing newline after the closing tag.
  toolCall call{"prompt_1", "read_file", Json::object()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(resultBlock(call, c.result, c.failed),
              "<tool_result name=\"read_file\" id=\"prompt_1\" status=\"" + c.status + "\">\n" +
                  c.result + "\n</tool_result>\n");
  }

  // A quote and a newline in the name come out as \" and \n inside the name attribute.
  toolCall odd{"prompt_7", "we\"ird\nname", Json::object()};
  EXPECT_TRUE(resultBlock(odd, "x", false)
                  .starts_with(R"J(<tool_result name="we\"ird\nname" id="prompt_7" status="ok">)J"))
      << resultBlock(odd, "x", false);

  // Long results are clipped to 6000 bytes.
  std::string longResult = std::string(7000, 'a');
  // 7000 bytes go through clip at 6000, and the truncation marker sits before the newline that
  // precedes the closing tag.
  std::string block = resultBlock(call, longResult, true);
  EXPECT_EQ(block, "<tool_result name=\"read_file\" id=\"prompt_1\" status=\"error\">\n" +
                       std::string(6000, 'a') + "\n…[truncated]\n</tool_result>\n");
}

// The hint depends on the reply's text. "node -e" or "python -c" gives scriptHint, even when
// escaped quotes are also present (as in the node case). Escaped quotes alone give quoteHint, and
// anything else gives plainHint. From the second unparsable reply in a row, the schema note with
// the catalogue follows the hint.
TEST(UnparsableReplyBlock, HintsCatalogueFromTheSecondFailureAndClippedEcho) {
  const Error err("call 1: invalid JSON");
  const std::string catalog = "- Tarvik_Glob: Find files\n  arguments: {}\n";
  const std::string plainHint =
      R"J(Reply with exactly one <tool_call>{"name": ..., "arguments": {...}}</tool_call> block.)J";
  const std::string scriptHint =
      "Inline scripts with nested quotes break JSON. Instead: use Tarvik_Write_File to save a temp "
      ".js/.py file, then run it with Tarvik_Bash.";
  const std::string quoteHint =
      "Escape quotes carefully or prefer single quotes inside command strings; simpler commands "
      "parse more reliably.";
  // Starts with a blank line and ends with the catalogue exactly as passed.
  const std::string schemaNote =
      "\n\nYour previous calls did not parse. Use the EXACT argument names from these schemas and "
      "do not invent fields:\n" +
      catalog;

  struct Case {
    const char* label;
    std::string reply;
    int inARow;
    std::string hint;
  };
  const Case cases[] = {
      {"plain reply", "<tool_call>{'name': 'x'}</tool_call>", 1, plainHint},
      {"node -e", R"J(<tool_call>{"name": "bash", "command": "node -e \"x\""})J", 1, scriptHint},
      {"python -c", "run python -c 'print(1)'", 1, scriptHint},
      {"escaped quotes", R"J(<tool_call>{"command": "echo \"hi\"</tool_call>)J", 1, quoteHint},
      {"second in a row carries the catalogue", "<tool_call>{</tool_call>", 2,
       plainHint + schemaNote},
      {"third in a row too", "<tool_call>{</tool_call>", 3, plainHint + schemaNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The block is the error message, the echoed reply, a newline and the hint. Unlike
    // resultBlock, there is no newline before or after the closing tag.
    EXPECT_EQ(unparsableReplyBlock(c.reply, err, c.inARow, catalog),
              "<tool_result status=\"error\">your tool call could not be parsed: call 1: invalid "
              "JSON\nYou wrote:\n" +
                  c.reply + "\n" + c.hint + "</tool_result>");
  }

  // A 500-byte reply is echoed as its first 400 bytes plus clip's marker.
  std::string longReply = std::string(500, 'r');
  std::string block = unparsableReplyBlock(longReply, err, 1, catalog);
  EXPECT_NE(block.find("\nYou wrote:\n" + std::string(400, 'r') + "\n…[truncated]\n" + plainHint),
            std::string::npos)
      << block;
}

// n counts bytes, and the cut backs up to a character start. For "héllo" with n = 2, "é" would end
// at byte 3, so only "h" is kept; with n = 3 it fits. The marker appears whenever anything was
// cut, even with n = 0, but not for an empty text.
TEST(Clip, CutsAtCharacterBoundariesAndMarksTheCut) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 3, "abc\n…[truncated]"},
      {"héllo", 2, "h\n…[truncated]"},
      {"héllo", 3, "hé\n…[truncated]"},
      {"abc", 0, "\n…[truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.n), c.want) << quote(c.text) << " " << c.n;
}

}  // namespace
}  // namespace tarvik::engine::agent
