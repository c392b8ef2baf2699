// The MCP client: local servers over their standard streams (one JSON
// message per line) and remote servers over streamable HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/process.h"
#include "core/text.h"
#include "engine/mcp/mcp.h"

namespace tarvik::engine::mcp {

namespace {

constexpr size_t kMaxMessageBytes = 8 << 20;  // the HTTP client's line cap
constexpr size_t kStderrTail = 4096;
constexpr Clock::duration kHandshakeTimeout = std::chrono::minutes(2);
constexpr const char* kClosed = "MCP server closed its output";

Json requestMessage(int64_t id, std::string_view method, const Json& params) {
  return jsonMap({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

Json initializeParams(std::string_view version) {
  return jsonMap({{"protocolVersion", version},
                  {"capabilities", Json::object()},
                  {"clientInfo", jsonMap({{"name", "tarvik"}, {"version", "0.1.0"}})}});
}

// What one incoming message is to a client waiting for response `id`.
enum class Incoming { kOther, kResponse, kServerRequest };

Incoming classify(const Json& msg, int64_t id) {
  if (!msg.is_object()) return Incoming::kOther;
  if (msg.contains("method")) return msg.contains("id") ? Incoming::kServerRequest : Incoming::kOther;
  if (!msg.contains("result") && !msg.contains("error")) return Incoming::kOther;
  auto it = msg.find("id");
  if (it == msg.end()) return Incoming::kOther;
  bool same = (it->is_number_integer() && it->get<int64_t>() == id) ||
              (it->is_string() && it->get<std::string>() == std::to_string(id));
  return same ? Incoming::kResponse : Incoming::kOther;
}

// We offer no client features, so any request of a server gets "method not
// found" at once instead of leaving the server waiting.
Json methodNotFound(const Json& request) {
  return jsonMap({{"error", jsonMap({{"code", -32601}, {"message", "Method not found"}})},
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
    Tool tool{jsonText(t, "name"), jsonText(t, "description"), t.value("inputSchema", Json::object())};
    out.push_back(std::move(tool));
  }
  return out;
}

Result<std::string> decodeContent(const Json& result) {
  if (!result.is_object() || !result.contains("content") || !result["content"].is_array()) {
    return fail(Error::invalid("MCP tools/call: the answer has no \"content\" list"));
  }
  for (const auto& c : result["content"]) {
    if (!c.is_object()) return fail(Error::invalid("MCP tools/call: a content item is not an object"));
  }
  return encodeJSON(sortKeysDeep(result["content"]));
}

bool onPath(std::string_view name, std::string_view pathList) {
  for (auto& dir : splitString(pathList, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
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
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
        l.program = candidate;
        break;
      }
    }
    // Its helpers (node for npx, python for uvx) live on that PATH too.
    l.env = environmentWith({"PATH=" + login});
  }
  return l;
}

// Wakes a poll() when a context is cancelled.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    hook_ = ctx.onCancel([fd = fd_] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  ~CancelFd() {
    hook_.reset();
    ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  CancelHook hook_;
};

int pollTimeoutMs(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// What both transports share: the requests behind Tools and Call.
class RpcClient : public Client {
 public:
  // One JSON-RPC request and its result.
  virtual Result<Json> request(const Context& ctx, std::string_view method, const Json& params) = 0;

  Result<std::vector<Tool>> Tools(const Context& ctx) override {
    std::vector<Tool> tools;
    Json params = Json::object();
    for (int page = 0; page < 100; ++page) {
      auto result = request(ctx, "tools/list", params);
      if (!result) return fail(result.error());
      auto decoded = decodeTools(*result, tools);
      if (!decoded) return fail(decoded.error());
      std::string cursor = jsonText(*result, "nextCursor");
      if (cursor.empty()) break;
      params = Json{{"cursor", cursor}};
    }
    return tools;
  }

  Result<std::string> Call(const Context& ctx, std::string_view tool, const Json& arguments) override {
    Context call = Context::withTimeout(ctx, kCallTimeout);
    auto result = request(call, "tools/call", jsonMap({{"name", tool}, {"arguments", arguments}}));
    if (!result) return fail(result.error());
    return decodeContent(*result);
  }

};

class StdioClient final : public RpcClient {
 public:
  StdioClient(std::string name, Process proc) : name_(std::move(name)), proc_(std::move(proc)) {
    group_ = proc_.pid();
    ::fcntl(proc_.stdinFd(), F_SETFL, ::fcntl(proc_.stdinFd(), F_GETFL) | O_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stderrReader_ = std::thread([this] { readStderr(); });
  }

  ~StdioClient() override { (void)Close(); }

  void bindLifetime(const Context& lifetime) {
    lifetimeHook_ = lifetime.onCancel([this] { killGroup(); });
  }

  Result<Json> request(const Context& ctx, std::string_view method, const Json& params) override {
    std::lock_guard lock(mu_);
    if (dead_) return fail(kClosed);
    int64_t id = ++next_;
    CancelFd cancel(ctx);
    if (auto st = writeLine(ctx, cancel, encodeJSON(requestMessage(id, method, params))); !st) return fail(st.error());
    for (;;) {
      auto line = readLine(ctx, cancel);
      if (!line) return fail(line.error());
      auto msg = parseJSON(*line);
      if (!msg) continue;  // log lines and banners are not messages
      switch (classify(*msg, id)) {
        case Incoming::kResponse:
          return responseResult(*msg);
        case Incoming::kServerRequest:
          if (auto st = writeLine(ctx, cancel, encodeJSON(methodNotFound(*msg))); !st) return fail(st.error());
          break;
        case Incoming::kOther:
          break;
      }
    }
  }

  Status notify(std::string_view line) {
    std::lock_guard lock(mu_);
    Context ctx = Context::withTimeout(Context(), std::chrono::seconds(5));
    CancelFd cancel(ctx);
    return writeLine(ctx, cancel, line);
  }

  Status Close() override {
    lifetimeHook_.reset();
    killGroup();
    if (stderrReader_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      stderrReader_.join();
    }
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      proc_.closeStdin();
      (void)proc_.killTree(std::chrono::milliseconds(100));
      ::close(stopFd_);
    }
    return {};
  }

  bool alive() const override { return !dead_; }

  std::string recentStderr() const override {
    std::lock_guard lock(errMu_);
    std::string_view t = errTail_;
    if (errTruncated_) {
      size_t nl = t.find('\n');
      if (nl != std::string_view::npos) t.remove_prefix(nl + 1);
    }
    return trim(t);
  }

 private:
  // From any thread, as long as the child is not reaped (Close reaps it only
  // after the lifetime hook is gone and no request is running).
  void killGroup() {
    if (group_ > 0 && !killed_.exchange(true)) ::kill(-group_, SIGKILL);
    dead_ = true;
  }

  Error endedError(const Context& ctx) {
    killGroup();
    auto e = ctx.err();
    if (e && e->isCancelled()) return *e;
    return Error::timeout(fmt::format("MCP server {} did not answer in time", quote(name_)));
  }

  Status writeLine(const Context& ctx, const CancelFd& cancel, std::string_view text) {
    std::string data = std::string(text) + "\n";
    size_t off = 0;
    while (off < data.size()) {
      if (ctx.done()) return fail(endedError(ctx));
      ssize_t n = ::write(proc_.stdinFd(), data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        dead_ = true;
        return fail(Error::io(fmt::format("MCP write: {}", std::strerror(errno))));
      }
      pollfd fds[2] = {{proc_.stdinFd(), POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, pollTimeoutMs(ctx));
      if (rc < 0 && errno != EINTR) return fail(Error::io(fmt::format("poll: {}", std::strerror(errno))));
      if (rc == 0 || fds[1].revents) return fail(endedError(ctx));
    }
    return {};
  }

  Result<std::string> readLine(const Context& ctx, const CancelFd& cancel) {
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
        killGroup();
        return fail(Error(fmt::format("MCP server sent a message over {} MiB", kMaxMessageBytes >> 20),
                          ErrorKind::kTooLarge));
      }
      if (ctx.done()) return fail(endedError(ctx));
      pollfd fds[2] = {{proc_.stdoutFd(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, pollTimeoutMs(ctx));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io(fmt::format("poll: {}", std::strerror(errno))));
      }
      if (rc == 0 || (fds[1].revents & POLLIN)) return fail(endedError(ctx));
      if (!fds[0].revents) continue;
      char chunk[65536];
      ssize_t n = ::read(proc_.stdoutFd(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        dead_ = true;
        return fail(Error(kClosed, ErrorKind::kTransport));
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  void readStderr() {
    int fd = proc_.stderrFd();
    char chunk[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // What the server wrote before it ended is read before a stop is taken.
      if (rc < 0 || (!fds[0].revents && (fds[1].revents & POLLIN))) return;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      std::lock_guard lock(errMu_);
      errTail_.append(chunk, static_cast<size_t>(n));
      if (errTail_.size() > kStderrTail) {
        errTail_.erase(0, errTail_.size() - kStderrTail);
        errTruncated_ = true;
      }
    }
  }

  std::string name_;
  std::mutex mu_;  // one request at a time; guards proc_'s pipes, buf_, next_
  Process proc_;
  pid_t group_ = -1;
  std::atomic<bool> killed_{false};
  std::atomic<bool> dead_{false};
  bool closed_ = false;
  int64_t next_ = 0;
  std::string buf_;
  size_t scanned_ = 0;
  int stopFd_ = -1;
  std::thread stderrReader_;
  mutable std::mutex errMu_;
  std::string errTail_;  // guarded by errMu_
  bool errTruncated_ = false;
  CancelHook lifetimeHook_;
};

class HttpClient final : public RpcClient {
 public:
  explicit HttpClient(std::string url) : url_(std::move(url)) {}
  ~HttpClient() override { (void)Close(); }

  Result<Json> request(const Context& ctx, std::string_view method, const Json& params) override {
    std::lock_guard lock(mu_);
    if (closed_) return fail(kClosed);
    int64_t id = ++next_;
    auto stream = post(ctx, encodeJSON(requestMessage(id, method, params)));
    if (!stream) return fail(stream.error());
    const HttpResponse& resp = (*stream)->response();
    if (std::string sid = resp.header("Mcp-Session-Id"); !sid.empty()) session_ = sid;
    if (!resp.ok()) {
      auto body = (*stream)->readAll(2048);
      return fail(Error(fmt::format("MCP server answered {}: {}", resp.statusLine, trim(body.value_or(""))),
                        ErrorKind::kHttp));
    }
    if (containsFold(resp.header("Content-Type"), "text/event-stream")) return readEvents(ctx, **stream, id);
    auto body = (*stream)->readAll(kMaxMessageBytes);
    if (!body) return fail(body.error());
    auto msg = parseJSON(*body);
    if (!msg) return fail(Error(fmt::format("MCP server sent invalid JSON: {}", msg.error().message())));
    // A batch answer holds our response among others.
    if (msg->is_array()) {
      for (const auto& m : *msg) {
        if (classify(m, id) == Incoming::kResponse) return responseResult(m);
      }
    } else if (classify(*msg, id) == Incoming::kResponse) {
      return responseResult(*msg);
    }
    return fail(Error(kClosed, ErrorKind::kTransport));
  }

  Status notify(std::string_view line) {
    std::lock_guard lock(mu_);
    auto stream = post(Context::withTimeout(Context(), std::chrono::seconds(10)), std::string(line));
    if (!stream) return fail(stream.error());
    return {};
  }

  void setProtocolVersion(std::string v) { version_ = std::move(v); }

  Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (session_.empty()) return {};
    HttpRequest req;
    req.method = "DELETE";
    req.url = url_;
    req.headers = {{"Mcp-Session-Id", session_}};
    req.timeout = std::chrono::seconds(5);
    (void)httpFetch(Context(), req);  // the server forgets the session on its own too
    return {};
  }

  bool alive() const override { return !closed_; }
  std::string recentStderr() const override { return ""; }

 private:
  Result<std::unique_ptr<HttpStream>> post(const Context& ctx, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = std::move(body);
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_);
    if (!version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", version_);
    req.connectTimeout = std::chrono::seconds(15);
    return HttpStream::open(ctx, req);
  }

  Result<Json> readEvents(const Context& ctx, HttpStream& stream, int64_t id) {
    std::string data;
    for (;;) {
      auto line = stream.readLine(kMaxMessageBytes);
      if (!line) return fail(line.error());
      if (!*line || (*line)->empty()) {
        if (!data.empty()) {
          if (auto msg = parseJSON(data)) {
            switch (classify(*msg, id)) {
              case Incoming::kResponse:
                return responseResult(*msg);
              case Incoming::kServerRequest: {
                HttpRequest reply;
                reply.method = "POST";
                reply.url = url_;
                reply.body = encodeJSON(methodNotFound(*msg));
                reply.headers = {{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/event-stream"},
                                 {"Mcp-Session-Id", session_}};
                reply.timeout = std::chrono::seconds(10);
                (void)httpFetch(ctx, reply);
                break;
              }
              case Incoming::kOther:
                break;
            }
          }
          data.clear();
        }
        if (!*line) return fail(Error(kClosed, ErrorKind::kTransport));
        continue;
      }
      std::string_view l = **line;
      if (l.starts_with("data:")) {
        l.remove_prefix(5);
        if (l.starts_with(' ')) l.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += l;
        if (data.size() > kMaxMessageBytes) return fail(Error("MCP server sent a message over 8 MiB", ErrorKind::kTooLarge));
      }
    }
  }

  std::string url_;
  std::mutex mu_;  // one request at a time; guards the fields below
  std::string session_;
  std::string version_;
  int64_t next_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Client>> Client::Start(const Context& lifetime, std::string_view name,
                                              std::string_view command, const std::vector<std::string>& args,
                                              std::string_view url) {
  Context handshake = Context::withTimeout(lifetime, kHandshakeTimeout);
  if (isBlank(command) && !isBlank(url)) {
    auto client = std::make_unique<HttpClient>(trim(url));
    auto init = client->request(handshake, "initialize", initializeParams("2025-06-18"));
    if (!init) return fail(init.error());
    std::string version = jsonText(*init, "protocolVersion");
    client->setProtocolVersion(version.empty() ? "2025-06-18" : version);
    (void)client->notify(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
    return std::unique_ptr<Client>(std::move(client));
  }
  if (isBlank(command)) return fail(Error::invalid(fmt::format("MCP server {} has no command", quote(name))));
  if (auto e = lifetime.err()) return fail(*e);
  // A server that exits while we write to it must give a write error, not
  // end the whole program.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });

  Launch launch = resolveCommand(command);
  ProcessOptions opts;
  opts.argv = {launch.program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = launch.env;
  opts.stdinMode = Stdio::kPipe;
  opts.stdoutMode = Stdio::kPipe;
  opts.stderrMode = Stdio::kPipe;
  opts.newProcessGroup = true;
  auto proc = Process::spawn(opts);
  if (!proc) return fail(proc.error());
  auto client = std::make_unique<StdioClient>(std::string(name), std::move(*proc));
  client->bindLifetime(lifetime);
  auto init = client->request(handshake, "initialize", initializeParams("2024-11-05"));
  if (!init) {
    (void)client->Close();
    auto detail = std::make_shared<StartFailure>();
    detail->errorOutput = client->recentStderr();
    return fail(init.error().withDetail(std::move(detail)));
  }
  (void)client->notify(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  return std::unique_ptr<Client>(std::move(client));
}

}  // namespace tarvik::engine::mcp
