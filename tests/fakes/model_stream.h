// Streamed chat-completions answers for scripting a model gateway: text,
// tool-call fragments and usage as server-sent events, and a gateway that
// answers each request with the next scripted reply.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_server.h"

namespace tarvik::fakes {

// How a gateway frames its server-sent events. Real gateways differ in all
// of these, so sse() takes them in turn, one per call.
enum class SseFraming {
  kSpaced,        // "data: X\n\n"
  kNoSpace,       // "data:X\n\n"
  kCrlf,          // "data: X\r\n\r\n"
  kCommented,     // ": ping" and "event:"/"id:" lines around the data
  kNoBlankLines,  // "data: X\n" with no blank line between events
};
inline constexpr SseFraming kAllSseFramings[] = {SseFraming::kSpaced, SseFraming::kNoSpace,
                                                 SseFraming::kCrlf, SseFraming::kCommented,
                                                 SseFraming::kNoBlankLines};

// One payload framed as an event (one chunk of the stream).
std::string sseEvent(const std::string& payload, SseFraming framing, size_t n = 0);
// Server-sent events, one chunk per payload, then "[DONE]". Without a
// framing each call takes the next one of kAllSseFramings.
FakeResponse sse(const std::vector<Json>& events, bool done = true);
FakeResponse sse(const std::vector<Json>& events, bool done, SseFraming framing);
// One chunk with one choice carrying `d` as its delta.
Json delta(Json d, std::string finish = "");
Json text(std::string s);
// A fragment of a native tool call (name and id only on the first one).
Json callPart(int index, std::string id, std::string name, std::string args);
Json usage(int prompt, int completion);

// The 400 that OpenAI-compatible and Anthropic APIs answer when a tool's
// name does not match ^[a-zA-Z0-9_-]{1,64}$; nullopt when all are fine.
std::optional<FakeResponse> refuseToolNames(const Json& body);

// Answers requests to `path` with the scripted replies in order; a reply
// may also be a function of the request. Records every request body.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(const std::string& path);
  void then(FakeResponse r);
  void then(std::function<FakeResponse(const Json& body)> f);
  // Drops the replies not used yet.
  void clearScript();
  size_t requestCount();
  Json body(size_t i);
  std::string baseUrl() const { return server.baseUrl(); }

  FakeServer server;
  std::vector<std::map<std::string, std::string>> headers;

 private:
  std::mutex mu_;
  std::deque<std::function<FakeResponse(const Json&)>> replies_;
  std::vector<Json> bodies_;
};

}  // namespace tarvik::fakes
