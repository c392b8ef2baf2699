// LoopbackCallback over the program's HTTP server library: a server of its
// own on 127.0.0.1 for each listen(), for as long as its listener lives.
//
// Thread-safe.
#pragma once

#include "core/loopback_callback.h"

namespace tarvik {

class CallbackServer : public LoopbackCallback {
 public:
  Result<std::unique_ptr<CallbackListener>> listen(int port, const std::string& path,
                                                   CallbackHandler handler) override;
};

}  // namespace tarvik
