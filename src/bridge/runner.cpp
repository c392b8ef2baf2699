#include "bridge/runner.h"

#include <set>

#include "bridge/caps.h"
#include "bridge/events.h"
#include "bridge/media_tools.h"
#include "core/crypto.h"
#include "core/text.h"
#include "engine/agent/agent.h"
#include "engine/providers/errors.h"
#include "engine/secrets/secrets.h"
#include "tools/media.h"
#include "tools/tool_info.h"

namespace tarvik::bridge {

namespace {

constexpr const char* kProvider = "tarvik";
constexpr int kMaxIterations = 24;

bool onNativeToolList(std::string_view model) {
  static const std::set<std::string, std::less<>> models = {"sensenova-6.8-flash-lite",
                                                            "mimo-v2.6-flash",
                                                            "deepseek-v4-pro",
                                                            "deepseek-v4-flash",
                                                            "qwen3.8-27b",
                                                            "glm-5.3",
                                                            "glm-5.3-flash",
                                                            "sensenova-u1.5-lite",
                                                            "deepseek-v4.1-flash"};
  return models.contains(NormalizeModelKey(model));
}

}  // namespace

// One cached engine agent. `running` and `retired` are guarded by the
// runner's lock; the agent itself belongs to the turn that has `running`.
struct Runner::Cached {
  std::shared_ptr<engine::agent::Agent> agent;
  std::string root, model;
  std::string settings;  // ModelSettingsKey of the config it was made with
  Clock::time_point lastUse;
  bool running = false;
  bool retired = false;  // out of the cache: closed when no turn uses it
};

namespace {

// Ends the agent's MCP servers now, or when its running turn ends.
void retire(Runner::Cached& c) {
  c.retired = true;
  if (!c.running) c.agent->Close();
}

}  // namespace

std::string NormalizeModelKey(std::string_view model) {
  return toLowerASCII(trim(model));
}

std::string LegacyName(std::string_view tool) {
  return pageToolName(tool);
}

std::string EngineMode(std::string_view mode) {
  std::string m = toLowerASCII(trim(mode));
  if (m == "ask" || m == "chat" || m == "normal") return "ask";
  if (m == "plan") return "plan";
  if (m == "research" || m == "special") return "research";
  return "build";
}

int64_t contextWindowFor(std::string_view model) {
  std::string m = toLowerASCII(trim(model));
  auto has = [&](std::string_view w) { return m.find(w) != std::string::npos; };
  if (has("deepseek")) return 128000;
  if (has("qwen")) return 96000;
  if (has("glm")) return 200000;
  if (has("sensenova") || has("mimo") || m == "auto") return 64000;
  return 32000;
}

bool supportsNativeTools(const ModelConfig& m) {
  if (onNativeToolList(m.model)) return true;
  if (m.features) {
    for (auto& f : *m.features) {
      std::string w = toLowerASCII(trim(f));
      if (w == "files" || w == "tools") return true;
    }
  }
  return m.canWriteFiles;
}

bool asksPermission(std::string_view policy) {
  return equalFoldASCII(trim(policy), "ask");
}

std::string promptWithMemories(std::string_view message, const std::vector<std::string>& memories) {
  if (memories.empty()) return std::string(message);
  std::string out(message);
  out += "\n\n# Things you should know about this user";
  std::set<std::string> seen;
  for (auto& raw : memories) {
    std::string m = trim(raw);
    if (m.empty() || !seen.insert(m).second) continue;
    out += "\n- " + m;
  }
  return out;
}

std::string ModelSettingsKey(const ModelConfig& m) {
  auto cfg = EngineConfig(m);
  const auto& p = cfg.Providers[kProvider];
  std::string all = p.BaseURL;
  for (const std::string& part : {p.APIKey, m.backupApiKey, m.fallbackModel}) all += '\0' + part;
  all += '\0';
  all += supportsNativeTools(m) ? "tools" : "text";
  // A digest: the key itself is kept in no memory or file that outlives it.
  return hexEncode(sha256(all)).substr(0, 16);
}

std::string cacheKey(const Request& req) {
  if (!isBlank(req.ConversationID)) return req.ConversationID;
  return "root:" + req.Workspace;
}

engine::config::Config EngineConfig(const ModelConfig& m) {
  std::string base = trim(m.apiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 3 && equalFoldASCII(std::string_view(base).substr(base.size() - 3), "/v1"))
    base.resize(base.size() - 3);

  engine::config::Provider p;
  p.Label = "Tarvik Ai";
  p.Type = "openai";
  p.BaseURL = base;
  p.APIKey = m.apiKey;
  p.Models.push_back(m.model);
  if (std::string fb = trim(m.fallbackModel); !fb.empty() && fb != m.model) p.Models.push_back(fb);

  engine::config::Config c;
  c.Version = 1;
  c.CurrentProvider = kProvider;
  c.CurrentModel = m.model;
  c.MaxTokens = 8192;
  c.ContextWindow = contextWindowFor(m.model);
  c.MaxIterations = kMaxIterations;
  c.Providers[kProvider] = std::move(p);
  return c;
}

Runner::Runner(CapMemory& caps) : caps_(caps) {
  // The tool table grows before any agent lists it.
  RegisterMediaTools();
  installSideEffectSink();
}

Runner::~Runner() {
  std::lock_guard lock(mu_);
  for (auto& [key, c] : agents_) retire(*c);
  agents_.clear();
}

size_t Runner::CachedCount() {
  std::lock_guard lock(mu_);
  return agents_.size();
}

void Runner::evictLocked() {
  auto now = Clock::now();
  for (auto it = agents_.begin(); it != agents_.end();) {
    if (now - it->second->lastUse > maxIdle) {
      retire(*it->second);
      it = agents_.erase(it);
    } else {
      ++it;
    }
  }
  while (agents_.size() > maxAgents) evictOldestLocked();
}

void Runner::evictOldestLocked() {
  auto oldest = agents_.begin();
  for (auto it = agents_.begin(); it != agents_.end(); ++it)
    if (it->second->lastUse < oldest->second->lastUse) oldest = it;
  retire(*oldest->second);
  agents_.erase(oldest);
}

std::shared_ptr<Runner::Cached> Runner::agentFor(const Request& req) {
  evictLocked();
  std::string key = cacheKey(req);
  if (auto it = agents_.find(key); it != agents_.end()) {
    auto& c = it->second;
    // A corrected key or address must reach the next turn, so any change to
    // the model's settings replaces the agent, not only a new model name.
    if (c->root == req.Workspace && c->model == req.Model.model &&
        c->settings == ModelSettingsKey(req.Model)) {
      c->lastUse = Clock::now();
      return c;
    }
    retire(*c);
    agents_.erase(it);
  }
  // Room for the new one: the cache never holds more than its limit.
  while (!agents_.empty() && agents_.size() >= maxAgents) evictOldestLocked();
  auto cfg = EngineConfig(req.Model);
  if (caps_.NoTools(req.Model.model, ModelSettingsKey(req.Model)))
    cfg.Providers[kProvider].NativeTools = false;
  if (cfg.MaxTokens < 1024) cfg.MaxTokens = 8192;
  if (cfg.MaxTokens > 65536) cfg.MaxTokens = 65536;
  auto c = std::make_shared<Cached>();
  c->agent = std::make_shared<engine::agent::Agent>();
  c->agent->Cfg = std::move(cfg);
  c->agent->Root = req.Workspace;
  c->agent->MaxIterations = kMaxIterations;
  c->root = req.Workspace;
  c->model = req.Model.model;
  c->settings = ModelSettingsKey(req.Model);
  c->lastUse = Clock::now();
  agents_[key] = c;
  return c;
}

void Runner::touch(const std::string& key, const std::shared_ptr<Cached>& c) {
  std::lock_guard lock(mu_);
  if (auto it = agents_.find(key); it != agents_.end() && it->second == c)
    c->lastUse = Clock::now();
}

Result Runner::Run(const Context& ctx, const Emitter& emit, const ApproveCallback& approve,
                   const Answerer& answer, const Request& req) {
  RegisterMediaTools();
  std::call_once(secrets_, [] {
    for (auto& v : SecretValues())
      if (!isBlank(v)) engine::secrets::Register(v);
  });
  // The user's own key for a custom model is as secret as ours.
  if (!isBlank(req.Model.apiKey)) engine::secrets::Register(req.Model.apiKey);
  auto restoreEmitter = SetEmitter(emit);

  Result result;
  bool native = supportsNativeTools(req.Model);
  std::shared_ptr<Cached> c;
  {
    // A second turn of the same conversation waits for the first.
    // Made before the lock is taken: a context that already ended calls it
    // at once, and it takes the same lock.
    auto hook = ctx.onCancel([this] {
      std::lock_guard l(mu_);
      turnEnded_.notify_all();
    });
    std::unique_lock lock(mu_);
    c = agentFor(req);
    turnEnded_.wait(lock, [&] { return !c->running || ctx.done(); });
    if (ctx.done()) {
      restoreEmitter();
      return {false, "Stopped.", 0, 0, 0};
    }
    c->running = true;
  }
  engine::agent::Agent& agent = *c->agent;
  // Decided every turn, so a demotion (or a reset of the memory) reaches an
  // agent that was cached before it.
  if (auto p = agent.Cfg.Providers.find(agent.Cfg.CurrentProvider);
      p != agent.Cfg.Providers.end()) {
    if (!native || caps_.NoTools(req.Model.model, ModelSettingsKey(req.Model)))
      p->second.NativeTools = false;
    else
      p->second.NativeTools.reset();
  }

  std::string prompt = promptWithMemories(req.Message, req.Memories);
  bool asks = asksPermission(req.Permission);
  auto approver = [&](const std::string& tool, const Json& input) {
    if (ctx.done()) return false;
    // A server a workspace declares is a program from that folder: the user
    // decides, whatever the policy for the model's own calls.
    if (!asks && tool != engine::agent::kMcpServerApproval) return true;
    if (!approve) return false;
    return approve(ctx, LegacyName(tool), input);
  };
  auto onEvent = [&](const engine::agent::Event& e) {
    handleEvent(ctx, emit, answer, result, e, req);
  };

  Status st = agent.Send(ctx, prompt, EngineMode(req.Mode), approver, onEvent);
  if (!st) {
    result.OK = false;
    const Error& err = st.error();
    result.Error =
        err.isCancelled() || ctx.done() ? "Stopped." : engine::providers::DescribeError(&err);
    caps_.ObserveToolFailure(req.Model.model, native, &err, ModelSettingsKey(req.Model));
  } else {
    caps_.ObserveToolSuccess(req.Model.model, native);
    touch(cacheKey(req), c);
  }
  {
    std::lock_guard lock(mu_);
    c->running = false;
    if (c->retired) agent.Close();
  }
  turnEnded_.notify_all();
  restoreEmitter();
  return result;
}

}  // namespace tarvik::bridge
