// The tool table, name aliases, dispatch, extensions, the side-effect sink,
// to-do lists and shell commands.
#include "engine/tools/runner.h"

#include <csignal>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/lookup_tools.h"
#include "engine/tools/tool_support.h"

namespace tarvik::engine::tools {

namespace {

Json stringProperty(std::string_view description) {
  return jsonMap({{"type", "string"}, {"description", description}});
}
Json typedProperty(std::string_view type, std::string_view description) {
  return jsonMap({{"type", type}, {"description", description}});
}

Json objectSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                  std::vector<std::string> required) {
  Json schema = jsonMap({{"type", "object"}, {"properties", jsonMap(properties)}});
  if (!required.empty()) schema["required"] = required;
  return sortKeysDeep(std::move(schema));
}

std::vector<Tool> builtinTools() {
  Json todoItem = objectSchema(
      {{"content", stringProperty("Task description")},
       {"status", jsonMap({{"type", "string"},
                           {"enum", Json::array({"pending", "in_progress", "done"})},
                           {"description", "pending | in_progress | done"}})}},
      {"content"});
  return {
      {std::string(kReadFile),
       "Read a text file one page at a time. offset (1-based first line) and limit (default 400 lines) "
       "select any range. Every result reports the file's total line count, so a whole file can be read "
       "by paging and its second half by starting at total/2. Read large files as several windows.",
       false,
       objectSchema({{"path", stringProperty("Path to the file")},
                     {"offset", typedProperty("integer", "1-based line number to start reading from (optional)")},
                     {"limit", typedProperty("integer", "Maximum number of lines to read (optional, default 400)")}},
                    {"path"})},
      {std::string(kListDir), "List files in a directory", false,
       objectSchema({{"path", stringProperty("Directory path")}}, {})},
      {std::string(kSearchFiles), "Search text in project files", false,
       objectSchema({{"pattern", stringProperty("Text to search")}, {"path", stringProperty("Directory path")}},
                    {"pattern"})},
      {std::string(kGrep),
       "Search file contents with a regular expression and get the matches as path:line: text. The fast "
       "way to find where something lives before reading it. Dependency and build folders and binary "
       "files are skipped.",
       false,
       objectSchema(
           {{"pattern", stringProperty("Regular expression in RE2 syntax, e.g. func\\s+\\w+\\( to find function "
                                       "declarations")},
            {"path", stringProperty("Directory or file to search in (optional, default workspace root)")},
            {"ignore_case", typedProperty("boolean", "Case-insensitive match (optional, default false)")}},
           {"pattern"})},
      {std::string(kWriteFile), "Create or overwrite a file", true,
       objectSchema({{"path", stringProperty("Path to the file")}, {"content", stringProperty("Complete file content")}},
                    {"path", "content"})},
      {std::string(kEditFile), "Replace one exact block in a file", true,
       objectSchema({{"path", stringProperty("Path to the file")},
                     {"old_str", stringProperty("Unique text to replace")},
                     {"new_str", stringProperty("Replacement text")}},
                    {"path", "old_str", "new_str"})},
      {std::string(kDeleteFile),
       "Delete a file, or a directory with everything in it. Always prefer this to deleting with shell "
       "commands. Needs the user's approval.",
       true, objectSchema({{"path", stringProperty("Path of the file or directory to delete")}}, {"path"})},
      {std::string(kAskUser),
       "Ask the user a question in the middle of a task and wait for the answer. The question is shown "
       "with the given options as a menu, and the user may also answer freely. Use it for genuine "
       "decisions: unclear requirements, preferences, a choice between approaches. Several questions in a "
       "row are fine.",
       false,
       objectSchema({{"question", stringProperty("The question to ask the user")},
                     {"options", jsonMap({{"type", "array"},
                                          {"items", jsonMap({{"type", "string"}})},
                                          {"description",
                                           "Short answer choices to show as menu items (0-6). Omit for a "
                                           "free-text question."}})}},
                    {"question"})},
      {std::string(kTodoWrite),
       "Create or update the task list the user watches. Send the full current list on every call, each "
       "item with the status pending, in_progress or done. Use it for multi-step work and mark an item "
       "done as soon as it is verified.",
       false,
       objectSchema({{"todos", jsonMap({{"type", "array"},
                                        {"description", "The complete todo list, in order."},
                                        {"items", todoItem}})}},
                    {"todos"})},
      {std::string(kBash),
       "Run a shell command in the workspace with sh. The default time-out is 60 seconds; set \"timeout\" "
       "up to 300 seconds for long work.",
       true,
       objectSchema({{"command", stringProperty("Command to execute")},
                     {"timeout", typedProperty("integer", "Timeout in seconds (optional, default 60, max 300)")}},
                    {"command"})},
      {std::string(kWebSearch),
       "Search the web and get the top results (title, url, snippet). Open a result with Tarvik_Web_Fetch.",
       false, objectSchema({{"query", stringProperty("Search query")}}, {"query"})},
      {std::string(kWebFetch),
       "Fetch a URL and get its text (HTML stripped to readable text, capped at 40KB). With save_to (a "
       "workspace-relative path) the raw bytes are downloaded to that file instead, for images.",
       false,
       objectSchema({{"url", stringProperty("URL to fetch (http/https)")},
                     {"save_to", stringProperty("Optional workspace-relative path to save the raw response to "
                                                "(e.g. an image)")}},
                    {"url"})},
      {std::string(kGlob),
       "Find files by glob pattern relative to the workspace, e.g. **/*.ts for every TypeScript file or "
       "src/*.go for the Go files directly in src. Returns relative paths; directories end in /.",
       false,
       objectSchema({{"pattern", stringProperty("Glob pattern, e.g. src/**/*.ts (** matches any number of folders)")},
                     {"path", stringProperty("Subdirectory to search in (optional, default workspace root)")}},
                    {"pattern"})},
      {std::string(kImageReader), "Inspect an image file: its format (png, jpeg or gif), pixel size and byte size.",
       false, objectSchema({{"path", stringProperty("Path to the image file")}}, {"path"})},
  };
}

// The table and the extensions; they grow only through Extend, which runs
// before tools are listed or run.
struct Registry {
  std::vector<Tool> table = builtinTools();
  std::map<std::string, std::string, std::less<>> aliases;
  std::vector<Extension> extensions;

  Registry() {
    for (size_t i = 0; i < 14; ++i) {
      const std::string& name = table[i].Name;
      std::string lower = toLowerASCII(name);
      aliases[lower] = name;
      aliases[lower.substr(std::string_view("tarvik_").size())] = name;
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_mutex& sinkMutex() {
  static std::shared_mutex m;
  return m;
}
std::function<void(const SideEffect&)>& sinkSlot() {
  static std::function<void(const SideEffect&)> sink;
  return sink;
}

const std::map<std::string_view, std::string_view>& statusMarks() {
  static const std::map<std::string_view, std::string_view> marks = {
      {"done", "✓"}, {"in_progress", "◐"}, {"pending", "○"}};
  return marks;
}

ToolOutput todoTool(const Json& input) {
  auto todos = ParseTodoList(input.is_object() && input.contains("todos") ? input["todos"] : Json());
  if (!todos) return toolError(todos.error().message());
  return "OK: " + FormatTodoList(*todos);
}

// Go's text for how a command ended: "exit status 1", "signal: killed".
std::string exitText(const ExitStatus& st) {
  if (st.exited) return fmt::format("exit status {}", st.code);
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal == SIGTERM) return "signal: terminated";
  return fmt::format("signal: {}", st.signal);
}

ToolOutput bashTool(const Context& ctx, const Runner& runner, const Json& input) {
  constexpr size_t kOutputCap = 10000;
  int64_t seconds = intArg(input, "timeout");
  if (seconds < 1) seconds = 60;
  if (seconds > 300) seconds = 300;
  Context runCtx = Context::withTimeout(ctx, std::chrono::seconds(seconds));

  ProcessOptions opts;
  opts.argv = shellArgv(textArg(input, "command"));
  if (!isBlank(runner.Root)) {
    auto root = absolutePath(runner.Root);
    if (root) {
      opts.workDir = *root;
      opts.env = environmentWith({"PWD=" + *root});
    }
  }
  CaptureOptions capture;
  capture.maxOutput = kOutputCap + 4096;
  capture.drainAfterKill = std::chrono::seconds(2);
  auto run = runCaptured(runCtx, std::move(opts), capture);
  if (!run) {
    if (run.error().isCancelled() || run.error().isTimeout()) return toolError(run.error().message());
    return fmt::format("\n(exit: {})", run.error().message());
  }
  std::string output = limitText(run->output, kOutputCap);
  if (run->killed) {
    if (ctx.done()) return toolError("command cancelled\n" + output);
    return toolError(fmt::format("command timed out after {}s\n{}", seconds, output));
  }
  if (!run->status.exited || run->status.code != 0) {
    return fmt::format("{}\n(exit: {})", output, exitText(run->status));
  }
  return output;
}

ToolOutput runBuiltin(const Context& ctx, const Runner& runner, const std::string& tool, const Json& input,
                      bool& handled) {
  handled = true;
  if (tool == kReadFile) return readFileTool(runner, input);
  if (tool == kListDir) return listDirTool(runner, input);
  if (tool == kSearchFiles) return searchFiles(runner, input);
  if (tool == kGrep) return grep(runner, input);
  if (tool == kWriteFile) return writeFileTool(runner, input);
  if (tool == kEditFile) return editFileTool(runner, input);
  if (tool == kDeleteFile) return deleteFileTool(runner, input);
  if (tool == kTodoWrite) return todoTool(input);
  if (tool == kBash) return bashTool(ctx, runner, input);
  if (tool == kWebSearch) return webSearch(ctx, input);
  if (tool == kWebFetch) return webFetch(ctx, runner, input);
  if (tool == kGlob) return glob(runner, input);
  if (tool == kImageReader) return imageReader(runner, input);
  handled = false;
  return "";
}

}  // namespace

const std::vector<Tool>& Table() { return registry().table; }

std::string Normalize(std::string_view name) {
  if (name.starts_with("mcp.")) return std::string(name);
  const auto& aliases = registry().aliases;
  auto it = aliases.find(toLowerASCII(trimView(name)));
  if (it == aliases.end()) return std::string(name);
  return it->second;
}

Tool Lookup(std::string_view name) {
  std::string canonical = Normalize(name);
  for (const auto& t : Table()) {
    if (t.Name == canonical) return t;
  }
  return Tool{canonical, "Unknown tool", false, Json()};
}

void Extend(Extension ext) {
  auto& r = registry();
  r.table.insert(r.table.end(), ext.Tools.begin(), ext.Tools.end());
  r.extensions.push_back(std::move(ext));
}

std::function<void()> SetSideEffectSink(std::function<void(const SideEffect&)> sink) {
  std::unique_lock lock(sinkMutex());
  auto previous = std::exchange(sinkSlot(), std::move(sink));
  return [previous = std::move(previous)] {
    std::unique_lock lock(sinkMutex());
    sinkSlot() = previous;
  };
}

void EmitSideEffect(std::string_view tool, std::string_view kind, Json payload) {
  std::function<void(const SideEffect&)> sink;
  {
    std::shared_lock lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) sink(SideEffect{std::string(tool), std::string(kind), std::move(payload)});
}

std::string Truncate(std::string_view text, size_t n) { return std::string(truncateUTF8(text, n)); }

Result<std::vector<Todo>> ParseTodoList(const Json& value) {
  std::vector<Todo> todos;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_object()) continue;
      Todo t;
      if (!hasArg(item, "content")) return fail(Error::invalid(fmt::format("todo {} is missing content", todos.size() + 1)));
      t.Content = trim(textArg(item, "content"));
      if (t.Content.empty()) return fail(Error::invalid(fmt::format("todo {} is missing content", todos.size() + 1)));
      t.Status = hasArg(item, "status") ? toLowerASCII(trim(textArg(item, "status"))) : "";
      if (!statusMarks().contains(t.Status)) t.Status = "pending";
      todos.push_back(std::move(t));
    }
  }
  if (todos.empty()) return fail(Error::invalid("todos must be a non-empty array"));
  return todos;
}

std::string FormatTodoList(const std::vector<Todo>& todos) {
  size_t done = 0;
  std::vector<std::string> lines;
  lines.reserve(todos.size());
  for (const auto& t : todos) {
    if (t.Status == "done") ++done;
    auto mark = statusMarks().find(t.Status);
    lines.push_back(fmt::format("{} {}", mark == statusMarks().end() ? "○" : mark->second, t.Content));
  }
  return fmt::format("{}/{} done\n{}", done, todos.size(), joinStrings(lines, "\n"));
}

ToolOutput toolError(std::string text) {
  ToolOutput out(std::move(text));
  out.isError = true;
  return out;
}

ToolOutput Runner::Run(const Context& ctx, std::string_view name, const Json& input) const {
  std::string tool = Normalize(name);
  ToolOutput out;
  try {
    bool handled = false;
    out = runBuiltin(ctx, *this, tool, input, handled);
    for (size_t i = 0; !handled && i < registry().extensions.size(); ++i) {
      const auto& ext = registry().extensions[i];
      if (!ext.Run) continue;
      if (auto result = ext.Run(ctx, *this, tool, input)) {
        out = std::move(*result);
        handled = true;
      }
    }
    if (!handled) out = toolError("unknown tool " + tool);
  } catch (const std::exception& e) {
    out = toolError(fmt::format("{} failed: {}", tool, e.what()));
  }
  out.text = secrets::Redact(out.text);
  return out;
}

}  // namespace tarvik::engine::tools
