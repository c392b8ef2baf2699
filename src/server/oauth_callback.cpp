#include "server/oauth_callback.h"

#include <httplib.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <thread>

#include "core/mailbox.h"

namespace tarvik {

namespace {

// How long an accepted browser request is held waiting for finish(); after that the tab shows a
// failure page.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// Replaces the five characters that are special in HTML text and quoted attributes, so "refused
// <script>" is shown as "refused &lt;script&gt;" and not as markup.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is used twice through {0}; both it and the message are escaped before formatting.
std::string page(std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body style=\"font-family:sans-serif;margin:3em\"><h1>{0}</h1><p>{1}</p></body></html>",
      escapeHTML(title), escapeHTML(message));
}

}  // namespace

struct OAuthCallback::State {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::mutex mu;
  // Empty until expect() is called, and an empty value matches no request, so a return that comes
  // too early is refused.
  std::string expected;
  // Set once and never cleared, so after one accepted return every later one is refused, even
  // after a new expect().
  bool used = false;
  Mailbox<std::string> back;  // the accepted return
  struct Outcome {
    bool ok = false;
    std::string message;
  };
  Mailbox<Outcome> outcome;
  // Cancelled by the destructor so a handler blocked in outcome.take() returns at once.
  Context life = Context::withCancel(Context());
};

Result<std::unique_ptr<OAuthCallback>> OAuthCallback::listen() {
  auto st = std::make_shared<State>();
  State* s = st.get();
  s->server.Get("/callback", [s](const httplib::Request& req, httplib::Response& res) {
    std::string state = req.get_param_value("state");
    bool accepted = false;
    {
      std::lock_guard lock(s->mu);
      // The comparison is exact and case-sensitive, so "S-123" does not match "s-123".
      if (!s->used && !s->expected.empty() && state == s->expected) {
        // Claimed under the lock before any waiting, so a reload or a second request arriving
        // while the first is still held is refused.
        s->used = true;
        accepted = true;
      }
    }
    if (!accepted) {
      res.status = 400;
      res.set_content(page("Sign-in link not valid",
                           "This sign-in link does not belong to a sign-in that is waiting, or it "
                           "was used already. Start the sign-in again from Tarvik Ai."),
                      "text/html; charset=utf-8");
      return;
    }
    std::string target = "http://127.0.0.1:" + std::to_string(s->port) + req.target;
    (void)s->back.tryPut(std::move(target));
    // Returns an error when life is cancelled or kAnswerWait passes without finish(); both cases
    // fall to the failure page below.
    auto done = s->outcome.take(s->life, kAnswerWait);
    State::Outcome o = done ? *done : State::Outcome{false, "The sign-in did not finish in time."};
    res.status = o.ok ? 200 : 400;
    res.set_content(page(o.ok ? "Signed in" : "Sign-in failed", o.message),
                    "text/html; charset=utf-8");
  });
  // One request per connection: a browser's idle keep-alive would hold the
  // stop of a finished sign-in.
  s->server.set_keep_alive_max_count(1);
  // A port another server holds must not be shared with it.
  s->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Returns the port the system picked, or a value of zero or below when binding fails.
  s->port = s->server.bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return fail("cannot listen for the sign-in on 127.0.0.1", ErrorKind::kIo);
  // listen_after_bind blocks on this thread until stop(); the loop below keeps listen() from
  // returning before requests can be served.
  s->listener = std::thread([s] { s->server.listen_after_bind(); });
  while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Built with new because the constructor is private.
  std::unique_ptr<OAuthCallback> cb(new OAuthCallback());
  cb->state_ = std::move(st);
  return cb;
}

// Cancel first: stop() and join() can wait on a handler held in outcome.take(), and the cancel
// lets it answer the browser with a 400.
OAuthCallback::~OAuthCallback() {
  state_->life.cancel();  // a browser still waiting for the outcome is answered now
  state_->server.stop();
  if (state_->listener.joinable()) state_->listener.join();
}

// Matches the address the handler rebuilds, so wait() answers redirectUri() plus the query.
std::string OAuthCallback::redirectUri() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/callback";
}

void OAuthCallback::expect(std::string state) {
  std::lock_guard lock(state_->mu);
  state_->expected = std::move(state);
}

// Errors on timeout or cancellation of ctx; only an accepted return is ever put in back.
Result<std::string> OAuthCallback::wait(const Context& ctx, Clock::duration timeout) {
  return state_->back.take(ctx, timeout);
}

// Wakes the handler blocked in outcome.take(); ok picks a 200 "Signed in" page, otherwise a 400
// "Sign-in failed" page, with message shown escaped.
void OAuthCallback::finish(bool ok, std::string message) {
  (void)state_->outcome.tryPut({ok, std::move(message)});
}

}  // namespace tarvik
