// Anthropic messages, streamed: tool calls arrive as tool_use blocks whose
// input is streamed as partial JSON.
#include <fmt/format.h>

#include "core/deployment.h"
#include "core/http_client.h"
#include "core/sse.h"
#include "core/text.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"

namespace tarvik::engine::providers {

namespace {

// Gives 0 when the key is missing or its value is not an integer, such as a float or a string.
int64_t intAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The fields of a "content_block_delta" event, read in one pass without a
// JSON tree: these events come once per token. Other events are rare and
// get an ordinary parse.
struct DeltaEvent : nlohmann::json_sax<Json> {
  // type is the event's top-level "type"; the other strings come only from the "delta" object and
  // stay empty when that object lacks them.
  std::string type, deltaType, text, thinking, partialJson;
  // When false, the event had no object under "delta", and the caller drops the event.
  bool deltaIsObject = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& v) override {
    // depth_ is 1 inside the event object and 2 inside its direct child objects, so strings nested
    // deeper are ignored.
    if (depth_ == 1 && key_ == "type") type = std::move(v);
    if (depth_ == 2 && inDelta_) {
      if (key_ == "type")
        deltaType = std::move(v);
      else if (key_ == "text")
        text = std::move(v);
      else if (key_ == "thinking")
        thinking = std::move(v);
      else if (key_ == "partial_json")
        partialJson = std::move(v);
    }
    return true;
  }
  bool start_object(std::size_t) override {
    // Only a "delta" key on the event object itself opens the delta; the same key at any other
    // depth does not.
    if (depth_ == 1 && key_ == "delta") inDelta_ = deltaIsObject = true;
    ++depth_;
    // The key is cleared on entering a container, so a value inside it is never matched against
    // the parent's last key.
    key_.clear();
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) inDelta_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false aborts the SAX parse, so sax_parse fails and the data falls through to the
    // ordinary parse below.
    return false;
  }

 private:
  bool scalar() { return true; }
  int depth_ = 0;
  bool inDelta_ = false;
  std::string key_;
};

// Blocks are kept in stream order, and each delta goes to the last block that was started.
struct Block {
  Json content;         // the block as the provider sent it
  std::string partial;  // the streamed input JSON of a tool_use block
  bool gotPartial = false;
  std::string text;  // streamed text, added to the block's own at the end
};

}  // namespace

Result<Reply> anthropicRequest(const Context& ctx, const WireRequest& w, const TextSink& sink) {
  Json body = Json::object();
  body["max_tokens"] = w.maxTokens;
  body["messages"] = w.messages ? *w.messages : Json::array();
  body["model"] = w.model;
  body["stream"] = true;
  body["system"] = w.system;
  body["tools"] = w.tools.is_null() ? Json::array() : w.tools;

  std::string base = w.baseURL;
  while (base.ends_with('/')) base.pop_back();
  if (base.empty())
    base = deploymentSetting("anthropic_api_base_url", "https://api.anthropic.com/v1");
  while (base.ends_with('/')) base.pop_back();
  HttpRequest req;
  req.url = base + "/messages";
  req.body = encodeJSON(sortKeys(std::move(body)));
  req.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", w.apiKey},
                 {"anthropic-version", "2023-06-01"}};
  auto stream = openModelStream(ctx, std::move(req), w);
  if (!stream) return fail(stream.error());

  Reply reply;
  std::string text;
  std::vector<Block> blocks;
  SseStream events(**stream, kMaxStreamLine);
  for (;;) {
    auto sse = events.next();
    if (!sse) return fail(classifyTransportError(ctx, sse.error()));
    if (!*sse) break;
    const std::string& data = (*sse)->data;
    // A cheap substring test singles out the frequent token deltas. If the SAX read fails or finds
    // another type, the data goes on to the full parse.
    if (data.find("\"content_block_delta\"") != std::string::npos) {
      DeltaEvent d;
      if (Json::sax_parse(data, &d) && d.type == "content_block_delta") {
        if (!d.deltaIsObject) continue;
        if (d.deltaType == "thinking_delta") {
          if (!d.thinking.empty()) sink("reasoning", d.thinking);
        } else if (d.deltaType == "text_delta") {
          if (d.text.empty()) continue;
          sink("text", d.text);
          text += d.text;
          reply.streamedBytes += static_cast<int64_t>(d.text.size());
          // Text also goes to the open block so that its final content includes it; a text delta
          // that arrives before any block start is kept only in the flat text.
          if (!blocks.empty()) blocks.back().text += d.text;
        } else if (d.deltaType == "input_json_delta" && !blocks.empty()) {
          // Tool input arrives in pieces of one JSON document; the pieces are joined here and
          // parsed once the stream ends.
          blocks.back().partial += d.partialJson;
          blocks.back().gotPartial = true;
        }
        continue;
      }
    }
    auto ev = parseJSON(data);
    if (!ev || !ev->is_object()) continue;
    std::string type = jsonText(*ev, "type");
    if (type == "message_start") {
      if (auto m = ev->find("message"); m != ev->end() && m->is_object()) {
        if (auto u = m->find("usage"); u != m->end() && u->is_object())
          reply.inputTokens = intAt(*u, "input_tokens");
      }
    } else if (type == "message_delta") {
      if (auto u = ev->find("usage");
          u != ev->end() && u->is_object() && intAt(*u, "output_tokens") >= 1) {
        reply.outputTokens = intAt(*u, "output_tokens");
      }
    } else if (type == "content_block_start") {
      auto cb = ev->find("content_block");
      // A missing or non-object content_block still opens an empty block, so the deltas that
      // follow have somewhere to go.
      blocks.push_back(
          Block{cb != ev->end() && cb->is_object() ? *cb : Json::object(), "", false, ""});
    } else if (type == "error") {
      auto e = ev->find("error");
      if (e == ev->end() || !e->is_object()) return fail(streamError("", "", w.model));
      return fail(streamError(jsonText(*e, "type"), jsonText(*e, "message"), w.model));
    }
  }

  Json content = Json::array();
  for (auto& b : blocks) {
    // The streamed text is appended to any text the start event carried, so "" plus "Hi" and "
    // there" gives "Hi there".
    if (!b.text.empty()) b.content["text"] = jsonText(b.content, "text") + b.text;
    std::string btype = jsonText(b.content, "type");
    // Thinking blocks are streamed to the sink but left out of the stored message.
    if (btype == "thinking" || btype == "redacted_thinking") continue;
    if (btype == "tool_use") {
      Json input = Json::object();
      // Streamed input takes precedence over the input in the start event; streamed input that
      // does not parse to an object leaves an empty input.
      if (b.gotPartial) {
        if (auto parsed = parseJSON(b.partial); parsed && parsed->is_object())
          input = std::move(*parsed);
      } else if (auto in = b.content.find("input"); in != b.content.end() && in->is_object()) {
        input = *in;
      }
      // The history keeps the input that actually ran, so the model sees its
      // own calls with their arguments on later requests.
      b.content["input"] = input;
      reply.calls.push_back({jsonText(b.content, "id"), jsonText(b.content, "name"), input});
    }
    content.push_back(std::move(b.content));
  }
  // With no blocks, the content is the flat text, which is "" when nothing streamed.
  reply.message = Json{{"role", "assistant"}, {"content", content.empty() ? Json(text) : content}};
  return reply;
}

}  // namespace tarvik::engine::providers
