// The HTTP server library initialises OpenSSL from a static constructor while
// the program loads: openssl.cnf, every cipher and digest and all error
// strings, a few milliseconds and about 2 MiB before main, although the
// loopback server never speaks TLS. The program defines the entry point
// itself so that this one early call can be skipped; every later call (from
// libcurl when the HTTP module loads, from libssl itself) goes to OpenSSL's
// own, which initialises then exactly as it would have.
#include "deferred_tls_init.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace {
std::atomic<bool> mainStarted{false};
}  // namespace

namespace tarvik {
void allowTlsInit() {
  mainStarted.store(true);
}
}  // namespace tarvik

extern "C" __attribute__((visibility("default"))) int OPENSSL_init_ssl(uint64_t opts,
                                                                       const void* settings) {
  // Before main the only caller is that constructor, which needs nothing back.
  if (!mainStarted.load()) return 1;
  using InitFn = int (*)(uint64_t, const void*);
  static const auto real = reinterpret_cast<InitFn>(::dlsym(RTLD_NEXT, "OPENSSL_init_ssl"));
  return real != nullptr ? real(opts, settings) : 0;
}
