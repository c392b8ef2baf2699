// Secrets in the desktop keyring: the Secret Service (gnome-keyring, KWallet)
// reached through libsecret. libsecret and GLib live in a small module beside
// the program (tarvik-keyring.so), loaded on first use, so serve mode and the
// tools start without them.
//
// Items carry the attributes "app" = "tarvik" and "name" = the caller's name;
// one name holds one secret. Callers that must work without a keyring keep
// their own file fallback: check available() first, and fall back when a
// call fails.
//
// Thread-safe: every member may be called from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

class Keyring {
 public:
  // The program's keyring: the module beside the running executable.
  static Keyring& system();

  // A keyring served by the module at `modulePath` (tests load the one
  // they built). Nothing is loaded until the first call.
  explicit Keyring(std::string modulePath);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // True when the module loads and a Secret Service answers a lookup.
  // Asked anew each time (a keyring daemon may start or stop meanwhile).
  bool available();

  // The secret stored under `name`, or none.
  Result<std::optional<std::string>> lookup(std::string_view name);
  // Stores `secret` under `name`, replacing an older one; `label` is what the
  // user sees in their keyring manager.
  Status store(std::string_view name, std::string_view label, std::string_view secret);
  // Removes the secret under `name`; a missing one is no error.
  Status erase(std::string_view name);

 private:
  struct Module;
  std::unique_ptr<Module> module_;
};

}  // namespace tarvik
