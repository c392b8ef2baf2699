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
};

// One streamed chat completion against an OpenAI-compatible endpoint.
// `finalRound` sends no tools.
StreamResult streamOne(const Context& ctx, const Json& messages, std::string_view mode, bool finalRound,
                       const ModelConfig& model, const StreamCallbacks& callbacks);

// The completion endpoint for a base URL.
std::string completionEndpoint(std::string_view baseUrl);

// Step titles and details shown to the user for a tool call.
std::string friendlyToolTitle(std::string_view name, std::string_view rawArgs, bool done);
std::string friendlyToolDetail(std::string_view name, const ToolResult& result);

// The model a request's own endpoint describes, when it names one.
std::optional<ModelConfig> customModelConfig(const ChatRequest& request);
// What a turn says when its model has no credential.
std::string missingCredentialMessage(const ModelConfig& model);

class ChatService {
 public:
  explicit ChatService(SettingsService& settings);
  virtual ~ChatService() = default;

  // Runs the turn to its end. The result: {"ok", "model", "tier", "attempts",
  // and "fallback", "stopped" or "error" as the outcome asks}.
  virtual Json Run(const Context& ctx, const ChatRequest& request, const StreamCallbacks& callbacks);

 private:
  SettingsService& settings_;
};

// The conversation in chat-completions form: the system message, then every
// non-system message with attachments appended.
Json buildConversation(const std::string& systemPrompt, const std::vector<ChatMessage>& messages);

}  // namespace tarvik
