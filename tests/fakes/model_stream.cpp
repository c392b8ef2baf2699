/*
 * Builds scripted answers for a fake chat-completions gateway. These include server-sent-event
 * streams in several framings, delta JSON objects for text, tool-call pieces and usage, and a 400
 * refusal for invalid tool names. ScriptedGateway puts one route on its FakeServer that records
 * each request's parsed body and headers. It then answers with the next reply queued by then();
 * each accepted request takes one reply from the front.
 */
#include "model_stream.h"

#include <atomic>
#include <iterator>

namespace tarvik::fakes {

// n is used only by the commented framing, as the event id.
std::string sseEvent(const std::string& payload, SseFraming framing, size_t n) {
  switch (framing) {
    case SseFraming::kSpaced:
      return "data: " + payload + "\n\n";
    case SseFraming::kNoSpace:
      return "data:" + payload + "\n\n";
    case SseFraming::kCrlf:
      return "data: " + payload + "\r\n\r\n";
    case SseFraming::kCommented:
      return ": ping\nevent: message\nid: " + std::to_string(n) + "\ndata: " + payload + "\n\n";
    case SseFraming::kNoBlankLines:
      // kNoBlankLines ends each event with a single newline.
      return "data: " + payload + "\n";
  }
  return "";
}

FakeResponse sse(const std::vector<Json>& events, bool done, SseFraming framing) {
  FakeResponse r;
  r.contentType = "text/event-stream";
  size_t n = 0;
  // Events are numbered from 1, and the [DONE] marker, when asked for, takes the next number.
  for (const auto& e : events) r.chunks.push_back(sseEvent(e.dump(), framing, ++n));
  if (done) r.chunks.push_back(sseEvent("[DONE]", framing, ++n));
  return r;
}

FakeResponse sse(const std::vector<Json>& events, bool done) {
  // One counter serves all calls in the process, so successive streams cycle through
  // kAllSseFramings in order.
  static std::atomic<size_t> turn{0};
  constexpr size_t kCount = std::size(kAllSseFramings);
  return sse(events, done, kAllSseFramings[turn.fetch_add(1) % kCount]);
}

std::optional<FakeResponse> refuseToolNames(const Json& body) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return std::nullopt;
  for (size_t i = 0; i < tools->size(); ++i) {
    const Json& t = (*tools)[i];
    // A tool with a "function" key is taken as the OpenAI shape with the name inside it; otherwise
    // the name sits on the tool itself.
    bool openAI = t.contains("function");
    const Json& named = openAI ? t["function"] : t;
    std::string name = named.is_object() ? named.value("name", "") : "";
    // A name passes only with 1 to 64 letters, digits, '_' or '-': "get_weather" passes, while
    // "get weather" fails on the space.
    bool ok = !name.empty() && name.size() <= 64;
    for (char c : name)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-');
    if (ok) continue;
    // The param path follows the shape: the third tool is "tools[2].function.name" in the OpenAI
    // shape and "tools.2.name" otherwise. Only the first failing tool is reported.
    std::string param = openAI ? "tools[" + std::to_string(i) + "].function.name"
                               : "tools." + std::to_string(i) + ".name";
    FakeResponse r;
    r.status = 400;
    r.body = Json{{"error",
                   {{"message",
                     "Invalid '" + param +
                         "': string does not match pattern. Expected a string that matches the "
                         "pattern '^[a-zA-Z0-9_-]{1,64}$'."},
                    {"type", "invalid_request_error"},
                    {"param", param},
                    {"code", "invalid_value"}}}}
                 .dump();
    return r;
  }
  return std::nullopt;
}

Json delta(Json d, std::string finish) {
  Json choice{{"index", 0}, {"delta", std::move(d)}};
  // An empty finish gives a JSON null finish_reason.
  choice["finish_reason"] = finish.empty() ? Json() : Json(finish);
  return Json{{"choices", Json::array({choice})}};
}

Json text(std::string s) {
  return delta({{"content", std::move(s)}});
}

Json callPart(int index, std::string id, std::string name, std::string args) {
  Json fn = Json::object();
  // name and id are left out when empty, so later pieces of a streamed call can carry only
  // argument text under the same index.
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  Json part{{"index", index}, {"function", fn}};
  if (!id.empty()) part["id"] = id;
  return delta({{"tool_calls", Json::array({part})}});
}

// total_tokens is the sum: 10 and 5 give 15.
Json usage(int prompt, int completion) {
  return Json{{"choices", Json::array()},
              {"usage",
               {{"prompt_tokens", prompt},
                {"completion_tokens", completion},
                {"total_tokens", prompt + completion}}}};
}

ScriptedGateway::ScriptedGateway(const std::string& path) {
  server.on(path, [this](const RecordedRequest& r) {
    std::function<FakeResponse(const Json&)> next;
    // A body that does not parse is recorded as a null Json.
    Json body = parseJSON(r.body).value_or(Json());
    // Real gateways refuse a request whose tool names break their rule
    // before the model sees it; the script stays where it was.
    auto refused = refuseToolNames(body);
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      headers.push_back(r.headers);
      // The reply is taken under the lock but run after it, so a reply function can itself call
      // then().
      if (!refused && !replies_.empty()) {
        next = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (refused) return *refused;
    // With the script used up, the answer is a one-line text stream, not an error.
    return next ? next(body) : sse({text("(no more script)")});
  });
}

void ScriptedGateway::then(FakeResponse r) {
  // The response is copied into the closure, so every call returns the same answer.
  then([r](const Json&) { return r; });
}

void ScriptedGateway::then(std::function<FakeResponse(const Json& body)> f) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(f));
}

void ScriptedGateway::clearScript() {
  std::lock_guard lock(mu_);
  replies_.clear();
}

// Counts every request, refused ones included.
size_t ScriptedGateway::requestCount() {
  std::lock_guard lock(mu_);
  return bodies_.size();
}

Json ScriptedGateway::body(size_t i) {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range for an index past the recorded requests.
  return bodies_.at(i);
}

}  // namespace tarvik::fakes
