// Endpoint groups, each registering its paths on the router. Private to the
// server module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/api.h"

namespace tarvik {

void registerModelEndpoints(Router& router, const ApiServices& services);
void registerUtilityEndpoints(Router& router, const ApiServices& services);
void registerServiceEndpoints(Router& router, const ApiServices& services);
void registerPluginEndpoints(Router& router, const ApiServices& services);
void registerSkillEndpoints(Router& router, const ApiServices& services);
void registerVoiceEndpoints(Router& router, const ApiServices& services);
void registerSettingsEndpoints(Router& router, const ApiServices& services);
void registerOpenAIEndpoints(Router& router, const ApiServices& services);
void registerSnapshotEndpoints(Router& router, const ApiServices& services);
void registerDiagEndpoints(Router& router, const ApiServices& services,
                           std::function<size_t()> liveSessions);

// "HTTP 401: bad key": a failed answer's status with the text its body gives.
std::string statusError(int code, std::string_view body);

// Conversation title from the first exchange.
std::string makeTitle(std::string_view userText, std::string_view aiText);
std::string stripThinkTags(std::string_view text);
std::string stripMarkdown(std::string_view text);
std::string modelBlurb(const struct ModelConfig& m);

}  // namespace tarvik
