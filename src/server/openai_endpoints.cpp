// /api/openai/login, /api/openai/status and /api/openai/logout: the
// ChatGPT-account sign-in. Answers carry the sign-in state, never a token.
#include "chat/openai_sign_in.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "server/endpoints.h"

namespace tarvik {

void registerOpenAIEndpoints(Router& router, const ApiServices& services) {
  OpenAIOAuthService* oauth = services.openaiOauth;
  // The tokens join the engine's redaction list, like the gateway keys.
  if (oauth) oauth->setSecretSink([](std::string_view t) { engine::secrets::Register(t); });

  router.add("/api/openai/login", [oauth](const ApiRequest&) {
    if (!oauth) return jsonError(503, "OAuth not available");
    auto url = oauth->StartLogin();
    if (!url) return jsonError(500, "Failed to start login: " + url.error().message());
    return writeJSON(200, jsonMap({{"ok", true}, {"url", *url}}));
  });
  router.add("/api/openai/status", [oauth](const ApiRequest&) {
    // Said before the user starts a sign-in that cannot work.
    std::string missing;
    if (!oauth)
      missing = "The ChatGPT sign-in is not part of this build.";
    else if (isBlank(oauth->settings().clientId))
      missing =
          "The ChatGPT sign-in is not set up here: it needs a client identifier "
          "(deployment setting openai_client_id).";
    Json j = jsonMap(
        {{"loggedIn", oauth != nullptr && oauth->IsLoggedIn()}, {"available", missing.empty()}});
    if (!missing.empty()) j["missing"] = missing;
    return writeJSON(200, j);
  });
  router.add("/api/openai/logout", [oauth](const ApiRequest&) {
    if (oauth) oauth->ClearSession();
    return writeJSON(200, jsonMap({{"ok", true}}));
  });
}

}  // namespace tarvik
