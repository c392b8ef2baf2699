// One chat turn: picks the tier, builds the prompt and the conversation, and
// alternates streamed completions with tool calls until the model answers.
// A ChatService is shared by all turns; Run may be called from several
// threads at once (each call owns its own state).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "filters/tool_call.h"
#include "records/records.h"

namespace tarvik {

class SettingsService;
class OpenAIOAuthService;

struct CustomModelInfo {
  std::string model, baseUrl, apiKey, label;
  bool supportsTools = false;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::string tier, mode;
  std::vector<std::string> memories;
  bool memorize = false;
  std::string permission, folderName;
  std::optional<CustomModelInfo> customModel;
};

// Every member may be empty; an empty callback is skipped. All are called on
// the turn's own thread.
struct StreamCallbacks {
  std::function<void(const std::string& text)> onDelta;
  std::function<void(const std::string& text)> onThink;
  std::function<void(const AgentStep& step)> onStep;
  std::function<void(const std::string& name, const ToolResult& result, const std::string& summary)>
      onToolResult;
  std::function<void(const std::string& text)> onMemory;
  // True approves the call.
  std::function<bool(const Context& ctx, const std::string& name, const std::string& rawArgs)>
      onPermissionRequest;
  // (folder, true) when the user picked one.
  std::function<std::pair<std::string, bool>(const Context& ctx)> onWorkspaceRequest;
  std::function<void(int attempt, int max, const std::string& reason)> onRetry;
  std::function<void(int64_t prompt, int64_t completion, int64_t total)> onUsage;
};

// What one streamed completion produced.
struct StreamResult {
  std::string content;  // visible answer text after every filter
  std::vector<ToolCall> toolCalls;
  bool truncated = false;
  std::optional<Error> error;
  int status = 0;                             // the gateway's status when it refused the request
  std::optional<Clock::duration> retryAfter;  // its "Retry-After", when given
  // The endpoint took the request but sent no response headers in time.
  bool silent = false;
  // The stream itself carried the gateway's error (quota, policy): trying
  // again would only repeat it.
  bool reportedInStream = false;
};

// How long a model may stay silent in the middle of its answer before the
// stream counts as broken. Slow local models pause for a long time; a steady
// stream may take as long as it needs.
inline constexpr Clock::duration kStreamIdleTimeout = std::chrono::seconds(120);
// How long a completion may wait for the response headers.
inline constexpr Clock::duration kResponseHeadersTimeout = std::chrono::seconds(120);

// One streamed chat completion against an OpenAI-compatible endpoint.
// `finalRound` sends no tools.
StreamResult streamOne(const Context& ctx, const Json& messages, std::string_view mode,
                       bool finalRound, const ModelConfig& model, const StreamCallbacks& callbacks,
                       Clock::duration idleTimeout = kStreamIdleTimeout,
                       Clock::duration headersTimeout = kResponseHeadersTimeout);

// The completion endpoint for a base URL.
std::string completionEndpoint(std::string_view baseUrl);

// Step titles and details shown to the user for a tool call.
std::string friendlyToolTitle(std::string_view name, std::string_view rawArgs, bool done);
std::string friendlyToolDetail(std::string_view name, const ToolResult& result);

// The model a request's own endpoint describes, when it names one.
std::optional<ModelConfig> customModelConfig(const ChatRequest& request);
// True for the user's own model, which may be a local server taking no key
// (its requests then carry no Authorization header).
bool keylessAllowed(const ModelConfig& model);
// What a turn says when its model has no credential.
std::string missingCredentialMessage(const ModelConfig& model);

// Pacing of a turn's retries and its stream deadline. The defaults are the
// product's; tests shorten them.
struct RetryTiming {
  Clock::duration idleTimeout = kStreamIdleTimeout;
  // An endpoint that sends no response headers for this long ends the turn:
  // it took the request and stays silent, and every retry would wait as long.
  Clock::duration headersTimeout = kResponseHeadersTimeout;
  // Pause before retry k (k = 1, 2, ...) after a server error or a broken
  // connection: base * 2^(k-1), at most `backoffMax`, with jitter (half to
  // all of it).
  Clock::duration backoffBase = std::chrono::milliseconds(250);
  Clock::duration backoffMax = std::chrono::milliseconds(1500);
  Clock::duration retryAfterMax = std::chrono::seconds(30);  // a gateway's "Retry-After" is capped
  int rateLimitRetries = 3;  // then the user is told the model is rate-limited
};

class ChatService {
 public:
  explicit ChatService(SettingsService& settings);
  virtual ~ChatService() = default;

  // Runs the turn to its end. The result: {"ok", "model", "tier", "attempts",
  // and "fallback", "stopped" or "error" as the outcome asks}. A retried
  // round resumes from the last finished one: no tool call runs twice.
  virtual Json Run(const Context& ctx, const ChatRequest& request,
                   const StreamCallbacks& callbacks);

  // Not safe while a turn runs; set once after construction.
  void setRetryTiming(const RetryTiming& timing) { timing_ = timing; }
  // The ChatGPT-account route for tiers whose base URL is "codex". Set once
  // after construction; without one such a turn answers as never signed in.
  void SetOpenAIOAuth(OpenAIOAuthService* service) { openaiOauth_ = service; }

 private:
  // None when the turn was stopped.
  std::optional<Json> runCodexRound(const Context& ctx, const std::string& systemPrompt,
                                    const Json& conversation, const ModelConfig& model,
                                    const StreamCallbacks& cb);

  SettingsService& settings_;
  RetryTiming timing_;
  OpenAIOAuthService* openaiOauth_ = nullptr;
};

// The conversation in chat-completions form: the system message, then every
// non-system message with attachments appended.
Json buildConversation(const std::string& systemPrompt, const std::vector<ChatMessage>& messages);

}  // namespace tarvik
