// A local HTTP server for tests: stands in for a gateway or outside service.
// Starts on an ephemeral loopback port in its own thread; every request is
// recorded so a test can check what the program sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::fakes {

// One part of a multipart/form-data upload.
struct FormPart {
  std::string name, filename, contentType, content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // as sent: escaped path and query
  std::string query;   // raw, without "?"
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;                            // empty for multipart uploads
  std::vector<FormPart> parts;                 // multipart uploads
  const FormPart* part(const std::string& name) const {
    for (auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  }
};

// What a handler answers. `chunks` (when not empty) are sent one by one with
// `chunkDelayMs` between them, so streams and slow peers can be scripted.
struct FakeResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;
  // The chunks are sent this many times over: big bodies without big memory.
  size_t chunkRounds = 1;
  int chunkDelayMs = 0;
  int delayMs = 0;               // before the headers
  bool dropAfterChunks = false;  // close the connection without finishing
  // Called just before chunk i is written (for timing in benchmarks).
  std::function<void(size_t i)> onChunk;
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

// An HTML page answer.
FakeResponse htmlResponse(std::string body, int status = 200);

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes by exact path, any method; "*" catches every other path.
  // Unrouted paths answer 404.
  void on(const std::string& path, FakeHandler handler);
  // Shorthand: always the same JSON answer.
  void onJson(const std::string& path, int status, const std::string& body);

  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::fakes
