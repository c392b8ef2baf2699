// The local API: owns the route table and hands each request to its
// endpoint. Handler() is safe to call from any number of request threads.
#pragma once

#include <chrono>
#include <memory>

#include "server/api_types.h"
#include "server/router.h"

namespace tarvik {

class SettingsService;
class ModelCatalog;
class ChatService;
class ChatSessions;
class CredentialStore;
class OpenAIOAuthService;
namespace bridge {
class Runner;
}

// The long-lived services the endpoints use; owned by the caller and alive
// for as long as the API.
struct ApiServices {
  SettingsService* settings = nullptr;
  ModelCatalog* catalog = nullptr;
  ChatService* chat = nullptr;  // without it the chat endpoints are absent
  // Agent turns; without one the API makes its own on the process-wide
  // capability memory.
  bridge::Runner* runner = nullptr;
  // The key of the user's own model; without a store the page's key is not
  // kept.
  CredentialStore* secrets = nullptr;
  // A running turn that nobody polls for this long is cancelled.
  std::chrono::steady_clock::duration unwatchedTurnLimit = std::chrono::seconds(60);
  // The ChatGPT-account sign-in; without it /api/openai/login answers 503.
  OpenAIOAuthService* openaiOauth = nullptr;
};

class API {
 public:
  explicit API(ApiServices services);
  ~API();
  ApiResponse Handler(const ApiRequest& req) const { return router_.dispatch(req); }

 private:
  ApiServices services_;
  std::unique_ptr<bridge::Runner> ownRunner_;
  std::unique_ptr<ChatSessions> sessions_;
  Router router_;
};

}  // namespace tarvik
