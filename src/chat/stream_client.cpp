// streamOne: one streamed chat completion through the filter chain.
#include <chrono>

#include <fmt/format.h>

#include "chat/chat_service.h"
#include "core/appdir.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "core/http_client.h"
#include "core/sse.h"
#include "core/stream_chunk.h"
#include "core/text.h"
#include "filters/markup.h"
#include "filters/scrub.h"
#include "filters/tool_call.h"
#include "tools/dispatcher.h"

namespace tarvik {

namespace {

// Upper bound on one server-sent-events line: 8 << 20 is 8 MiB.
constexpr size_t kMaxLine = 8 << 20;
// Delta chunks whose text fields total at most 400 bytes go into the chain in one push. Larger
// ones are fed in pieces through simulateStream.
constexpr size_t kSmallChunk = 400;

// The answer and thinking paths of one completion, in stream order.
class FilterChain {
 public:
  // Answer and thinking each get their own scrubber, both built with the same label.
  FilterChain(std::string label, const StreamCallbacks& cb)
      : answerScrub_(label), thinkScrub_(label), cb_(cb) {}

  // Answer text flows through these stages in order: bare JSON stripper, think splitter, XML
  // stripper, fence filter, repetition guard, answer scrubber, and finally onDelta. Thinking text
  // goes tag stripper, thinking scrubber, onThink.
  void pushAnswer(std::string_view text) { feedThinkSplit(bare_.Push(text)); }
  void pushThinking(std::string_view text) { emitThink(thinkScrub_.Push(tags_.Push(text))); }
  void pushNative(int64_t index, std::string_view id, std::string_view name,
                  std::string_view args) {
    native_.Push(index, id, name, args);
  }

  // Stages flush in chain order, so text that one stage held back still passes every later stage
  // before those stages flush.
  void flush() {
    feedThinkSplit(bare_.Flush());
    afterThinkSplit(think_.Flush());
    feedFence(xml_.Flush());
    afterFence(fence_.Flush());
    feedScrub(rep_.Flush());
    emitDelta(answerScrub_.Flush());
    emitThink(thinkScrub_.Flush());
  }

  const std::string& content() const { return answerScrub_.Content(); }

  // The calls of the first source that has any.
  std::vector<ToolCall> toolCalls() const {
    auto native = native_.Build();
    if (!native.empty()) return native;
    if (!fence_.Tools().empty()) return fence_.Tools();
    if (!xml_.Tools().empty()) return xml_.Tools();
    return bare_.Tools();
  }

  // True if any stripper still holds an unfinished call, or a think block was never closed.
  bool truncated() const {
    return fence_.Truncated() || xml_.Truncated() || bare_.Truncated() || think_.InThink();
  }

 private:
  void feedThinkSplit(const std::string& s) {
    if (!s.empty()) afterThinkSplit(think_.Push(s));
  }
  // Text the splitter found inside think tags joins the thinking path; the rest goes on down the
  // answer path.
  void afterThinkSplit(const ThinkOutput& out) {
    if (!out.think.empty()) emitThink(thinkScrub_.Push(out.think));
    if (!out.content.empty()) feedFence(xml_.Push(out.content));
  }
  void feedFence(const std::string& s) {
    if (!s.empty()) afterFence(fence_.Push(s));
  }
  // Memories found in fenced blocks go to onMemory, never into the answer.
  void afterFence(const FenceOutput& out) {
    for (auto& m : out.memories)
      if (cb_.onMemory) cb_.onMemory(m);
    feedScrub(rep_.Push(out.text));
  }
  void feedScrub(const std::string& s) {
    if (!s.empty()) emitDelta(answerScrub_.Push(s));
  }
  void emitDelta(const std::string& s) {
    if (!s.empty() && cb_.onDelta) cb_.onDelta(s);
  }
  void emitThink(const std::string& s) {
    if (!s.empty() && cb_.onThink) cb_.onThink(s);
  }

  bareJsonToolStripper bare_;
  thinkTagSplitter think_;
  xmlToolCallStripper xml_;
  toolCallFilter fence_;
  repetitionGuard rep_;
  identityScrubber answerScrub_;
  identityScrubber thinkScrub_;
  tagStripper tags_;
  toolCallAccumulator native_;
  const StreamCallbacks& cb_;
};

std::string bodyExcerpt(const std::string& body) {
  // Keeps at most 200 characters of an error body, marked with an ellipsis when cut.
  return truncateWithMark(body, 200, "…");
}

}  // namespace

// Trailing slashes are dropped first. A base ending in /v1, or containing the deployment's relay
// host suffix, gets only /chat/completions appended; any other base gets /v1/chat/completions. For
// example, a base ending in "/v1/" becomes ".../v1/chat/completions".
std::string completionEndpoint(std::string_view baseUrl) {
  std::string base(baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string suffix = deploymentSetting("relay_host_suffix");
  if (base.ends_with("/v1") || (!suffix.empty() && base.find(suffix) != std::string::npos))
    return base + "/chat/completions";
  return base + "/v1/chat/completions";
}

// Sends one streamed request and retries once with the backup key if needed. It feeds every chunk
// through a FilterChain and returns content, tool calls, truncation and usage, or a status and
// error.
StreamResult streamOne(const Context& ctx, const Json& messages, std::string_view mode,
                       bool finalRound, const ModelConfig& model, const StreamCallbacks& cb,
                       Clock::duration idleTimeout, Clock::duration headersTimeout) {
  StreamResult out;
  Json body = Json::object();
  body["model"] = model.model;
  body["messages"] = messages;
  body["temperature"] = 0.6;
  body["top_p"] = 0.95;
  body["stream"] = true;
  // Advanced mode gets twice the output budget: 32768 tokens instead of 16384.
  body["max_tokens"] = equalFoldASCII(mode, "advanced") ? 32768 : 16384;
  body["stream_options"] = jsonMap({{"include_usage", true}});
  // The final round sends no tool schemas, so the model has to answer in text.
  if (!finalRound) {
    if (model.canWriteFiles)
      body["tools"] = ToolSchemas(true);
    else if (model.hasFeature("tools"))
      body["tools"] = ToolSchemas(false);
  }
  // Keys in ascending order, as the request body is a map.
  body = sortKeys(std::move(body));

  HttpRequest req;
  req.method = "POST";
  req.url = completionEndpoint(model.apiBaseUrl);
  req.body = encodeJSON(body);
  req.connectTimeout = std::chrono::seconds(15);
  req.headersTimeout = headersTimeout;
  // No limit on the whole answer: a slow model streaming steadily is not cut.
  req.idleTimeout = idleTimeout;
  auto headersWith = [&](const std::string& key) {
    HttpHeaders h{{"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"},
                  {"User-Agent", "TarvikAi/2.5"},
                  {"X-Client-Id", ClientID()}};
    // A local server without keys gets no Authorization header at all.
    if (!isBlank(key)) h.emplace_back("Authorization", "Bearer " + key);
    return h;
  };
  // Rebuilds the headers for the given key on each call, so the backup attempt replaces the first
  // key's Authorization header.
  auto reach = [&](const std::string& key) -> Result<std::unique_ptr<HttpStream>> {
    req.headers = headersWith(key);
    auto s = HttpStream::open(ctx, req);
    if (!s) return fail(Error::wrap("couldn't reach the Tarvik Ai API center", s.error()));
    return s;
  };
  // Reads up to 4096 bytes of the error body and removes the credentials sent in the headers
  // before excerpting it.
  auto statusError = [&](HttpStream& s) {
    auto excerpt = s.readAll(4096);
    return Error(fmt::format("the Tarvik Ai API center returned {}: {}", s.response().statusLine,
                             bodyExcerpt(redactCredentials(excerpt ? *excerpt : "", req.headers))),
                 ErrorKind::kHttp);
  };

  // Retry-After is used only when it is all digits and at most 8 of them, which keeps stoll in
  // range. For example, "30" gives 30 seconds, while an HTTP date or "1.5" is ignored. The message
  // is the same either way.
  auto rateLimited = [&](HttpStream& s) {
    out.status = 429;
    std::string after = trim(s.response().header("Retry-After"));
    if (!after.empty() && after.find_first_not_of("0123456789") == std::string::npos &&
        after.size() < 9)
      out.retryAfter = std::chrono::seconds(std::stoll(after));
    out.error = Error("This model is rate-limited. Please wait 60 seconds and try again.",
                      ErrorKind::kHttp);
    return out;
  };

  auto stream = reach(model.apiKey);
  if (!stream) {
    // A headers timeout is marked silent rather than shown.
    out.silent = isHeadersTimeout(stream.error());
    out.error = stream.error();
    return out;
  }
  int status = (*stream)->response().status;
  if (status == 429) return rateLimited(**stream);
  if (status < 200 || status > 299) {
    // The backup key is tried only for 401, 402, 403 or 5xx, and only if one exists. A 404, for
    // example, is reported at once, and a second failure is reported without further attempts.
    bool retryable = status == 401 || status == 402 || status == 403 || status >= 500;
    if (model.backupApiKey.empty() || !retryable) {
      out.status = status;
      out.error = statusError(**stream);
      return out;
    }
    stream = reach(model.backupApiKey);
    if (!stream) {
      out.silent = isHeadersTimeout(stream.error());
      out.error = stream.error();
      return out;
    }
    status = (*stream)->response().status;
    if (status == 429) return rateLimited(**stream);
    if (status < 200 || status > 299) {
      out.status = status;
      out.error = statusError(**stream);
      return out;
    }
  }

  // The scrubbers are given the model's own label only in special mode.
  std::string label = equalFoldASCII(mode, "special") ? model.label : "Tarvik Ai";
  FilterChain chain(label, cb);
  std::string finishReason;
  std::optional<std::array<int64_t, 3>> usage;
  std::optional<Error> readError;

  SseStream events(**stream, kMaxLine);
  for (;;) {
    auto ev = events.next();
    if (!ev) {
      readError = ev.error();
      break;
    }
    // An empty event with no error means the stream ended.
    if (!*ev) break;
    std::string_view payload = trimView((*ev)->data);
    if (payload == "[DONE]") break;
    // Read straight from the text: a tree per token was most of a turn's cost.
    auto chunk = readStreamChunk(payload);
    // A chunk that does not parse is skipped and does not end the stream.
    if (!chunk) continue;
    if (chunk->error) {
      // The gateway's own reason, not an empty answer.
      readError = Error(fmt::format("the Tarvik Ai API center reported an error: {}{}",
                                    chunk->error->type.empty() ? "" : chunk->error->type + ": ",
                                    chunk->error->message),
                        ErrorKind::kHttp);
      out.reportedInStream = true;
      break;
    }
    // Usage from the latest chunk that carries it wins.
    if (chunk->usage) usage = chunk->usage;
    if (!chunk->hasChoice) continue;
    const ChunkFields& f = chunk->fields;
    // Only delta chunks can count as small, and the size is the sum of all four text fields.
    bool small = chunk->fromDelta && f.content.size() + f.reasoningContent.size() +
                                             f.reasoning.size() + f.thinking.size() <=
                                         kSmallChunk;
    // Only one thinking field is used, in this order: reasoningContent, then reasoning, then
    // thinking.
    const std::string& thinking = !f.reasoningContent.empty() ? f.reasoningContent
                                  : !f.reasoning.empty()      ? f.reasoning
                                                              : f.thinking;
    if (!thinking.empty()) {
      if (small)
        chain.pushThinking(thinking);
      else
        simulateStream(ctx, thinking, [&](std::string_view p) { chain.pushThinking(p); });
    }
    if (!f.content.empty()) {
      if (small)
        chain.pushAnswer(f.content);
      else
        simulateStream(ctx, f.content, [&](std::string_view p) { chain.pushAnswer(p); });
    } else if (!chunk->text.empty()) {
      chain.pushAnswer(chunk->text);
    }
    for (auto& call : f.toolCalls) chain.pushNative(call.index, call.id, call.name, call.arguments);
    // The last non-empty finish reason wins.
    if (!chunk->finishReason.empty()) finishReason = chunk->finishReason;
  }

  // Flushed even after an error, so partial content is still returned.
  chain.flush();
  out.content = chain.content();
  if (readError) {
    out.error = readError;
    // On a read error, no tool calls are returned.
    return out;
  }
  out.toolCalls = chain.toolCalls();
  // Calls lifted from bare JSON carry no identifier; steps and tool messages
  // are keyed by it, so each gets one of its own.
  for (auto& call : out.toolCalls) {
    if (!isBlank(call.id)) continue;
    // Six random bytes give 12 hex digits. If randomBytes fails, the call's 1-based position is
    // used instead, so the third call becomes "call_3".
    auto r = randomBytes(6);
    call.id = "call_" + (r ? hexEncode(*r) : std::to_string(&call - out.toolCalls.data() + 1));
  }
  // Truncated if the model stopped for length or the chain ended mid-call or mid-think.
  out.truncated = equalFoldASCII(finishReason, "length") || chain.truncated();
  if (cb.onUsage && usage) cb.onUsage((*usage)[0], (*usage)[1], (*usage)[2]);
  // Any call whose arguments fail to parse as JSON also marks the answer truncated.
  for (auto& call : out.toolCalls)
    if (!parseJSON(call.arguments)) out.truncated = true;
  return out;
}

}  // namespace tarvik
