// Serve mode: the page and the API on 127.0.0.1 for a browser. Every /api/
// request needs the per-launch token in the X-Tarvik-Token header (the page
// takes it from the launch URL; it is never put in a cookie, which would reach
// other local servers too); a foreign Host or a cross-site Origin is refused.
// The page may not be framed and may load from its own origin only.
// start/stop/wait may be called from different threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "server/api_types.h"

namespace tarvik {

struct ServeOptions {
  int port = 0;       // 0: a free port
  std::string token;  // the per-launch secret
  std::function<ApiResponse(const ApiRequest&)> api;
  // With port 0: tried first (the last launch's port, so the page keeps its
  // origin), and passed over when another program holds it.
  int preferredPort = 0;
  // Workers start as requests need them (at most 32); one that has waited
  // this long for work ends.
  Clock::duration idleWorkerEnd = std::chrono::seconds(30);
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServeOptions options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds and starts answering on a background thread; returns the port.
  Result<int> start();
  // "http://127.0.0.1:PORT/?token=TOKEN".
  std::string launchUrl() const;
  // Blocks until stop().
  void wait();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new random token (32 hex characters), or TARVIK_TOKEN when set.
std::string launchToken();

}  // namespace tarvik
