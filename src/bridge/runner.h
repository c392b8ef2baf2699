// Runs chat turns on the agent engine: one engine agent per conversation,
// kept in a small cache so the engine's own history survives between turns;
// the engine configuration built from a tier's ModelConfig; the native-tool
// decision; the user's memories appended to the prompt; approvals and
// questions wired to the page.
//
// Thread-safe: Run may be called from several turns at once. The cache lock
// is held only while an agent is chosen or made, never during a turn. Two
// turns for the same conversation take turns on its agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "engine/config/config.h"
#include "records/records.h"

namespace tarvik::bridge {

class CapMemory;

// Pushes one chat event (name, data) into the turn's session.
using Emitter = std::function<void(std::string_view name, const Json& data)>;
// The user's answer to a question of the agent (blocks).
using Answerer =
    std::function<std::string(const Context& ctx, const std::string& question, const Json& input)>;
// The user's decision on a tool call, by chat tool name (blocks).
using ApproveCallback =
    std::function<bool(const Context& ctx, const std::string& tool, const Json& input)>;

struct Request {
  ModelConfig Model;
  std::string ConversationID;
  std::string Mode;
  std::string Message;
  std::vector<std::string> Memories;
  std::string Workspace;  // absolute folder, or "" for none
  std::string Permission;
};

struct Result {
  bool OK = true;
  std::string Error;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int Iterations = 0;
};

class Runner {
 public:
  // Side effects of engine tools (media, documents) reach the turn that ran
  // them; `caps` is the capability memory the runner consults and feeds.
  explicit Runner(CapMemory& caps);
  // Closes every cached agent (their MCP servers end).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Result Run(const Context& ctx, const Emitter& emit, const ApproveCallback& approve,
             const Answerer& answer, const Request& req);
  size_t CachedCount();
  CapMemory& caps() { return caps_; }

  // Cache limits; tests lower the idle time.
  size_t maxAgents = 32;
  Clock::duration maxIdle = std::chrono::minutes(30);

  struct Cached;

 private:
  std::shared_ptr<Cached> agentFor(const Request& req);
  void evictLocked();
  void evictOldestLocked();
  void touch(const std::string& key, const std::shared_ptr<Cached>& c);

  CapMemory& caps_;
  std::mutex mu_;
  std::condition_variable turnEnded_;  // a cached agent's turn ended
  std::map<std::string, std::shared_ptr<Cached>> agents_;
  std::once_flag secrets_;
};

engine::config::Config EngineConfig(const ModelConfig& m);
std::string EngineMode(std::string_view mode);
int64_t contextWindowFor(std::string_view model);
bool supportsNativeTools(const ModelConfig& m);
bool asksPermission(std::string_view policy);
std::string NormalizeModelKey(std::string_view model);
// The chat tool name the page knows for an engine tool name.
std::string LegacyName(std::string_view tool);
std::string promptWithMemories(std::string_view message, const std::vector<std::string>& memories);
// A short digest of everything in a model's settings that reaches its
// endpoint (address, keys, fallback, tool support): equal while nothing the
// user could correct has changed.
std::string ModelSettingsKey(const ModelConfig& m);
// The cache key of a request: its conversation, else "root:" + workspace.
std::string cacheKey(const Request& req);

}  // namespace tarvik::bridge
