// An endpoint that takes connections and requests and never answers: a model
// server that hangs before its first byte. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarvik::fakes {

class SilentServer {
 public:
  // Listens on an ephemeral loopback port.
  SilentServer();
  // Closes every connection it holds.
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  // What each accepted connection has sent so far, in accepting order.
  std::vector<std::string> received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::fakes
