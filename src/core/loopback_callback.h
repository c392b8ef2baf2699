// The browser's way back at the end of a sign-in: a GET to a small HTTP
// server on 127.0.0.1 that carries the outcome in its query. Only a layer
// that serves HTTP implements it (shell/callback_server.h); the sign-ins in
// the layers below take this interface, so they link no HTTP server.
//
// Thread-safe: listen() may be called from any thread; handlers run on the
// listener's own threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

struct CallbackRequest {
  std::multimap<std::string, std::string> query;  // decoded

  // The first value of `name`, or "".
  std::string param(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? "" : it->second;
  }
};

// What the browser is shown.
struct CallbackPage {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using CallbackHandler = std::function<CallbackPage(const CallbackRequest&)>;

// Listening ends when it is destroyed, after any handler still running.
class CallbackListener {
 public:
  virtual ~CallbackListener() = default;
};

class LoopbackCallback {
 public:
  virtual ~LoopbackCallback() = default;

  // Serves GET `path` on 127.0.0.1:`port` with `handler`; every other path
  // answers 404. A port another server holds is an error, never shared.
  virtual Result<std::unique_ptr<CallbackListener>> listen(int port, const std::string& path,
                                                           CallbackHandler handler) = 0;
};

}  // namespace tarvik
