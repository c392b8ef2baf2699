// MCP (Model Context Protocol) servers: the registry files that declare
// them, a client that starts a local server (JSON-RPC over its standard
// streams) or reaches a remote one (streamable HTTP), and the probe the
// plugin endpoints use to test a server.
//
// Threads: a Client serialises its requests with its own lock, so several
// threads may call it; Close may be called from any thread. The free
// functions are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarvik::engine::mcp {

struct Server {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;  // a remote server, reached over streamable HTTP
};

Json toJSON(const Server& s);
// Missing keys read as empty; wrong types are errors.
Result<Server> serverFromJSON(const Json& j);

// A registry file's servers: {"servers": [...]}. A missing or blank file is
// an empty list; anything unreadable or invalid is an error.
Result<std::vector<Server>> readRegistry(const std::string& path);
// Writes {"servers": [...]} indented by two spaces, permission 0600.
Status writeRegistry(const std::string& path, const std::vector<Server>& servers);

// Where a declared server comes from: "project" (the workspace's
// .tarvik/mcp.json), "cli" (~/.tarvik/mcp.json) or "app" (the application
// data folder's mcp.json).
struct SourcedServer {
  Server server;
  std::string source;
  std::string origin;  // the file's path
};

std::string projectRegistryPath(std::string_view root);
std::string homeRegistryPath();  // "" when the home folder is unknown
std::string appRegistryPath();

// The servers of the three registries in priority order; a name (trimmed,
// case-insensitive) is listed once, from the first file that has it.
// Unreadable files contribute nothing. An empty root skips the project file.
std::vector<SourcedServer> ListServers(std::string_view root);
// The servers the engine starts for a workspace: ListServers without the
// source information.
std::vector<Server> Discover(std::string_view root);

// A server declared by the workspace itself arrives with the folder and may
// come from someone else, so it starts only once the user has approved that
// exact command line for that workspace. Approvals are kept in the
// application data folder ("mcp-approvals.json", 0600).
bool isApproved(std::string_view root, const Server& s);
Status rememberApproval(std::string_view root, const Server& s);

struct Tool {
  std::string Name;
  std::string Description;
  Json InputSchema;
};

// Carried by a Start error: what the server wrote to its error output.
struct StartFailure : ErrorDetail {
  std::string errorOutput;
};

class Client {
 public:
  // Starts a local server (command and arguments; a command missing from
  // PATH is also looked up in the login shell's PATH) or connects to a remote
  // one (url), and completes the handshake. A local server lives until Close
  // or until `lifetime` ends, whichever comes first; its whole process group
  // is killed then.
  static Result<std::unique_ptr<Client>> Start(const Context& lifetime, std::string_view name,
                                               std::string_view command, const std::vector<std::string>& args,
                                               std::string_view url);
  virtual ~Client() = default;

  virtual Result<std::vector<Tool>> Tools(const Context& ctx) = 0;
  // The JSON text of the result's "content" list. A call that is cancelled,
  // or that outlives its deadline (ctx's, at most kCallTimeout), ends the
  // server: a half-answered request cannot be resumed.
  virtual Result<std::string> Call(const Context& ctx, std::string_view tool, const Json& arguments) = 0;
  virtual Status Close() = 0;
  // False once the server has exited or was killed.
  virtual bool alive() const = 0;
  // The last lines the server wrote to its error output (at most 4 KiB).
  virtual std::string recentStderr() const = 0;
};

inline constexpr Clock::duration kCallTimeout = std::chrono::minutes(10);
inline constexpr Clock::duration kProbeTimeout = std::chrono::seconds(25);

struct Probe {
  std::string Name;
  bool Reachable = false;
  std::vector<std::string> Tools;
  int64_t ToolCount = 0;
  int64_t ElapsedMs = 0;
  std::string Error;
  std::string Stderr;  // the server's last error output, when it wrote any
};

Json toJSON(const Probe& p);

// Starts the server, lists its tools and closes it, within `timeout`.
Probe ProbeServer(const Context& ctx, const Server& s, Clock::duration timeout = kProbeTimeout);

}  // namespace tarvik::engine::mcp
