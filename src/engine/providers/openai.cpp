// OpenAI-compatible chat completions, streamed, with native tool calls.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/deployment.h"
#include "core/http_client.h"
#include "core/sse.h"
#include "core/stream_chunk.h"
#include "core/text.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"

namespace tarvik::engine::providers {

namespace {

// The message used when a tool call's joined arguments do not parse as a JSON object.
constexpr const char* kTruncatedCall = "provider response truncated mid tool-call";

// A marker detail with no fields; only isTruncatedToolCall looks for it.
struct TruncatedCall : ErrorDetail {};

// The pieces of one streamed tool call, joined under the provider's call index.
struct CallState {
  std::string id, name, arguments;
};

}  // namespace

Clock::duration modelResponseTimeout() {
  // Both timeouts come from deployment settings; the defaults are 180 and 120 seconds.
  return deploymentSeconds("agent_response_timeout_seconds", 180);
}

Clock::duration modelStreamIdleTimeout() {
  return deploymentSeconds("agent_stream_idle_timeout_seconds", 120);
}

std::string NormalizeBaseURL(std::string_view url) {
  std::string u(url);
  while (u.ends_with('/')) u.pop_back();
  if (!u.empty() && !u.ends_with("/v1")) u += "/v1";
  return u;
}

bool isTruncatedToolCall(const Error& e) {
  return e.as<TruncatedCall>() != nullptr;
}

Result<std::unique_ptr<HttpStream>> openModelStream(const Context& ctx, HttpRequest req,
                                                    const WireRequest& w) {
  req.method = "POST";
  // No whole-request limit: a long answer streams for as long as it needs.
  req.connectTimeout = std::chrono::seconds(30);
  req.headersTimeout = modelResponseTimeout();
  // A stream that starts and then stalls must end too.
  req.idleTimeout = modelStreamIdleTimeout();
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(classifyTransportError(ctx, stream.error()));
  const HttpResponse& resp = (*stream)->response();
  if (resp.status >= 300) {
    // Only the first 2048 bytes of the body are read, which is all that providerError looks at; a
    // failed read passes an empty body.
    auto body = (*stream)->readAll(2048);
    return fail(providerError(resp.status, resp.statusLine, body.value_or(""), w.model));
  }
  return stream;
}

Result<Reply> openAIRequest(const Context& ctx, const WireRequest& w, const TextSink& sink) {
  Json body = Json::object();
  body["max_tokens"] = w.maxTokens;
  body["messages"] = w.messages ? *w.messages : Json::array();
  body["model"] = w.model;
  if (!w.effort.empty()) body["reasoning_effort"] = w.effort;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  if (!w.tools.is_null()) body["tools"] = w.tools;

  std::string base = NormalizeBaseURL(w.baseURL);
  // The URL is normalized whether it comes from the request or from the deployment setting.
  if (base.empty())
    base = NormalizeBaseURL(deploymentSetting("openai_api_base_url", "https://api.openai.com/v1"));
  HttpRequest req;
  req.url = base + "/chat/completions";
  req.body = encodeJSON(sortKeys(std::move(body)));
  req.headers = {{"Content-Type", "application/json"}};
  // Without an API key the Authorization header is left out.
  if (!w.apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + w.apiKey);
  auto stream = openModelStream(ctx, std::move(req), w);
  if (!stream) return fail(stream.error());
  if (containsFold((*stream)->response().header("Content-Type"), "text/html")) {
    // Typed, so the user reads this reason rather than a generic failure.
    return fail(makeHTTPError((*stream)->response().status,
                              fmt::format("provider answered with a web page instead of a model "
                                          "stream — check the base URL for {} (it "
                                          "should point at the API, usually ending in /v1)",
                                          w.providerName)));
  }

  Reply reply;
  std::string content;
  bool hasContent = false;
  std::map<int64_t, CallState> calls;
  SseStream events(**stream, kMaxStreamLine);
  for (;;) {
    auto ev = events.next();
    if (!ev) return fail(classifyTransportError(ctx, ev.error()));
    if (!*ev) break;
    std::string_view payload = trimView((*ev)->data);
    // Blank events and "[DONE]" carry nothing; the loop ends only when the event stream itself
    // ends.
    if (payload.empty() || payload == "[DONE]") continue;
    // Read straight from the text: a JSON tree per token would cost more
    // than the rest of the turn's work on the chunk.
    auto chunk = readStreamChunk(payload);
    if (!chunk) continue;
    if (chunk->error) return fail(streamError(chunk->error->type, chunk->error->message, w.model));
    if (chunk->usageObject) {
      const auto& u = *chunk->usageObject;
      // Usage is taken only when the first or third count is positive, so a chunk of zeros does
      // not wipe earlier figures.
      if (u[2] > 0 || u[0] > 0) {
        reply.inputTokens = u[0];
        reply.outputTokens = u[1];
      }
    }
    if (!chunk->hasChoice) continue;
    // The last non-empty finish reason wins, and it is also copied to w.lastFinish when the caller
    // supplied one.
    if (!chunk->finishReason.empty()) {
      reply.finishReason = chunk->finishReason;
      if (w.lastFinish) *w.lastFinish = chunk->finishReason;
    }
    if (!chunk->fromDelta) continue;
    const ChunkFields& delta = chunk->fields;
    if (!delta.reasoningContent.empty() || !delta.reasoning.empty()) {
      // Both reasoning fields are joined into one piece, and those bytes count toward
      // streamedBytes.
      std::string reasoning = delta.reasoningContent + delta.reasoning;
      sink("reasoning", reasoning);
      reply.streamedBytes += static_cast<int64_t>(reasoning.size());
    }
    if (!delta.content.empty()) {
      content += delta.content;
      hasContent = true;
      sink("text", delta.content);
      reply.streamedBytes += static_cast<int64_t>(delta.content.size());
    }
    for (const auto& part : delta.toolCalls) {
      // operator[] creates the state the first time an index appears, and std::map yields the
      // calls in index order.
      CallState& st = calls[part.index];
      if (!part.id.empty()) st.id = part.id;
      // A later id replaces an earlier one, but the first non-empty name is kept.
      if (!part.name.empty() && st.name.empty()) st.name = part.name;
      st.arguments += part.arguments;
    }
  }

  Json toolCalls = Json::array();
  for (auto& [index, st] : calls) {
    Json input = Json::object();
    auto parsed = parseJSON(st.arguments);
    if (parsed && parsed->is_null()) {
      // null arguments: an empty input
    } else if (!parsed || !parsed->is_object()) {
      Error base = Error(kTruncatedCall).withDetail(std::make_shared<TruncatedCall>());
      return fail(Error::withCause(fmt::format("{}: {}", kTruncatedCall, st.name),
                                   ErrorKind::kGeneric, base));
    } else {
      input = std::move(*parsed);
    }
    // A call without an id gets one built from its index and the current time in nanoseconds, for
    // example "call_0_" followed by that count.
    if (st.id.empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      st.id = fmt::format("call_{}_{}", index, ns);
    }
    toolCalls.push_back(Json{{"id", st.id},
                             {"type", "function"},
                             {"function", Json{{"name", st.name}, {"arguments", st.arguments}}}});
    reply.calls.push_back({st.id, st.name, std::move(input)});
  }
  // The content is JSON null when no text streamed, even when tool calls follow.
  reply.message = Json{{"role", "assistant"}, {"content", hasContent ? Json(content) : Json()}};
  if (!toolCalls.empty()) reply.message["tool_calls"] = std::move(toolCalls);
  return reply;
}

}  // namespace tarvik::engine::providers
