// The two streamed wire protocols the agent speaks: OpenAI-compatible chat
// completions (native tool calls) and Anthropic messages. Each request sends
// a whole conversation, forwards reasoning and answer text as it arrives,
// and returns the assistant message for the history with the tool calls.
// Functions are thread-safe; one request runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"

namespace tarvik::engine::providers {

// Streamed text: kind "reasoning" or "text".
using TextSink = std::function<void(std::string_view kind, std::string_view text)>;

struct ParsedCall {
  std::string id;
  std::string name;
  Json input;  // an object
};

struct Reply {
  Json message;  // the assistant message to append to the history
  std::vector<ParsedCall> calls;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t streamedBytes = 0;
  std::string finishReason;  // the last non-empty one (OpenAI-compatible)
};

struct WireRequest {
  std::string providerName;
  std::string baseURL;  // "" for the protocol's public default
  std::string apiKey;
  std::string model;
  int64_t maxTokens = 0;
  std::string effort;  // "reasoning_effort", OpenAI-compatible only
  std::string system;  // Anthropic only
  const Json* messages = nullptr;
  Json tools;  // null: no tools
  // Receives the last non-empty finish reason as it streams, so that it is
  // known even when the request fails (OpenAI-compatible).
  std::string* lastFinish = nullptr;
};

// Trailing "/" removed, then "/v1" appended unless it already ends so.
std::string NormalizeBaseURL(std::string_view url);

// "provider response truncated mid tool-call"; the loop nudges on it.
bool isTruncatedToolCall(const Error& e);

inline constexpr size_t kMaxStreamLine = 1 << 20;

// How long a model request waits for its answer to begin: the deployment
// setting "agent_response_timeout_seconds", 180 by default.
Clock::duration modelResponseTimeout();
// The longest pause between two pieces of a model stream once it began:
// "agent_stream_idle_timeout_seconds", 120 by default.
Clock::duration modelStreamIdleTimeout();

// POSTs a model request and returns the open stream; transport failures
// are classified and statuses of 300 and above become provider errors.
Result<std::unique_ptr<HttpStream>> openModelStream(const Context& ctx, HttpRequest req,
                                                    const WireRequest& w);

Result<Reply> openAIRequest(const Context& ctx, const WireRequest& req, const TextSink& sink);
Result<Reply> anthropicRequest(const Context& ctx, const WireRequest& req, const TextSink& sink);

}  // namespace tarvik::engine::providers
