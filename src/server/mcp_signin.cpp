/*
 * Runs a browser sign-in for an MCP server reached by URL. begin starts a worker that starts the
 * client with OAuth options; the client's authorize step hands the authorization address back
 * through a mailbox, then waits for the local callback. Attempts are kept per normalized name, and
 * a new one cancels and joins the old. status reads an attempt's state under its own lock, and the
 * destructor cancels and joins every worker.
 */
#include "server/mcp_signin.h"

#include <fmt/format.h>

#include <thread>

#include "core/mailbox.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "server/oauth_callback.h"
#include "tools/net_helpers.h"

namespace tarvik {

namespace mcp = engine::mcp;

namespace {

// Discovery and registration before the browser is needed.
constexpr auto kPrepareWait = std::chrono::seconds(60);

// Trimmed and lower-cased, so " Mail " and "mail" share one attempt.
std::string nameKey(std::string_view name) {
  return toLowerASCII(trim(name));
}

}  // namespace

struct McpSignIns::Attempt {
  mcp::Server server;
  std::unique_ptr<OAuthCallback> callback;
  // Its own cancellable context, so a replacing attempt or the destructor can stop this worker.
  Context ctx = Context::withCancel(Context());
  Mailbox<std::string> opened;  // the authorization address; "" once finished without one
  std::thread worker;
  std::mutex mu;
  State state{"waiting", ""};

  void run(Clock::duration browserWait) {
    auto auth = std::make_shared<mcp::AuthOptions>();
    auth->redirectUri = callback->redirectUri();
    // Called while the client starts. It rejects any scheme but http and https, hands the address
    // to begin through opened, then blocks until the browser returns or browserWait passes.
    auth->authorize = [this, browserWait](const Context& c,
                                          const std::string& url) -> Result<std::string> {
      // The address comes from the server's metadata and goes to a browser:
      // only a web address, never a script or a local file.
      auto parts = parseUrl(url);
      std::string scheme = parts ? toLowerASCII(parts->scheme) : "";
      if (scheme != "http" && scheme != "https")
        return fail(Error::invalid("the server's authorization address is not a web address"));
      callback->expect(queryValue(parts->query, "state"));
      (void)opened.tryPut(url);
      auto back = callback->wait(c, browserWait);
      if (!back && back.error().kind() == ErrorKind::kTimeout)
        return fail(Error::timeout("the sign-in was not finished in the browser in time"));
      return back;
    };
    mcp::StartOptions opts;
    opts.auth = auth;
    // The start may take the browser wait plus kPrepareWait (60 s) for discovery and registration.
    opts.timeout = browserWait + kPrepareWait;
    std::optional<Error> err;
    auto client = mcp::Client::Start(ctx, server, opts);
    if (client) {
      // The sign-in counts once the server lets us list its tools.
      if (auto tools = (*client)->Tools(Context::withTimeout(ctx, mcp::startTimeout())); !tools)
        err = tools.error();
      (void)(*client)->Close();
    } else {
      err = client.error();
    }
    // Redacted before it reaches state and the browser page, since the message may quote a
    // credential.
    std::string why = err ? engine::secrets::Redact(err->message()) : "";
    {
      std::lock_guard lock(mu);
      state = err ? State{"failed", why} : State{"done", ""};
    }
    // The browser tab gets the outcome; the empty put that follows wakes begin when no address was
    // ever handed out.
    callback->finish(!err, err ? "Tarvik Ai could not sign in to " + server.Name + ": " + why
                               : "You are signed in to " + server.Name +
                                     ". You can close this tab and go back to Tarvik Ai.");
    (void)opened.tryPut("");
  }
};

// Attempts are taken out under the lock and joined outside it, so status calls are not held up
// while workers end.
McpSignIns::~McpSignIns() {
  std::map<std::string, std::shared_ptr<Attempt>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(attempts_);
  }
  for (auto& [k, a] : all) {
    a->ctx.cancel();
    if (a->worker.joinable()) a->worker.join();
  }
}

Result<McpSignIns::Begun> McpSignIns::begin(const mcp::Server& server) {
  if (isBlank(server.URL) || !isBlank(server.Command))
    return fail(Error::invalid(fmt::format(
        "MCP server {} is started on this computer; only a server reached by its address signs in",
        quote(server.Name))));
  auto callback = OAuthCallback::listen();
  if (!callback) return fail(callback.error());
  auto a = std::make_shared<Attempt>();
  a->server = server;
  a->callback = std::move(*callback);
  std::shared_ptr<Attempt> old;
  {
    std::lock_guard lock(mu_);
    // The old attempt under this name is cancelled and joined before the new worker starts.
    old = std::exchange(attempts_[nameKey(server.Name)], a);
  }
  if (old) {
    old->ctx.cancel();
    if (old->worker.joinable()) old->worker.join();
  }
  // The lambda holds its own shared_ptr, so the Attempt outlives its map entry while the worker
  // runs.
  a->worker = std::thread([a, wait = browserWait_] { a->run(wait); });
  // If no address comes within 60 s, the attempt is cancelled but stays in the map.
  auto url = a->opened.take(a->ctx, kPrepareWait);
  if (!url) {
    a->ctx.cancel();
    return fail(Error::timeout(
        fmt::format("MCP server {} did not get its sign-in ready in time", quote(server.Name))));
  }
  // An empty address means run finished without the browser, and status then tells success from
  // failure.
  if (!url->empty()) return Begun{*url, false};
  State s = status(server.Name);
  if (s.state == "done") return Begun{"", true};
  return fail(Error(s.error));
}

McpSignIns::State McpSignIns::status(std::string_view name) {
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(nameKey(name));
    if (it == attempts_.end()) return {"none", ""};
    a = it->second;
  }
  std::lock_guard lock(a->mu);
  return a->state;
}

}  // namespace tarvik
