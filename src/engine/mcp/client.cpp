// The MCP client: local servers over their standard streams (one JSON
// message per line) and remote servers over streamable HTTP.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/deployment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/pipes.h"
#include "core/process.h"
#include "core/run_captured.h"
#include "core/sse.h"
#include "core/text.h"
#include "engine/mcp/mcp.h"
#include "engine/mcp/oauth.h"

namespace tarvik::engine::mcp {

namespace {

constexpr size_t kMaxMessageBytes = 8 << 20;  // the HTTP client's line cap
constexpr size_t kStderrTail = 4096;
constexpr const char* kClosed = "MCP server closed its output";
// How long a notice or a reply to the server may take once the request it
// belongs to has ended.
constexpr Clock::duration kNoticeTimeout = std::chrono::seconds(5);
// How long a start waits for the headers of the server's GET stream; a
// server slower than that gets its stream a moment later.
constexpr Clock::duration kFirstListenWait = std::chrono::seconds(2);

Json requestMessage(int64_t id, std::string_view method, const Json& params) {
  return jsonMap({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Json noticeMessage(std::string_view method, const Json& params) {
  return jsonMap({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Json cancelNotice(int64_t id, std::string_view reason) {
  return noticeMessage("notifications/cancelled", jsonMap({{"requestId", id}, {"reason", reason}}));
}

Json initializeParams() {
  // Forms are answered by the user during a call; roots are the workspace.
  Json caps =
      jsonMap({{"elicitation", jsonMap({{"form", Json::object()}})}, {"roots", Json::object()}});
  return jsonMap({{"protocolVersion", kProtocolVersions[0]},
                  {"capabilities", caps},
                  {"clientInfo",
                   jsonMap({{"name", "tarvik"}, {"title", "Tarvik Ai"}, {"version", "2.5.0"}})}});
}

bool supportedVersion(std::string_view v) {
  for (auto known : kProtocolVersions)
    if (v == known) return true;
  return false;
}

// What one incoming message is to a client waiting for response `id`.
enum class Incoming { kOther, kResponse, kServerRequest, kNotice };

Incoming classify(const Json& msg, int64_t id) {
  if (!msg.is_object()) return Incoming::kOther;
  if (msg.contains("method"))
    return msg.contains("id") ? Incoming::kServerRequest : Incoming::kNotice;
  if (!msg.contains("result") && !msg.contains("error")) return Incoming::kOther;
  auto it = msg.find("id");
  if (it == msg.end()) return Incoming::kOther;
  bool same = (it->is_number_integer() && it->get<int64_t>() == id) ||
              (it->is_string() && it->get<std::string>() == std::to_string(id));
  return same ? Incoming::kResponse : Incoming::kOther;
}

Json replyResult(const Json& request, Json result) {
  return jsonMap({{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

Json replyError(const Json& request, int code, std::string_view message) {
  return jsonMap({{"error", jsonMap({{"code", code}, {"message", message}})},
                  {"id", request["id"]},
                  {"jsonrpc", "2.0"}});
}

Result<Json> responseResult(const Json& msg) {
  if (auto it = msg.find("error"); it != msg.end() && !it->is_null()) {
    int64_t code = 0;
    std::string text;
    if (it->is_object()) {
      if (auto c = it->find("code"); c != it->end() && c->is_number()) code = c->get<int64_t>();
      text = jsonText(*it, "message");
    }
    return fail(fmt::format("MCP {}: {}", code, text));
  }
  auto it = msg.find("result");
  return it == msg.end() ? Json() : *it;
}

Result<std::vector<Tool>> decodeTools(const Json& result, std::vector<Tool>& out) {
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) {
    return fail(Error::invalid("MCP tools/list: the answer has no \"tools\" list"));
  }
  for (const auto& t : result["tools"]) {
    if (!t.is_object()) return fail(Error::invalid("MCP tools/list: a tool is not an object"));
    Tool tool{jsonText(t, "name"), jsonText(t, "description"),
              t.value("inputSchema", Json::object()), t.value("annotations", Json())};
    out.push_back(std::move(tool));
  }
  return out;
}

// Bytes that `base64` decodes to, near enough for a label.
size_t decodedSize(std::string_view base64) {
  size_t pad = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
  return base64.size() / 4 * 3 - std::min(pad, base64.size() / 4 * 3);
}

std::string describeItem(const Json& item, CallResult& r) {
  std::string type = jsonText(item, "type");
  if (type == "text") return jsonText(item, "text");
  std::string mime = jsonText(item, "mimeType");
  if (type == "image") {
    std::string data = jsonText(item, "data");
    std::string label = fmt::format("[image {}, {} bytes]", mime, decodedSize(data));
    r.images.push_back({mime, std::move(data)});
    return label;
  }
  if (type == "audio")
    return fmt::format("[audio {}, {} bytes]", mime, decodedSize(jsonText(item, "data")));
  if (type == "resource_link") {
    std::string name = jsonText(item, "name");
    return "[resource " + jsonText(item, "uri") + (name.empty() ? "" : " (" + name + ")") + "]";
  }
  if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
    const Json& res = item["resource"];
    if (res.contains("text") && res["text"].is_string()) return res["text"].get<std::string>();
    return fmt::format("[resource {} {}, {} bytes]", jsonText(res, "uri"),
                       jsonText(res, "mimeType"), decodedSize(jsonText(res, "blob")));
  }
  return encodeJSON(sortKeysDeep(item));
}

Result<CallResult> decodeCall(const Json& result) {
  if (!result.is_object())
    return fail(Error::invalid("MCP tools/call: the answer is not an object"));
  CallResult r;
  if (auto it = result.find("isError"); it != result.end() && it->is_boolean())
    r.isError = it->get<bool>();
  if (auto it = result.find("structuredContent"); it != result.end() && !it->is_null())
    r.structured = *it;
  auto content = result.find("content");
  if (content != result.end() && !content->is_array()) {
    return fail(Error::invalid("MCP tools/call: \"content\" is not a list"));
  }
  if (content == result.end() && r.structured.is_null()) {
    return fail(Error::invalid("MCP tools/call: the answer has no \"content\" list"));
  }
  std::vector<std::string> parts;
  if (content != result.end()) {
    for (const auto& c : *content) {
      if (!c.is_object())
        return fail(Error::invalid("MCP tools/call: a content item is not an object"));
      parts.push_back(describeItem(c, r));
    }
  }
  r.text = joinStrings(parts, "\n");
  if (!r.structured.is_null()) {
    std::string encoded = encodeJSON(sortKeysDeep(r.structured));
    auto asText = parseJSON(r.text);
    bool same = asText && *asText == r.structured;
    if (isBlank(r.text)) {
      r.text = encoded;
    } else if (!same) {
      r.text += "\n\nStructured content: " + encoded;
    }
  }
  return r;
}

bool onPath(std::string_view name, std::string_view pathList) {
  for (auto& dir : splitString(pathList, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (isExecutable(candidate)) return true;
  }
  return false;
}

// The PATH of the user's login shell, asked once: desktop launchers often
// start programs with a shorter PATH than the user's terminal has.
std::string loginShellPath() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const char* shell = std::getenv("SHELL");
    std::string sh = shell && *shell == '/' ? shell : "/bin/sh";
    ProcessOptions opts;
    opts.argv = {sh, "-l", "-c", "printf '%s' \"$PATH\""};
    opts.stderrMode = Stdio::kNull;
    auto run = runCaptured(Context::withTimeout(Context(), std::chrono::seconds(5)), opts);
    if (run && run->status.exited && run->status.code == 0) path = trim(run->output);
  });
  return path;
}

// The command to start and the environment to start it with.
struct Launch {
  std::string program;
  std::optional<std::vector<std::string>> env;
};

Launch resolveCommand(std::string_view command) {
  Launch l{std::string(command), std::nullopt};
  if (command.find('/') != std::string_view::npos) return l;
  const char* path = std::getenv("PATH");
  if (onPath(command, path ? path : "")) return l;
  std::string login = loginShellPath();
  if (!login.empty() && onPath(command, login)) {
    for (auto& dir : splitString(login, ":")) {
      std::string candidate = dir + "/" + std::string(command);
      if (!dir.empty() && isExecutable(candidate)) {
        l.program = candidate;
        break;
      }
    }
    // Its helpers (node for npx, python for uvx) live on that PATH too.
    l.env = environmentWith({"PATH=" + login});
  }
  return l;
}

std::string fileUri(std::string_view path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

// What both transports share: the handshake, the requests behind Tools and
// Call, and the answers to what a server asks of us.
class RpcClient : public Client {
 public:
  RpcClient(std::string name, std::string root) : name_(std::move(name)), root_(std::move(root)) {}

  Result<std::vector<Tool>> Tools(const Context& ctx) override {
    std::lock_guard lock(mu_);
    toolsChanged_ = false;
    std::vector<Tool> tools;
    Json params = Json::object();
    for (int page = 0; page < 100; ++page) {
      auto result = exchange(ctx, "tools/list", params, nullptr);
      if (!result) return fail(result.error());
      auto decoded = decodeTools(*result, tools);
      if (!decoded) return fail(decoded.error());
      std::string cursor = jsonText(*result, "nextCursor");
      if (cursor.empty()) break;
      params = Json{{"cursor", cursor}};
    }
    return tools;
  }

  Result<CallResult> Call(const Context& ctx, std::string_view tool, const Json& arguments,
                          const CallOptions& opts) override {
    std::lock_guard lock(mu_);
    Context call = Context::withTimeout(ctx, opts.timeout);
    Json params = jsonMap({{"name", tool}, {"arguments", arguments}});
    CallScope scope{&opts, ""};
    if (opts.onProgress) {
      scope.progressToken = fmt::format("tarvik-{}", ++progressTokens_);
      params["_meta"] = jsonMap({{"progressToken", scope.progressToken}});
    }
    auto result = exchange(call, "tools/call", params, &scope);
    if (!result) {
      if (call.done() && !ctx.done()) {
        return fail(Error::timeout(fmt::format("MCP server {} did not answer within {}",
                                               quote(name_), shortDuration(opts.timeout))));
      }
      return fail(result.error());
    }
    return decodeCall(*result);
  }

  std::string protocolVersion() const override {
    std::lock_guard lock(stateMu_);
    return version_;
  }
  bool toolsChanged() const override { return toolsChanged_; }

  Result<std::vector<Offer>> Resources(const Context& ctx) override {
    return offers(ctx, "resources", "resources/list");
  }
  Result<std::vector<Offer>> Prompts(const Context& ctx) override {
    return offers(ctx, "prompts", "prompts/list");
  }

  Result<Contents> ReadResource(const Context& ctx, std::string_view uri) override {
    std::lock_guard lock(mu_);
    auto result = exchange(ctx, "resources/read", jsonMap({{"uri", uri}}), nullptr);
    if (!result) return fail(result.error());
    if (!result->is_object() || !(*result)["contents"].is_array()) {
      return fail(Error::invalid("MCP resources/read: the answer has no \"contents\" list"));
    }
    Contents out;
    std::vector<std::string> parts;
    for (const auto& c : (*result)["contents"]) {
      if (!c.is_object()) continue;
      if (c.contains("text") && c["text"].is_string()) {
        parts.push_back(c["text"].get<std::string>());
      } else {
        parts.push_back(fmt::format("[resource {} {}, {} bytes]", jsonText(c, "uri"),
                                    jsonText(c, "mimeType"), decodedSize(jsonText(c, "blob"))));
        out.binaries.push_back({jsonText(c, "uri"), jsonText(c, "mimeType"), jsonText(c, "blob")});
      }
    }
    out.text = joinStrings(parts, "\n");
    return out;
  }

  // initialize, then the initialized notice.
  Status handshake(const Context& ctx) {
    std::lock_guard lock(mu_);
    return handshakeLocked(ctx);
  }

 protected:
  // The call a request belongs to: where its progress and forms go.
  struct CallScope {
    const CallOptions* opts;
    std::string progressToken;
  };

  // One request and its result; mu_ is held. A request that ends before its
  // answer (cancel, deadline) tells the server, unless it is the handshake.
  virtual Result<Json> exchange(const Context& ctx, std::string_view method, const Json& params,
                                const CallScope* scope) = 0;
  // A notice or a reply to the server.
  virtual Status send(const Context& ctx, const Json& msg) = 0;

  // One list a server declared in its capabilities, every page of it.
  Result<std::vector<Offer>> offers(const Context& ctx, const std::string& key,
                                    std::string_view method) {
    std::lock_guard lock(mu_);
    std::vector<Offer> out;
    {
      std::lock_guard state(stateMu_);
      if (!capabilities_.is_object() || !capabilities_.contains(key)) return out;
    }
    Json params = Json::object();
    for (int page = 0; page < 100; ++page) {
      auto result = exchange(ctx, method, params, nullptr);
      if (!result) return fail(result.error());
      if (!result->is_object() || !(*result)[key].is_array()) {
        return fail(
            Error::invalid(fmt::format("MCP {}: the answer has no \"{}\" list", method, key)));
      }
      for (const auto& item : (*result)[key]) {
        if (!item.is_object()) continue;
        out.push_back(
            {jsonText(item, "name"), jsonText(item, "uri"), jsonText(item, "description")});
      }
      std::string cursor = jsonText(*result, "nextCursor");
      if (cursor.empty()) break;
      params = Json{{"cursor", cursor}};
    }
    return out;
  }

  Status handshakeLocked(const Context& ctx) {
    auto init = exchange(ctx, "initialize", initializeParams(), nullptr);
    if (!init) return fail(init.error());
    std::string version = jsonText(*init, "protocolVersion");
    if (version.empty()) version = "2024-11-05";
    if (!supportedVersion(version)) {
      return fail(Error::invalid(
          fmt::format("MCP server {} speaks protocol version {}, which this app does not know",
                      quote(name_), version)));
    }
    {
      std::lock_guard lock(stateMu_);
      version_ = version;
      capabilities_ = init->value("capabilities", Json::object());
    }
    (void)send(Context::withTimeout(Context(), kNoticeTimeout),
               noticeMessage("notifications/initialized", Json::object()));
    return {};
  }

  // A message that is not the awaited response: answers what the server
  // asks (the reply to send, if any) and takes note of its notices.
  std::optional<Json> handleIncoming(const Json& msg, const CallScope* scope) {
    std::string method = jsonText(msg, "method");
    Json params = msg.value("params", Json::object());
    if (!msg.contains("id")) {
      if (method == "notifications/tools/list_changed") toolsChanged_ = true;
      if (method == "notifications/progress" && scope && !scope->progressToken.empty() &&
          params.is_object() && scope->opts->onProgress) {
        const Json& token = params.value("progressToken", Json());
        bool ours = (token.is_string() && token.get<std::string>() == scope->progressToken);
        if (ours && params.contains("progress") && params["progress"].is_number()) {
          Progress p;
          p.progress = params["progress"].get<double>();
          if (params.contains("total") && params["total"].is_number())
            p.total = params["total"].get<double>();
          p.message = jsonText(params, "message");
          scope->opts->onProgress(p);
        }
      }
      return std::nullopt;
    }
    if (method == "ping") return replyResult(msg, Json::object());
    if (method == "roots/list") {
      Json roots = Json::array();
      if (!root_.empty()) {
        std::string base = root_.substr(root_.find_last_of('/') + 1);
        roots.push_back(jsonMap({{"uri", fileUri(root_)}, {"name", base.empty() ? root_ : base}}));
      }
      return replyResult(msg, jsonMap({{"roots", roots}}));
    }
    if (method == "elicitation/create") {
      std::string mode = jsonText(params, "mode");
      if (!mode.empty() && mode != "form")
        return replyError(msg, -32602, "only form elicitation is supported");
      ElicitAnswer answer{"cancel", Json()};
      if (scope && scope->opts->elicit) {
        answer = scope->opts->elicit(Elicitation{jsonText(params, "message"),
                                                 params.value("requestedSchema", Json::object())});
      }
      Json result = jsonMap({{"action", answer.action}});
      if (answer.action == "accept")
        result["content"] = answer.content.is_object() ? answer.content : Json::object();
      return replyResult(msg, result);
    }
    return replyError(msg, -32601, "Method not found");
  }

  std::string name_;
  std::string root_;
  std::mutex mu_;               // one request at a time
  mutable std::mutex stateMu_;  // guards version_ (and a transport's session)
  std::string version_;
  Json capabilities_;  // the server's, from the handshake
  std::atomic<bool> toolsChanged_{false};
  int64_t progressTokens_ = 0;
};

class StdioClient final : public RpcClient {
 public:
  StdioClient(std::string name, std::string root, Process proc)
      : RpcClient(std::move(name), std::move(root)), proc_(std::move(proc)) {
    (void)setNonBlocking(proc_.stdinFd());  // else a full pipe is only a slower write
    stderrReader_ = std::thread([this] { readStderr(); });
  }

  ~StdioClient() override { (void)Close(); }

  void bindLifetime(const Context& lifetime) {
    lifetimeHook_ = lifetime.onCancel([this] { kill(); });
  }

  Status Close() override {
    lifetimeHook_.reset();
    {
      // A server that ends on the end of its input gets a moment to do so.
      std::lock_guard lock(procMu_);
      proc_.closeStdin();
    }
    kill(std::chrono::milliseconds(200));
    if (stderrReader_.joinable()) {
      stopReading_.notify();
      stderrReader_.join();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

  bool alive() const override {
    if (dead_) return false;
    // An idle server that exited has closed its output.
    return !pipeHungUp(proc_.stdoutFd());
  }

  std::string recentStderr() const override {
    std::lock_guard lock(errMu_);
    std::string_view t = errTail_;
    if (errTruncated_) {
      size_t nl = t.find('\n');
      if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
    }
    return trim(t);
  }

 protected:
  Result<Json> exchange(const Context& ctx, std::string_view method, const Json& params,
                        const CallScope* scope) override {
    if (dead_) return fail(Error(kClosed, ErrorKind::kTransport));
    int64_t id = ++next_;
    if (auto st = writeLine(ctx, encodeJSON(requestMessage(id, method, params))); !st)
      return fail(st.error());
    for (;;) {
      auto line = readLine(ctx);
      if (!line) {
        if (ctx.done() && !dead_ && method != "initialize") {
          (void)send(
              Context::withTimeout(Context(), kNoticeTimeout),
              cancelNotice(id, ctx.err() && ctx.err()->isCancelled() ? "cancelled by the user"
                                                                     : "timed out"));
        }
        return fail(line.error());
      }
      auto msg = parseJSON(*line);
      if (!msg) continue;  // log lines and banners are not messages
      switch (classify(*msg, id)) {
        case Incoming::kResponse:
          return responseResult(*msg);
        case Incoming::kServerRequest:
        case Incoming::kNotice:
          if (auto reply = handleIncoming(*msg, scope)) {
            if (auto st = send(ctx, *reply); !st) return fail(st.error());
          }
          break;
        case Incoming::kOther:
          break;
      }
    }
  }

  Status send(const Context& ctx, const Json& msg) override {
    return writeLine(ctx, encodeJSON(msg));
  }

 private:
  // From any thread: ends the server and everything it started.
  void kill(Clock::duration grace = Clock::duration::zero()) {
    dead_ = true;
    std::lock_guard lock(procMu_);
    (void)proc_.killTree(grace);
  }

  Error endedError(const Context& ctx) {
    auto e = ctx.err();
    if (e && e->isCancelled()) return *e;
    return Error::timeout(fmt::format("MCP server {} did not answer in time", quote(name_)));
  }

  Status writeLine(const Context& ctx, std::string_view text) {
    std::string data = std::string(text) + "\n";
    size_t off = 0;
    // A message cut in the middle leaves the stream unreadable for the
    // server: a write that stops part-way ends it.
    auto stopped = [&] {
      if (off > 0) kill();
      return fail(endedError(ctx));
    };
    while (off < data.size()) {
      if (ctx.done()) return stopped();
      auto n = writePipe(proc_.stdinFd(), std::string_view(data).substr(off));
      if (!n) {
        dead_ = true;
        return fail(Error::wrap("MCP write", n.error()));
      }
      off += *n;
      if (*n == 0 && !waitWritable(ctx, proc_.stdinFd())) return stopped();
    }
    return {};
  }

  Result<std::string> readLine(const Context& ctx) {
    const int fds[] = {proc_.stdoutFd()};
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxMessageBytes) {
        kill();
        return fail(
            Error(fmt::format("MCP server sent a message over {} MiB", kMaxMessageBytes >> 20),
                  ErrorKind::kTooLarge));
      }
      auto ready = waitReadable(ctx, fds);
      if (!ready)
        return fail(ready.error().isCancelled() || ready.error().isTimeout() ? endedError(ctx)
                                                                             : ready.error());
      if (!(*ready)[0]) continue;
      char chunk[65536];
      PipeRead got = readPipe(proc_.stdoutFd(), chunk, sizeof chunk);
      if (got.ended) {
        dead_ = true;
        return fail(Error(kClosed, ErrorKind::kTransport));
      }
      buf_.append(chunk, got.bytes);
    }
  }

  void readStderr() {
    const int fds[] = {proc_.stderrFd(), stopReading_.fd()};
    char chunk[4096];
    for (;;) {
      auto ready = waitReadable(Context::background(), fds);
      // What the server wrote before it ended is read before a stop is taken.
      if (!ready || !(*ready)[0]) return;
      PipeRead got = readPipe(fds[0], chunk, sizeof chunk);
      if (got.ended) return;
      std::lock_guard lock(errMu_);
      errTail_.append(chunk, got.bytes);
      if (errTail_.size() > kStderrTail) {
        errTail_.erase(0, errTail_.size() - kStderrTail);
        errTruncated_ = true;
      }
    }
  }

  std::mutex procMu_;  // guards proc_'s kill and stdin (the pipes' reads need no lock)
  Process proc_;
  std::atomic<bool> dead_{false};
  bool closed_ = false;
  int64_t next_ = 0;  // guarded by mu_, like buf_
  std::string buf_;
  size_t scanned_ = 0;
  WakeSignal stopReading_;
  std::thread stderrReader_;
  mutable std::mutex errMu_;
  std::string errTail_;  // guarded by errMu_
  bool errTruncated_ = false;
  CancelHook lifetimeHook_;
};

// A remote server over streamable HTTP: every message of ours is a POST,
// answered with JSON or with an event stream that may carry the server's
// own requests and notices before the answer. A stream that ends early is
// resumed with GET and Last-Event-ID after the server's "retry". A GET
// stream of its own carries what the server sends outside any request.
class HttpMcpClient final : public RpcClient {
 public:
  HttpMcpClient(std::string name, const StartOptions& opts, std::string url)
      : RpcClient(std::move(name), opts.root),
        url_(std::move(url)),
        headers_(opts.headers),
        oauth_(name_, url_, opts.auth ? *opts.auth : AuthOptions{}),
        listenCtx_(Context::withCancel(Context())) {}
  ~HttpMcpClient() override { (void)Close(); }

  // The stream for what the server sends on its own, once the handshake is done.
  // The first GET is opened here, so that the server knows of the stream
  // before our next request.
  void listen() {
    auto first = open(listenCtx_, "GET", "", "", kFirstListenWait);
    std::unique_ptr<HttpStream> stream = first ? std::move(*first) : nullptr;
    listener_ = std::thread([this, s = std::move(stream)]() mutable { listenLoop(std::move(s)); });
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    listenCtx_.cancel();
    if (listener_.joinable()) listener_.join();
    HttpHeaders headers = stateHeaders();
    bool hasSession = std::any_of(headers.begin(), headers.end(),
                                  [](auto& h) { return h.first == "Mcp-Session-Id"; });
    if (!hasSession) return {};
    HttpRequest req;
    req.method = "DELETE";
    req.url = url_;
    req.headers = std::move(headers);
    req.timeout = kNoticeTimeout;
    (void)httpFetch(Context(), req);  // the server forgets the session on its own too
    return {};
  }

  bool alive() const override { return !closed_; }
  std::string recentStderr() const override { return ""; }

 protected:
  Result<Json> exchange(const Context& ctx, std::string_view method, const Json& params,
                        const CallScope* scope) override {
    return exchangeOnce(ctx, method, params, scope, method != "initialize", 0);
  }

  Status send(const Context& ctx, const Json& msg) override {
    auto stream = open(ctx, "POST", encodeJSON(msg), "");
    if (!stream) return fail(stream.error());
    const HttpResponse& resp = (*stream)->response();
    if (!resp.ok())
      return fail(Error(fmt::format("MCP server answered {}", resp.statusLine), ErrorKind::kHttp));
    return {};
  }

 private:
  Result<Json> exchangeOnce(const Context& ctx, std::string_view method, const Json& params,
                            const CallScope* scope, bool mayRenew, int signIns) {
    if (closed_) return fail(Error(kClosed, ErrorKind::kTransport));
    if (signIns == 0 && !staticAuthorization()) oauth_.freshen(ctx);
    int64_t id = ++next_;
    // Taken before the request goes out: the server may send its answer on
    // the GET stream before our POST has its headers.
    auto inbox = std::make_shared<Inbox>();
    {
      std::lock_guard lock(stateMu_);
      active_ = inbox;
    }
    struct Release {
      HttpMcpClient* self;
      ~Release() {
        std::lock_guard lock(self->stateMu_);
        self->active_.reset();
      }
    } release{this};
    auto stream = open(ctx, "POST", encodeJSON(requestMessage(id, method, params)), "");
    if (!stream) return fail(ended(ctx, id, method, stream.error()));
    const HttpResponse& resp = (*stream)->response();
    if (method == "initialize") {
      std::lock_guard lock(stateMu_);
      session_ = resp.header("Mcp-Session-Id");
    }
    // The server forgot our session (it restarted, or let it expire): a new
    // one, and the request once more. Some servers say so with a 400 that
    // names the session instead of the 404 they should send.
    std::string refusal;
    if (resp.status == 400 && mayRenew && hasSession())
      refusal = (*stream)->readAll(2048).value_or("");
    if ((resp.status == 404 || containsFold(refusal, "session")) && mayRenew && hasSession()) {
      {
        std::lock_guard lock(stateMu_);
        session_.clear();
      }
      if (auto st = handshakeLocked(ctx); !st) return fail(st.error());
      return exchangeOnce(ctx, method, params, scope, false, signIns);
    }
    // A server that wants a (better) token: sign in, a few times at most,
    // as a server that never takes what it gets would loop forever.
    std::string challenge = resp.header("WWW-Authenticate");
    bool tooNarrow = resp.status == 403 && containsFold(challenge, "insufficient_scope");
    if ((resp.status == 401 || tooNarrow) && !staticAuthorization()) {
      if (signIns >= 3) {
        return fail(Error(fmt::format("MCP server {} still refused access after {} sign-ins",
                                      quote(name_), signIns),
                          ErrorKind::kHttp));
      }
      if (auto st = oauth_.signIn(ctx, challenge, tooNarrow); !st) return fail(st.error());
      return exchangeOnce(ctx, method, params, scope, mayRenew, signIns + 1);
    }
    if (!resp.ok()) {
      std::string text = trim(refusal.empty() ? (*stream)->readAll(2048).value_or("") : refusal);
      return fail(Error(fmt::format("MCP server answered {}{}{}", resp.statusLine,
                                    text.empty() ? "" : ": ", text),
                        ErrorKind::kHttp));
    }
    if (containsFold(resp.header("Content-Type"), "text/event-stream")) {
      return readEvents(ctx, std::move(*stream), *inbox, id, method, scope);
    }
    auto body = (*stream)->readAll(kMaxMessageBytes);
    if (!body) return fail(ended(ctx, id, method, body.error()));
    auto msg = parseJSON(*body);
    if (!msg)
      return fail(Error(fmt::format("MCP server sent invalid JSON: {}", msg.error().message())));
    // A batch answer holds our response among others.
    std::vector<Json> messages;
    if (msg->is_array()) {
      messages.assign(msg->begin(), msg->end());
    } else {
      messages.push_back(std::move(*msg));
    }
    for (const auto& m : messages) {
      if (classify(m, id) == Incoming::kResponse) return responseResult(m);
    }
    return fail(Error(kClosed, ErrorKind::kTransport));
  }

  // What reaches a request while it waits for its answer: the messages of
  // its own stream and the ones the server sent on the GET stream meanwhile
  // (servers send requests of their own, and even answers, there). All of
  // them are handled on the requesting thread, where forms can be asked.
  class Inbox {
   public:
    void put(Json msg) {
      {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(msg));
      }
      cv_.notify_all();
    }
    void finish(Error why) {
      {
        std::lock_guard lock(mu_);
        if (!ended_) ended_ = std::move(why);
      }
      cv_.notify_all();
    }
    // The next message; the stream's end once every message was taken; or
    // the context's end.
    Result<Json> take(const Context& ctx) {
      auto hook = ctx.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      for (;;) {
        if (!queue_.empty()) {
          Json m = std::move(queue_.front());
          queue_.pop_front();
          return m;
        }
        if (auto e = ctx.err()) return fail(*e);
        if (ended_) return fail(*ended_);
        if (auto left = ctx.remaining()) {
          cv_.wait_for(lock, *left);
        } else {
          cv_.wait(lock);
        }
      }
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Json> queue_;
    std::optional<Error> ended_;
  };

  Result<Json> readEvents(const Context& ctx, std::unique_ptr<HttpStream> stream, Inbox& inbox,
                          int64_t id, std::string_view method, const CallScope* scope) {
    Context readerCtx = Context::withCancel(ctx);
    std::thread reader([this, &inbox, readerCtx, id, s = std::move(stream)]() mutable {
      inbox.finish(pump(readerCtx, std::move(s), id, inbox));
    });
    auto result = [&]() -> Result<Json> {
      for (;;) {
        auto msg = inbox.take(ctx);
        if (!msg) return fail(ctx.done() ? ended(ctx, id, method, msg.error()) : msg.error());
        switch (classify(*msg, id)) {
          case Incoming::kResponse:
            return responseResult(*msg);
          case Incoming::kServerRequest:
          case Incoming::kNotice:
            if (auto reply = handleIncoming(*msg, scope)) (void)send(ctx, *reply);
            break;
          case Incoming::kOther:
            break;
        }
      }
    }();
    readerCtx.cancel();
    reader.join();
    return result;
  }

  // Reads a request's stream into its inbox until the answer came, resuming
  // a stream that ends early with GET and Last-Event-ID after the server's
  // "retry". Answers why it stopped.
  Error pump(const Context& ctx, std::unique_ptr<HttpStream> stream, int64_t id, Inbox& inbox) {
    std::string lastId;
    Clock::duration retry = std::chrono::seconds(1);
    int fruitless = 0;  // resumptions in a row that brought nothing
    for (;;) {
      bool progressed = false;
      {
        SseStream events(*stream, kMaxMessageBytes);
        for (;;) {
          auto ev = events.next();
          if (!ev) {
            if (ctx.done()) return ev.error();
            break;  // a broken stream is resumed like one that ended
          }
          if (!*ev) break;
          progressed = true;
          lastId = events.lastEventId();
          if ((*ev)->retryMs) retry = std::chrono::milliseconds(*(*ev)->retryMs);
          if (isBlank((*ev)->data)) continue;  // a priming event
          auto msg = parseJSON((*ev)->data);
          if (!msg) continue;
          bool answer = classify(*msg, id) == Incoming::kResponse;
          inbox.put(std::move(*msg));
          if (answer) return Error(kClosed, ErrorKind::kTransport);
        }
      }
      fruitless = progressed ? 0 : fruitless + 1;
      if (lastId.empty() || fruitless >= 3) return Error(kClosed, ErrorKind::kTransport);
      if (!ctx.sleepFor(retry)) return *ctx.err();
      auto next = open(ctx, "GET", "", lastId);
      if (!next) return next.error();
      if (!(*next)->response().ok() ||
          !containsFold((*next)->response().header("Content-Type"), "text/event-stream")) {
        return Error(fmt::format("MCP server could not resume its answer: {}",
                                 (*next)->response().statusLine),
                     ErrorKind::kHttp);
      }
      stream = std::move(*next);
    }
  }

  // The error of a request that ended before its answer; the server hears
  // that we gave up on it.
  Error ended(const Context& ctx, int64_t id, std::string_view method, const Error& err) {
    if (!ctx.done()) return err;
    if (method != "initialize") {
      bool cancelled = ctx.err() && ctx.err()->isCancelled();
      (void)send(Context::withTimeout(Context(), kNoticeTimeout),
                 cancelNotice(id, cancelled ? "cancelled by the user" : "timed out"));
    }
    auto e = ctx.err();
    if (e && e->isCancelled()) return *e;
    return Error::timeout(fmt::format("MCP server {} did not answer in time", quote(name_)));
  }

  bool hasSession() const {
    std::lock_guard lock(stateMu_);
    return !session_.empty();
  }

  bool staticAuthorization() const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [](auto& h) { return equalFoldASCII(h.first, "Authorization"); });
  }

  HttpHeaders stateHeaders() {
    HttpHeaders h = headers_;
    if (!staticAuthorization()) {
      if (std::string bearer = oauth_.authorization(); !bearer.empty())
        h.emplace_back("Authorization", bearer);
    }
    std::lock_guard lock(stateMu_);
    if (!session_.empty()) h.emplace_back("Mcp-Session-Id", session_);
    if (!version_.empty()) h.emplace_back("MCP-Protocol-Version", version_);
    return h;
  }

  Result<std::unique_ptr<HttpStream>> open(const Context& ctx, std::string_view verb,
                                           std::string body, std::string_view lastEventId,
                                           Clock::duration headersTimeout = {}) {
    HttpRequest req;
    req.method = std::string(verb);
    req.url = url_;
    req.body = std::move(body);
    if (verb == "POST") {
      req.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
    } else {
      req.headers = {{"Accept", "text/event-stream"}};
    }
    for (auto& h : stateHeaders()) req.headers.push_back(std::move(h));
    if (!lastEventId.empty()) req.headers.emplace_back("Last-Event-ID", std::string(lastEventId));
    req.connectTimeout = std::chrono::seconds(15);
    req.headersTimeout = headersTimeout;
    return HttpStream::open(ctx, req);
  }

  void listenLoop(std::unique_ptr<HttpStream> first) {
    const Context& ctx = listenCtx_;
    std::string lastId;
    Clock::duration retry = std::chrono::seconds(1);
    int failures = 0;
    while (!ctx.done() && failures < 5) {
      Result<std::unique_ptr<HttpStream>> stream =
          first ? std::move(first) : open(ctx, "GET", "", lastId);
      if (!stream) {
        ++failures;
        if (!ctx.sleepFor(retry * failures)) return;
        continue;
      }
      const HttpResponse& resp = (*stream)->response();
      // 405: the server offers no such stream. Anything else but a stream
      // is no better.
      if (!resp.ok() || !containsFold(resp.header("Content-Type"), "text/event-stream")) return;
      SseStream events(**stream, kMaxMessageBytes);
      for (;;) {
        auto ev = events.next();
        if (!ev || !*ev) break;
        failures = 0;
        lastId = events.lastEventId();
        if ((*ev)->retryMs) retry = std::chrono::milliseconds(*(*ev)->retryMs);
        auto msg = parseJSON((*ev)->data);
        if (!msg || !msg->is_object()) continue;
        // While a request waits, what comes here is its business.
        std::shared_ptr<Inbox> active;
        {
          std::lock_guard lock(stateMu_);
          active = active_;
        }
        if (active) {
          active->put(std::move(*msg));
        } else if (msg->contains("method")) {
          if (auto reply = handleIncoming(*msg, nullptr))
            (void)send(Context::withTimeout(ctx, kNoticeTimeout), *reply);
        }
      }
      ++failures;
      if (!ctx.sleepFor(retry)) return;
    }
  }

  std::string url_;
  HttpHeaders headers_;  // the entry's own, on every request
  OAuth oauth_;
  std::string session_;            // guarded by stateMu_
  std::shared_ptr<Inbox> active_;  // the waiting request's; guarded by stateMu_
  int64_t next_ = 0;               // guarded by mu_
  std::atomic<bool> closed_{false};
  Context listenCtx_;
  std::thread listener_;
};

}  // namespace

bool Tool::readOnly() const {
  return Annotations.is_object() && Annotations.value("readOnlyHint", Json(false)) == Json(true);
}

Clock::duration startTimeout() {
  return deploymentSeconds("mcp_start_seconds", 15);
}
Clock::duration callTimeout() {
  return deploymentSeconds("mcp_call_seconds", 600);
}

std::string shortDuration(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0 && ms < 60000) return fmt::format("{}s", ms / 1000);
  if (ms % 1000 == 0) return fmt::format("{}m{}s", ms / 60000, (ms / 1000) % 60);
  return fmt::format("{:.3g}s", static_cast<double>(ms) / 1000);
}

Result<std::unique_ptr<Client>> Client::Start(const Context& lifetime, const Server& server,
                                              const StartOptions& opts) {
  Context handshake = Context::withTimeout(lifetime, opts.timeout);
  auto timedOut = [&](const Error& err) {
    if (!handshake.done() || lifetime.done()) return err;
    return Error::timeout(fmt::format("MCP server {} did not finish its start within {}",
                                      quote(server.Name), shortDuration(opts.timeout)));
  };
  if (isBlank(server.Command) && !isBlank(server.URL)) {
    std::string url = trim(server.URL);
    StartOptions remote = opts;
    if (remote.headers.empty()) remote.headers = storedHeaders(url);
    auto client = std::make_unique<HttpMcpClient>(server.Name, remote, url);
    if (auto st = client->handshake(handshake); !st) return fail(timedOut(st.error()));
    client->listen();
    return std::unique_ptr<Client>(std::move(client));
  }
  if (isBlank(server.Command))
    return fail(Error::invalid(fmt::format("MCP server {} has no command", quote(server.Name))));
  if (auto e = lifetime.err()) return fail(*e);
  // A server that exits while we write to it must give a write error, not
  // end the whole program.
  ignoreBrokenPipes();

  Launch launch = resolveCommand(server.Command);
  ProcessOptions po;
  po.argv = {launch.program};
  po.argv.insert(po.argv.end(), server.Args.begin(), server.Args.end());
  po.env = launch.env;
  po.stdinMode = Stdio::kPipe;
  po.stdoutMode = Stdio::kPipe;
  po.stderrMode = Stdio::kPipe;
  // Under a keeper: what the server starts, and what ignores the end of
  // its input, ends with it, and with us however we end.
  po.containDescendants = true;
  auto proc = Process::spawn(po);
  if (!proc) return fail(proc.error());
  auto client = std::make_unique<StdioClient>(server.Name, opts.root, std::move(*proc));
  client->bindLifetime(lifetime);
  if (auto st = client->handshake(handshake); !st) {
    (void)client->Close();
    auto detail = std::make_shared<StartFailure>();
    detail->errorOutput = client->recentStderr();
    return fail(timedOut(st.error()).withDetail(std::move(detail)));
  }
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace tarvik::engine::mcp
