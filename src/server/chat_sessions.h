// Chat sessions: each turn runs on its own task and appends event records
// that the page polls; the page's answers reach the waiting turn through
// one-slot mailboxes. Special tiers are limited per install (tier_limiter.h).
// Thread-safe: the table lock and each session's lock are never held together.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/router.h"

namespace tarvik {

class ChatService;
class SettingsService;
namespace bridge {
class Runner;
}

struct ChatSessionOptions {
  // A running turn that no poll has looked at for this long is cancelled:
  // nobody would see what it does.
  std::chrono::steady_clock::duration unwatchedLimit = std::chrono::seconds(60);
  // The stored key of the user's own model at this base URL, for requests
  // that name that model without one. May be empty.
  std::function<std::string(const std::string& baseUrl)> customModelKey;
};

class ChatSessions {
 public:
  ChatSessions(ChatService& chat, SettingsService& settings, bridge::Runner& runner,
               ChatSessionOptions options = {});
  // Cancels every turn and waits for their tasks.
  ~ChatSessions();

  // /api/chat, /api/chat/poll, /approve, /workspace, /cancel, /answer.
  void registerEndpoints(Router& router);
  size_t liveSessions();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik
