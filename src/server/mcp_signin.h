// Sign-ins to remote MCP servers started from the page: the browser goes to
// the server's authorization address and comes back to a loopback callback
// of this program (OAuthCallback); the tokens land in the credential store
// through the MCP client's token store and never leave this process.
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "engine/mcp/mcp.h"

namespace tarvik {

class McpSignIns {
 public:
  explicit McpSignIns(Clock::duration browserWait = std::chrono::minutes(10))
      : browserWait_(browserWait) {}
  ~McpSignIns();  // ends the sign-ins still waiting
  McpSignIns(const McpSignIns&) = delete;
  McpSignIns& operator=(const McpSignIns&) = delete;

  struct Begun {
    std::string url;        // the address to open in the browser
    bool signedIn = false;  // no browser needed (a stored sign-in was still good)
  };
  // Starts the sign-in of a server reached by its address, ending one of
  // the same server still waiting.
  Result<Begun> begin(const engine::mcp::Server& server);

  struct State {
    std::string state;  // "none", "waiting", "done" or "failed"
    std::string error;  // for "failed"
  };
  State status(std::string_view name);

 private:
  struct Attempt;
  const Clock::duration browserWait_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Attempt>> attempts_;
};

}  // namespace tarvik
