// Anthropic messages, streamed: tool calls arrive as tool_use blocks whose
// input is streamed as partial JSON.
#include <fmt/format.h>

#include "core/deployment.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"

namespace tarvik::engine::providers {

namespace {

int64_t intAt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

struct Block {
  Json content;         // the block as the provider sent it, text grown by deltas
  std::string partial;  // the streamed input JSON of a tool_use block
  bool gotPartial = false;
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
  if (base.empty()) base = deploymentSetting("anthropic_api_base_url", "https://api.anthropic.com/v1");
  while (base.ends_with('/')) base.pop_back();
  HttpRequest req;
  req.url = base + "/messages";
  req.body = encodeJSON(sortKeys(std::move(body)));
  req.headers = {{"Content-Type", "application/json"}, {"x-api-key", w.apiKey}, {"anthropic-version", "2023-06-01"}};
  auto stream = openModelStream(ctx, std::move(req), w);
  if (!stream) return fail(stream.error());

  Reply reply;
  std::string text;
  std::vector<Block> blocks;
  for (;;) {
    auto line = (*stream)->readLine(kMaxStreamLine);
    if (!line) return fail(classifyTransportError(ctx, line.error()));
    if (!*line) break;
    std::string_view l = **line;
    if (!l.starts_with("data: ")) continue;
    auto ev = parseJSON(l.substr(6));
    if (!ev || !ev->is_object()) continue;
    std::string type = jsonText(*ev, "type");
    if (type == "message_start") {
      if (auto m = ev->find("message"); m != ev->end() && m->is_object()) {
        if (auto u = m->find("usage"); u != m->end() && u->is_object()) reply.inputTokens = intAt(*u, "input_tokens");
      }
    } else if (type == "message_delta") {
      if (auto u = ev->find("usage"); u != ev->end() && u->is_object() && intAt(*u, "output_tokens") >= 1) {
        reply.outputTokens = intAt(*u, "output_tokens");
      }
    } else if (type == "content_block_start") {
      auto cb = ev->find("content_block");
      blocks.push_back(Block{cb != ev->end() && cb->is_object() ? *cb : Json::object(), "", false});
    } else if (type == "content_block_delta") {
      auto d = ev->find("delta");
      if (d == ev->end() || !d->is_object()) continue;
      std::string dtype = jsonText(*d, "type");
      if (dtype == "thinking_delta") {
        if (std::string t = jsonText(*d, "thinking"); !t.empty()) sink("reasoning", t);
      } else if (dtype == "text_delta") {
        std::string t = jsonText(*d, "text");
        if (t.empty()) continue;
        sink("text", t);
        text += t;
        reply.streamedBytes += static_cast<int64_t>(t.size());
        if (!blocks.empty()) {
          Json& c = blocks.back().content;
          c["text"] = jsonText(c, "text") + t;
        }
      } else if (dtype == "input_json_delta" && !blocks.empty()) {
        blocks.back().partial += jsonText(*d, "partial_json");
        blocks.back().gotPartial = true;
      }
    } else if (type == "error") {
      auto e = ev->find("error");
      if (e == ev->end() || !e->is_object()) return fail("provider returned a stream error");
      return fail(fmt::format("provider returned {}: {}", jsonText(*e, "type"), jsonText(*e, "message")));
    }
  }

  Json content = Json::array();
  for (auto& b : blocks) {
    std::string btype = jsonText(b.content, "type");
    if (btype == "thinking" || btype == "redacted_thinking") continue;
    if (btype == "tool_use") {
      Json input = Json::object();
      if (b.gotPartial) {
        if (auto parsed = parseJSON(b.partial); parsed && parsed->is_object()) input = std::move(*parsed);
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
  reply.message = Json{{"role", "assistant"}, {"content", content.empty() ? Json(text) : content}};
  return reply;
}

}  // namespace tarvik::engine::providers
