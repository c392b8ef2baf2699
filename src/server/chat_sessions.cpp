#include "server/chat_sessions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "bridge/runner.h"
#include "chat/chat_service.h"
#include "chat/settings.h"
#include "core/mailbox.h"
#include "core/memory.h"
#include "core/task.h"
#include "core/text.h"
#include "core/timer_queue.h"
#include "server/agent_turn.h"
#include "server/event_records.h"
#include "server/tier_limiter.h"

namespace tarvik {

namespace {

constexpr auto kPermissionWait = std::chrono::seconds(600);
constexpr auto kWorkspaceWait = std::chrono::seconds(120);
constexpr auto kQuestionWait = std::chrono::seconds(600);
constexpr auto kRemovalDelay = std::chrono::seconds(60);
constexpr int64_t kMaxPollWaitMs = 25000;
// Polls allowed to wait at once. A waiting poll holds one of the server's
// workers (serve mode has 32); past this share a poll answers at once and the
// page polls again at its calm pace, so waiting polls never starve the rest.
constexpr int kMaxWaitingPolls = 12;
std::atomic<int> waitingPolls{0};

// One seat among the waiting polls, given back on every way out.
class WaitSeat {
 public:
  WaitSeat() : held_(waitingPolls.fetch_add(1) < kMaxWaitingPolls) {
    if (!held_) waitingPolls.fetch_sub(1);
  }
  ~WaitSeat() {
    if (held_) waitingPolls.fetch_sub(1);
  }
  WaitSeat(const WaitSeat&) = delete;
  WaitSeat& operator=(const WaitSeat&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

struct ChatRequestBody {
  ChatRequest chat;
  bool agentMode = false;
  std::optional<bool> customAgent;  // the custom model's own engine switch
  std::string conversationId, installId;
  std::optional<bool> agentEngine;
};

Result<ChatRequestBody> parseChatRequest(const Json& j) {
  ChatRequestBody b;
  JsonFields f(j);
  f.get("tier", b.chat.tier);
  f.get("mode", b.chat.mode);
  f.get("agentMode", b.agentMode);
  f.get("conversationId", b.conversationId);
  f.get("installId", b.installId);
  f.get("memories", b.chat.memories);
  f.get("memorize", b.chat.memorize);
  f.get("permission", b.chat.permission);
  f.get("folderName", b.chat.folderName);
  std::string messageId;
  f.get("messageId", messageId);
  if (auto st = f.status(); !st) return fail(st.error());
  for (auto [key, slot] :
       {std::pair{"agentEngine", &b.agentEngine}, std::pair{"customAgent", &b.customAgent}}) {
    if (auto* v = f.raw(key); v && !v->is_null()) {
      if (!v->is_boolean())
        return fail(fmt::format("json: field \"{}\" is not a boolean", key), ErrorKind::kInvalid);
      *slot = v->get<bool>();
    }
  }
  if (auto* msgs = f.raw("messages"); msgs && !msgs->is_null()) {
    if (!msgs->is_array())
      return fail("json: field \"messages\" is not an array", ErrorKind::kInvalid);
    for (auto& m : *msgs) {
      auto cm = chatMessageFromJson(m);
      if (!cm) return fail(cm.error());
      b.chat.messages.push_back(std::move(*cm));
    }
  }
  if (auto* cm = f.raw("customModel"); cm && !cm->is_null()) {
    CustomModelInfo info;
    JsonFields cf(*cm);
    cf.get("model", info.model);
    cf.get("baseUrl", info.baseUrl);
    cf.get("apiKey", info.apiKey);
    cf.get("label", info.label);
    cf.get("supportsTools", info.supportsTools);
    if (auto st = cf.status(); !st) return fail(st.error());
    b.chat.customModel = std::move(info);
  }
  return b;
}

}  // namespace

struct Session {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;  // encoded {"event","data"} records
  bool done = false;
  // When a poll last looked, and how many polls wait right now.
  Clock::time_point lastSeen = Clock::now();  // GUARDED_BY(mu)
  int watching = 0;                           // GUARDED_BY(mu)

  Mailbox<bool> permission;
  Mailbox<std::string> workspace;
  Mailbox<std::string> answer;
  Context ctx;

  // The request of each kind the turn is waiting on, by the id its event
  // carried; empty while none waits. An answer is taken only for a waiting
  // request and never kept for a later one.
  std::mutex askMu;
  std::string permissionAsk, workspaceAsk, question;  // GUARDED_BY(askMu)
  uint64_t asks = 0;                                  // GUARDED_BY(askMu)

  std::string openAsk(std::string Session::*slot, std::string_view kind) {
    std::lock_guard lock(askMu);
    std::string id = fmt::format("{}-{}", kind, ++asks);
    this->*slot = id;
    return id;
  }

  // The ids of the requests the turn waits on now.
  std::vector<std::string> openAsks() {
    std::lock_guard lock(askMu);
    std::vector<std::string> out;
    for (auto* a : {&permissionAsk, &workspaceAsk, &question})
      if (!a->empty()) out.push_back(*a);
    return out;
  }

  // Ends the turn early and releases any wait it is in.
  void stop() {
    ctx.cancel();
    permission.tryPut(false);
    workspace.tryPut("");
    answer.tryPut("");
  }

  template <typename T>
  void closeAsk(std::string Session::*slot, Mailbox<T>& box) {
    std::lock_guard lock(askMu);
    (this->*slot).clear();
    box.clear();  // an answer that came too late
  }

  // False when no request of that kind waits, `id` names another one, or
  // an answer is already in.
  template <typename T>
  bool offer(std::string Session::*slot, Mailbox<T>& box, const std::string& id, T value) {
    std::lock_guard lock(askMu);
    const std::string& pending = this->*slot;
    if (pending.empty() || (!id.empty() && id != pending)) return false;
    return box.tryPut(std::move(value));
  }

  void push(std::string_view name, const Json& data) { append(eventRecord(name, data)); }
  void pushDelta(std::string_view name, std::string_view delta) {
    append(deltaRecord(name, delta));
  }

  void append(std::string rec) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(rec));
    }
    changed.notify_all();
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    changed.notify_all();
  }
};

struct ChatSessions::Impl {
  ChatService& chat;
  SettingsService& settings;
  bridge::Runner& runner;
  ChatSessionOptions opts;
  Context root = Context::withCancel(Context::background());

  std::mutex tableMu;
  std::map<std::string, std::shared_ptr<Session>> table;
  std::atomic<uint64_t> counter{0};

  TierLimiter limiter;

  // Removes finished sessions after their delay; one thread for all of them.
  TimerQueue reaper;
  TaskGroup tasks;  // declared last: joined first on destruction

  Impl(ChatService& c, SettingsService& s, bridge::Runner& r, ChatSessionOptions o)
      : chat(c), settings(s), runner(r), opts(std::move(o)) {}

  // Looks at a running session once its unwatched limit could have passed:
  // stops it when no poll came meanwhile, else looks again later. One timer
  // per running session on the shared queue, no thread of its own.
  void watch(std::shared_ptr<Session> s, Clock::duration after) {
    reaper.runAfter(after, [this, s] {
      Clock::duration idle{};
      {
        std::lock_guard lock(s->mu);
        if (s->done) return;
        idle = s->watching > 0 ? Clock::duration::zero() : Clock::now() - s->lastSeen;
      }
      if (idle >= opts.unwatchedLimit) {
        s->stop();
        return;
      }
      watch(s, opts.unwatchedLimit - idle);
    });
  }

  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard lock(tableMu);
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }

  bool agentTurnEnabled(const ChatRequestBody& b) {
    // The user's own model works on files like any other: it follows the
    // engine switches unless its own switch says otherwise. The ChatGPT
    // account has no tool protocol and always stays on the chat service.
    if (b.chat.customModel) {
      if (trim(b.chat.customModel->baseUrl) == "codex") return false;
      if (b.customAgent) return *b.customAgent;
    }
    if (b.agentEngine) return *b.agentEngine;
    if (b.agentMode) return true;
    return settings.Load().agentEngine;
  }

  StreamCallbacks callbacksFor(const std::shared_ptr<Session>& s) {
    StreamCallbacks cb;
    cb.onDelta = [s](const std::string& t) { s->pushDelta("content", t); };
    cb.onThink = [s](const std::string& t) { s->pushDelta("thinking", t); };
    cb.onStep = [s](const AgentStep& st) {
      s->push(
          "step",
          jsonMap(
              {{"id", st.id}, {"title", st.title}, {"detail", st.detail}, {"status", st.status}}));
    };
    cb.onToolResult = [s](const std::string& name, const ToolResult& r,
                          const std::string& summary) {
      s->push("tool_result", jsonMap({{"name", name}, {"ok", !r.isError}, {"summary", summary}}));
      for (auto& rec : cardRecords(name, r)) s->append(std::move(rec));
    };
    cb.onMemory = [s](const std::string& t) { s->push("memory", jsonMap({{"text", t}})); };
    cb.onPermissionRequest = [s](const Context& ctx, const std::string& name,
                                 const std::string& args) {
      auto parsed = parseJSON(args);
      std::string id = s->openAsk(&Session::permissionAsk, "permission");
      s->push("tool_permission_request",
              jsonMap({{"args", parsed ? *parsed : Json(nullptr)}, {"id", id}, {"tool", name}}));
      auto v = s->permission.take(ctx, kPermissionWait);
      s->closeAsk(&Session::permissionAsk, s->permission);
      return v ? *v : false;
    };
    cb.onWorkspaceRequest = [s](const Context& ctx) -> std::pair<std::string, bool> {
      std::string id = s->openAsk(&Session::workspaceAsk, "workspace");
      s->push("workspace_request", jsonMap({{"id", id}}));
      auto v = s->workspace.take(ctx, kWorkspaceWait);
      s->closeAsk(&Session::workspaceAsk, s->workspace);
      if (!v) return {"", false};
      std::string t = trim(*v);
      return {t, !t.empty()};
    };
    cb.onRetry = [s](int attempt, int max, const std::string& reason) {
      s->push("retry", jsonMap({{"attempt", attempt}, {"max", max}, {"reason", reason}}));
    };
    cb.onUsage = [s](int64_t p, int64_t c, int64_t t) {
      s->push("usage", jsonMap({{"prompt", p}, {"completion", c}, {"total", t}}));
    };
    return cb;
  }

  AgentTurnSession agentSession(const std::shared_ptr<Session>& s) {
    StreamCallbacks cb = callbacksFor(s);
    AgentTurnSession a;
    a.push = [s](std::string_view name, const Json& data) { s->push(name, data); };
    a.permission = cb.onPermissionRequest;
    a.workspace = cb.onWorkspaceRequest;
    a.ask = [s](const Context& ctx, const std::string& question, const Json& options,
                const Json& form) {
      std::string id = s->openAsk(&Session::question, "question");
      Json asked = jsonMap({{"id", id}, {"options", options}, {"question", question}});
      // A server's form: the page draws its fields and answers with their values.
      if (form.is_object()) asked["form"] = form;
      s->push("ask_user", sortKeys(asked));
      auto v = s->answer.take(ctx, kQuestionWait);
      s->closeAsk(&Session::question, s->answer);
      // Kept with the events, so a page that reads them again after a
      // reload shows what the user said. A stop releases the wait with an
      // empty answer that nobody gave.
      if (v && !ctx.done()) s->push("ask_answer", jsonMap({{"answer", *v}, {"id", id}}));
      return v ? *v : std::string();
    };
    return a;
  }

  void runTurn(const std::string& id, std::shared_ptr<Session> s, ChatRequestBody body) {
    bool faulted = false;
    try {
      // Only a turn the limiter counted gives its slot back; a custom model
      // never was, whatever its tier name.
      bool counted = !body.chat.customModel && isSpecialTier(body.chat.tier);
      if (agentTurnEnabled(body)) {
        if (!runAgentTurn(s->ctx, runner, settings, {body.chat, body.conversationId},
                          agentSession(s)) &&
            counted)
          limiter.refund(body.installId);
      } else {
        Json result = chat.Run(s->ctx, body.chat, callbacksFor(s));
        auto ok = result.find("ok");
        bool success = ok != result.end() && ok->is_boolean() && ok->get<bool>();
        std::string err = jsonText(result, "error");
        if (!success && !err.empty()) {
          s->push("error", jsonMap({{"message", err}}));
          if (counted) limiter.refund(body.installId);
        }
      }
      s->push("done", Json::object());
    } catch (const std::exception& e) {
      faulted = true;
      s->push("error", jsonMap({{"message", std::string("internal error: ") + e.what()}}));
      s->push("done", Json::object());
    } catch (...) {
      faulted = true;
      s->push("error", jsonMap({{"message", "internal error: unknown fault"}}));
      s->push("done", Json::object());
    }
    s->finish();
    if (faulted) return;  // kept in the table for inspection
    reaper.runAfter(kRemovalDelay, [this, id, s]() mutable {
      bool none = false;
      {
        std::lock_guard lock(tableMu);
        auto it = table.find(id);
        if (it != table.end() && it->second == s) table.erase(it);
        none = table.empty();
      }
      s->ctx.cancel();
      s.reset();
      // The events of finished turns were freed between blocks that stay,
      // where the allocator keeps them; once no session is left, hand the
      // free pages back.
      if (none) releaseFreeMemory();
    });
  }

  ApiResponse start(const ApiRequest& req) {
    auto j = readBody(req);
    if (!j) return jsonError(400, "invalid body: " + j.error().message());
    auto body = parseChatRequest(*j);
    if (!body) return jsonError(400, "invalid body: " + body.error().message());
    // A folder that is not there is refused before the turn starts, rather
    // than each tool call failing on it.
    if (!isBlank(body->chat.folderName) && verifyWorkspace(body->chat.folderName).empty())
      return jsonError(400, "workspace folder does not exist: " + trim(body->chat.folderName));
    if (auto& cm = body->chat.customModel; cm && isBlank(cm->apiKey) && opts.customModelKey)
      cm->apiKey = opts.customModelKey(cm->baseUrl);
    if (!body->chat.customModel && isSpecialTier(body->chat.tier)) {
      if (int64_t wait = limiter.check(body->installId); wait > 0) {
        return writeJSON(
            429, jsonMap({{"error", "rate_limited"},
                          {"reason", fmt::format("These models allow {} requests per minute. Try "
                                                 "again in {}s.",
                                                 TierLimiter::kPerMinute, wait / 1000 + 1)},
                          {"retryAfterMs", wait}}));
      }
    }
    auto s = std::make_shared<Session>();
    s->ctx = Context::withCancel(root);
    std::string id;
    {
      std::lock_guard lock(tableMu);
      for (;;) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        id = fmt::format("chat_{}_{}", ns, ++counter);
        if (!table.count(id)) break;
      }
      table[id] = s;
    }
    tasks.spawn([this, id, s, b = std::move(*body)]() mutable { runTurn(id, s, std::move(b)); });
    watch(s, opts.unwatchedLimit);
    return writeJSON(200, jsonMap({{"reqId", id}}));
  }

  ApiResponse poll(const ApiRequest& req) {
    std::string id = req.queryValue("reqId");
    if (id.empty()) return jsonError(400, "reqId required");
    int64_t offset = std::atoll(req.queryValue("offset").c_str());
    if (offset < 0) offset = 0;
    int64_t waitMs = std::atoll(req.queryValue("wait").c_str());
    waitMs = std::clamp<int64_t>(waitMs, 0, kMaxPollWaitMs);
    auto s = find(id);
    if (!s) return jsonError(404, "session not found");
    std::optional<WaitSeat> seat;
    if (waitMs > 0) {
      seat.emplace();
      if (!*seat) waitMs = 0;
    }

    // The hook is made before the lock is taken and dies after it is released:
    // its callback takes the same lock.
    CancelHook hook;
    if (waitMs > 0) {
      hook = req.ctx.onCancel([s] {
        std::lock_guard l(s->mu);
        s->changed.notify_all();
      });
    }
    std::unique_lock lock(s->mu);
    s->lastSeen = Clock::now();
    if (waitMs > 0 && static_cast<size_t>(offset) >= s->events.size() && !s->done) {
      auto until = Clock::now() + std::chrono::milliseconds(waitMs);
      ++s->watching;
      s->changed.wait_until(lock, until, [&] {
        return static_cast<size_t>(offset) < s->events.size() || s->done || req.ctx.done();
      });
      --s->watching;
      s->lastSeen = Clock::now();
    }
    // Built by hand from the stored records: keys ascending, as for a map.
    std::string out = s->done ? "{\"done\":true,\"events\":" : "{\"done\":false,\"events\":";
    if (static_cast<size_t>(offset) >= s->events.size()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = static_cast<size_t>(offset); i < s->events.size(); ++i) {
        if (i > static_cast<size_t>(offset)) out += ',';
        out += s->events[i];
      }
      out += ']';
    }
    out += ",\"offset\":" + std::to_string(s->events.size());
    lock.unlock();
    // Read after the events: a request among them that is not listed here
    // has been answered already, so a page that reads the whole list again
    // (after a reload) offers only what still waits.
    out += ",\"pending\":" + encodeJSON(Json(s->openAsks())) + "}\n";
    ApiResponse r;
    r.body = std::move(out);
    return r;
  }

  // An answer goes to the waiting request of its kind: the one named by
  // "id", or, without an id, whichever waits.
  template <typename T>
  ApiResponse deliver(const ApiRequest& req, const char* key, Mailbox<T> Session::*box,
                      std::string Session::*ask, const char* busy) {
    std::string id, askId;
    T value{};
    if (!readBodyFields(req, [&](JsonFields& f) {
          f.get("reqId", id);
          f.get("id", askId);
          f.get(key, value);
        }))
      return jsonError(400, "invalid body");
    auto s = find(id);
    if (!s) return jsonError(404, "session not found");
    if (!s->offer(ask, (*s).*box, askId, std::move(value))) return jsonError(409, busy);
    return writeJSON(200, jsonMap({{"ok", true}}));
  }

  ApiResponse cancel(const ApiRequest& req) {
    std::string id;
    if (!readBodyFields(req, [&](JsonFields& f) { f.get("reqId", id); }))
      return jsonError(400, "invalid body");
    auto s = find(id);
    if (!s) return writeJSON(200, jsonMap({{"ok", false}, {"reason", "not running"}}));
    bool wasDone;
    {
      std::lock_guard lock(s->mu);
      wasDone = s->done;
    }
    s->stop();
    if (wasDone) return writeJSON(200, jsonMap({{"ok", false}, {"reason", "not running"}}));
    return writeJSON(200, jsonMap({{"ok", true}}));
  }
};

ChatSessions::ChatSessions(ChatService& chat, SettingsService& settings, bridge::Runner& runner,
                           ChatSessionOptions options)
    : impl_(std::make_unique<Impl>(chat, settings, runner, std::move(options))) {}

ChatSessions::~ChatSessions() {
  impl_->root.cancel();
  impl_->tasks.joinAll();
}

size_t ChatSessions::liveSessions() {
  std::lock_guard lock(impl_->tableMu);
  return impl_->table.size();
}

void ChatSessions::registerEndpoints(Router& router) {
  Impl* im = impl_.get();
  router.add("/api/chat", [im](const ApiRequest& r) { return im->start(r); });
  router.add("/api/chat/poll", [im](const ApiRequest& r) { return im->poll(r); });
  router.add("/api/chat/approve", [im](const ApiRequest& r) {
    return im->deliver(r, "approve", &Session::permission, &Session::permissionAsk,
                       "no pending permission request");
  });
  router.add("/api/chat/workspace", [im](const ApiRequest& r) {
    return im->deliver(r, "folderName", &Session::workspace, &Session::workspaceAsk,
                       "no pending workspace request");
  });
  router.add("/api/chat/answer", [im](const ApiRequest& r) {
    return im->deliver(r, "answer", &Session::answer, &Session::question, "no pending question");
  });
  router.add("/api/chat/cancel", [im](const ApiRequest& r) { return im->cancel(r); });
}

}  // namespace tarvik
