// The plain C table between the HTTP client (http_client.cpp, with the URL
// helpers of the tools) and its module, tarvik-http.so, which links libcurl
// and with it TLS, HTTP/2, IDN and the rest. Internal to those files: nothing
// else includes it. A change of layout bumps kHttpModuleVersion.
//
// The program includes curl's header for its types and constants only; every
// call goes through the table, so starts that never send a request map none
// of those libraries.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/error.h"

namespace tarvik {

inline constexpr const char* kHttpModuleName = "tarvik-http.so";
inline constexpr const char* kHttpModuleEntry = "tarvik_http_api";
inline constexpr int kHttpModuleVersion = 1;

// libcurl's functions, by their names without "curl_". Thread-safety as
// libcurl documents it; global_init has already run when the table is handed
// out.
struct HttpModuleApi {
  int version;
  CURLcode (*global_init)(long flags);
  void (*free)(void* p);

  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH* share, CURLSHoption option, ...);

  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(CURLU* handle, CURLUPart what, char** part, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);

  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  void (*easy_reset)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);

  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int extraCount,
                          int timeoutMs, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);

  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

using HttpModuleEntry = const HttpModuleApi* (*)();

// The module's table (moduleDirectory()), loaded and curl initialised on the
// first call; later calls return the same table, or the same error when it
// could not be loaded. Thread-safe.
Result<const HttpModuleApi*> httpModule();
// Loads the module at `path`: errors when it is missing, not a library or
// built for another version of this table. Thread-safe.
Result<const HttpModuleApi*> loadHttpModuleAt(const std::string& path);

}  // namespace tarvik
