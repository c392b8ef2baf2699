// The tool table, name aliases, dispatch, extensions, the side-effect sink,
// to-do lists and shell commands.
#include "engine/tools/runner.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/pipes.h"
#include "core/process.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/lookup_tools.h"
#include "engine/tools/tool_support.h"

namespace tarvik::engine::tools {

namespace {

// Every argument property in the table is built by these two helpers: a JSON-Schema type plus the
// description the model reads.
Json stringProperty(std::string_view description) {
  return jsonMap({{"type", "string"}, {"description", description}});
}
Json typedProperty(std::string_view type, std::string_view description) {
  return jsonMap({{"type", type}, {"description", description}});
}

// "required" is added only when the list is not empty, so list_dir's schema has no such key.
// sortKeysDeep orders object keys at every level ("properties", "required", "type"), while the
// required array keeps the order given here, e.g. path, old_str, new_str.
Json objectSchema(std::initializer_list<std::pair<std::string, Json>> properties,
                  std::vector<std::string> required) {
  Json schema = jsonMap({{"type", "object"}, {"properties", jsonMap(properties)}});
  if (!required.empty()) schema["required"] = required;
  return sortKeysDeep(std::move(schema));
}

// Builds the fifteen built-ins in table order, each as name, model-facing description, Dangerous
// (true only for write, edit, delete and bash) and argument schema. Tarvik_Ask_User and
// Tarvik_Read_Mcp_Resource are listed, but runBuiltin runs neither: the first falls through to the
// extensions and the second always answers an error.
std::vector<Tool> builtinTools() {
  Json todoItem =
      objectSchema({{"content", stringProperty("Task description")},
                    {"status", jsonMap({{"type", "string"},
                                        {"enum", Json::array({"pending", "in_progress", "done"})},
                                        {"description", "pending | in_progress | done"}})}},
                   {"content"});
  return {
      {std::string(kReadFile),
       "Read a text file one page at a time. offset (1-based first line) and limit (default 400 "
       "lines) "
       "select any range. Every result reports the file's total line count, so a whole file can be "
       "read "
       "by paging and its second half by starting at total/2. Read large files as several windows.",
       false,
       objectSchema(
           {{"path", stringProperty("Path to the file")},
            {"offset",
             typedProperty("integer", "1-based line number to start reading from (optional)")},
            {"limit",
             typedProperty("integer", "Maximum number of lines to read (optional, default 400)")}},
           {"path"})},
      {std::string(kListDir), "List files in a directory", false,
       objectSchema({{"path", stringProperty("Directory path")}}, {})},
      {std::string(kSearchFiles), "Search text in project files", false,
       objectSchema({{"pattern", stringProperty("Text to search")},
                     {"path", stringProperty("Directory path")}},
                    {"pattern"})},
      {std::string(kGrep),
       "Search file contents with a regular expression and get the matches as path:line: text. The "
       "fast "
       "way to find where something lives before reading it. Dependency and build folders and "
       "binary "
       "files are skipped.",
       false,
       objectSchema(
           {{"pattern",
             stringProperty(
                 "Regular expression in RE2 syntax, e.g. func\\s+\\w+\\( to find function "
                 "declarations")},
            {"path",
             stringProperty("Directory or file to search in (optional, default workspace root)")},
            {"ignore_case",
             typedProperty("boolean", "Case-insensitive match (optional, default false)")}},
           {"pattern"})},
      {std::string(kWriteFile), "Create or overwrite a file", true,
       objectSchema({{"path", stringProperty("Path to the file")},
                     {"content", stringProperty("Complete file content")}},
                    {"path", "content"})},
      {std::string(kEditFile), "Replace one exact block in a file", true,
       objectSchema({{"path", stringProperty("Path to the file")},
                     {"old_str", stringProperty("Unique text to replace")},
                     {"new_str", stringProperty("Replacement text")}},
                    {"path", "old_str", "new_str"})},
      {std::string(kDeleteFile),
       "Delete a file, or a directory with everything in it. Always prefer this to deleting with "
       "shell "
       "commands. Needs the user's approval.",
       true,
       objectSchema({{"path", stringProperty("Path of the file or directory to delete")}},
                    {"path"})},
      {std::string(kAskUser),
       "Ask the user a question in the middle of a task and wait for the answer. The question is "
       "shown "
       "with the given options as a menu, and the user may also answer freely. Use it for genuine "
       "decisions: unclear requirements, preferences, a choice between approaches. Several "
       "questions in a "
       "row are fine.",
       false,
       objectSchema(
           {{"question", stringProperty("The question to ask the user")},
            {"options", jsonMap({{"type", "array"},
                                 {"items", jsonMap({{"type", "string"}})},
                                 {"description",
                                  "Short answer choices to show as menu items (0-6). Omit for a "
                                  "free-text question."}})}},
           {"question"})},
      {std::string(kTodoWrite),
       "Create or update the task list the user watches. Send the full current list on every call, "
       "each "
       "item with the status pending, in_progress or done. Use it for multi-step work and mark an "
       "item "
       "done as soon as it is verified.",
       false,
       objectSchema({{"todos", jsonMap({{"type", "array"},
                                        {"description", "The complete todo list, in order."},
                                        {"items", todoItem}})}},
                    {"todos"})},
      {std::string(kBash),
       "Run a shell command in the workspace with sh. The default time-out is 60 seconds; set "
       "\"timeout\" "
       "up to 300 seconds for long work.",
       true,
       objectSchema(
           {{"command", stringProperty("Command to execute")},
            {"timeout",
             typedProperty("integer", "Timeout in seconds (optional, default 60, max 300)")}},
           {"command"})},
      {std::string(kWebSearch),
       "Search the web and get the top results (title, url, snippet). Open a result with "
       "Tarvik_Web_Fetch.",
       false, objectSchema({{"query", stringProperty("Search query")}}, {"query"})},
      {std::string(kWebFetch),
       "Fetch a URL and get its text (HTML stripped to readable text, capped at 40KB). With "
       "save_to (a "
       "workspace-relative path) the raw bytes are downloaded to that file instead, for images.",
       false,
       objectSchema({{"url", stringProperty("URL to fetch (http/https)")},
                     {"save_to",
                      stringProperty("Optional workspace-relative path to save the raw response to "
                                     "(e.g. an image)")}},
                    {"url"})},
      {std::string(kGlob),
       "Find files by glob pattern relative to the workspace, e.g. **/*.ts for every TypeScript "
       "file or "
       "src/*.go for the Go files directly in src. Returns relative paths; directories end in /.",
       false,
       objectSchema(
           {{"pattern",
             stringProperty("Glob pattern, e.g. src/**/*.ts (** matches any number of folders)")},
            {"path",
             stringProperty("Subdirectory to search in (optional, default workspace root)")}},
           {"pattern"})},
      {std::string(kImageReader),
       "Inspect an image file: its format (png, jpeg or gif), pixel size and byte size.", false,
       objectSchema({{"path", stringProperty("Path to the image file")}}, {"path"})},
      {std::string(kReadMcpResource),
       "Read a resource that an MCP server (plugin) offers, by the server's name and the "
       "resource's URI. Text "
       "comes back as text; binary contents are saved as files in the workspace and their paths "
       "returned.",
       false,
       objectSchema({{"server", stringProperty("Name of the MCP server that lists the resource")},
                     {"uri", stringProperty("URI of the resource, as the server lists it")}},
                    {"server", "uri"})},
  };
}

// The table and the extensions; they grow only through Extend, which runs
// before tools are listed or run.
struct Registry {
  std::vector<Tool> table = builtinTools();
  // Maps a lower-case key to the canonical name; std::less<> allows heterogeneous lookup in
  // find().
  std::map<std::string, std::string, std::less<>> aliases;
  std::vector<Extension> extensions;

  Registry() {
    // Built-in tools take their lower-case and unprefixed names too;
    // registered ones (added later by Extend) do not.
    for (const Tool& t : table) {
      const std::string& name = t.Name;
      std::string lower = toLowerASCII(name);
      aliases[lower] = name;
      // Each built-in gets two keys: the lowered name, and that name without its seven-byte
      // prefix. Tarvik_Read_File gives tarvik_read_file and read_file. substr(7) relies on every
      // built-in name starting with the prefix, which all fifteen do.
      aliases[lower.substr(std::string_view("tarvik_").size())] = name;
    }
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Emitters only copy the sink, so they share this lock; SetSideEffectSink and its restorer take it
// exclusively.
std::shared_mutex& sinkMutex() {
  static std::shared_mutex m;
  return m;
}
std::function<void(const SideEffect&)>& sinkSlot() {
  static std::function<void(const SideEffect&)> sink;
  return sink;
}

// These marks double as the list of valid statuses: ParseTodoList turns any other status into
// pending.
const std::map<std::string_view, std::string_view>& statusMarks() {
  static const std::map<std::string_view, std::string_view> marks = {
      {"done", "✓"}, {"in_progress", "◐"}, {"pending", "○"}};
  return marks;
}

ToolOutput todoTool(const Json& input) {
  auto todos =
      ParseTodoList(input.is_object() && input.contains("todos") ? input["todos"] : Json());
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

// Processes that commands left running, held until their owner ends them.
// One thread reads and discards what they still write, so that a server
// logging to the command's output neither blocks on a full pipe nor dies of
// a closed one.
class Background {
 public:
  // The first job starts the single drain thread, detached and never returning; draining_ stops
  // later calls from starting another. changed() then wakes the drain so its next wait includes
  // this pipe.
  void add(uint64_t owner, Process p) {
    std::lock_guard lock(mu_);
    if (!draining_) {
      draining_ = true;
      std::thread([this] { drain(); }).detach();
    }
    if (p.stdoutFd() >= 0) (void)setNonBlocking(p.stdoutFd());  // a failure only slows the drain
    jobs_.push_back({owner, std::make_unique<Process>(std::move(p))});
    changed();
  }

  // Jobs are taken out under the lock but killed after it is released, so the drain and other
  // callers never wait through a tree's grace period.
  void end(uint64_t owner) {
    std::vector<std::unique_ptr<Process>> ending;
    {
      std::lock_guard lock(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->owner == owner) {
          ending.push_back(std::move(it->proc));
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
      // The generation moves before the descriptors close when `ending` is destroyed at the end of
      // this function. A drain pass that had collected them therefore sees the change and reads
      // none of them.
      if (!ending.empty()) changed();
    }
    // Outside the lock: each tree gets its grace to end.
    for (auto& p : ending) (void)p->killTree();
  }

 private:
  struct Job {
    uint64_t owner;
    std::unique_ptr<Process> proc;
  };

  // Callers hold mu_. The wake signal makes a waiting drain return at once and collect the
  // descriptors anew.
  void changed() {
    ++generation_;
    wake_.notify();
  }

  // Each pass works in three steps. Under the lock it copies the generation and the descriptors,
  // wake signal first. It then waits without the lock, relocks, and reads once from every ready
  // pipe into a buffer that is thrown away; the read only serves to notice a pipe's end.
  [[noreturn]] void drain() {
    std::vector<int> fds;
    char buf[65536];
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = generation_;
        fds.assign(1, wake_.fd());
        for (const auto& j : jobs_)
          if (j.proc->stdoutFd() >= 0) fds.push_back(j.proc->stdoutFd());
      }
      auto ready = waitReadable(Context::background(), fds);
      if (!ready) continue;
      std::lock_guard lock(mu_);
      wake_.clear();
      // A descriptor closed meanwhile may have been reused elsewhere.
      if (generation_ != seen) continue;
      for (auto& j : jobs_) {
        int fd = j.proc->stdoutFd();
        // The search skips index 0, which holds the wake signal. The position found also indexes
        // this descriptor's flag in *ready, since both follow fds.
        auto it = std::find(fds.begin() + 1, fds.end(), fd);
        if (fd < 0 || it == fds.end() || !(*ready)[it - fds.begin()]) continue;
        if (readPipe(fd, buf, sizeof buf).ended) {
          // At a pipe's end the descriptor is closed and the generation moved, so the next pass
          // leaves it out.
          j.proc->closeStdout();
          ++generation_;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Job> jobs_;    // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_; changes whenever a descriptor goes
  bool draining_ = false;    // guarded by mu_
  WakeSignal wake_;
};

// The detached drain thread uses this object for as long as the program runs, so it must survive
// static destruction.
Background& background() {
  // Never destroyed: at exit each keeper sees its control socket close and
  // ends its processes, however the program ends.
  static auto* b = new Background;
  return *b;
}

// The output a command has written so far, while it runs.
struct CommandOutput {
  std::string text;
  size_t cap;
  // Takes what the pipe holds now; the bytes beyond the cap are dropped.
  // Answers whether the output has ended.
  bool read(int fd) {
    char buf[65536];
    PipeRead got = readPipe(fd, buf, sizeof buf);
    // The room left is cap minus the held size, and the inner min clamps it at zero so it cannot
    // wrap. With cap 14096 and 14000 bytes held, a 500-byte read appends 96 and later reads append
    // nothing. The pipe is still emptied either way.
    text.append(buf, std::min(got.bytes, cap - std::min(cap, text.size())));
    return got.ended;
  }
};

// Runs one shell command under a timeout, gathers its output, and reports it as failed, timed out,
// cancelled or still running in the background. A command that leaves live descendants is handed
// to Background under runner.Owner instead of being killed.
ToolOutput bashTool(const Context& ctx, const Runner& runner, const Json& input) {
  constexpr size_t kOutputCap = 10000;
  // A missing, zero or negative timeout becomes 60, and anything above 300 becomes 300: 0 gives
  // 60, 1000 gives 300.
  int64_t seconds = intArg(input, "timeout");
  if (seconds < 1) seconds = 60;
  if (seconds > 300) seconds = 300;
  // runCtx ends at the timeout or whenever ctx ends, so one wait covers both. Checking ctx first
  // means an already cancelled turn spawns nothing.
  Context runCtx = Context::withTimeout(ctx, std::chrono::seconds(seconds));
  if (auto e = ctx.err()) return toolError(e->message());

  ProcessOptions opts;
  opts.argv = shellArgv(textArg(input, "command"));
  // With a workspace, the command starts in its absolute path and PWD matches, so `pwd` prints the
  // root. If the path cannot be made absolute, neither setting is applied.
  if (!isBlank(runner.Root)) {
    auto root = absolutePath(runner.Root);
    if (root) {
      opts.workDir = *root;
      opts.env = environmentWith({"PWD=" + *root});
    }
  }
  // Under a keeper: what the command starts in the background, in a session
  // of its own included, stays reachable.
  opts.containDescendants = true;
  auto spawned = Process::spawn(opts);
  // A failed spawn comes back as an ordinary result whose text is just the exit note with the
  // error message.
  if (!spawned) return fmt::format("\n(exit: {})", spawned.error().message());
  Process p = std::move(*spawned);
  (void)setNonBlocking(p.stdoutFd());  // a failure only makes reads wait for data

  // The cap sits 4096 bytes above kOutputCap so that a secret crossing the 10000-byte cut is still
  // whole when Redact runs.
  CommandOutput out{{}, kOutputCap + 4096};
  // The shell's own end is what counts: a background child may hold the
  // output open for ever.
  while (!runCtx.done() && !p.tryWait()) {
    // Also waiting on the exit notice lets the loop see the shell end even while the output stays
    // open and silent.
    const int fds[] = {p.exitNoticeFd(), p.stdoutFd()};
    auto ready = waitReadable(runCtx, fds);
    if (ready && (*ready)[1] && out.read(p.stdoutFd())) p.closeStdout();
  }
  // No status means the loop ended through runCtx, either at the timeout or on cancellation.
  bool killed = !p.status();
  if (killed) (void)p.killTree();  // the whole tree, sessions of its own included
  // What is already in the pipe, without waiting for writers that stay.
  for (int quiet = 0; p.stdoutFd() >= 0 && quiet < (killed ? 20 : 2);) {
    // The enclosing loop stops at the pipe's end, or after a total (never reset) of 25 ms waits
    // that found nothing. That is 2 waits, about 50 ms, after a normal end, and 20, about 500 ms,
    // after a kill, so a killed tree has time to flush.
    const int fds[] = {p.stdoutFd()};
    auto ready = waitReadable(Context::background(), fds, std::chrono::milliseconds(25));
    if (!ready || !(*ready)[0]) {
      ++quiet;
      continue;
    }
    if (out.read(p.stdoutFd())) p.closeStdout();
  }
  // Redacted before the cut, so that no part of a secret is left at the edge.
  std::string output = limitText(secrets::Redact(out.text), kOutputCap);
  // ctx, not runCtx, separates the two cases, because runCtx also ends at the timeout. Both
  // answers carry the output gathered so far.
  if (killed) {
    if (ctx.done()) return toolError("command cancelled\n" + output);
    return toolError(fmt::format("command timed out after {}s\n{}", seconds, output));
  }
  // A non-zero exit or a signal adds a note: "echo out; exit 3" answers "out\n\n(exit: exit status
  // 3)".
  if (!p.status()->exited || p.status()->code != 0)
    output = fmt::format("{}\n(exit: {})", output, exitText(*p.status()));
  // Descendants still alive after the shell ended keep running and are listed with redacted
  // command lines. The Process, its pipe still open, goes to Background, whose drain keeps reading
  // until EndBackground(Owner).
  auto left = p.descendants();
  if (left.empty()) return output;
  std::string note = "\n(still running in the background; they end when this conversation closes:";
  for (pid_t pid : left)
    note += fmt::format("\nPID {}: {}", pid, secrets::Redact(processCommandLine(pid)));
  note += ")";
  background().add(runner.Owner, std::move(p));
  return output + note;
}

// handled separates "no built-in by that name" from a built-in that answered empty text; on false,
// Run tries the extensions. The name must already be canonical, since the comparisons are exact.
ToolOutput runBuiltin(const Context& ctx, const Runner& runner, const std::string& tool,
                      const Json& input, bool& handled) {
  handled = true;
  if (tool == kReadFile) return readFileTool(ctx, runner, input);
  if (tool == kListDir) return listDirTool(runner, input);
  if (tool == kSearchFiles) return searchFiles(runner, input);
  if (tool == kGrep) return grep(runner, input);
  if (tool == kWriteFile) return writeFileTool(ctx, runner, input);
  if (tool == kEditFile) return editFileTool(ctx, runner, input);
  if (tool == kDeleteFile) return deleteFileTool(ctx, runner, input);
  if (tool == kTodoWrite) return todoTool(input);
  if (tool == kBash) return bashTool(ctx, runner, input);
  if (tool == kWebSearch) return webSearch(ctx, input);
  if (tool == kWebFetch) return webFetch(ctx, runner, input);
  if (tool == kGlob) return glob(runner, input);
  if (tool == kImageReader) return imageReader(runner, input);
  if (tool == kReadMcpResource) return toolError("no MCP server with resources is running");
  handled = false;
  return "";
}

}  // namespace

// The vector itself stays put, but Extend may reallocate its elements, so element references held
// across Extend can dangle. Lookup returns a copy.
const std::vector<Tool>& Table() {
  return registry().table;
}

// The mcp. check comes before trimming and lower-casing, so "mcp.GREP" is kept as is. An unknown
// name is returned exactly as given, spaces included.
std::string Normalize(std::string_view name) {
  if (name.starts_with("mcp.")) return std::string(name);
  const auto& aliases = registry().aliases;
  auto it = aliases.find(toLowerASCII(trimView(name)));
  if (it == aliases.end()) return std::string(name);
  return it->second;
}

// A linear scan in table order, so an extension tool that shares a built-in's name is never found.
// An unknown tool gets Dangerous false and a null schema.
Tool Lookup(std::string_view name) {
  std::string canonical = Normalize(name);
  for (const auto& t : Table()) {
    if (t.Name == canonical) return t;
  }
  return Tool{canonical, "Unknown tool", false, Json()};
}

// No lock and no duplicate check: the tools go after all existing entries, and this Run is asked
// after every earlier one.
void Extend(Extension ext) {
  auto& r = registry();
  r.table.insert(r.table.end(), ext.Tools.begin(), ext.Tools.end());
  r.extensions.push_back(std::move(ext));
}

void EndBackground(uint64_t owner) {
  background().end(owner);
}

// The restorer puts back whatever sink was installed when this call was made. Restoring an outer
// install before an inner one therefore also drops the inner sink.
std::function<void()> SetSideEffectSink(std::function<void(const SideEffect&)> sink) {
  std::unique_lock lock(sinkMutex());
  auto previous = std::exchange(sinkSlot(), std::move(sink));
  return [previous = std::move(previous)] {
    std::unique_lock lock(sinkMutex());
    sinkSlot() = previous;
  };
}

// The sink is copied under the shared lock and called after release. A sink may then emit or
// install sinks without deadlock, and a concurrent restore cannot destroy it mid-call.
void EmitSideEffect(std::string_view tool, std::string_view kind, Json payload) {
  std::function<void(const SideEffect&)> sink;
  {
    std::shared_lock lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) sink(SideEffect{std::string(tool), std::string(kind), std::move(payload)});
}

// Counts bytes: Truncate("héllo", 2) gives "h", because é takes two bytes.
std::string Truncate(std::string_view text, size_t n) {
  return std::string(truncateUTF8(text, n));
}

Result<std::vector<Todo>> ParseTodoList(const Json& value) {
  std::vector<Todo> todos;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!item.is_object()) continue;
      Todo t;
      if (!hasArg(item, "content"))
        return fail(Error::invalid(fmt::format("todo {} is missing content", todos.size() + 1)));
      t.Content = trim(textArg(item, "content"));
      if (t.Content.empty())
        return fail(Error::invalid(fmt::format("todo {} is missing content", todos.size() + 1)));
      t.Status = hasArg(item, "status") ? toLowerASCII(trim(textArg(item, "status"))) : "";
      if (!statusMarks().contains(t.Status)) t.Status = "pending";
      todos.push_back(std::move(t));
    }
  }
  if (todos.empty()) return fail(Error::invalid("todos must be a non-empty array"));
  return todos;
}

// The done count comes first, then one marked line per item in order, e.g. "1/3 done\n✓ write
// tests\n◐ fix bug\n○ ship".
std::string FormatTodoList(const std::vector<Todo>& todos) {
  size_t done = 0;
  std::vector<std::string> lines;
  lines.reserve(todos.size());
  for (const auto& t : todos) {
    if (t.Status == "done") ++done;
    auto mark = statusMarks().find(t.Status);
    lines.push_back(
        fmt::format("{} {}", mark == statusMarks().end() ? "○" : mark->second, t.Content));
  }
  return fmt::format("{}/{} done\n{}", done, todos.size(), joinStrings(lines, "\n"));
}

ToolOutput toolError(std::string text) {
  ToolOutput out(std::move(text));
  out.isError = true;
  return out;
}

// Built-ins are tried first, then each extension in registration order until one answers. An
// exception from any tool becomes "<tool> failed: ...". Redaction covers the returned text,
// failures included, but not the cards.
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
