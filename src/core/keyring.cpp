/*
 * Implements Keyring by forwarding each call to the C table of the keyring module. Module opens
 * the module once per Keyring on first use through call_once. A failed load is remembered, and
 * every later call returns the same message as kNotFound. Each call checks for NUL bytes and
 * copies its views into std::string for NUL-terminated texts. It then maps the module's return
 * codes: a negative code becomes a kIo error built from the module's error text, and the other
 * codes become results.
 */
#include "core/keyring.h"

#include <string.h>

#include <mutex>

#include "core/keyring_module.h"
#include "core/module.h"

namespace tarvik {
namespace {

// Keyring names and labels are ours; secrets come from services and could in
// principle hold anything, but the C interface takes NUL-terminated text.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The probe for available(): a name nobody stores under.
constexpr const char* kProbeName = "tarvik-keyring-probe";

}  // namespace

struct Keyring::Module {
  std::string path;
  std::once_flag once;
  const KeyringModuleApi* api = nullptr;
  std::string loadError;

  const KeyringModuleApi* get() {
    std::call_once(once, [this] {
      auto symbol = loadModuleEntryAt(path, kKeyringModuleEntry, "the keyring module");
      if (!symbol) {
        loadError = symbol.error().message();
        return;
      }
      // The entry is called only once; a null table or one of another version is refused, so a
      // table of different layout is never used.
      auto entry = reinterpret_cast<KeyringModuleEntry>(*symbol);
      const KeyringModuleApi* candidate = entry();
      if (!candidate || candidate->version != kKeyringModuleVersion) {
        loadError = "the keyring module " + path + " does not match this program";
        return;
      }
      api = candidate;
    });
    return api;
  }

  // Takes ownership of the module's error text: the message is copied before release frees it, and
  // a null text gives "unknown error".
  Error takeError(char* text) {
    Error e(std::string("keyring: ") + (text ? text : "unknown error"), ErrorKind::kIo);
    api->release(text);
    return e;
  }
};

Keyring& Keyring::system() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static Keyring* keyring = new Keyring(moduleDirectory() + "/" + kKeyringModuleName);
  return *keyring;
}

Keyring::Keyring(std::string modulePath) : module_(std::make_unique<Module>()) {
  module_->path = std::move(modulePath);
}

Keyring::~Keyring() = default;

bool Keyring::available() {
  // Any answer counts, found or not; only a load failure or a service error makes this false.
  auto found = lookup(kProbeName);
  return found.has_value();
}

Result<std::optional<std::string>> Keyring::lookup(std::string_view name) {
  const KeyringModuleApi* api = module_->get();
  if (!api) return fail(module_->loadError, ErrorKind::kNotFound);
  if (hasNul(name)) return fail("keyring: a name holds a NUL byte", ErrorKind::kInvalid);
  std::string n(name);
  char* secret = nullptr;
  char* error = nullptr;
  int rc = api->lookup(n.c_str(), &secret, &error);
  if (rc < 0) return fail(module_->takeError(error));
  // Zero means nothing is stored under the name, which gives an empty optional and not an error.
  if (rc == 0) return std::optional<std::string>();
  std::optional<std::string> out{std::string(secret)};
  api->release(secret);
  return out;
}

Status Keyring::store(std::string_view name, std::string_view label, std::string_view secret) {
  const KeyringModuleApi* api = module_->get();
  if (!api) return fail(module_->loadError, ErrorKind::kNotFound);
  if (hasNul(name) || hasNul(label) || hasNul(secret))
    return fail("keyring: a name, label or secret holds a NUL byte", ErrorKind::kInvalid);
  std::string n(name), l(label), s(secret);
  char* error = nullptr;
  int rc = api->store(n.c_str(), l.c_str(), s.c_str(), &error);
  // The copy of the secret is wiped whether the store succeeded or not.
  explicit_bzero(s.data(), s.size());
  if (rc < 0) return fail(module_->takeError(error));
  return {};
}

Status Keyring::erase(std::string_view name) {
  const KeyringModuleApi* api = module_->get();
  if (!api) return fail(module_->loadError, ErrorKind::kNotFound);
  if (hasNul(name)) return fail("keyring: a name holds a NUL byte", ErrorKind::kInvalid);
  std::string n(name);
  char* error = nullptr;
  if (api->erase(n.c_str(), &error) < 0) return fail(module_->takeError(error));
  return {};
}

}  // namespace tarvik
