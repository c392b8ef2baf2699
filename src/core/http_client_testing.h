// Test hook of the HTTP client: local fakes stand in for public hosts.
// Thread-safe.
#pragma once

#include <string>

namespace tarvik {

// Connections to "address:port" (e.g. "127.0.0.1:8080") count as public in
// the check of HttpRequest::refusePrivateRedirects. An empty text clears the
// list.
void treatAsPublicAddressForTesting(const std::string& addressAndPort);

}  // namespace tarvik
