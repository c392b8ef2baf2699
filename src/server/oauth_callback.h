// The loopback address a browser comes back to after a sign-in:
// http://127.0.0.1:<port>/callback on a port of its own, for one sign-in.
// It takes exactly one return that carries the expected state; any other
// (another state, none, or a second use) is refused and the sign-in keeps
// waiting. The browser is answered once the sign-in has finished, so the
// tab says what really happened. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

class OAuthCallback {
 public:
  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<OAuthCallback>> listen();
  ~OAuthCallback();  // stops listening; a browser still waiting is answered
  OAuthCallback(const OAuthCallback&) = delete;
  OAuthCallback& operator=(const OAuthCallback&) = delete;

  std::string redirectUri() const;
  // The state the return must carry; set before the browser is sent off.
  void expect(std::string state);
  // Waits for the one accepted return; answers the whole address it came to.
  Result<std::string> wait(const Context& ctx, Clock::duration timeout);
  // What the browser that came back is told (it waits for this up to 30 s).
  void finish(bool ok, std::string message);

  struct State;

 private:
  OAuthCallback() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tarvik
