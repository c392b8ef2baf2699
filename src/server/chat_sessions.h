// Chat sessions: each turn runs on its own task and appends event records
// that the page polls; the page's answers reach the waiting turn through
// one-slot mailboxes. Also the per-minute limit on special tiers.
// Thread-safe: the table lock and each session's lock are never held together.
#pragma once

#include <memory>
#include <string>

#include "server/router.h"

namespace tarvik {

class ChatService;
class SettingsService;
namespace bridge {
class Runner;
}

class ChatSessions {
 public:
  ChatSessions(ChatService& chat, SettingsService& settings, bridge::Runner& runner);
  // Cancels every turn and waits for their tasks.
  ~ChatSessions();

  // /api/chat, /api/chat/poll, /approve, /workspace, /cancel, /answer.
  void registerEndpoints(Router& router);
  size_t liveSessions();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A tier outside the standard set is limited per install.
bool isSpecialTier(std::string_view tier);

}  // namespace tarvik
