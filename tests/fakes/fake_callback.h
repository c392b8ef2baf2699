// A LoopbackCallback that listens nowhere: the test plays the browser by
// calling get() with the redirect's query, on its own thread. Serves one
// listener at a time, as a sign-in does.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/loopback_callback.h"

namespace tarvik::fakes {

class FakeCallback : public LoopbackCallback {
 public:
  // listen() on one of these ports fails as a port another server holds.
  std::set<int> busyPorts;

  Result<std::unique_ptr<CallbackListener>> listen(int port, const std::string& path,
                                                   CallbackHandler handler) override;

  // True while a listener lives.
  bool listening();
  int port();
  std::string path();
  // The page the browser would be shown for `query` ("code=c&state=s",
  // percent-encoded); nullopt when nothing listens.
  std::optional<CallbackPage> get(const std::string& query);

 private:
  struct State {
    std::mutex mu;
    bool listening = false;
    int port = 0;
    std::string path;
    CallbackHandler handler;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvik::fakes
