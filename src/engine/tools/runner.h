// The agent engine's own tools, run inside one workspace folder: the tool
// table offered to models, name aliases, workspace confinement, snapshots
// before every change, change previews, and two extension points (further
// tools registered by other subsystems, and a sink for side effects such as
// generated files).
//
// Every tool answers a ToolOutput: the text for the model, whether it
// failed, and the page cards its result becomes. Results and previews come
// back with registered secrets redacted.
//
// Threads: Run, Path and Preview may be called from any thread. Extend
// changes the process-wide table without a lock: call it at start-up, before
// tools are listed or run. The side-effect sink is guarded by its own lock
// and called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "tools/tool_info.h"

namespace tarvik::engine::tools {

inline constexpr std::string_view kReadFile = "Tarvik_Read_File";
inline constexpr std::string_view kListDir = "Tarvik_List_Dir";
inline constexpr std::string_view kSearchFiles = "Tarvik_Search_Files";
inline constexpr std::string_view kGrep = "Tarvik_Grep";
inline constexpr std::string_view kWriteFile = "Tarvik_Write_File";
inline constexpr std::string_view kEditFile = "Tarvik_Edit_File";
inline constexpr std::string_view kDeleteFile = "Tarvik_Delete_File";
inline constexpr std::string_view kAskUser = "Tarvik_Ask_User";
inline constexpr std::string_view kTodoWrite = "Tarvik_Todo_Write";
inline constexpr std::string_view kBash = "Tarvik_Bash";
inline constexpr std::string_view kWebSearch = "Tarvik_Web_Search";
inline constexpr std::string_view kWebFetch = "Tarvik_Web_Fetch";
inline constexpr std::string_view kGlob = "Tarvik_Glob";
inline constexpr std::string_view kImageReader = "Tarvik_Image_Reader";
// Run by the agent itself (it holds the MCP clients), and offered only while
// a running MCP server lists resources.
inline constexpr std::string_view kReadMcpResource = "Tarvik_Read_Mcp_Resource";

// The bytes of a result that reach the model: the agent cuts every result
// there, so a tool that pages sizes its pages to fit.
inline constexpr size_t kModelResultBytes = 6000;

struct Tool {
  std::string Name;
  std::string Description;
  bool Dangerous = false;  // runs only after the user's approval
  Json Schema;             // a JSON-Schema "object"; null for none
};

// One tool's answer. A failure is flagged here, never recognised from its
// words: a file that says "declined" reads as a success.
struct ToolOutput {
  std::string text;  // for the model; a failure without its "ERROR: " mark
  bool isError = false;
  std::vector<ToolCard> cards;  // what the page shows of the result

  ToolOutput() = default;
  ToolOutput(std::string t) : text(std::move(t)) {}  // NOLINT: a success
  ToolOutput(const char* t) : text(t) {}             // NOLINT: a success
  // What the model reads: a failure begins "ERROR: ".
  std::string forModel() const { return isError ? "ERROR: " + text : text; }
};
ToolOutput toolError(std::string text);

class Runner;

// Tools registered by another subsystem. Run answers nullopt for a name it
// does not handle.
struct Extension {
  std::vector<Tool> Tools;
  std::function<std::optional<ToolOutput>(const Context&, const Runner&, const std::string& name,
                                          const Json& input)>
      Run;
};

struct SideEffect {
  std::string Tool;
  std::string Kind;  // "image_generated", "audio_generated", "file_generated"
  Json Payload;
};

struct Todo {
  std::string Content;
  std::string Status;  // "pending", "in_progress" or "done"
};

class Runner {
 public:
  Runner() = default;
  explicit Runner(std::string root) : Root(std::move(root)) {}

  // The workspace folder; blank means no workspace.
  std::string Root;
  // Whose processes a command leaves running in the background (a
  // conversation's agent): EndBackground(Owner) ends them. 0: they end with
  // the program.
  uint64_t Owner = 0;

  // Runs one tool (by any of its names).
  ToolOutput Run(const Context& ctx, std::string_view name, const Json& input) const;

  // The absolute path inside Root that `path` names (relative to Root, or
  // absolute). Refused when it lies outside Root, also through symbolic
  // links (dangling ones included).
  Result<std::string> Path(std::string_view path) const;
};

// The built-in tools followed by registered ones, in table order.
const std::vector<Tool>& Table();
// The canonical name: aliases resolved; "mcp." names and unknown names are
// returned unchanged.
std::string Normalize(std::string_view name);
// The table entry, or {name, "Unknown tool"} with no schema.
Tool Lookup(std::string_view name);
// Appends the extension's tools to the table. The caller guards against
// registering twice.
void Extend(Extension ext);

// Ends the processes that Tarvik_Bash commands of `owner` left running.
// They also end when the program exits, however it ends.
void EndBackground(uint64_t owner);

// Installs the sink and answers a function that restores the previous one.
std::function<void()> SetSideEffectSink(std::function<void(const SideEffect&)> sink);
void EmitSideEffect(std::string_view tool, std::string_view kind, Json payload);

// The change preview of a write, edit or delete ("" for other tools),
// redacted.
std::string Preview(std::string_view name, const Json& input, std::string_view root);

// At most n bytes, never ending inside a UTF-8 sequence.
std::string Truncate(std::string_view text, size_t n);

Result<std::vector<Todo>> ParseTodoList(const Json& value);
std::string FormatTodoList(const std::vector<Todo>& todos);

}  // namespace tarvik::engine::tools
