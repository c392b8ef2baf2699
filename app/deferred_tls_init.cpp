// The HTTP server library initialises OpenSSL from a static constructor while
// the program loads: openssl.cnf, every cipher and digest and all error
// strings, a few milliseconds and about 2 MiB before main, although the
// loopback server never speaks TLS. The program defines the entry point
// itself so that this one early call can be skipped; every other call (from
// libcurl when the HTTP module loads, from libssl itself) goes to OpenSSL's
// own, which initialises then exactly as it would have.
#include "deferred_tls_init.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <atomic>

namespace {
std::atomic<bool> mainStarted{false};

// What the server library's constructor asks for, and nothing else does.
constexpr uint64_t kEarlyCall = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
}  // namespace

namespace tarvik {
void allowTlsInit() {
  mainStarted.store(true);
}
}  // namespace tarvik

extern "C" __attribute__((visibility("default"))) int OPENSSL_init_ssl(
    uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
  // That caller needs nothing back; one that would use TLS before main
  // still gets it initialised.
  if (opts == kEarlyCall && !mainStarted.load()) return 1;
  using InitFn = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
  static const auto real = reinterpret_cast<InitFn>(::dlsym(RTLD_NEXT, "OPENSSL_init_ssl"));
  return real != nullptr ? real(opts, settings) : 0;
}
