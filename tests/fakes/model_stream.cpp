#include "model_stream.h"

#include <atomic>
#include <iterator>

namespace tarvik::fakes {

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
      return "data: " + payload + "\n";
  }
  return "";
}

FakeResponse sse(const std::vector<Json>& events, bool done, SseFraming framing) {
  FakeResponse r;
  r.contentType = "text/event-stream";
  size_t n = 0;
  for (const auto& e : events) r.chunks.push_back(sseEvent(e.dump(), framing, ++n));
  if (done) r.chunks.push_back(sseEvent("[DONE]", framing, ++n));
  return r;
}

FakeResponse sse(const std::vector<Json>& events, bool done) {
  return sse(events, done, SseFraming::kSpaced);
}

Json delta(Json d, std::string finish) {
  Json choice{{"index", 0}, {"delta", std::move(d)}};
  choice["finish_reason"] = finish.empty() ? Json() : Json(finish);
  return Json{{"choices", Json::array({choice})}};
}

Json text(std::string s) {
  return delta({{"content", std::move(s)}});
}

Json callPart(int index, std::string id, std::string name, std::string args) {
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  Json part{{"index", index}, {"function", fn}};
  if (!id.empty()) part["id"] = id;
  return delta({{"tool_calls", Json::array({part})}});
}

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
    Json body = parseJSON(r.body).value_or(Json());
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      headers.push_back(r.headers);
      if (!replies_.empty()) {
        next = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    return next ? next(body) : sse({text("(no more script)")});
  });
}

void ScriptedGateway::then(FakeResponse r) {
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

size_t ScriptedGateway::requestCount() {
  std::lock_guard lock(mu_);
  return bodies_.size();
}

Json ScriptedGateway::body(size_t i) {
  std::lock_guard lock(mu_);
  return bodies_.at(i);
}

}  // namespace tarvik::fakes
