/*
 * Runs one conversation with a model. Send sets up the turn, brings the MCP servers in line with
 * the plugin list, and picks a loop by provider: native chat-completions tool calls, Anthropic
 * tool use, or a text protocol whose calls are parsed out of the reply. Each loop calls
 * beginRequest, sends history_ with the tools offered, records usage, appends the reply, runs the
 * requested tools through runTool and appends their results, repeating until a reply asks for
 * none. runTool emits progress events, asks approval where needed, and routes to a built-in
 * runner, an MCP client or the resource reader. historyBytes_ tracks content size so old tool
 * output can be shortened.
 */
#include "engine/agent/agent.h"

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include <thread>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/mcp/mcp.h"
#include "engine/pricing/pricing.h"
#include "engine/prompt/prompt.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"
#include "engine/secrets/secrets.h"
#include "engine/tools/runner.h"
#include "tools/documents.h"
#include "tools/tool_info.h"

namespace tarvik::engine::agent {

namespace {

// Bytes of history content, as counted by contentSize, past which beginRequest compacts.
// Compaction then walks until its estimate falls to half, 120000.
constexpr size_t kCompactAt = 240000;
// Each tool result is clipped to this many bytes before it enters the history.
constexpr size_t kResultCap = tools::kModelResultBytes;
// An old result over this many bytes is cut to it, with kOldOutputNote added.
constexpr size_t kOldResultCap = 400;
constexpr const char* kOldOutputNote = "\n[older tool output truncated to save context]";
// The text the model receives when the user refuses a tool.
constexpr const char* kDeclined = "User declined to run this tool.";

// Text of at least 3000 bytes containing a code fence, an HTML start or a common code keyword
// counts as pasted code. Below 3000 bytes the answer is always false.
bool looksLikeCodeDump(std::string_view text) {
  if (text.size() < 3000) return false;
  for (std::string_view mark :
       {"```", "<!DOCTYPE", "<html", "function ", "const ", "def ", "import "}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// A piece of a file name that every file system takes.
std::string fileNamePart(std::string_view s) {
  // Keeps at most 40 bytes. Each byte isalnum rejects, other than '-' and '_', becomes '_'. Empty
  // input gives "x", so no piece of a name is empty.
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= 40) break;
    out += std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_';
  }
  return out.empty() ? "x" : out;
}

// The extension of a saved file: by its media type, else by the name the
// server gave it.
std::string fileExtension(std::string_view mime, std::string_view name) {
  // The media type is trimmed and lowercased first, so " Image/PNG " yields "png".
  std::string m = toLowerASCII(trim(mime));
  if (m == "image/jpeg" || m == "image/jpg") return "jpg";
  if (m == "image/svg+xml") return "svg";
  for (std::string_view known : {"png", "gif", "webp", "bmp", "avif"})
    if (m == "image/" + std::string(known)) return std::string(known);
  if (m == "application/pdf") return "pdf";
  if (m == "application/zip") return "zip";
  // Takes the name's last path component, after the last '/' or '\'.
  std::string_view last = name.substr(
      name.find_last_of("/\\") == std::string_view::npos ? 0 : name.find_last_of("/\\") + 1);
  // The dot must not be the last character, and the extension may run to at most 5 characters,
  // since size - dot counts the dot. "a.pdf" yields "pdf", while "x.verylong" falls through.
  if (auto dot = last.rfind('.');
      dot != std::string_view::npos && dot + 1 < last.size() && last.size() - dot <= 6)
    return fileNamePart(last.substr(dot + 1));
  // An unrecognised type with no usable extension gets "img" for any image type, else "bin".
  return m.starts_with("image/") ? "img" : "bin";
}

// Binary contents from an MCP server (a tool's images, a resource's blobs).
struct Binary {
  std::string mimeType;
  std::string data;  // Base64
  std::string name;  // what the server calls it, for the extension
};

// An MCP server's binary contents become files (in the workspace's
// "generated" folder) shown on the page as file cards; the model reads where
// each one went. Their Base64 never goes into the text, where it would be
// cut short; the notes go first, so that cutting a long text keeps them.
void keepFiles(tools::ToolOutput& out, const std::vector<Binary>& parts, std::string_view root,
               std::string_view server, std::string_view what, std::string_view ref) {
  std::string notes;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Binary& b = parts[i];
    bool image = toLowerASCII(b.mimeType).starts_with("image/");
    std::string label = image ? "image" : "file";
    auto bytes = base64Decode(b.data);
    // A part that fails to decode or is empty is not saved, but it still gets a numbered note.
    if (!bytes || bytes->empty()) {
      notes += fmt::format("[{} {} could not be decoded]\n", label, i + 1);
      continue;
    }
    // Name pattern server-what-ref-index.ext, each piece sanitised; the index keeps the parts of
    // one call apart, for example "srv-tool-call_1-2.png".
    std::string name = fmt::format("{}-{}-{}-{}.{}", fileNamePart(server), fileNamePart(what),
                                   fileNamePart(ref), i + 1, fileExtension(b.mimeType, b.name));
    std::string mime = b.mimeType.empty() ? "application/octet-stream" : b.mimeType;
    auto saved = saveGeneratedFile(root, name, mime, *bytes);
    if (!saved) {
      notes += fmt::format("[{} {} was not saved: {}]\n", label, i + 1, saved.error().message());
      continue;
    }
    if (image) saved->kind = "image";
    // With no workspace root the note gives the absolute path; otherwise it gives saved->path.
    notes += fmt::format("[{} {} saved as {}]\n", label, i + 1,
                         root.empty() ? saved->absPath : saved->path);
    out.cards.push_back(fileGeneratedCard(*saved));
  }
  out.text = notes + out.text;
}

Json userMessage(std::string text) {
  return Json{{"role", "user"}, {"content", std::move(text)}};
}

std::string messageText(const Json& message) {
  // Content that is not a string, such as a list of blocks, reads as "".
  auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Holds pointers to the approve and emit functions that Send receives by reference; they stay
// valid because turn_ is cleared before Send returns.
struct Agent::Turn {
  Context ctx;
  const ApproveFunc* approve;
  const EmitFunc* emit;
};

struct Agent::McpServers {
  // A started server with the tool list it last reported.
  struct Running {
    mcp::Server entry;
    std::unique_ptr<mcp::Client> client;
    std::vector<mcp::Tool> tools;
    bool resources = false;  // it lists resources
  };
  // The last failed start of a name, kept so a timed-out server is not retried on every turn.
  struct Failed {
    mcp::Server entry;
    Clock::time_point at;
    bool timedOut = false;
  };
  std::map<std::string, Running> running;
  std::map<std::string, Failed> failed;
};

namespace {

bool sameEntry(const mcp::Server& a, const mcp::Server& b) {
  // The name is not compared; a change of command, arguments or URL counts as a different entry
  // and restarts the server.
  return a.Command == b.Command && a.Args == b.Args && a.URL == b.URL;
}

// A server whose start timed out is tried again only after this long (or
// once its entry changes), so that it does not hold every turn.
constexpr Clock::duration kRetryHungServerAfter = std::chrono::minutes(5);

// Gives each Agent a distinct owner_, from 1 upward, which tags the background commands it starts.
std::atomic<uint64_t> lastOwner{0};

}  // namespace

// life_ is a cancellable context from which every server start derives.
Agent::Agent() : life_(Context::withCancel(Context())), owner_(++lastOwner) {}

Agent::~Agent() {
  Close();
}

void Agent::Close() {
  // What this conversation's commands left running ends with it.
  tools::EndBackground(owner_);
  // closeServers resets mcp_, so a second Close, for example from the destructor, finds no servers
  // to close.
  closeServers();
}

void Agent::closeServers() {
  if (!mcp_) return;
  // Close results are ignored, so shutdown goes on whatever a server reports.
  for (auto& [name, server] : mcp_->running) (void)server.client->Close();
  mcp_.reset();
}

void Agent::emit(Event e) const {
  // Does nothing outside a turn or when the emit function is empty.
  if (turn_ && *turn_->emit) (*turn_->emit)(e);
}

// Roughly 4 bytes per token. Text of 1 to 3 bytes counts as 1; "hello world" (11 bytes) counts as
// 2.
int64_t Agent::estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() < 4) return 1;
  return static_cast<int64_t>(text.size() / 4);
}

// A string counts its bytes. An array adds the nested "content" of its object elements,
// recursively, which covers tool_result blocks. Other values add 0.
size_t Agent::contentSize(const Json& content) {
  if (content.is_string()) return content.get_ref<const std::string&>().size();
  if (!content.is_array()) return 0;
  size_t n = 0;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto it = item.find("content");
    if (it != item.end()) n += contentSize(*it);
  }
  return n;
}

// Keeps historyBytes_ in step with history_. Code that rewrites an entry in place, such as the
// system prompt in sendOpenAI or compaction, adjusts the count itself.
void Agent::appendHistory(Json entry) {
  if (auto it = entry.find("content"); it != entry.end()) historyBytes_ += contentSize(*it);
  history_.push_back(std::move(entry));
}

void Agent::compactHistoryAt(size_t limit) {
  // Shortens from the oldest entry forward, so the newest results keep their full text.
  if (historyBytes_ <= limit) return;
  size_t sum = historyBytes_;  // the walk's own count ignores the added notes
  auto shorten = [&](Json& content) {
    if (!content.is_string()) return;
    size_t old = content.get_ref<const std::string&>().size();
    if (old <= kOldResultCap) return;
    std::string cut = clip(content.get_ref<const std::string&>(), kOldResultCap) + kOldOutputNote;
    historyBytes_ = historyBytes_ - old + cut.size();
    // For a 5000-byte result, historyBytes_ falls by 5000 minus the new size (400 plus the note),
    // and sum falls by 4600.
    sum -= old - kOldResultCap;
    content = std::move(cut);
  };
  // Stops as soon as the estimate is at or below half the limit; with kCompactAt that is 120000.
  for (size_t i = 0; i < history_.size() && sum > limit / 2; ++i) {
    Json& entry = history_[i];
    std::string role = jsonText(entry, "role");
    auto content = entry.find("content");
    if (content == entry.end()) continue;
    // Tool messages, text-protocol user messages and tool_result blocks are shortened; assistant
    // messages are never touched.
    if (role == "tool") {
      shorten(*content);
    } else if (role == "user" && content->is_string()) {
      // The text protocol's results: blocks in one user message.
      size_t saved = 0;
      const std::string& text = content->get_ref<const std::string&>();
      // The helper reports the bytes it removed through `saved`. When it returns nothing, the
      // message stays as it is.
      if (auto cut = compactResultBlocks(text, kOldResultCap, kOldOutputNote, saved)) {
        // text refers into *content, so its size is read before the assignment below replaces it.
        historyBytes_ = historyBytes_ - text.size() + cut->size();
        sum -= saved;
        *content = std::move(*cut);
      }
    } else if (role == "user" && content->is_array()) {
      for (auto& block : *content) {
        if (block.is_object() && jsonText(block, "type") == "tool_result" &&
            block.contains("content")) {
          shorten(block["content"]);
        }
      }
    }
  }
}

void Agent::trackUsage(int64_t inputTokens, int64_t outputTokens, int64_t streamedBytes) {
  // With no reported counts, streamed bytes are estimated: 800 bytes adds 200 to the running
  // total. Reported counts replace the total instead.
  if (inputTokens + outputTokens < 1) {
    tokens_ += streamedBytes / 4;
  } else {
    tokens_ = inputTokens + outputTokens;
  }
  auto rate = pricing::RateFor(Cfg.CurrentModel);
  Event e;
  e.Kind = "usage";
  e.Tokens = tokens_;
  // With no context window configured (below 1), 200000 is reported.
  e.MaxTokens = Cfg.ContextWindow < 1 ? 200000 : Cfg.ContextWindow;
  e.InputTok = inputTokens;
  e.OutputTok = outputTokens;
  // Cost comes only from reported counts, so an estimated turn costs nothing.
  e.CostUSD = pricing::Cost(rate, inputTokens, outputTokens);
  emit(std::move(e));
}

bool Agent::hidesTool(std::string_view name) const {
  // The resource tool is offered only while some running server lists resources.
  if (name == tools::kReadMcpResource) {
    if (!mcp_) return true;
    return std::none_of(mcp_->running.begin(), mcp_->running.end(),
                        [](const auto& r) { return r.second.resources; });
  }
  // The shell, edit, write and delete tools are hidden in "ask" and "plan" modes. mode_ was
  // lowercased in Send, so "Plan" matches.
  if (mode_ != "ask" && mode_ != "plan") return false;
  return name == tools::kBash || name == tools::kEditFile || name == tools::kWriteFile ||
         name == tools::kDeleteFile;
}

const config::Provider& Agent::provider() const {
  // A static empty provider keeps the returned reference valid when the current provider is not
  // configured.
  static const config::Provider kEmpty;
  auto it = Cfg.Providers.find(Cfg.CurrentProvider);
  return it == Cfg.Providers.end() ? kEmpty : it->second;
}

Json Agent::openAITools() const {
  Json list = Json::array();
  auto add = [&](const std::string& name, const std::string& description, const Json& schema) {
    // A built-in or server tool without a schema gets an empty object schema.
    Json params =
        schema.is_null() ? jsonMap({{"type", "object"}, {"properties", Json::object()}}) : schema;
    list.push_back(jsonMap(
        {{"type", "function"},
         {"function",
          jsonMap({{"name", name}, {"description", description}, {"parameters", params}})}}));
  };
  for (const auto& t : tools::Table()) {
    if (!hidesTool(t.Name)) add(t.Name, t.Description, t.Schema);
  }
  for (const auto& m : mcpTools_)
    add(jsonText(m, "name"), jsonText(m, "description"), m.value("input_schema", Json()));
  return list;
}

Json Agent::anthropicTools() const {
  Json list = Json::array();
  for (const auto& t : tools::Table()) {
    if (hidesTool(t.Name)) continue;
    Json schema = t.Schema.is_null() ? jsonMap({{"type", "object"}, {"properties", Json::object()}})
                                     : t.Schema;
    list.push_back(
        jsonMap({{"name", t.Name}, {"description", t.Description}, {"input_schema", schema}}));
  }
  // MCP entries are stored in this shape already, so they are pushed without change.
  for (const auto& m : mcpTools_) list.push_back(m);
  return list;
}

std::vector<CatalogEntry> Agent::catalogEntries() const {
  std::vector<CatalogEntry> out;
  for (const auto& t : tools::Table()) {
    if (!hidesTool(t.Name)) out.push_back({t.Name, t.Description, t.Schema});
  }
  // The text protocol has no naming rule of its own: the readable names.
  for (const auto& m : mcpTools_) {
    // Looks up by wire name, and falls back to the wire name when the lookup fails.
    auto ref = mcpNames_.find(jsonText(m, "name"));
    out.push_back({ref ? ref->readable : jsonText(m, "name"), jsonText(m, "description"),
                   m.value("input_schema", Json())});
  }
  return out;
}

Agent::ToolRun Agent::askUser(const Json& input, const std::string& callID) {
  std::string question = input.is_object() ? jsonText(input, "question") : "";
  // A missing or blank question fails at once, with no event.
  if (isBlank(question)) return {"ERROR: Tarvik_Ask_User requires a non-empty question", true};
  auto box = std::make_shared<Mailbox<std::string>>();
  Event e;
  e.Kind = "ask";
  e.ToolCallID = callID;  // the page shows the question as that call's step
  e.Text = question;
  e.Input = input;
  e.Answer = box;
  emit(std::move(e));
  // The year-long limit in effect waits until the user answers or the turn is cancelled.
  auto answer = box->take(turn_->ctx, std::chrono::hours(24 * 365));
  if (!answer)
    return {"ERROR: the user cancelled the question; do not ask it again this turn", true};
  return {"User answered: " + *answer};
}

Agent::ToolRun Agent::runTool(const std::string& name, const Json& input,
                              const std::string& callID) {
  // A server tool goes by its wire name or its readable one; the page and
  // approvals see the readable one.
  std::optional<mcp::ToolRef> server = mcpNames_.find(trimView(name));
  // Names that are not server tools pass through tools::Normalize. Events, approval and lookup all
  // use this canonical name.
  std::string canonical = server ? server->readable : tools::Normalize(name);
  {
    Event e;
    e.Kind = "tool_start";
    e.Iteration = iteration_;  // the request that asked for it
    e.Tool = canonical;
    e.Input = input;
    e.ToolCallID = callID;
    emit(std::move(e));
  }
  // askUser returns without the done path below, so its tool_start gets no tool_done event.
  if (canonical == tools::kAskUser) return askUser(input, callID);
  tools::Tool tool = tools::Lookup(canonical);
  auto done = [&](tools::ToolOutput out) {
    // Secrets are redacted before both the page and the model see the text. failed and forModel
    // are read before the cards are moved out.
    out.text = secrets::Redact(out.text);
    std::string forModel = out.forModel();
    bool failed = out.isError;
    Event e;
    e.Kind = "tool_done";
    e.Tool = canonical;
    e.Input = input;
    e.ToolCallID = callID;
    e.ToolResult = out.text;
    e.ToolFailed = failed;
    e.Cards = std::move(out.cards);
    emit(std::move(e));
    return ToolRun{forModel, failed};
  };
  // Resource reads skip the argument check, the preview and approval.
  if (canonical == tools::kReadMcpResource) return done(readMcpResource(input));
  // Refused before the preview and the approval: the user must not approve
  // one name while the system call sees a shorter one.
  if (auto st = canonical.starts_with("mcp.") ? Status{} : checkArgumentTexts(input); !st)
    return done(tools::toolError(st.error().message()));
  // The preview goes out before approval, so the user can see what would change when asked.
  if (std::string preview = tools::Preview(canonical, input, Root); !preview.empty()) {
    Event e;
    e.Kind = "tool_preview";
    e.Tool = canonical;
    e.ToolResult = preview;
    e.ToolCallID = callID;
    emit(std::move(e));
  }
  if (tool.Dangerous) {
    // A missing or empty approver counts as a refusal.
    bool allowed = turn_->approve && *turn_->approve && (*turn_->approve)(canonical, input);
    if (!allowed) {
      (void)done(tools::toolError(kDeclined));
      return {kDeclined, true};  // the model reads the refusal itself, not an error
    }
  }
  // An "mcp." name with no matching server ends in an error instead of reaching the built-in
  // runner.
  if (server || canonical.starts_with("mcp.")) {
    if (!server) return done(tools::toolError("unknown MCP tool " + canonical));
    const std::string& serverName = server->server;
    const std::string& toolName = server->tool;
    McpServers::Running* running = nullptr;
    if (mcp_) {
      if (auto it = mcp_->running.find(serverName); it != mcp_->running.end())
        running = &it->second;
    }
    if (!running) return done(tools::toolError("MCP server not connected"));
    const mcp::Tool* tool = nullptr;
    // If several tools share the name, the last one wins. An unknown name still goes to approval,
    // with empty annotations.
    for (const auto& t : running->tools)
      if (t.Name == toolName) tool = &t;
    // Only what the server marks read-only runs unasked; the approver asks
    // the user or not as the permission policy says.
    if (!tool || !tool->readOnly()) {
      // The approver gets the server, tool, arguments and annotations, not the bare input that
      // built-in tools pass.
      Json ask = jsonMap({{"server", serverName},
                          {"tool", toolName},
                          {"arguments", input},
                          {"annotations", tool && tool->Annotations.is_object() ? tool->Annotations
                                                                                : Json::object()}});
      bool allowed = turn_->approve && *turn_->approve && (*turn_->approve)(canonical, ask);
      if (!allowed) {
        (void)done(tools::toolError(kDeclined));
        return {kDeclined, true};
      }
    }
    mcp::CallOptions opts;
    // Progress shows on the call's step.
    opts.onProgress = [&](const mcp::Progress& p) {
      // For example "Progress: 3 of 10 — indexing".
      std::string text = fmt::format("Progress: {}", p.progress);
      if (p.total) text += fmt::format(" of {}", *p.total);
      if (!p.message.empty()) text += " — " + p.message;
      Event e;
      e.Kind = "tool_preview";
      e.Tool = canonical;
      e.ToolResult = secrets::Redact(text);
      e.ToolCallID = callID;
      emit(std::move(e));
    };
    // A form is a question to the user, with the fields it asks for.
    opts.elicit = [&](const mcp::Elicitation& form) {
      auto box = std::make_shared<Mailbox<std::string>>();
      Event e;
      e.Kind = "ask";
      // The suffix keeps the form's id distinct from the call's own id.
      e.ToolCallID = callID + ":form";
      e.Text = form.message;
      e.Input = jsonMap({{"question", form.message},
                         {"form", form.schema},
                         {"server", serverName},
                         {"options", Json::array({"Decline"})}});
      e.Answer = box;
      emit(std::move(e));
      auto answer = box->take(turn_->ctx, std::chrono::hours(24 * 365));
      // A cancelled turn answers the form with "cancel" and no content.
      if (!answer) return mcp::ElicitAnswer{"cancel", Json()};
      return mcp::formAnswer(form.schema, *answer);
    };
    // Input that is not an object is sent as {}.
    auto result = running->client->Call(turn_->ctx, toolName,
                                        input.is_object() ? input : Json::object(), opts);
    if (!result) return done(tools::toolError(result.error().message()));
    tools::ToolOutput out =
        result->isError ? tools::toolError(result->text) : tools::ToolOutput(result->text);
    std::vector<Binary> images;
    // Images carry no name, so their extension comes from the media type alone.
    for (const auto& img : result->images) images.push_back({img.mimeType, img.data, ""});
    keepFiles(out, images, Root, serverName, toolName, callID);
    return done(std::move(out));
  }
  tools::Runner runner(Root);
  // owner_ ties any background command to this agent, so Close ends it.
  runner.Owner = owner_;
  return done(runner.Run(turn_->ctx, canonical, input));
}

tools::ToolOutput Agent::readMcpResource(const Json& input) {
  std::string server = trim(jsonText(input, "server"));
  std::string uri = trim(jsonText(input, "uri"));
  if (uri.empty()) return tools::toolError("uri is required");
  std::vector<std::string> offering;
  McpServers::Running* running = nullptr;
  if (mcp_) {
    for (auto& [name, r] : mcp_->running) {
      if (!r.resources) continue;
      offering.push_back(name);
      // An exact name match always wins. Otherwise the first case-insensitive match, in name
      // order, is used.
      if (name == server || (!running && equalFoldASCII(name, server))) running = &r;
    }
  }
  if (!running) {
    if (offering.empty()) return tools::toolError("no MCP server with resources is running");
    // The error lists the servers that do offer resources, so the model can retry with a listed
    // name. quote() makes an empty name show as "".
    return tools::toolError(fmt::format("no running MCP server {} lists resources; these do: {}",
                                        quote(server), joinStrings(offering, ", ")));
  }
  auto contents =
      running->client->ReadResource(Context::withTimeout(turn_->ctx, mcp::callTimeout()), uri);
  if (!contents) return tools::toolError(contents.error().message());
  tools::ToolOutput out(contents->text);
  std::vector<Binary> binaries;
  for (const auto& b : contents->binaries)
    binaries.push_back({b.mimeType, b.data, b.uri.empty() ? uri : b.uri});
  keepFiles(out, binaries, Root, running->entry.Name, "resource", uri);
  return out;
}

Status Agent::ensureMCP() {
  // Runs from every Send, so a change to the plugin list takes effect at the next turn.
  if (!mcp_) mcp_ = std::make_unique<McpServers>();
  McpServers& m = *mcp_;
  auto activity = [this](std::string text) {
    Event e;
    e.Kind = "activity";
    e.Text = std::move(text);
    emit(std::move(e));
  };
  std::vector<mcp::SourcedServer> listed;
  for (auto& l : mcp::ListServers(Root)) {
    // Entries with neither a command nor a URL are dropped.
    if (!isBlank(l.server.Command) || !isBlank(l.server.URL)) listed.push_back(std::move(l));
  }
  auto wanted = [&](const std::string& name) -> const mcp::Server* {
    // Returns the first listed entry with the name, so a later duplicate is ignored here and when
    // tools are registered.
    for (const auto& l : listed)
      if (l.server.Name == name) return &l.server;
    return nullptr;
  };

  // The plugin list as it is now: removed servers stop, changed ones and
  // ones that died start again.
  for (auto it = m.running.begin(); it != m.running.end();) {
    const mcp::Server* w = wanted(it->first);
    // Kept only if still listed with the same command, arguments and URL, and its client is alive.
    bool keep = w && sameEntry(*w, it->second.entry) && it->second.client->alive();
    if (keep) {
      ++it;
      continue;
    }
    (void)it->second.client->Close();
    // Only a removal is reported; a changed or dead server is started again below.
    if (!w) activity("MCP server " + it->first + " stopped: it was removed from the plugin list");
    it = m.running.erase(it);
  }
  for (auto it = m.failed.begin(); it != m.failed.end();) {
    const mcp::Server* w = wanted(it->first);
    // Failure records are dropped when their entry is removed or changed, so a changed entry is
    // tried again at once.
    it = w && sameEntry(*w, it->second.entry) ? std::next(it) : m.failed.erase(it);
  }

  std::vector<mcp::Server> toStart;
  for (const auto& l : listed) {
    const mcp::Server& s = l.server;
    if (m.running.contains(s.Name)) continue;
    if (std::any_of(toStart.begin(), toStart.end(),
                    [&](const mcp::Server& t) { return t.Name == s.Name; }))
      continue;
    // Only a timed-out start waits five minutes. Other failures are retried on every turn.
    if (auto f = m.failed.find(s.Name); f != m.failed.end() && f->second.timedOut &&
                                        Clock::now() - f->second.at < kRetryHungServerAfter) {
      continue;
    }
    // A server declared by the workspace needs approval once. A decline is not stored, so the user
    // is asked again on the next turn.
    if (l.source == "project" && !mcp::isApproved(Root, s)) {
      Json ask{{"name", s.Name},
               {"command", s.Command},
               {"args", s.Args},
               {"url", s.URL},
               {"workspace", Root}};
      bool yes = turn_->approve && *turn_->approve &&
                 (*turn_->approve)(std::string(kMcpServerApproval), ask);
      if (!yes) {
        activity("MCP server " + s.Name +
                 " was not started: this workspace declares it and it was not approved");
        continue;
      }
      (void)mcp::rememberApproval(Root, s);
    }
    activity("connecting MCP " + s.Name);
    toStart.push_back(s);
  }

  // All at once, each within its own deadline: a slow or broken server
  // holds no other.
  struct Outcome {
    std::unique_ptr<mcp::Client> client;
    std::vector<mcp::Tool> tools;
    bool resources = false;
    std::optional<Error> error;
    std::string errorOutput;
  };
  // Sized up front, so each thread writes only its own slot and no lock is needed.
  std::vector<Outcome> outcomes(toStart.size());
  {
    std::vector<std::thread> starters;
    for (size_t i = 0; i < toStart.size(); ++i) {
      // Every starter is joined before this block ends, so the references to toStart and outcomes
      // stay valid.
      starters.emplace_back([&, i] {
        const mcp::Server& s = toStart[i];
        Outcome& out = outcomes[i];
        mcp::StartOptions opts;
        opts.root = Root;
        // The server lives as long as the agent, but a cancelled turn also
        // ends a start in progress.
        Context serverLife = Context::withCancel(life_);
        // Dropping this registration after the tool listing means a later cancelled turn no longer
        // ends a server that has started.
        auto stopOnCancel = turn_->ctx.onCancel([serverLife] { serverLife.cancel(); });
        auto client = mcp::Client::Start(serverLife, s, opts);
        if (!client) {
          out.error = client.error();
          // A start failure's error output is kept for the note shown to the user.
          if (auto* f = client.error().as<mcp::StartFailure>()) out.errorOutput = f->errorOutput;
          return;
        }
        auto list = (*client)->Tools(Context::withTimeout(turn_->ctx, opts.timeout));
        stopOnCancel.reset();
        if (!list) {
          // Error output is read before Close, while the client still holds it.
          out.errorOutput = (*client)->recentStderr();
          (void)(*client)->Close();
          out.error = Error::wrap("tools", list.error());
          return;
        }
        // Resources are offered through one engine tool; a server that
        // fails to list them still works for its tools.
        auto offered = (*client)->Resources(Context::withTimeout(turn_->ctx, opts.timeout));
        // A server whose resource listing failed or came back empty is not offered to the resource
        // tool.
        out.resources = offered && !offered->empty();
        out.client = std::move(*client);
        out.tools = std::move(*list);
      });
    }
    for (auto& t : starters) t.join();
  }
  for (size_t i = 0; i < toStart.size(); ++i) {
    const mcp::Server& s = toStart[i];
    Outcome& out = outcomes[i];
    if (out.error) {
      // Every failure is stored. The timedOut flag decides whether the five-minute hold-off
      // applies.
      m.failed[s.Name] = {s, Clock::now(), out.error->isTimeout()};
      // The page offers the sign-in on this note; the next turn starts the
      // server again.
      if (out.error->as<mcp::SignInRequired>()) {
        Event e;
        e.Kind = "activity";
        e.Text = out.error->message();
        // The "signIn" input names the server for the page's sign-in offer.
        e.Input = Json{{"signIn", s.Name}};
        emit(std::move(e));
        continue;
      }
      std::string text = "MCP unavailable: " + s.Name + ": " + out.error->message();
      if (!out.errorOutput.empty()) text += "\nIts last error output:\n" + out.errorOutput;
      activity(std::move(text));
      continue;
    }
    // Success clears any earlier failure record.
    m.failed.erase(s.Name);
    m.running[s.Name] = {s, std::move(out.client), std::move(out.tools), out.resources};
  }

  // A server that announced a new tool list is asked for it again.
  for (auto& [name, server] : m.running) {
    if (!server.client->toolsChanged()) continue;
    auto list = server.client->Tools(Context::withTimeout(turn_->ctx, mcp::startTimeout()));
    // If the new listing fails, the server keeps its old list.
    if (list) server.tools = std::move(*list);
  }

  // Both lists are rebuilt from scratch, in plugin-list order.
  mcpTools_.clear();
  mcpNames_.clear();
  for (const auto& l : listed) {
    auto it = m.running.find(l.server.Name);
    // Skips servers that are not running and duplicate listings of a name, so each running
    // server's tools are registered once.
    if (it == m.running.end() || wanted(l.server.Name) != &l.server) continue;
    for (const auto& t : it->second.tools) {
      const mcp::ToolRef& ref = mcpNames_.add(l.server.Name, t.Name);
      mcpTools_.push_back(Json{
          {"name", ref.wire}, {"description", t.Description}, {"input_schema", t.InputSchema}});
    }
  }
  return {};
}

Status Agent::beginRequest(int i) {
  // A cancelled turn fails before sending anything.
  if (auto e = turn_->ctx.err()) return fail(*e);
  // i starts at 1, so up to iterations() requests run in one turn.
  if (i > iterations())
    return fail(fmt::format("agent stopped after {} tool iterations", iterations()));
  iteration_ = i;
  Event e;
  e.Kind = "activity";
  e.Text = "thinking";
  e.Iteration = i;
  emit(std::move(e));
  // Compaction runs before every request, including those that follow tool results.
  compactHistoryAt(kCompactAt);
  return {};
}

Status Agent::Send(const Context& ctx, std::string_view prompt, std::string_view mode,
                   const ApproveFunc& approve, const EmitFunc& emitFn) {
  if (auto e = ctx.err()) return fail(*e);
  // The Turn lives on Send's stack, and Reset clears turn_ on every return path, so no pointer to
  // it is left behind.
  Turn turn{ctx, &approve, &emitFn};
  turn_ = &turn;
  struct Reset {
    Turn*& t;
    ~Reset() { t = nullptr; }
  } reset{turn_};

  pricing::SetOverrides(Cfg.Pricing);
  // The prompt is estimated into tokens_ before any usage is reported.
  tokens_ += estimateTokens(prompt);
  mode_ = toLowerASCII(mode);
  // The nudge limits apply per turn.
  lengthNudges_ = proseNudges_ = botchedNudges_ = 0;
  // An MCP failure is reported, and the turn goes on without those tools.
  if (auto st = ensureMCP(); !st) {
    Event e;
    e.Kind = "activity";
    e.Text = "MCP unavailable: " + st.error().message();
    emit(std::move(e));
  }
  const config::Provider& p = provider();
  // Only an explicit NativeTools=false picks the text protocol; when it is unset, native calls are
  // used.
  if (p.NativeTools && !*p.NativeTools) return sendPromptBased(prompt);
  if (p.Type == "anthropic") return sendAnthropic(prompt);
  return sendOpenAI(prompt);
}

namespace {

providers::TextSink textSink(const std::function<void(Event)>& emit) {
  // The sink holds emit by reference, so each loop keeps its emitter as a local that outlives the
  // sink.
  return [&emit](std::string_view kind, std::string_view text) {
    Event e;
    e.Kind = std::string(kind);
    e.Text = std::string(text);
    emit(std::move(e));
  };
}

}  // namespace

Status Agent::sendOpenAI(std::string_view prompt) {
  Json system{{"role", "system"}, {"content", prompt::SystemPrompt(mode_, Root)}};
  // The system prompt at index 0 is replaced each turn with the count adjusted, so a change of
  // mode or workspace applies.
  if (!history_.empty() && jsonText(history_[0], "role") == "system") {
    historyBytes_ -= contentSize(history_[0]["content"]);
    historyBytes_ += contentSize(system["content"]);
    history_[0] = std::move(system);
  } else {
    historyBytes_ += contentSize(system["content"]);
    history_.insert(history_.begin(), std::move(system));
  }
  appendHistory(userMessage(std::string(prompt)));
  std::function<void(Event)> emitter = [this](Event e) { emit(std::move(e)); };
  auto sink = textSink(emitter);

  for (int i = 1;; ++i) {
    if (auto st = beginRequest(i); !st) return st;
    providers::WireRequest w = openAIWire(openAITools());
    auto reply = providers::openAIRequest(turn_->ctx, w, sink);
    if (!reply) {
      // A tool call cut off at the output limit is retried with a continuation request. This
      // counter is shared with the empty-reply case below, so both together allow at most three.
      if (providers::isTruncatedToolCall(reply.error()) && lastFinish_ == "length" &&
          lengthNudges_ < 3) {
        ++lengthNudges_;
        appendHistory(
            userMessage("Your previous reply was cut off at the maximum output token limit. "
                        "Continue the task from where it "
                        "stopped. Split large file writes into several smaller "
                        "Tarvik_Write_File/Tarvik_Edit_File calls so one "
                        "reply never exceeds the limit."));
        emit(Event{.Kind = "activity", .Text = "continuing (previous reply hit the token limit)"});
        continue;
      }
      return fail(reply.error());
    }
    trackUsage(reply->inputTokens, reply->outputTokens, reply->streamedBytes);
    std::string text = messageText(reply->message);
    // The reply is appended before its tools run, so each tool message follows the call that asked
    // for it.
    appendHistory(std::move(reply->message));

    if (!reply->calls.empty()) {
      for (const auto& c : reply->calls) {
        std::string result = runTool(c.name, c.input, c.id).text;
        appendHistory(
            Json{{"role", "tool"}, {"tool_call_id", c.id}, {"content", clip(result, kResultCap)}});
      }
      continue;
    }
    // lastFinish_ is written by the request through the pointer passed in openAIWire.
    bool lengthStop = lastFinish_ == "length";
    // Only in build mode, at most three times per turn: a code dump, or a reply over 1000 bytes
    // stopped by the length limit.
    if (!text.empty() && mode_ == "build" && proseNudges_ < 3 &&
        (looksLikeCodeDump(text) || (lengthStop && text.size() > 1000))) {
      ++proseNudges_;
      std::string reason = lengthStop ? "it was cut off at the maximum output token limit"
                                      : "it looks like pasted file content";
      appendHistory(userMessage(
          "Your previous reply " + reason + ". Do not paste file content in chat. " +
          "Use the Tarvik_Write_File / Tarvik_Edit_File tools to create or modify files instead, " +
          "one file per call, in smaller chunks for large files. Continue the task."));
      emit(Event{.Kind = "activity", .Text = "nudging: use file tools instead of pasting code"});
      continue;
    }
    // Starts as an empty success, so an empty reply parses to no calls and no error.
    Result<std::vector<toolCall>> textCalls = std::vector<toolCall>{};
    if (!text.empty()) textCalls = extractToolCalls(text);
    if (textCalls && !textCalls->empty()) {
      emit(Event{.Kind = "activity", .Text = "parsing tool call from reply text"});
      std::string blocks;
      for (const auto& c : *textCalls) {
        auto run = runTool(c.Name, c.Input, c.ID);
        blocks += resultBlock(c, run.text, run.failed);
      }
      // All results of text-written calls go back together in one user message.
      appendHistory(userMessage(std::move(blocks)));
      continue;
    }
    // A parse error or a reply that looks like a malformed call gets up to three requests to
    // resend it.
    if (!text.empty() && botchedNudges_ < 3 && (!textCalls || looksLikeBotchedToolCall(text))) {
      ++botchedNudges_;
      appendHistory(userMessage(botchedCallNudge()));
      emit(Event{.Kind = "activity", .Text = "nudging: resend tool call with valid syntax"});
      continue;
    }
    if (!isBlank(text)) {
      emit(Event{.Kind = "done", .Done = true});
      return {};
    }
    // Applies while the shared counter is at most 2, so three continuations in all.
    if (lengthStop && lengthNudges_ <= 2) {
      ++lengthNudges_;
      appendHistory(
          userMessage("Your previous reply was empty and the stream ended at the maximum output "
                      "token limit. Continue: finish "
                      "the task in smaller steps so each reply stays under the limit."));
      emit(Event{.Kind = "activity", .Text = "continuing (previous reply hit the token limit)"});
      continue;
    }
    return fail(providers::emptyResponseError());
  }
}

// The chat-completions request of this turn, with `tools` offered (none for
// the text protocol, whose calls are written in the reply).
providers::WireRequest Agent::openAIWire(Json tools) {
  // Effort is passed and the system field is left empty, because the system prompt sits in
  // history_. lastFinish_ receives the stop reason.
  return providers::WireRequest{Cfg.CurrentProvider,
                                provider().BaseURL,
                                Cfg.Key(Cfg.CurrentProvider),
                                Cfg.CurrentModel,
                                Cfg.MaxTokens,
                                Cfg.CurrentEffort(),
                                "",
                                &history_,
                                std::move(tools),
                                &lastFinish_};
}

Status Agent::sendAnthropic(std::string_view prompt) {
  appendHistory(userMessage(std::string(prompt)));
  std::function<void(Event)> emitter = [this](Event e) { emit(std::move(e)); };
  auto sink = textSink(emitter);
  for (int i = 1;; ++i) {
    if (auto st = beginRequest(i); !st) return st;
    // The system prompt goes in the request, not the history. No stop reason is recorded, so this
    // loop has no length or prose nudges.
    providers::WireRequest w{Cfg.CurrentProvider,
                             provider().BaseURL,
                             Cfg.Key(Cfg.CurrentProvider),
                             Cfg.CurrentModel,
                             Cfg.MaxTokens,
                             "",
                             prompt::SystemPrompt(mode_, Root),
                             &history_,
                             anthropicTools(),
                             nullptr};
    auto reply = providers::anthropicRequest(turn_->ctx, w, sink);
    if (!reply) return fail(reply.error());
    trackUsage(reply->inputTokens, reply->outputTokens, reply->streamedBytes);
    appendHistory(std::move(reply->message));
    if (reply->calls.empty()) {
      emit(Event{.Kind = "done", .Done = true});
      return {};
    }
    // All results of one reply go back as one user message of tool_result blocks.
    Json results = Json::array();
    for (const auto& c : reply->calls) {
      std::string result = runTool(c.name, c.input, c.id).text;
      results.push_back(Json{
          {"type", "tool_result"}, {"tool_use_id", c.id}, {"content", clip(result, kResultCap)}});
    }
    appendHistory(Json{{"role", "user"}, {"content", std::move(results)}});
  }
}

Status Agent::sendPromptBased(std::string_view prompt) {
  // The catalog is built once per turn and is reused in the note about an unparsable reply.
  std::string catalog = toolCatalog(catalogEntries());
  appendHistory(Json{{"role", "system"},
                     {"content", prompt::SystemPrompt(mode_, Root) + "\n\n" + protocolSection() +
                                     "\n\nAvailable tools:\n" + catalog}});
  appendHistory(userMessage(std::string(prompt)));
  std::function<void(Event)> emitter = [this](Event e) { emit(std::move(e)); };
  auto sink = textSink(emitter);
  int unparsable = 0;
  for (int i = 1;; ++i) {
    if (auto st = beginRequest(i); !st) return st;
    providers::WireRequest w = openAIWire(Json());
    auto reply = providers::openAIRequest(turn_->ctx, w, sink);
    if (!reply) return fail(reply.error());
    trackUsage(reply->inputTokens, reply->outputTokens, reply->streamedBytes);
    std::string text = messageText(reply->message);
    auto calls = extractToolCalls(text);
    if (calls && !calls->empty()) {
      appendHistory(Json{{"role", "assistant"}, {"content", text}});
      std::string blocks;
      for (const auto& c : *calls) {
        auto run = runTool(c.Name, c.Input, c.ID);
        blocks += resultBlock(c, run.text, run.failed);
      }
      // Tool results count toward the running token estimate.
      tokens_ += estimateTokens(blocks);
      appendHistory(userMessage(std::move(blocks)));
      unparsable = 0;
      continue;
    }
    // Consecutive unparsable replies are counted for the note. beginRequest's iteration limit is
    // what ends the loop.
    if (!calls && !isBlank(text)) {
      ++unparsable;
      appendHistory(Json{{"role", "assistant"}, {"content", text}});
      appendHistory(userMessage(unparsableReplyBlock(text, calls.error(), unparsable, catalog)));
      continue;
    }
    // Ends the turn when the reply is blank, does not look like a malformed call, or three resend
    // requests have been used.
    if (isBlank(text) || !looksLikeBotchedToolCall(text) || botchedNudges_ > 2) {
      // The final answer stays in the history, so the next turn's model
      // knows what it told the user.
      if (!isBlank(text)) appendHistory(Json{{"role", "assistant"}, {"content", text}});
      emit(Event{.Kind = "done", .Done = true});
      return {};
    }
    ++botchedNudges_;
    appendHistory(Json{{"role", "assistant"}, {"content", text}});
    appendHistory(userMessage(botchedCallNudge()));
    emit(Event{.Kind = "activity", .Text = "nudging: resend tool call with valid syntax"});
  }
}

}  // namespace tarvik::engine::agent
