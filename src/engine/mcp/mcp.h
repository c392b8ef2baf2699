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
#include <optional>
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

// Protocol versions we speak, newest first. We offer the first and accept
// whichever of them a server answers with.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

struct Tool {
  std::string Name;
  std::string Description;
  Json InputSchema;
  Json Annotations;  // "annotations" as sent (readOnlyHint, destructiveHint, ...); null when none
  // The server says the tool changes nothing.
  bool readOnly() const;
};

struct ToolImage {
  std::string mimeType;
  std::string data;  // Base64, as sent
};

// What a tool call gave back.
struct CallResult {
  // The content for the model: text items as they are, other items named in
  // a short line (images, audio, resources), the structured content after
  // them when the text does not already hold it.
  std::string text;
  bool isError = false;  // the tool ran and failed ("isError")
  Json structured;       // "structuredContent"; null when none
  std::vector<ToolImage> images;
};

// A server asking the user to fill in a form while a call runs.
struct Elicitation {
  std::string message;
  Json schema;  // "requestedSchema": an object of flat properties
};
struct ElicitAnswer {
  std::string action;  // "accept", "decline" or "cancel"
  Json content;        // accept: the values, with the schema's defaults applied
};
using ElicitFunc = std::function<ElicitAnswer(const Elicitation&)>;
// The values of a form answer with each property the user left out that has
// a default filled in from the schema.
Json withDefaults(const Json& schema, Json content);
// A person's typed answer to a form: blank cancels, "decline" declines; a
// JSON object, "field: value" lines, or (for a form of one field) the plain
// text accepts, each value made the field's type, defaults filled in.
ElicitAnswer formAnswer(const Json& schema, std::string_view reply);

struct Progress {
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
using ProgressFunc = std::function<void(const Progress&)>;

// Carried by a Start error: what the server wrote to its error output.
struct StartFailure : ErrorDetail {
  std::string errorOutput;
};

// The start and handshake deadline of one server ("mcp_start_seconds", 15 s
// by default) and the deadline of one tool call ("mcp_call_seconds", 10
// minutes), both deployment settings.
Clock::duration startTimeout();
Clock::duration callTimeout();
// A deadline as people read it: "15s", "1m30s", "500ms".
std::string shortDuration(Clock::duration d);

// A remote server's sign-in (OAuth 2.1 with PKCE, as MCP servers use it).
struct OAuthTokens {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresAt = 0;  // Unix seconds; 0: unknown
  std::string scope;
  // The client they were issued to (a refresh needs it).
  std::string clientId;
  std::string clientSecret;
  std::string authMethod;
};
Json toJSON(const OAuthTokens& t);
OAuthTokens tokensFromJSON(const Json& j);

struct AuthOptions {
  // A client registered with the server's authorization server beforehand
  // (from the server's entry); else our client ID metadata document where
  // the server takes one, else dynamic registration.
  std::string clientId;
  std::string clientSecret;
  std::string clientMetadataUrl;
  std::string redirectUri = "http://127.0.0.1/callback";
  // Takes the person to the authorization address and answers the address
  // the browser came back to (with the code). None: a server that needs a
  // sign-in fails with SignInRequired.
  std::function<Result<std::string>(const Context&, const std::string& authorizationUrl)> authorize;
  // Machine sign-in with the client's own credentials: its secret, or a
  // key that signs an assertion (PEM, ES256).
  bool clientCredentials = false;
  std::string privateKeyPem;
  // Enterprise sign-in: an identity provider's ID token, exchanged there for
  // a grant the server's authorization server takes.
  std::string idpIdToken;
  std::string idpTokenEndpoint;
  std::string idpClientId;
  // Where tokens live between runs; both may be empty.
  std::function<std::optional<OAuthTokens>()> loadTokens;
  std::function<void(const OAuthTokens&)> saveTokens;
};

// Where remote servers' tokens are kept between runs, by server address.
// The program sets it once at start (its credential store: the keyring, else
// a 0600 file); AuthOptions' own load and save go first. Every token that
// passes is registered for redaction.
struct TokenStore {
  std::function<std::optional<OAuthTokens>(const std::string& url)> load;
  std::function<void(const std::string& url, const OAuthTokens&)> save;
  // Headers the user set for the server at that address (a static bearer
  // token, an API key header), sent on every request instead of a sign-in.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string& url)> headers;
};
void setTokenStore(TokenStore store);
// The stored headers of the server at `url` (none without a store); their
// values are registered for redaction.
std::vector<std::pair<std::string, std::string>> storedHeaders(const std::string& url);

// Carried by the error of a server that needs a sign-in nobody can do now.
struct SignInRequired : ErrorDetail {
  std::string server;
};

struct StartOptions {
  Clock::duration timeout = startTimeout();  // process start and handshake
  std::string root;                          // the workspace, offered to the server as its one root
  // A remote server: headers for every request (a static bearer token;
  // none: the stored ones, see TokenStore), and how to sign in when it asks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const AuthOptions> auth;
};

struct CallOptions {
  Clock::duration timeout = callTimeout();
  ProgressFunc onProgress;  // a progress token is sent when set
  // Answers the server's forms during this call, on the calling thread; none:
  // every form is cancelled.
  ElicitFunc elicit;
};

class Client {
 public:
  // Starts a local server (command and arguments; a command missing from
  // PATH is also looked up in the login shell's PATH) or connects to a remote
  // one (url), and completes the handshake within opts.timeout. A local
  // server lives until Close or until `lifetime` ends, whichever comes
  // first; it and every process it started end then, and also when this
  // program ends in any way.
  static Result<std::unique_ptr<Client>> Start(const Context& lifetime, const Server& server,
                                               const StartOptions& opts = {});
  virtual ~Client() = default;

  virtual Result<std::vector<Tool>> Tools(const Context& ctx) = 0;
  // A call that is cancelled or outlives its deadline tells the server so
  // ("notifications/cancelled") and ends with the context's error; the
  // server lives on and its late answer is dropped.
  virtual Result<CallResult> Call(const Context& ctx, std::string_view tool, const Json& arguments,
                                  const CallOptions& opts = {}) = 0;
  virtual Status Close() = 0;
  // False once the server has exited or was killed.
  virtual bool alive() const = 0;
  // The last lines the server wrote to its error output (at most 4 KiB).
  virtual std::string recentStderr() const = 0;
  // The protocol version agreed in the handshake.
  virtual std::string protocolVersion() const = 0;
  // The server said its tool list changed since the last Tools.
  virtual bool toolsChanged() const = 0;

  // What the server offers besides tools (empty when it offers none).
  struct Offer {
    std::string name;
    std::string uri;  // resources
    std::string description;
  };
  virtual Result<std::vector<Offer>> Resources(const Context& ctx) = 0;
  virtual Result<std::vector<Offer>> Prompts(const Context& ctx) = 0;
  // A resource's contents: its text parts, and its binary ones (named in
  // the text, as in CallResult).
  struct Contents {
    std::string text;
    struct Binary {
      std::string uri, mimeType;
      std::string data;  // Base64, as sent
    };
    std::vector<Binary> binaries;
  };
  virtual Result<Contents> ReadResource(const Context& ctx, std::string_view uri) = 0;
};

inline constexpr Clock::duration kProbeTimeout = std::chrono::seconds(25);

struct Probe {
  std::string Name;
  bool Reachable = false;
  std::vector<std::string> Tools;
  std::vector<std::string> Resources;  // names (or addresses)
  std::vector<std::string> Prompts;
  int64_t ToolCount = 0;
  int64_t ElapsedMs = 0;
  std::string Error;
  std::string Stderr;        // the server's last error output, when it wrote any
  bool NeedsSignIn = false;  // a remote server that waits for the user's sign-in
};

Json toJSON(const Probe& p);

// Starts the server, lists its tools and closes it, within `timeout`.
Probe ProbeServer(const Context& ctx, const Server& s, Clock::duration timeout = kProbeTimeout);

}  // namespace tarvik::engine::mcp
