// The one HTTP client, over libcurl. Every outgoing request goes through it.
//
// A transfer runs on the calling thread and ends early when its Context is
// cancelled (within milliseconds) or its deadlines pass. Redirects are
// followed (at most 10); a redirect to another scheme, host or port drops
// every credential header (isCredentialHeader) before the next request.
// HTTP/2 is used where offered, gzip answers are decoded.
// Thread-safe: any number of requests may run at once on different threads;
// one HttpStream must be used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kUserAgent = "TarvikAi/2.5.0";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // a "User-Agent" here replaces kUserAgent
  std::string body;
  // Zero means no limit of that kind (the context's deadline still applies).
  Clock::duration timeout{};         // the whole request, body included
  Clock::duration headersTimeout{};  // until the response headers arrive
  Clock::duration connectTimeout{};  // TCP connect and TLS handshake
  // Once the headers are in: the longest wait for the next body byte. A
  // body that keeps arriving may take as long as it needs.
  Clock::duration idleTimeout{};
  // Bytes of body kept by fetch()/readAll(); the rest is not read. 0: no cap.
  size_t maxBodyBytes = 0;
  bool followRedirects = true;
  // For addresses a model or a web page chose: once a public address was
  // reached, a redirect may not lead to a loopback, link-local or private
  // one. Checked on the address actually connected to, so a host name that
  // resolves to a local address does not pass; every connection of the
  // request is a fresh one. A URL naming a local address directly still
  // works.
  bool refusePrivateRedirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  HttpHeaders headers;     // of the final response, in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at maxBodyBytes
  std::string finalUrl;    // after redirects

  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Marks the error of a request whose response headers did not arrive within
// HttpRequest::headersTimeout: the server took the request and stayed silent.
struct HeadersTimedOut : ErrorDetail {};
// True when `e`, or an error it wraps, is such a time-out.
bool isHeadersTimeout(const Error& e);

// Headers that carry a credential: Authorization, Cookie and every name
// with "auth", "key", "token", "secret", "session" or "password" in it.
bool isCredentialHeader(std::string_view name);

// `text` (an answer's body, say, that echoed what it was sent) with the
// credentials the request carried in its headers replaced by "[redacted]":
// each credential header's value, and its token after a scheme such as
// "Bearer ". Values under 8 bytes are left alone.
std::string redactCredentials(std::string_view text, const HttpHeaders& sent);

// The standard reason phrase of a status code ("Not Found"), or "".
std::string statusText(int code);
// "404 Not Found" (the code alone when the phrase is unknown).
std::string statusLine(int code);

// Sends the request and reads the whole body (up to maxBodyBytes).
// Transport failures are errors of the form `Get "URL": reason`; any HTTP
// status is a response.
Result<HttpResponse> httpFetch(const Context& ctx, const HttpRequest& req);

// A response whose body is read piece by piece.
class HttpStream {
 public:
  // Sends the request and returns once the response headers have arrived.
  static Result<std::unique_ptr<HttpStream>> open(const Context& ctx, const HttpRequest& req);
  ~HttpStream();

  // Status and headers; the body is read with the calls below.
  const HttpResponse& response() const;

  // The next line without its "\n" (and without a "\r" before it); nullopt at
  // the end of the body. A line longer than maxLineBytes is an error.
  Result<std::optional<std::string>> readLine(size_t maxLineBytes = 8 << 20);
  // The next piece of body as it arrives; nullopt at the end.
  Result<std::optional<std::string>> readChunk();
  // The rest of the body, cut at `limit` bytes (0: no cap).
  Result<std::string> readAll(size_t limit = 0);

  struct Impl;

 private:
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-escaping for a query value (spaces as "+") and a path segment.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

}  // namespace tarvik
