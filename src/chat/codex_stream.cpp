/*
 * Sends a chat conversation to the Codex responses endpoint and reads the answer back as
 * server-sent events. codexInput turns the messages into the "input" array. StreamCodexCompletion
 * posts that array with the bearer token and, when there is one, the account id header. It then
 * reads events and hands text deltas to onDelta and reasoning deltas to onThink. It stops at a
 * terminal event, at the end of the stream or on an error. Failures come back as a Status whose
 * messages are written for the user.
 */
#include "chat/codex_stream.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/sse.h"
#include "core/text.h"

namespace tarvik {

// System messages are skipped because the system prompt goes separately as instructions. Entries
// that are not objects are ignored, and a missing role becomes "user". Example:
// {"role":"","content":"and you?"} becomes
// {"role":"user","content":[{"type":"input_text","text":"and you?"}]}. Input that is not an array
// yields an empty array.
Json codexInput(const Json& conversation) {
  Json input = Json::array();
  if (!conversation.is_array()) return input;
  for (const Json& m : conversation) {
    if (!m.is_object()) continue;
    std::string role = jsonText(m, "role");
    if (role == "system") continue;
    if (role.empty()) role = "user";
    input.push_back(Json{
        {"role", role},
        {"content", Json::array({Json{{"type", role == "assistant" ? "output_text" : "input_text"},
                                      {"text", jsonText(m, "content")}}})}});
  }
  return input;
}

Status StreamCodexCompletion(const Context& ctx, const std::string& codexUrl,
                             const std::string& accessToken, const std::string& accountId,
                             const std::string& model,
                             const std::function<void(const std::string&)>& onDelta,
                             const std::string& instructions, const Json& conversation,
                             const std::function<void(const std::string&)>& onThink) {
  Json body{{"model", model},
            {"instructions", instructions},
            {"input", codexInput(conversation)},
            {"stream", true},
            {"store", false},
            {"include", Json::array({"reasoning.encrypted_content"})}};
  std::string encoded;
  try {
    encoded = encodeJSON(body);
  } catch (const std::exception& e) {
    return fail(std::string("failed to marshal request: ") + e.what(), ErrorKind::kInvalid);
  }
  HttpRequest req;
  req.method = "POST";
  req.url = codexUrl;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + accessToken},
                 {"Accept", "text/event-stream"}};
  if (!accountId.empty()) req.headers.emplace_back("chatgpt-account-id", accountId);
  req.body = std::move(encoded);
  // The connection has 15 seconds and the response headers 90 seconds; the whole streamed answer
  // is cut off after 300 seconds.
  req.connectTimeout = std::chrono::seconds(15);
  req.headersTimeout = std::chrono::seconds(90);
  req.timeout = std::chrono::seconds(300);
  auto stream = HttpStream::open(ctx, req);
  if (!stream) {
    // A cancellation is passed on unchanged, without the VPN hint, so it is still recognised as a
    // cancellation.
    if (stream.error().isCancelled()) return fail(stream.error());
    return fail(Error::withCause(
        "can't reach ChatGPT API — make sure you have a VPN active: " + stream.error().message(),
        stream.error().kind(), stream.error()));
  }
  const HttpResponse& head = (*stream)->response();
  if (head.status != 200) {
    // At most 4096 bytes of the error body are read; only the generic message uses them, since 401
    // and 403 get fixed texts.
    auto text = (*stream)->readAll(4096);
    std::string detail = text ? *text : "";
    if (head.status == 401) return fail("session expired — please sign in again", ErrorKind::kHttp);
    if (head.status == 403)
      return fail("region blocked — make sure you have a VPN active", ErrorKind::kHttp);
    return fail(fmt::format("Codex API returned {}: {}", head.statusLine, detail),
                ErrorKind::kHttp);
  }
  SseStream events(**stream);
  for (;;) {
    auto ev = events.next();
    if (!ev) {
      if (ev.error().isCancelled()) return fail(ev.error());
      return fail(Error::wrap("stream read error", ev.error()));
    }
    // A null event means the stream has ended; this counts as success even if no completion event
    // arrived.
    if (!*ev) return {};
    std::string payload = trim((*ev)->data);
    if (payload == "[DONE]") return {};
    auto j = parseJSON(payload);
    // Payloads that do not parse, or are not objects, are skipped rather than ending the stream.
    if (!j || !j->is_object()) continue;
    std::string type = jsonText(*j, "type");
    std::string delta = jsonText(*j, "delta");
    if (type == "response.output_text.delta") {
      if (!delta.empty() && onDelta) onDelta(delta);
    } else if (type == "response.reasoning.delta" || type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      if (!delta.empty() && onThink) onThink(delta);
    } else if (type == "response.completed" || type == "response.done" ||
               type == "response.incomplete") {
      return {};
    } else if (type == "response.error") {
      // Falls back to the whole event as JSON when it has no string error.message to show.
      std::string text = encodeJSON(*j);
      if (auto err = j->find("error"); err != j->end() && err->is_object())
        if (auto m = err->find("message"); m != err->end() && m->is_string())
          text = m->get<std::string>();
      return fail("Codex error: " + text, ErrorKind::kHttp);
    }
  }
}

}  // namespace tarvik
