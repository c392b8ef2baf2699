// Transport-neutral request and answer of the local API. The loopback server
// and the window's custom scheme both translate to and from these, so the
// endpoints never see an HTTP library.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http_client.h"
#include "core/json.h"

namespace tarvik {

struct ApiRequest {
  std::string method = "GET";
  std::string path;
  std::multimap<std::string, std::string> query;  // decoded
  HttpHeaders headers;
  std::string body;
  bool bodyTooLarge = false;  // the transport refused a body far over the limit
  Context ctx;                // ends when the server shuts down or the client leaves

  // First value of a query key, or "".
  std::string queryValue(std::string_view key) const;
  std::string header(std::string_view name) const;
};

// Receives a streamed answer piece by piece; write() is false once the client
// has gone away.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  HttpHeaders headers;
  std::string body;
  // When set, the answer body is produced by this function instead of `body`.
  std::function<void(StreamSink&)> stream;
};

// The JSON answer: Content-Type "application/json", the encoded value and a
// line feed.
ApiResponse writeJSON(int status, const Json& value);
// {"error": message}.
ApiResponse jsonError(int status, std::string_view message);

inline constexpr size_t kMaxBodyBytes = 8 << 20;

// Decodes the JSON body, read through the 8 MiB limit. An empty body is the
// error "empty body".
Result<Json> readBody(const ApiRequest& req);

// Reads the JSON body and lets `read` take its fields; false when the body is
// empty, is not JSON, or a field has the wrong type (the endpoint then answers
// 400 "invalid body").
bool readBodyFields(const ApiRequest& req, const std::function<void(JsonFields&)>& read);

// The trimmed, absolute folder when it names an existing folder; else "".
std::string verifyWorkspace(std::string_view folder);

// One server-sent event: "event: NAME\ndata: JSON\n\n".
bool writeSSE(StreamSink& sink, std::string_view event, const Json& value);

}  // namespace tarvik
