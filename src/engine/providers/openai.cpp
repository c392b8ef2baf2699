// OpenAI-compatible chat completions, streamed, with native tool calls.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/deployment.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"

namespace tarvik::engine::providers {

namespace {

constexpr const char* kTruncatedCall = "provider response truncated mid tool-call";

struct TruncatedCall : ErrorDetail {};

struct CallState {
  std::string id, name, arguments;
};

int64_t intField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

Clock::duration modelResponseTimeout() {
  return deploymentSeconds("agent_response_timeout_seconds", 180);
}

std::string NormalizeBaseURL(std::string_view url) {
  std::string u(url);
  while (u.ends_with('/')) u.pop_back();
  if (!u.empty() && !u.ends_with("/v1")) u += "/v1";
  return u;
}

bool isTruncatedToolCall(const Error& e) { return e.as<TruncatedCall>() != nullptr; }

Result<std::unique_ptr<HttpStream>> openModelStream(const Context& ctx, HttpRequest req, const WireRequest& w) {
  req.method = "POST";
  // No whole-request limit: a long answer streams for as long as it needs.
  req.connectTimeout = std::chrono::seconds(30);
  req.headersTimeout = modelResponseTimeout();
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(classifyTransportError(ctx, stream.error()));
  const HttpResponse& resp = (*stream)->response();
  if (resp.status >= 300) {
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
  if (base.empty()) base = NormalizeBaseURL(deploymentSetting("openai_api_base_url", "https://api.openai.com/v1"));
  HttpRequest req;
  req.url = base + "/chat/completions";
  req.body = encodeJSON(sortKeys(std::move(body)));
  req.headers = {{"Content-Type", "application/json"}};
  if (!w.apiKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + w.apiKey);
  auto stream = openModelStream(ctx, std::move(req), w);
  if (!stream) return fail(stream.error());
  if (containsFold((*stream)->response().header("Content-Type"), "text/html")) {
    return fail(fmt::format(
        "provider answered with a web page instead of a model stream — check the base URL for {} (it should point "
        "at the API, usually ending in /v1)",
        w.providerName));
  }

  Reply reply;
  std::string content;
  bool hasContent = false;
  std::map<int64_t, CallState> calls;
  for (;;) {
    auto line = (*stream)->readLine(kMaxStreamLine);
    if (!line) return fail(classifyTransportError(ctx, line.error()));
    if (!*line) break;
    std::string_view l = **line;
    if (!l.starts_with("data: ")) continue;
    l.remove_prefix(6);
    if (l == "[DONE]") continue;
    auto chunk = parseJSON(l);
    if (!chunk || !chunk->is_object()) continue;
    if (auto u = chunk->find("usage"); u != chunk->end() && u->is_object()) {
      if (intField(*u, "total_tokens") > 0 || intField(*u, "prompt_tokens") > 0) {
        reply.inputTokens = intField(*u, "prompt_tokens");
        reply.outputTokens = intField(*u, "completion_tokens");
      }
    }
    auto choices = chunk->find("choices");
    if (choices == chunk->end() || !choices->is_array() || choices->empty()) continue;
    const Json& choice = (*choices)[0];
    if (!choice.is_object()) continue;
    if (std::string finish = jsonText(choice, "finish_reason"); !finish.empty()) {
      reply.finishReason = finish;
      if (w.lastFinish) *w.lastFinish = finish;
    }
    auto dit = choice.find("delta");
    if (dit == choice.end() || !dit->is_object()) continue;
    const Json& delta = *dit;
    std::string reasoning = jsonText(delta, "reasoning_content") + jsonText(delta, "reasoning");
    if (!reasoning.empty()) {
      sink("reasoning", reasoning);
      reply.streamedBytes += static_cast<int64_t>(reasoning.size());
    }
    if (std::string text = jsonText(delta, "content"); !text.empty()) {
      content += text;
      hasContent = true;
      sink("text", text);
      reply.streamedBytes += static_cast<int64_t>(text.size());
    }
    if (auto tc = delta.find("tool_calls"); tc != delta.end() && tc->is_array()) {
      for (const auto& part : *tc) {
        if (!part.is_object()) continue;
        CallState& st = calls[intField(part, "index")];
        if (std::string id = jsonText(part, "id"); !id.empty()) st.id = id;
        if (auto fn = part.find("function"); fn != part.end() && fn->is_object()) {
          if (std::string name = jsonText(*fn, "name"); !name.empty() && st.name.empty()) st.name = name;
          st.arguments += jsonText(*fn, "arguments");
        }
      }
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
      return fail(Error::withCause(fmt::format("{}: {}", kTruncatedCall, st.name), ErrorKind::kGeneric, base));
    } else {
      input = std::move(*parsed);
    }
    if (st.id.empty()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      st.id = fmt::format("call_{}_{}", index, ns);
    }
    toolCalls.push_back(Json{{"id", st.id}, {"type", "function"}, {"function", Json{{"name", st.name}, {"arguments", st.arguments}}}});
    reply.calls.push_back({st.id, st.name, std::move(input)});
  }
  reply.message = Json{{"role", "assistant"}, {"content", hasContent ? Json(content) : Json()}};
  if (!toolCalls.empty()) reply.message["tool_calls"] = std::move(toolCalls);
  return reply;
}

}  // namespace tarvik::engine::providers
