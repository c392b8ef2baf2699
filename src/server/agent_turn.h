// Chat turns on the agent engine: resolves the model, the user's message,
// the workspace and the permission policy, runs the turn through the agent
// runner with the session's approval, workspace and question waits, and
// reports usage and failure as session events. Private to the server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/chat_service.h"
#include "core/context.h"
#include "core/json.h"

namespace tarvik {

class SettingsService;
namespace bridge {
class Runner;
}

// How the driver reaches its session; every wait observes the context.
struct AgentTurnSession {
  std::function<void(std::string_view name, const Json& data)> push;
  // The tool's input as JSON text; true approves.
  std::function<bool(const Context& ctx, const std::string& tool, const std::string& args)>
      permission;
  // (folder, true) when the user picked one.
  std::function<std::pair<std::string, bool>(const Context& ctx)> workspace;
  // Shows a question with its options (a list of texts or null), or the
  // fields of a server's form (its requested schema, else null), and
  // answers the page's reply; "" on the deadline or a cancel.
  std::function<std::string(const Context& ctx, const std::string& question, const Json& options,
                            const Json& form)>
      ask;
};

struct AgentTurnRequest {
  ChatRequest chat;
  std::string conversationId;
};

// Runs one agent turn; false when it failed (an "error" was pushed).
bool runAgentTurn(const Context& ctx, bridge::Runner& runner, SettingsService& settings,
                  const AgentTurnRequest& req, const AgentTurnSession& session);

// The options of a question as the page shows them: at most eight texts,
// or null for none.
Json askOptions(const Json& input);

}  // namespace tarvik
