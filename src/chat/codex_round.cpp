// The ChatGPT-account route of a chat turn: one streamed Codex answer, no
// tools, no filters, no retries.
#include "chat/chat_service.h"
#include "chat/codex_stream.h"
#include "chat/openai_sign_in.h"

namespace tarvik {

// Returns the result map for the chat service, or nullopt when the context was cancelled, so a
// stopped turn produces no answer map; the answer text itself reaches the caller only through
// cb.onDelta.
std::optional<Json> ChatService::runCodexRound(const Context& ctx, const std::string& systemPrompt,
                                               const Json& conversation, const ModelConfig& model,
                                               const StreamCallbacks& cb) {
  // Every step carries the same id "s0", so the opening, closing and error steps all report on one
  // step of the turn.
  auto step = [&](std::string title, std::string detail, std::string status) {
    if (cb.onStep)
      cb.onStep(AgentStep{"s0", std::move(title), std::move(detail), std::move(status)});
  };
  // The message goes out as a delta as well, so the user sees the failure as the answer text,
  // while the map records ok false with the model label.
  auto failed = [&](const std::string& msg) {
    if (cb.onDelta) cb.onDelta(msg);
    return jsonMap({{"ok", false}, {"error", msg}, {"model", model.label}});
  };
  step("Thinking on " + model.label + "…", "", "active");

  // Starts out as a not-found failure, so with no sign-in service attached the turn takes the
  // expired-session path and codexUrl stays empty.
  Result<std::pair<std::string, std::string>> token = fail("not logged in", ErrorKind::kNotFound);
  std::string codexUrl;
  if (openaiOauth_) {
    token = openaiOauth_->GetValidAccessToken(ctx);
    codexUrl = openaiOauth_->settings().codexUrl;
  }
  if (!token) {
    if (ctx.done()) return std::nullopt;
    // The step stays as it is, as for every failure before the stream.
    return failed("Your ChatGPT session has expired. Please sign in again in Settings.");
  }

  Status streamed = StreamCodexCompletion(ctx, codexUrl, token->first, token->second, model.model,
                                          cb.onDelta, systemPrompt, conversation, cb.onThink);
  // Cancellation is checked before the generic failure, so a stopped turn shows "Stopped" with no
  // detail instead of a network error message.
  if (!streamed && ctx.done()) {
    step("Stopped", "", "error");
    return std::nullopt;
  }
  if (!streamed) {
    step("Error", streamed.error().message(), "error");
    return failed("Couldn't reach the ChatGPT API. " + streamed.error().message());
  }
  step("Done on " + model.label, "", "done");
  // attempts is always 1 because this route makes exactly one streamed call.
  return jsonMap({{"ok", true}, {"model", model.label}, {"tier", model.tier}, {"attempts", 1}});
}

}  // namespace tarvik
