// The agent engine's core: one conversation with a model inside one
// workspace. Send runs one user turn: it sends the history to the model,
// runs the tools the model asks for (after the user's approval where a tool
// is dangerous), feeds the results back and repeats until the model answers
// without a tool call or the iteration limit is reached. Everything that
// happens is reported through the emit function as Events.
//
// Threads: an Agent is used by one turn at a time. Send, Close and the
// accessors run on the caller's thread (the turn's task); emit and approve
// are called synchronously on that thread, in order. The only thing another
// thread touches is an "ask" event's Answer mailbox (the page's answer) and
// the turn's Context (a cancel): every wait of a turn ends within moments of
// a cancel, and Send then returns the context's error. Close must not run
// while Send runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mailbox.h"
#include "engine/agent/text_protocol.h"
#include "engine/config/config.h"
#include "engine/mcp/wire_names.h"
#include "tools/tool_info.h"

namespace tarvik::engine::mcp {
class Client;
}
namespace tarvik::engine::tools {
struct ToolOutput;
}
namespace tarvik::engine::providers {
struct WireRequest;
}

namespace tarvik::engine::agent {

struct Event {
  std::string
      Kind;  // activity, reasoning, text, tool_start, tool_preview, tool_done, ask, usage, done
  std::string Text;
  std::string Tool;
  Json Input;
  int64_t Tokens = 0;
  int64_t MaxTokens = 0;
  int64_t InputTok = 0;
  int64_t OutputTok = 0;
  double CostUSD = 0;
  std::string ToolCallID;
  std::string ToolResult;
  // "tool_done": the tool failed (its result is the reason), and what the
  // page shows of its result.
  bool ToolFailed = false;
  std::vector<ToolCard> Cards;
  int Iteration = 0;
  bool Done = false;
  // "ask" events: where the answer goes (capacity 1).
  std::shared_ptr<Mailbox<std::string>> Answer;
};

using EmitFunc = std::function<void(const Event&)>;
// (canonical tool name, input) → true to run it. May block.
using ApproveFunc = std::function<bool(const std::string& tool, const Json& input)>;

// The tool name an approval of a workspace's own MCP server is asked under.
inline constexpr std::string_view kMcpServerApproval = "mcp_server";

class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  config::Config Cfg;
  std::string Root;       // absolute workspace folder; "" for none
  int MaxIterations = 0;  // requests per turn; below 1 means 40

  Status Send(const Context& ctx, std::string_view prompt, std::string_view mode,
              const ApproveFunc& approve, const EmitFunc& emit);
  // Ends the MCP servers and the processes its commands left running. The
  // agent may still be used; its next turn starts the servers again. (Every
  // turn also follows the plugin list: servers added since the last turn
  // start, removed ones stop.)
  void Close();

  int64_t Tokens() const { return tokens_; }
  const Json& history() const { return history_; }

  // Internal steps, public for the protocol loops' tests.
  // What the model reads of one tool call, and whether the call failed (a
  // refusal included): told by the tool, never guessed from the text.
  struct ToolRun {
    std::string text;
    bool failed = false;
  };
  ToolRun runTool(const std::string& name, const Json& input, const std::string& callID);
  ToolRun askUser(const Json& input, const std::string& callID = "");
  void compactHistoryAt(size_t limit);
  void trackUsage(int64_t inputTokens, int64_t outputTokens, int64_t streamedBytes);
  Status ensureMCP();
  static int64_t estimateTokens(std::string_view text);
  static size_t contentSize(const Json& content);

 private:
  struct Turn;
  Status sendOpenAI(std::string_view prompt);
  Status sendAnthropic(std::string_view prompt);
  Status sendPromptBased(std::string_view prompt);
  int iterations() const { return MaxIterations < 1 ? 40 : MaxIterations; }
  Status beginRequest(int i);
  const config::Provider& provider() const;
  Json openAITools() const;
  providers::WireRequest openAIWire(Json tools);
  Json anthropicTools() const;
  std::vector<CatalogEntry> catalogEntries() const;
  bool hidesTool(std::string_view name) const;
  tools::ToolOutput readMcpResource(const Json& input);
  void closeServers();
  void emit(Event e) const;
  void appendHistory(Json entry);

  Json history_ = Json::array();  // the conversation as sent to the provider
  size_t historyBytes_ = 0;       // contentSize of every entry, kept as entries come and shrink
  struct McpServers;              // the running servers and the ones that failed to start
  std::unique_ptr<McpServers> mcp_;
  std::vector<Json> mcpTools_;  // as offered to the provider, under wire names
  mcp::WireNames mcpNames_;
  Context life_;  // ends on Close: the MCP servers' lifetime
  int64_t tokens_ = 0;
  std::string lastFinish_;
  std::string mode_;
  int iteration_ = 0;  // the current request of the turn, from 1
  int lengthNudges_ = 0, proseNudges_ = 0, botchedNudges_ = 0;
  Turn* turn_ = nullptr;  // set while Send runs
  uint64_t owner_;        // names this agent's background processes to the tools
};

}  // namespace tarvik::engine::agent
