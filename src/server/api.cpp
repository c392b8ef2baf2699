/*
 * Builds the API's route table once, at construction. It registers the deployment secrets for
 * redaction and makes a runner if the caller supplied none. It then registers each endpoint group
 * on the router. Chat sessions are built only when both the chat and the settings services are
 * present. The diagnostics endpoints read the live session count through a pointer that stays null
 * without them.
 */
#include "server/api.h"

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "server/chat_sessions.h"
#include "server/custom_model_key.h"
#include "server/endpoints.h"
#include "tools/media.h"

namespace tarvik {

API::API(ApiServices services) : services_(services) {
  // Deployment credentials are secrets from the start: the chat path's error
  // texts are redacted too, not only what follows an agent turn.
  for (const auto& v : SecretValues())
    if (!isBlank(v)) engine::secrets::Register(v);
  // This runs before any endpoint group is registered, so each group is handed services_ with a
  // non-null runner. ownRunner_ keeps the made runner alive as long as the API.
  if (!services_.runner) {
    ownRunner_ = std::make_unique<bridge::Runner>(bridge::capMemory());
    services_.runner = ownRunner_.get();
  }
  registerModelEndpoints(router_, services_);
  registerUtilityEndpoints(router_, services_);
  registerServiceEndpoints(router_, services_);
  registerPluginEndpoints(router_, services_);
  registerSkillEndpoints(router_, services_);
  registerVoiceEndpoints(router_, services_);
  registerSettingsEndpoints(router_, services_);
  registerOpenAIEndpoints(router_, services_);
  registerSnapshotEndpoints(router_, services_);
  if (services_.chat && services_.settings) {
    ChatSessionOptions opts;
    opts.unwatchedLimit = services_.unwatchedTurnLimit;
    // Without a credential store the key lookup is left unset.
    if (CredentialStore* secrets = services_.secrets)
      opts.customModelKey = [secrets](const std::string& baseUrl) {
        return customModelKeyFor(*secrets, baseUrl);
      };
    sessions_ = std::make_unique<ChatSessions>(*services_.chat, *services_.settings,
                                               *services_.runner, std::move(opts));
    sessions_->registerEndpoints(router_);
  }
  // The pointer is captured by value and may be null, in which case diagnostics report zero live
  // sessions.
  ChatSessions* sessions = sessions_.get();
  registerDiagEndpoints(router_, services_,
                        [sessions] { return sessions ? sessions->liveSessions() : 0; });
}

API::~API() = default;

}  // namespace tarvik
