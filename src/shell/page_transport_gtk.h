// How the window's page reaches the program: the tarvik:// scheme, served
// inside the process, so window mode opens no TCP port. The page's files come
// from the embedded bundle; each API request runs on a worker thread of its
// own (long polls must not hold up anything else) and its answer comes back
// to the GTK thread through the main context.
//
// Private to the window module. Not thread-safe: every member is called on
// the GTK thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "core/context.h"
#include "server/api_types.h"

namespace tarvik {

// The page is tarvik://app/; the API lives under tarvik://app/api/.
inline constexpr const char* kPageScheme = "tarvik";
inline constexpr const char* kPageHost = "app";

class PageTransport {
 public:
  explicit PageTransport(std::function<ApiResponse(const ApiRequest&)> api);
  // Cancels the requests still running; their workers end on their own.
  ~PageTransport();
  PageTransport(const PageTransport&) = delete;
  PageTransport& operator=(const PageTransport&) = delete;

  // Serves the scheme for `context`; the transport must outlive it.
  void registerOn(WebKitWebContext* context);

  // Cancels every running API request.
  void cancelAll();
  // Cancels every running API request; true once all have ended within
  // `timeout`.
  bool drain(Clock::duration timeout);

  // What the workers share with the transport (defined in the .cpp).
  struct Backend;

 private:
  static void onRequest(WebKitURISchemeRequest* request, gpointer self);
  void handle(WebKitURISchemeRequest* request);
  void handleApi(WebKitURISchemeRequest* request, const std::string& method,
                 const std::string& path, const std::string& rawQuery);
  static void notFound(WebKitURISchemeRequest* request);

  std::shared_ptr<Backend> backend_;
};

}  // namespace tarvik
