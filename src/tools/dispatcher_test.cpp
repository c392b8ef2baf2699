/*
 * Tests the tool dispatcher end to end: the catalogue from ToolSchemas, name matching and argument
 * decoding in ExecuteTool, each workspace, document and command tool run against a temporary
 * workspace folder, fmtBytes, and the crash containment of safeExecuteTool. The network tools run
 * against a local fake server. The helpers run, contentJson, slurp and spit wrap calls and file
 * access, so each test can compare exact content and aiMessage texts. Crash tests add throwing
 * tools through the dispatcher's test seam and remove them in TearDown. Service tests point every
 * service base-URL variable at the fake server and clear the vision model source afterwards.
 */
#include "tools/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {

// Test seam of the dispatcher: extra tools by normalised name (an empty
// function removes one). Not part of the public header.
namespace dispatcher_testing {
// Adds a tool under a normalised name, so a call such as " Explode " reaches "explode" through the
// usual trimming and case folding; nullptr removes it again. The registry outlives a single test,
// so any test that registers a tool must remove it in its teardown, or later tests would still see
// it.
void registerTestTool(const std::string& normalizedName,
                      std::function<ToolResult(const Context&, std::string_view, std::string_view,
                                               std::string_view, std::string_view)>
                          tool);
}  // namespace dispatcher_testing

namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::TempDir;

// Every call uses the id "call_1", so tests can check that the id comes back unchanged. The
// default context is never cancelled; only the cancellation test passes its own.
ToolResult run(std::string_view name, std::string_view args, std::string_view workspace,
               const Context& ctx = Context::background()) {
  return ExecuteTool(ctx, "call_1", name, args, workspace);
}

// Decodes the page-facing content as JSON. If it is not JSON, the failure is recorded together
// with the raw text, and a default Json is returned so the expectations after it fail rather than
// passing silently.
Json contentJson(const ToolResult& r) {
  auto j = parseJSON(r.content);
  EXPECT_TRUE(j.has_value()) << r.content;
  return j ? *j : Json();
}

// The 1 << 26 byte cap (64 MiB) sits well above the 25 MB zip limit, so any file a tool writes
// here can be read back whole. A failed read is recorded and yields "".
std::string slurp(const std::string& path) {
  auto text = readFile(path, 1 << 26);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : "";
}

// Parent folders are created first, because nested fixtures such as sub/x.txt need them. The
// ASSERT ends only this helper; the calling test carries on.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(writeFileAtomic(path, text, 0644).has_value()) << path;
}

// --- catalogue ---

std::vector<std::string> names(const Json& tools) {
  // Keeps each definition's function.name in catalogue order, so the tests compare the order as
  // well as the set of names.
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

// The twelve base tools come first in fixed order, and the five workspace tools are appended after
// them only when requested.
TEST(ToolSchemas, TwelveOrSeventeenToolsInCatalogueOrder) {
  const std::vector<std::string> base = {"web_search",       "generate_image", "generate_audio",
                                         "generate_music",   "describe_image", "run_code",
                                         "transcribe_audio", "create_zip",     "create_pdf",
                                         "create_docx",      "create_csv",     "download_file"};
  std::vector<std::string> all = base;
  for (const char* n : {"write_file", "delete_file", "read_file", "list_files", "run_command"})
    all.push_back(n);
  EXPECT_EQ(names(ToolSchemas(false)), base);
  EXPECT_EQ(names(ToolSchemas(true)), all);
}

// Json objects are ordered maps, so every level lists its keys in ascending order: "function"
// before "type", and "description", "name", "parameters".
TEST(ToolSchemas, DefinitionShapeAndKeyOrder) {
  for (const auto& t : ToolSchemas(true)) {
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    // Maps, not records: keys ascending at every level.
    EXPECT_EQ(keys, (std::vector<std::string>{"function", "type"}));
    EXPECT_EQ(t["type"], "function");
    keys.clear();
    for (auto it = t["function"].begin(); it != t["function"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"description", "name", "parameters"}));
    const Json& p = t["function"]["parameters"];
    EXPECT_EQ(p["type"], "object");
    EXPECT_TRUE(p["properties"].is_object());
    keys.clear();
    // Within parameters, "properties" sorts first and "type" last; "required", where present,
    // falls between them.
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "properties");
    EXPECT_EQ(keys.back(), "type");
  }
  // Compact, HTML-safe text as sent on the wire.
  std::string wire = encodeJSON(ToolSchemas(true));
  // The encoded catalogue is one line with no newlines and begins with web_search. Its create_pdf
  // fragment shows properties and nested keys sorted alphabetically.
  EXPECT_EQ(wire.find('\n'), std::string::npos);
  EXPECT_TRUE(wire.starts_with("[{\"function\":{\"description\":\"Search the live web"))
      << wire.substr(0, 80);
  EXPECT_NE(wire.find("\"name\":\"create_pdf\",\"parameters\":{\"properties\":{\"content\":{"
                      "\"description\":\"Full body text. Newlines become paragraphs.\",\"type\":"
                      "\"string\"},\"filename\":"),
            std::string::npos);
  // write_file's required list stays ["path","content"]: arrays keep the order they were declared
  // in, unlike object keys. The list is the last key before "type" closes the function.
  EXPECT_NE(
      wire.find("\"required\":[\"path\",\"content\"],\"type\":\"object\"}},\"type\":\"function\"}"),
      std::string::npos);
}

// Checks the full parameter surface of all seventeen tools, with each case in catalogue order.
TEST(ToolSchemas, RequiredListsAndProperties) {
  struct Case {
    const char* tool;
    std::vector<std::string> properties;               // ascending: "properties" is a map
    std::optional<std::vector<std::string>> required;  // nullopt: no "required" key
  };
  const std::vector<Case> cases = {
      {"web_search", {"query"}, std::vector<std::string>{"query"}},
      {"generate_image", {"prompt"}, std::vector<std::string>{"prompt"}},
      {"generate_audio", {"text", "voice"}, std::vector<std::string>{"text"}},
      {"generate_music", {"instrumental", "prompt"}, std::vector<std::string>{"prompt"}},
      {"describe_image", {"image_url"}, std::vector<std::string>{"image_url"}},
      {"run_code", {"code", "language", "version"}, std::vector<std::string>{"code"}},
      {"transcribe_audio", {"audio", "url"}, std::vector<std::string>{}},
      {"create_zip", {"files", "path"}, std::vector<std::string>{"files"}},
      {"create_pdf", {"content", "filename", "title"}, std::vector<std::string>{"content"}},
      {"create_docx", {"content", "filename", "title"}, std::vector<std::string>{"content"}},
      {"create_csv", {"filename", "headers", "rows"}, std::vector<std::string>{"rows"}},
      {"download_file", {"filename", "path", "url"}, std::vector<std::string>{"url"}},
      {"write_file", {"append", "content", "path"}, std::vector<std::string>{"path", "content"}},
      {"delete_file", {"path"}, std::vector<std::string>{"path"}},
      {"read_file", {"path"}, std::vector<std::string>{"path"}},
      {"list_files", {"path"}, std::nullopt},
      {"run_command", {"command", "timeout_ms"}, std::vector<std::string>{"command"}},
  };
  Json tools = ToolSchemas(true);
  // Cases are matched to tools by position, so a change in tool count or order fails here first.
  ASSERT_EQ(tools.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Json& params = tools[i]["function"]["parameters"];
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(tools[i]["function"]["name"], c.tool);
    std::vector<std::string> props;
    for (auto it = params["properties"].begin(); it != params["properties"].end(); ++it)
      props.push_back(it.key());
    EXPECT_EQ(props, c.properties);
    // An empty required list (transcribe_audio, where either audio or url may be given) is
    // different from having no "required" key at all (list_files).
    if (c.required) {
      ASSERT_TRUE(params.contains("required"));
      ASSERT_TRUE(params["required"].is_array());
      EXPECT_EQ(params["required"].get<std::vector<std::string>>(), *c.required);
    } else {
      EXPECT_FALSE(params.contains("required"));
    }
  }
}

// Returns the tool's "function" object. When the name is missing, the failure is recorded and a
// static null Json is returned, so the caller still gets a reference it can use.
const Json& findTool(const Json& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t["function"]["name"] == name) return t["function"];
  static const Json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

TEST(ToolSchemas, ExactDescriptionsAndParameterTypes) {
  Json tools = ToolSchemas(true);
  struct Case {
    const char* tool;
    const char* description;
  };
  // Descriptions are the text the model reads, so they are compared word for word.
  for (const Case& c : std::vector<Case>{
           {"web_search",
            "Search the live web for fresh information. Use when the user asks about something "
            "time-sensitive or factual and you are not certain."},
           {"generate_music", "Generate a short music clip from a text prompt. Returns a URL."},
           {"transcribe_audio",
            "Transcribe audio to text using Whisper. Pass an audio data URI or URL. Returns the "
            "transcribed text. Supports Persian, English, Arabic, and all languages."},
           {"download_file",
            "Download a file from a URL and deliver it to the user as a downloadable file card. "
            "Use when the user asks to download an image, document, or any file from a link."},
           {"delete_file", "Delete a file from the workspace folder."},
           {"list_files", "List files in the workspace folder (default: root)."},
       }) {
    EXPECT_EQ(findTool(tools, c.tool)["description"], c.description) << c.tool;
  }
  // run_code's description is only checked for its closing sentence about what the tool returns.
  const Json& runCode = findTool(tools, "run_code");
  EXPECT_NE(
      runCode["description"].get<std::string>().find("Returns stdout, stderr, and exit code."),
      std::string::npos);
  EXPECT_EQ(runCode["parameters"]["properties"]["version"]["description"],
            "Optional runtime version (e.g., \"3.10\", \"1.20\").");

  // generate_audio's "text" property has a type but no description, so the whole property object
  // is just {"type":"string"}.
  const Json& audio = findTool(tools, "generate_audio")["parameters"]["properties"];
  EXPECT_EQ(audio["text"], Json({{"type", "string"}}));  // no description
  EXPECT_EQ(audio["voice"]["description"], "Optional voice name (e.g. alloy, echo, nova).");

  // Zip members are objects with no required list of their own, so the dispatcher has to handle a
  // blank or missing name itself, as the counted-members case below shows.
  const Json& zip = findTool(tools, "create_zip")["parameters"]["properties"]["files"];
  EXPECT_EQ(zip["type"], "array");
  EXPECT_EQ(zip["items"]["type"], "object");
  EXPECT_FALSE(zip["items"].contains("required"));
  EXPECT_EQ(zip["items"]["properties"]["name"]["description"],
            "File name inside the zip, e.g. index.html or css/style.css.");

  // A CSV row is an array of string arrays, i.e. {"items":{"type":"string"},"type":"array"} nested
  // under items.
  const Json& rows = findTool(tools, "create_csv")["parameters"]["properties"]["rows"];
  EXPECT_EQ(rows["items"], Json({{"items", {{"type", "string"}}}, {"type", "array"}}));
  EXPECT_EQ(findTool(tools, "run_command")["parameters"]["properties"]["timeout_ms"]["type"],
            "integer");
  EXPECT_EQ(findTool(tools, "write_file")["parameters"]["properties"]["append"]["type"], "boolean");
}

// --- dispatch ---

TEST(ExecuteTool, AliasesAreTrimmedAndCaseFoldedButTheNameIsKept) {
  TempDir ws;
  // Surrounding spaces and mixed case still reach write_file, and the file really is written.
  ToolResult w = run(" Write_File ", R"({"path":"a.txt","content":"hello"})", ws.path());
  EXPECT_FALSE(w.isError) << w.content;
  // The result echoes the name exactly as the model sent it, spaces included, so the reply can be
  // matched to the call.
  EXPECT_EQ(w.name, " Write_File ");
  EXPECT_EQ(w.id, "call_1");
  EXPECT_EQ(slurp(ws.file("a.txt")), "hello");

  // Every command alias reaches the command tool.
  for (const char* alias : {"TERMINAL", "bash", "Shell", "run_cmd", "run_command"}) {
    // printf prints "hi" with no newline, so "output" must equal "hi" exactly for each alias.
    ToolResult r = run(alias, R"({"command":"printf hi"})", ws.path());
    SCOPED_TRACE(alias);
    EXPECT_FALSE(r.isError) << r.content;
    EXPECT_EQ(r.name, alias);
    EXPECT_EQ(contentJson(r)["output"], "hi");
  }
  // Code and transcription aliases, seen through their own validation texts.
  for (const char* alias : {"code", "RUN_CODE", "exec_code", "execute_code"}) {
    // Two spaces count as no code, so the blank check trims first; the same message for every
    // alias shows they all reach run_code.
    EXPECT_EQ(run(alias, R"({"code":"  "})", ws.path()).content,
              "run_code: no code provided. Pass {\"code\": \"...\", \"language\": \"python\"}")
        << alias;
  }
  for (const char* alias : {"audio_to_text", " transcribe_audio"}) {
    // An empty object gives neither audio nor url; the leading space in " transcribe_audio" is
    // trimmed away like any other.
    EXPECT_EQ(run(alias, "{}", ws.path()).content,
              "transcribe_audio: no audio provided. Pass the audio data URI or URL.")
        << alias;
  }
  // web_fetch is dispatched though it is not in the catalogue.
  ToolResult f = run("web_fetch", R"({"url":" "})", ws.path());
  // A blank url is caught before any fetch, with web_fetch's own "failed:" prefix.
  EXPECT_TRUE(f.isError);
  EXPECT_EQ(f.content, "web_fetch failed: empty url");
}

TEST(ExecuteTool, UnknownToolNamesTheToolAsWritten) {
  // No workspace is needed to reject a name that no tool has.
  ToolResult r = run(" Fly_Away ", "{}", "");
  EXPECT_TRUE(r.isError);
  // The name is put into the message as written, so the colon is followed by two spaces: one from
  // the message and one from the name.
  EXPECT_EQ(r.content, "unknown tool:  Fly_Away ");
  EXPECT_EQ(r.name, " Fly_Away ");
  EXPECT_TRUE(r.aiMessage.empty());
}

TEST(ExecuteTool, BadArgumentsCarryTheDecoderMessage) {
  TempDir ws;
  struct Case {
    const char* tool;
    const char* args;
    const char* want;  // exact text, or "" for any decoder message
  };
  // Each case fails while decoding, before the tool does any work; "" in want accepts any decoder
  // text that follows the prefix.
  for (const Case& c : std::vector<Case>{
           {"read_file", "{not json", ""},
           {"read_file", "", ""},
           {"read_file", R"({"path":5})", "bad arguments: json: field \"path\" is not a string"},
           {"run_command", R"({"command":"ls","timeout_ms":"soon"})",
            "bad arguments: json: field \"timeout_ms\" is not an integer"},
           {"create_csv", R"({"rows":[["a"],[1]]})", ""},
           {"create_csv", R"({"headers":["a",2],"rows":[["a"]]})",
            "bad arguments: json: field \"headers\" is not an array of strings"},
           {"create_zip", R"({"files":"x"})", ""},
           {"generate_music", R"({"prompt":true})", ""},
       }) {
    ToolResult r = run(c.tool, c.args, ws.path());
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(r.aiMessage.empty());
    // Where the exact decoder text matters (a wrong scalar type), it names the field and the type
    // it expected.
    if (*c.want) {
      EXPECT_EQ(r.content, c.want);
    } else {
      EXPECT_TRUE(r.content.starts_with("bad arguments: ")) << r.content;
      EXPECT_GT(r.content.size(), std::string("bad arguments: ").size());
    }
  }
}

TEST(ExecuteTool, ListFilesIgnoresUndecodableArgumentsAndListsTheRoot) {
  // Fixtures: one file at the root and one file in a subfolder, so the listing shows both kinds of
  // entry.
  TempDir ws;
  spit(ws.file("b.txt"), "b");
  spit(ws.file("sub/x.txt"), "x");
  // list_files is the one tool that treats undecodable or wrongly typed arguments as "no path" and
  // lists the root instead of failing.
  for (const char* args : {"this is not json", "", R"({"path":7})"}) {
    ToolResult r = run("list_files", args, ws.path());
    EXPECT_FALSE(r.isError) << args << ": " << r.content;
    // Entries are sorted and folders carry a trailing slash; "path" comes back as "" for the root.
    EXPECT_EQ(r.content, R"({"files":["b.txt","sub/"],"path":""})") << args;
  }
  EXPECT_EQ(run("list_files", R"({"path":"sub"})", ws.path()).content,
            R"({"files":["x.txt"],"path":"sub"})");
  fs::create_directories(ws.file("empty"));
  // An empty folder gives "files": null rather than an empty array.
  EXPECT_EQ(run("list_files", R"({"path":"empty"})", ws.path()).content,
            R"({"files":null,"path":"empty"})");
  // A path above the workspace is refused with list_files' failure prefix rather than listed.
  ToolResult bad = run("list_files", R"({"path":"../"})", ws.path());
  EXPECT_TRUE(bad.isError);
  EXPECT_TRUE(bad.content.starts_with("list_files failed: ")) << bad.content;
}

TEST(ExecuteTool, ReadFileEscapesMarkupInsideTheJson) {
  TempDir ws;
  spit(ws.file("page.html"), "<p>a & b</p>");
  // The path is echoed as given ("./page.html") rather than cleaned.
  ToolResult r = run("read_file", R"({"path":"./page.html"})", ws.path());
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(
      r.content,
      "{\"content\":\"\\u003cp\\u003ea \\u0026 b\\u003c/p\\u003e\",\"path\":\"./page.html\"}");
  EXPECT_TRUE(r.aiMessage.empty());
  ToolResult missing = run("read_file", R"({"path":"nope.txt"})", ws.path());
  EXPECT_TRUE(missing.isError);
  EXPECT_TRUE(missing.content.starts_with("read_file failed: ")) << missing.content;
}

// --- write_file ---

TEST(WriteFileTool, SuccessReportsTheAbsolutePathAndHowToContinue) {
  TempDir ws;
  std::string abs = (fs::path(ws.path()) / "src" / "app.js").string();
  // The backslash in "src\\app.js" is a folder separator, so the file lands at src/app.js. "héllo"
  // is 6 bytes, because é takes two bytes in UTF-8.
  ToolResult r = run("write_file", R"({"path":"src\\app.js","content":"héllo"})", ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  // Every value in this record is a string ("false", "6", "true"), not a JSON boolean or number,
  // unlike the command tool's record.
  EXPECT_EQ(r.content, encodeJSON(Json{{"absPath", abs},
                                       {"append", "false"},
                                       {"bytes", "6"},
                                       {"ok", "true"},
                                       {"path", "src\\app.js"}}));
  // The follow-up hint repeats the path as the model wrote it, backslash included, so that an
  // append call names the same file.
  EXPECT_EQ(r.aiMessage,
            "File written successfully at " + abs +
                " (6 bytes). If the file is still incomplete, continue with "
                "{\"path\":\"src\\app.js\",\"content\":\"<next part>\",\"append\":true}. Verify "
                "with read_file once complete, and tell the user the absolute file path.");

  // Appending with a forward-slash path reaches the same file the backslash path created.
  ToolResult a =
      run("write_file", R"({"path":"src/app.js","content":"!","append":true})", ws.path());
  ASSERT_FALSE(a.isError) << a.content;
  EXPECT_EQ(contentJson(a)["append"], "true");
  EXPECT_EQ(contentJson(a)["bytes"], "1");
  // The count is the appended bytes only, with no plural form: "(1 bytes)".
  EXPECT_TRUE(a.aiMessage.starts_with("File appended successfully at " + abs + " (1 bytes)."));
  EXPECT_EQ(slurp(abs), "héllo!");
}

// A NUL would end the name at the system call: the file must not be written
// under a shorter name while the model is told the full one.
TEST(WriteFileTool, NamesTheFileSystemCannotTakeAreRefused) {
  TempDir ws;
  ToolResult nul = run("write_file", R"({"path":"notes\u0000.txt","content":"x"})", ws.path());
  EXPECT_TRUE(nul.isError);
  // The NUL is shown as \x00 inside quotes in the message, and nothing at all is created.
  EXPECT_EQ(nul.content, "write_file failed: invalid path (holds a NUL byte): \"notes\\x00.txt\"");
  EXPECT_TRUE(fs::is_empty(ws.path()));
  // A single name of 256 bytes goes over the per-name limit of 255.
  ToolResult longName = run(
      "write_file", encodeJSON(Json{{"path", std::string(256, 'n')}, {"content", "x"}}), ws.path());
  EXPECT_TRUE(longName.isError);
  EXPECT_TRUE(
      longName.content.starts_with("write_file failed: file name too long (over 255 bytes)"))
      << longName.content;
  // The longest legal name still works.
  ToolResult legal =
      run("write_file", encodeJSON(Json{{"path", "d/" + std::string(255, 'n')}, {"content", "x"}}),
          ws.path());
  // A 257-byte path made of "d/" plus a 255-byte name is accepted, so the limit applies to each
  // name in the path, not to the whole path.
  EXPECT_FALSE(legal.isError) << legal.content;
  EXPECT_EQ(slurp(ws.file("d/" + std::string(255, 'n'))), "x");
}

TEST(WriteFileTool, CutOffArgumentsExplainHowToChunk) {
  TempDir ws;
  // Arguments cut off mid-JSON get this instruction text instead of a decoder message, so the
  // model learns to split the file rather than repeat the call.
  const std::string cutOff =
      "Your write_file call was CUT OFF by the output length limit — the JSON arguments never "
      "finished, so NOTHING was written. Do NOT retry the same giant call. Split the file into "
      "chunks: first call write_file with the FIRST part only (under ~300 lines), then continue "
      "with {\"path\":\"<same path>\",\"content\":\"<next part>\",\"append\":true} until the "
      "file is complete.";
  // Three ways of being cut off: inside a string after a newline, right after an escaping
  // backslash, and after a complete value but before the closing brace.
  for (const char* args : {R"({"path":"big.txt","content":"line 1\nline 2)",
                           R"({"path":"big.txt","content":"ends in an escape \)",
                           R"({"path":"big.txt","content":"x")"}) {
    ToolResult r = run("write_file", args, ws.path());
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.content, cutOff) << args;
    EXPECT_TRUE(r.aiMessage.empty());
  }
  // None of the cut-off calls created the file.
  EXPECT_FALSE(fs::exists(ws.file("big.txt")));
  // Complete but wrong JSON is an ordinary decoding failure.
  ToolResult r = run("write_file", R"({"path":"a.txt","content":12})", ws.path());
  EXPECT_EQ(r.content, "bad arguments: json: field \"content\" is not a string");
  r = run("write_file", R"({"path":"a.txt",,})", ws.path());
  EXPECT_TRUE(r.content.starts_with("bad arguments: ")) << r.content;
}

TEST(WriteFileTool, NoWorkspaceAsksForAFolder) {
  // An all-space workspace is treated as none, so the value is trimmed before it is checked.
  for (const char* ws : {"", "   "}) {
    ToolResult r = run("write_file", R"({"path":"a.txt","content":"x"})", ws);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.content,
              "No workspace folder selected. The user was asked to pick a folder but none is "
              "available yet. Tell the user: click the Folder button to select a workspace "
              "folder, then say \"continue\". Until a folder is selected, output the code as a "
              "fenced code block in your reply instead of calling write_file.");
  }
  // Other tools keep their own prefix in front of the same failure.
  EXPECT_EQ(run("read_file", R"({"path":"a.txt"})", "").content,
            "read_file failed: no workspace folder selected");
  // With a real workspace, a path that climbs out of it is refused before anything is written.
  TempDir ws;
  ToolResult escape = run("write_file", R"({"path":"../x.txt","content":"x"})", ws.path());
  EXPECT_EQ(escape.content, "write_file failed: unsafe path: ../x.txt");
}

// --- documents ---

TEST(DocumentTools, CsvNeedsRowsAndReportsTheRowCount) {
  TempDir ws;
  // Both an empty rows array and a missing rows key give the same refusal.
  ToolResult none = run("create_csv", R"({"headers":["a","b"],"rows":[]})", ws.path());
  EXPECT_TRUE(none.isError);
  EXPECT_EQ(none.content, "create_csv: provide at least one row of data.");
  EXPECT_EQ(run("create_csv", R"({"headers":["a"]})", ws.path()).content,
            "create_csv: provide at least one row of data.");

  // One header and one cell are JSON null, and one cell holds a comma.
  ToolResult r =
      run("create_csv", R"({"headers":["a",null],"rows":[["1","x,y"],["2",null]]})", ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  EXPECT_EQ(r.aiMessage,
            "CSV file created and delivered to the user (2 data rows). Tell the user it's ready "
            "and summarize its contents briefly. Do NOT include the data URI in your response.");
  Json card = contentJson(r);
  EXPECT_EQ(card["kind"], "csv");
  EXPECT_EQ(card["name"], "data.csv");
  EXPECT_EQ(card["path"], "generated/data.csv");
  // A null header or cell reads as an empty field.
  const std::string csv = "a,\r\n1,\"x,y\"\r\n2,\r\n";
  // Worked size: "a,\r\n" is 4 bytes, "1,\"x,y\"\r\n" is 9 and "2,\r\n" is 4, 17 in all. Rows end
  // in CRLF, and the field with a comma is quoted.
  EXPECT_EQ(card["size"], csv.size());
  // The media type carries "; charset=utf-8" with a space before the base64 marker.
  EXPECT_EQ(card["dataUri"], "data:text/csv; charset=utf-8;base64," + base64Encode(csv));
  EXPECT_EQ(slurp(ws.file("generated/data.csv")), csv);
  // Record field order, not alphabetical.
  EXPECT_TRUE(r.content.starts_with("{\"kind\":\"csv\",\"name\":\"data.csv\",\"size\":"))
      << r.content;
}

TEST(DocumentTools, TextLimitIsTwoMebibytes) {
  TempDir ws;
  // Many short lines, so the writers' work stays small.
  std::string atLimit;
  while (atLimit.size() < kMaxDocumentTextBytes) atLimit += "0123456789abcdef\n";
  // Lines of 17 bytes are appended until the size passes the limit, then cut to exactly 2097152
  // bytes, which is allowed.
  atLimit.resize(kMaxDocumentTextBytes);
  ASSERT_EQ(atLimit.size(), 2097152u);
  for (const char* tool : {"create_pdf", "create_docx"}) {
    SCOPED_TRACE(tool);
    // Exactly at the limit succeeds for both writers.
    ToolResult ok = run(tool, encodeJSON(Json{{"content", atLimit}}), ws.path());
    EXPECT_FALSE(ok.isError) << ok.content.substr(0, 200);
    // One byte over the limit is refused with the tool's own name in the message.
    ToolResult over = run(tool, encodeJSON(Json{{"content", atLimit + "x"}}), ws.path());
    EXPECT_TRUE(over.isError);
    EXPECT_EQ(over.content, std::string(tool) + ": content too large (max 2 MB of text).");
  }
  ToolResult pdf = run("create_pdf", R"({"title":"T","content":"body"})", ws.path());
  EXPECT_EQ(pdf.aiMessage,
            "PDF document created and delivered to the user. Tell the user it's ready and what "
            "it contains. Do NOT include the data URI in your response.");
  // With no filename the PDF is saved as generated/document.pdf and starts with a PDF 1.4 header.
  EXPECT_TRUE(slurp(ws.file("generated/document.pdf")).starts_with("%PDF-1.4\n"));
  Json card = contentJson(run("create_docx", R"({"content":"x"})", ws.path()));
  EXPECT_EQ(card["kind"], "docx");
  EXPECT_TRUE(card["dataUri"].get<std::string>().starts_with(
      "data:application/vnd.openxmlformats-officedocument.wordprocessingml.document;base64,"));
}

TEST(DocumentTools, ZipTotalContentIsLimitedNotEachFile) {
  TempDir ws;
  // 100 files of 256 KiB: exactly the limit. Written by hand, since
  // encoding 25 MB through the JSON library is slow in debug builds.
  const size_t each = kMaxZipContentBytes / 100;
  std::string files;
  // The JSON is built by hand, with a comma before every entry except the first.
  for (int i = 0; i < 100; ++i)
    files += (i ? "," : "") + ("{\"name\":\"f" + std::to_string(i) + ".txt\",\"content\":\"") +
             std::string(each, 'a') + "\"}";
  ToolResult atLimit = run("create_zip", "{\"files\":[" + files + "]}", ws.path());
  EXPECT_FALSE(atLimit.isError) << atLimit.content.substr(0, 200);

  // One more file of a single byte goes over the limit, even though every file is far below it, so
  // the limit is on the total.
  files += ",{\"name\":\"one-more.txt\",\"content\":\"b\"}";
  ToolResult over = run("create_zip", "{\"files\":[" + files + "]}", ws.path());
  EXPECT_TRUE(over.isError);
  EXPECT_EQ(over.content, "create_zip: total content too large (max 25 MB).");

  // An empty file list is refused before any archive is made.
  EXPECT_EQ(run("create_zip", R"({"files":[]})", ws.path()).content,
            "create_zip: provide at least one file (name + content).");

  ToolResult small = run("create_zip",
                         R"({"files":[{"name":"index.html","content":"<p>"},)"
                         R"({"name":"css/style.css","content":"p{}"}],"path":"site.zip"})",
                         ws.path());
  ASSERT_FALSE(small.isError) << small.content;
  Json card = contentJson(small);
  EXPECT_EQ(card["kind"], "zip");
  EXPECT_EQ(card["name"], "site.zip");
  // The card's size is the archive's size on disk, not the total of the content, and the message
  // formats it with fmtBytes.
  auto size = card["size"].get<int64_t>();
  EXPECT_EQ(size, static_cast<int64_t>(fs::file_size(ws.file("generated/site.zip"))));
  EXPECT_EQ(small.aiMessage, "Zip archive created and delivered to the user (2 files, " +
                                 fmtBytes(size) +
                                 "). Tell the user it's ready and what it contains. Do NOT "
                                 "include the data URI in your response.");

  // The model is told the members really stored: a duplicate name is kept
  // under a new one, a blank name is left out.
  ToolResult counted =
      run("create_zip",
          R"({"files":[{"name":"a.txt","content":"1"},{"name":"a.txt","content":"2"},)"
          R"({"name":"  ","content":"3"}],"path":"dup.zip"})",
          ws.path());
  // Of three members, the duplicate "a.txt" is stored under another name and the blank name is
  // dropped, so the message says 2 files.
  ASSERT_FALSE(counted.isError) << counted.content;
  EXPECT_TRUE(
      counted.aiMessage.starts_with("Zip archive created and delivered to the user (2 files, "))
      << counted.aiMessage;
}

TEST(DocumentTools, OutputFileNames) {
  struct Case {
    const char* tool;
    std::string args;
    const char* want;
  };
  // Rules shown by the cases: the folder part is dropped for both slash kinds, surrounding spaces
  // are trimmed, the extension check ignores case, and a name whose last extension is wrong falls
  // back to the tool's default name.
  const std::vector<Case> cases = {
      {"create_pdf", R"({"content":"x","filename":"Report.PDF"})", "Report.PDF"},
      {"create_pdf", R"({"content":"x","filename":"report.txt"})", "document.pdf"},
      {"create_pdf", R"({"content":"x"})", "document.pdf"},
      {"create_csv", R"({"rows":[["1"]],"filename":"out/x.csv"})", "x.csv"},
      {"create_csv", R"({"rows":[["1"]],"filename":"  ..\\..\\evil\\y.CSV  "})", "y.CSV"},
      {"create_csv", R"({"rows":[["1"]],"filename":"x.csv.txt"})", "data.csv"},
      {"create_docx", R"({"content":"x","filename":"/tmp/letter.docx"})", "letter.docx"},
      {"create_docx", R"({"content":"x","filename":"letter.doc"})", "document.docx"},
      {"create_zip", R"({"files":[{"name":"a","content":"b"}],"path":"dist/Bundle.ZIP"})",
       "Bundle.ZIP"},
      {"create_zip", R"({"files":[{"name":"a","content":"b"}],"path":"bundle"})", "archive.zip"},
  };
  // Each case gets a fresh workspace, so the count of files written covers that case alone.
  for (const auto& c : cases) {
    TempDir ws;
    SCOPED_TRACE(c.args);
    ToolResult r = run(c.tool, c.args, ws.path());
    ASSERT_FALSE(r.isError) << r.content;
    Json card = contentJson(r);
    EXPECT_EQ(card["name"], c.want);
    EXPECT_EQ(card["path"], std::string("generated/") + c.want);
    EXPECT_EQ(card["absPath"], (fs::path(ws.path()) / "generated" / c.want).string());
    EXPECT_TRUE(fs::is_regular_file(fs::path(ws.path()) / "generated" / c.want));
    // Nothing was written anywhere else in the workspace.
    size_t entries = 0;
    // Only the one output file exists, so "../" in a filename never reaches anywhere outside
    // generated/.
    for (auto& e : fs::recursive_directory_iterator(ws.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
  }
}

// --- commands ---

TEST(CommandTool, NonZeroExitIsAnErrorThatKeepsTheJson) {
  TempDir ws;
  // A non-zero exit makes the result an error but still carries the full JSON record.
  ToolResult r = run("run_command", R"({"command":"echo partial; exit 1"})", ws.path());
  EXPECT_TRUE(r.isError);
  // Here exitCode is a number and ok a boolean. echo's trailing newline is gone from "output",
  // which is "partial".
  EXPECT_EQ(r.content, encodeJSON(Json{{"command", "echo partial; exit 1"},
                                       {"error", ""},
                                       {"exitCode", 1},
                                       {"ok", false},
                                       {"output", "partial"}}));
  // For the model, the exit code comes first, then the output gathered so far.
  EXPECT_EQ(r.aiMessage, "Command failed: exit code 1\nOutput so far:\npartial");

  ToolResult ok = run("run_command", R"({"command":"printf 'a<b'","timeout_ms":5000})", ws.path());
  EXPECT_FALSE(ok.isError);
  EXPECT_EQ(
      ok.content,
      R"({"command":"printf 'a\u003cb'","error":"","exitCode":0,"ok":true,"output":"a\u003cb"})");
  EXPECT_EQ(ok.aiMessage, "Command finished with exit code 0. Output:\na<b");

  // A blank command is refused with an example of a valid call.
  EXPECT_EQ(run("run_command", R"({"command":"  "})", ws.path()).content,
            "run_command: no command provided. Pass {\"command\": \"npm install\"}.");
}

TEST(CommandTool, ModelTextIsCutAtUtf8Boundaries) {
  TempDir ws;
  // "x" then 1000 two-byte letters: byte 1500 falls inside a letter.
  ToolResult fail = run(
      "bash",
      R"({"command":"printf x; i=0; while [ $i -lt 1000 ]; do printf 'é'; i=$((i+1)); done; exit 3"})",
      ws.path());
  // "x" plus 1000 two-byte letters makes 2001 bytes of output, and exit 3 makes the call fail.
  ASSERT_TRUE(fail.isError);
  // 1 + 749 × 2 = 1499 bytes. The 750th letter would take bytes 1499 and 1500 and cross the
  // 1500-byte cut, so it is dropped whole and "…" follows.
  std::string letters;
  for (int i = 0; i < 749; ++i) letters += "é";
  EXPECT_EQ(fail.aiMessage, "Command failed: exit code 3\nOutput so far:\nx" + letters + "…");
  // Only the model text is shortened; the content keeps all 2001 bytes.
  EXPECT_EQ(contentJson(fail)["output"].get<std::string>().size(), 2001u);  // full output kept

  // For a successful run the model text is cut at 4000 bytes, so 4001 single-byte letters become
  // 4000 plus "…".
  ToolResult ok =
      run("bash", R"({"command":"i=0; while [ $i -lt 4001 ]; do printf y; i=$((i+1)); done"})",
          ws.path());
  ASSERT_FALSE(ok.isError) << ok.content.substr(0, 200);
  EXPECT_EQ(ok.aiMessage,
            "Command finished with exit code 0. Output:\n" + std::string(4000, 'y') + "…");
}

TEST(CommandTool, FailureToRunReportsTheErrorText) {
  // Without a workspace the command cannot start at all.
  ToolResult r = run("run_command", R"({"command":"true"})", "");
  EXPECT_TRUE(r.isError);
  Json j = contentJson(r);
  EXPECT_EQ(j["error"], "no workspace folder selected");
  EXPECT_EQ(j["exitCode"], -1);
  EXPECT_EQ(j["ok"], false);
  // When nothing ran, the error text takes the place of the exit code, and "Output so far:" is
  // followed by empty output.
  EXPECT_TRUE(
      r.aiMessage.starts_with("Command failed: no workspace folder selected\nOutput so far:\n"))
      << r.aiMessage;
}

TEST(CommandTool, CallerCancellationReachesTheCommand) {
  TempDir ws;
  // The context is cancelled before the call, so the command must stop right away instead of
  // sleeping for 20 seconds.
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto start = std::chrono::steady_clock::now();
  ToolResult r = run("run_command", R"({"command":"sleep 20"})", ws.path(), ctx);
  // 10 seconds leaves room for process start-up while still proving the 20-second sleep was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(contentJson(r)["exitCode"], -1);
  EXPECT_FALSE(contentJson(r)["error"].get<std::string>().empty());
}

// --- delete_file ---

TEST(DeleteFileTool, DeletedPathIsEscapedJson) {
  TempDir ws;
  // A backslash is a separator for the model, so this names q"dir/<a>.txt.
  const std::string path = "q\"dir\\<a>.txt";
  // The fixture is made with a forward slash; the tool receives the backslash form.
  spit(ws.file("q\"dir/<a>.txt"), "x");
  ToolResult r = run("delete_file", encodeJSON(Json{{"path", path}}), ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  // Keys are "ok" then "deleted", not in sorted order. The quote, backslash and markup in the path
  // are all escaped.
  EXPECT_EQ(r.content, R"({"ok":true,"deleted":"q\"dir\\\u003ca\u003e.txt"})");
  EXPECT_EQ(contentJson(r)["deleted"], path);
  EXPECT_FALSE(fs::exists(ws.file("q\"dir/<a>.txt")));

  // Deleting the same path a second time fails, because the file is gone.
  ToolResult again = run("delete_file", encodeJSON(Json{{"path", path}}), ws.path());
  EXPECT_TRUE(again.isError);
  EXPECT_TRUE(again.content.starts_with("delete_file failed: ")) << again.content;
}

// --- fmtBytes ---

TEST(FmtBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Below 1024 the count is shown in plain bytes; from 1024 up it is shown in KB and then MB with
  // one decimal. 1048575 is 1023.999 KB, which rounds to "1024.0 KB" because the unit is chosen
  // before rounding. A negative count stays in bytes.
  for (const Case& c : std::vector<Case>{{0, "0 B"},
                                         {1023, "1023 B"},
                                         {1024, "1.0 KB"},
                                         {1536, "1.5 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {26214400, "25.0 MB"},
                                         {-5, "-5 B"}}) {
    EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
  }
}

// --- crash containment ---

class CrashTest : public ::testing::Test {
 protected:
  // Runs even when the test fails, so the throwing tools never reach later tests through the
  // shared registry.
  void TearDown() override {
    dispatcher_testing::registerTestTool("explode", nullptr);
    dispatcher_testing::registerTestTool("throw_int", nullptr);
  }
};

TEST_F(CrashTest, ExceptionsBecomeTheCrashResultAndLaterCallsStillWork) {
  dispatcher_testing::registerTestTool(
      "explode",
      [](const Context&, std::string_view, std::string_view, std::string_view,
         std::string_view) -> ToolResult { throw std::runtime_error("boom"); });
  dispatcher_testing::registerTestTool(
      "throw_int",
      [](const Context&, std::string_view, std::string_view, std::string_view,
         std::string_view) -> ToolResult { throw 42; });

  // " Explode " is normalised to the registered "explode", but the error text and the name both
  // keep the spaces as given.
  ToolResult r = safeExecuteTool(Context::background(), "id-9", " Explode ", "{}", "");
  EXPECT_EQ(r.id, "id-9");
  EXPECT_EQ(r.name, " Explode ");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.content, "tool  Explode  crashed internally: boom");
  EXPECT_TRUE(r.aiMessage.empty());

  // A thrown value that is not a standard exception has no message, so the fixed text "unknown
  // exception" is used.
  ToolResult odd = safeExecuteTool(Context::background(), "id-10", "throw_int", "{}", "");
  EXPECT_EQ(odd.content, "tool throw_int crashed internally: unknown exception");

  // The turn goes on: the next call runs normally.
  TempDir ws;
  // A crash does not leave the dispatcher unusable: a real tool runs straight afterwards.
  ToolResult next = safeExecuteTool(Context::background(), "id-11", "write_file",
                                    R"({"path":"after.txt","content":"ok"})", ws.path());
  EXPECT_FALSE(next.isError) << next.content;
  EXPECT_EQ(slurp(ws.file("after.txt")), "ok");

  // Without containment the exception reaches the caller.
  EXPECT_THROW(ExecuteTool(Context::background(), "id", "explode", "{}", ""), std::runtime_error);
}

// --- services behind local fakes ---

FakeResponse failing(int status, std::string body) {
  // A plain-text error response with any status and body.
  FakeResponse r;
  r.status = status;
  r.contentType = "text/plain";
  r.body = std::move(body);
  return r;
}

class ServiceToolTest : public ::testing::Test {
 protected:
  // Every service base URL points at the one fake server, so each test routes requests by path
  // alone.
  void SetUp() override {
    auto& env = iso.env();
    for (const char* key :
         {"TARVIK_MUSIC_GATEWAY_BASE_URL", "TARVIK_MEDIA_RELAY_BASE_URL",
          "TARVIK_GOOGLE_TTS_BASE_URL", "TARVIK_STREAMELEMENTS_BASE_URL", "TARVIK_PISTON_BASE_URL",
          "TARVIK_SEARCH_BASE_URL", "TARVIK_IMAGE_BASE_URL"})
      env.set(key, server.baseUrl());
    // The credential values also appear in failing bodies, so a test can check that they never
    // reach a result.
    env.set("TARVIK_MUSIC_API_KEY", "music-credential-value");
    env.set("TARVIK_GROQ_API_KEY", "groq-credential-value");
    // No local speech engine: the last stage of the chain fails too.
    env.set("TARVIK_SPEECH_ENGINE_COMMAND", ws.file("no-such-speech-engine"));
  }
  // The vision source is process-wide, so it is removed after each test to keep later tests on the
  // "not configured" path.
  void TearDown() override { setVisionModelSource(nullptr); }

  fakes::IsolatedAppDir iso;
  TempDir ws;
  FakeServer server;
};

TEST_F(ServiceToolTest, MusicAndSpeechFailuresHideTheUnderlyingError) {
  // Each failing body contains the music credential, so a result that passed on the backend text
  // would expose it.
  const std::string secret = "backend exploded near music-credential-value";
  for (const char* path : {"/v1/images/generations", "/groq/openai/v1/audio/speech",
                           "/tts/models/gemini-2.5-flash-preview-tts:generateContent",
                           "/translate_tts", "/kappa/v2/speech"})
    server.on(path, [&](const fakes::RecordedRequest&) { return failing(500, secret); });

  ToolResult music =
      run("generate_music", R"({"prompt":"calm piano","instrumental":true})", ws.path());
  EXPECT_TRUE(music.isError);
  EXPECT_EQ(music.content, "The music service is temporarily unavailable. Please try again later.");
  EXPECT_TRUE(music.aiMessage.empty());
  // Exactly one request was made: the music tool does not retry.
  ASSERT_EQ(server.requestsTo("/v1/images/generations").size(), 1u);

  // Both a Latin and an Arabic-script text fail with the same generic message once every speech
  // stage has failed.
  for (const char* text : {"Hello there", "سلام دنیا"}) {
    ToolResult speech =
        run("generate_audio", encodeJSON(Json{{"text", text}, {"voice", "nova"}}), ws.path());
    EXPECT_TRUE(speech.isError);
    EXPECT_EQ(speech.content,
              "The audio service is temporarily unavailable. Please try again later.");
    EXPECT_TRUE(speech.aiMessage.empty());
  }
  // The failures really came from the services.
  EXPECT_FALSE(server.requestsTo("/groq/openai/v1/audio/speech").empty());
  EXPECT_FALSE(server.requestsTo("/translate_tts").empty());
  EXPECT_FALSE(server.requestsTo("/kappa/v2/speech").empty());
  EXPECT_FALSE(
      server.requestsTo("/tts/models/gemini-2.5-flash-preview-tts:generateContent").empty());
}

TEST_F(ServiceToolTest, MusicSuccessDeliversTheClip) {
  // The generation answer carries base64 audio in b64_json.
  server.onJson("/v1/images/generations", 200,
                R"({"data":[{"b64_json":")" + base64Encode("ID3") + R"("}]})");
  ToolResult r = run("generate_music", R"({"prompt":"drums"})", ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  // The decoded bytes are encoded again as an MPEG audio data URI for the page.
  EXPECT_EQ(r.content, R"({"url":"data:audio/mpeg;base64,)" + base64Encode("ID3") + R"("})");
  EXPECT_EQ(r.aiMessage,
            "Music generated successfully and played to the user. Do NOT include the audio data "
            "or URL in your response.");
}

TEST_F(ServiceToolTest, CodeToolReportsLanguageExitCodeAndOutput) {
  // The fake run stage exits with 2 and prints "42".
  fakes::PistonStage stage;
  stage.code = 2;
  stage.stdoutText = "42";
  server.onJson("/api/v1/piston/execute", 200,
                fakes::pistonAnswer("python", "3.10.0", nullptr, stage));
  // The model asked for "py"; the reported language "python" comes from the service's answer.
  ToolResult r = run("run_code", R"j({"code":"print(42)","language":"py"})j", ws.path());
  // A non-zero exit of the program is not a failure of the tool.
  ASSERT_FALSE(r.isError) << r.content;
  // The output is labelled with its stage ("[run]") and ends in a newline.
  EXPECT_EQ(r.content, R"({"error":"","exitCode":2,"language":"python","output":"[run]\n42\n"})");
  EXPECT_EQ(r.aiMessage, "Code executed (python, exit code 2). Output:\n[run]\n42\n");

  server.on("/api/v1/piston/execute",
            [](const fakes::RecordedRequest&) { return failing(503, "busy"); });
  // A 503 from the code service is a tool error that names the status, and the exec_code alias
  // takes the same path.
  ToolResult bad = run("exec_code", R"({"code":"1"})", ws.path());
  EXPECT_TRUE(bad.isError);
  EXPECT_TRUE(bad.content.starts_with("run_code failed: piston returned 503")) << bad.content;
}

TEST_F(ServiceToolTest, WebFetchReturnsPlainTextAndSearchReturnsHits) {
  FakeResponse page;
  page.contentType = "text/html";
  // The page has a script, inline tags and an entity.
  page.body = "<html><script>x()</script><p>Hello &amp; <b>world</b></p></html>";
  server.on("/page", [&](const fakes::RecordedRequest&) { return page; });
  ToolResult f = run("web_fetch", encodeJSON(Json{{"url", server.baseUrl() + "/page"}}), ws.path());
  ASSERT_FALSE(f.isError) << f.content;
  // The script and tags are removed, and "&amp;" is kept as it is rather than decoded.
  EXPECT_EQ(f.content, "Hello &amp; world");
  EXPECT_TRUE(f.aiMessage.empty());

  FakeResponse results;
  results.contentType = "text/html";
  // One hit whose title holds markup.
  results.body = fakes::ddgResultsPage({{"https://a.example/", "A <b>hit</b>", "snip", false}});
  server.on("/html/", [&](const fakes::RecordedRequest&) { return results; });
  ToolResult s = run("web_search", R"({"query":"a b"})", ws.path());
  ASSERT_FALSE(s.isError) << s.content;
  // Tags are stripped from the title, and each hit lists title, url and snippet in that order.
  EXPECT_EQ(s.content, R"([{"title":"A hit","url":"https://a.example/","snippet":"snip"}])");
}

TEST_F(ServiceToolTest, DownloadDeliversAFileCard) {
  server.on("/files/report.bin", [](const fakes::RecordedRequest&) {
    FakeResponse r;
    r.contentType = "application/octet-stream";
    r.body = "12345";
    return r;
  });
  // No path is given, so the file is saved at the workspace root, not in generated/.
  ToolResult r = run("download_file",
                     encodeJSON(Json{{"url", server.baseUrl() + "/files/report.bin"}}), ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  Json card = contentJson(r);
  EXPECT_EQ(card["kind"], "file");
  EXPECT_EQ(card["name"], "report.bin");
  EXPECT_EQ(slurp(ws.file("report.bin")), "12345");
  // absPath uses the canonical workspace path, which can differ from the temporary path when that
  // path passes through a symbolic link.
  EXPECT_EQ(card["absPath"], fs::canonical(ws.path()).string() + "/report.bin");
  EXPECT_EQ(r.aiMessage,
            "File downloaded and delivered to the user (report.bin, 5 B), saved at " +
                card["absPath"].get<std::string>() +
                ". Tell the user it's ready. Do NOT include the data URI in your response.");
  // A second download of the same name is saved beside the first; the model
  // is told the name used.
  ToolResult second =
      run("download_file", encodeJSON(Json{{"url", server.baseUrl() + "/files/report.bin"}}),
          ws.path());
  ASSERT_FALSE(second.isError) << second.content;
  // A second file with the same name is saved as "report (1).bin" next to the first, and the model
  // is told that name.
  EXPECT_EQ(contentJson(second)["name"], "report (1).bin");
  EXPECT_NE(second.aiMessage.find("(report (1).bin, 5 B)"), std::string::npos) << second.aiMessage;
  // Nothing saved is a failure.
  ToolResult refused =
      run("download_file",
          encodeJSON(Json{{"url", server.baseUrl() + "/files/report.bin"}, {"path", "../out"}}),
          ws.path());
  // A target path outside the workspace means nothing is saved, and that counts as a failure.
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.content, "download_file failed: unsafe path: ../out");
  // A blank URL is refused with an example call before any request is made.
  EXPECT_EQ(run("download_file", R"({"url":" "})", ws.path()).content,
            "download_file: no URL provided. Pass {\"url\": \"https://...\"}");
}

TEST_F(ServiceToolTest, DescribeImageUsesTheInstalledVisionModel) {
  // With no source installed the tool fails without contacting anything.
  ToolResult none = run("describe_image", R"({"image_url":"https://x/y.png"})", ws.path());
  EXPECT_TRUE(none.isError);
  EXPECT_EQ(none.content, "describe_image failed: vision model is not configured");

  server.onJson("/v1/chat/completions", 200, fakes::chatCompletionAnswer("  A red bicycle.  "));
  // The source is read when the call runs, so setting it here affects only the calls made after
  // it.
  setVisionModelSource([&] {
    ModelConfig m;
    m.model = "vision-model";
    m.apiKey = "vision-key";
    m.apiBaseUrl = server.baseUrl() + "/";
    return m;
  });
  ToolResult r = run("describe_image", R"({"image_url":"https://x/y.png"})", ws.path());
  ASSERT_FALSE(r.isError) << r.content;
  // The spaces around the model's reply are trimmed.
  EXPECT_EQ(r.content, R"({"description":"A red bicycle."})");
  auto reqs = server.requestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // The request carries the source's key as a bearer token and its model name in the body.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer vision-key");
  EXPECT_EQ(jsonText(*parseJSON(reqs[0].body), "model"), "vision-model");
}

TEST_F(ServiceToolTest, ImageAndTranscription) {
  // The image service receives the prompt as part of the request path.
  server.on("/prompt/a cat", [](const fakes::RecordedRequest&) {
    FakeResponse r;
    r.contentType = "image/png";
    r.body = "PNG";
    return r;
  });
  ToolResult img = run("generate_image", R"({"prompt":"a cat"})", ws.path());
  ASSERT_FALSE(img.isError) << img.content;
  // The data URI takes its media type from the response's content type.
  EXPECT_EQ(img.content, R"({"dataUri":"data:image/png;base64,)" + base64Encode("PNG") +
                             R"(","prompt":"a cat"})");
  EXPECT_EQ(img.aiMessage,
            "Image generated successfully and displayed to the user. Do NOT include the image "
            "data or URL in your response.");

  // The leading space in the returned text is kept.
  server.onJson("/groq/openai/v1/audio/transcriptions", 200, R"({"text":" hello world"})");
  std::string uri = "data:audio/wav;base64," + base64Encode(fakes::tinyWav());
  // An empty "audio" falls back to "url".
  ToolResult t = run("audio_to_text", encodeJSON(Json{{"audio", ""}, {"url", uri}}), ws.path());
  ASSERT_FALSE(t.isError) << t.content;
  // The text is passed on unchanged, so the model message has two spaces after the colon.
  EXPECT_EQ(t.content, R"({"text":" hello world"})");
  EXPECT_EQ(t.aiMessage, "Audio transcribed successfully. The transcription is:  hello world");

  // A plain link in "audio" is refused: only data URIs are accepted for transcription.
  ToolResult link = run("transcribe_audio", R"({"audio":"https://x/a.mp3"})", ws.path());
  EXPECT_EQ(link.content, "transcribe_audio failed: audio must be a data URI");
}

}  // namespace
}  // namespace tarvik
