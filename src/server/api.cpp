#include "server/api.h"

#include "server/chat_sessions.h"
#include "server/endpoints.h"

namespace tarvik {

API::API(ApiServices services) : services_(services) {
  registerModelEndpoints(router_, services_);
  registerUtilityEndpoints(router_, services_);
  registerServiceEndpoints(router_, services_);
  registerPluginEndpoints(router_, services_);
  registerSkillEndpoints(router_, services_);
  if (services_.chat && services_.settings) {
    sessions_ = std::make_unique<ChatSessions>(*services_.chat, *services_.settings);
    sessions_->registerEndpoints(router_);
  }
}

API::~API() = default;

}  // namespace tarvik
