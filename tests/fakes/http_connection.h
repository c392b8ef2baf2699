// One HTTP/1.1 connection kept open across requests, as a browser keeps it,
// for tests and benchmarks of keep-alive and per-request latency. Answers
// must carry a Content-Length (the program's JSON answers do).
#pragma once

#include <map>
#include <string>

namespace tarvik::fakes {

struct RawAnswer {
  int status = 0;                              // 0: no answer (the connection closed or broke)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port.
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends one request and reads its answer; waits up to `timeoutMs`.
  RawAnswer get(const std::string& target, const std::map<std::string, std::string>& headers,
                int timeoutMs = 10000);
  // True when the peer has closed its side (a read would see the end).
  bool closedByPeer();

 private:
  bool readMore(int timeoutMs);
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
};

}  // namespace tarvik::fakes
