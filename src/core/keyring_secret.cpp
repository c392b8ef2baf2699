// The keyring module: the Secret Service through libsecret. Loaded by
// Keyring on first use, so that only a process that keeps a secret loads
// GLib and libsecret.
#include <libsecret/secret.h>

#include <string.h>

#include <cstring>

#include "core/keyring_module.h"

namespace {

// Our items: attribute "app" = "tarvik", "name" = the caller's name.
const SecretSchema* schema() {
  // Two string attributes, ended by the entry with a null name; the remaining fields are left zero
  // or null.
  static const SecretSchema kSchema = {"org.tarvik.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

constexpr const char* kApp = "tarvik";

// Allocated with new[] so that release can delete[] it; texts from GLib are copied, so the caller
// never frees GLib memory.
char* copyText(const char* text) {
  size_t n = std::strlen(text);
  char* out = new char[n + 1];
  std::memcpy(out, text, n + 1);
  return out;
}

// Consumes err: its message is copied into *error and the GError is freed. A null err, as from a
// failed store that set none, gives a fixed message.
int failWith(GError* err, char** error) {
  *error = copyText(err && err->message ? err->message : "unknown keyring error");
  if (err) g_error_free(err);
  return -1;
}

int lookup(const char* name, char** secret, char** error) {
  GError* err = nullptr;
  gchar* found =
      secret_password_lookup_sync(schema(), nullptr, &err, "app", kApp, "name", name, nullptr);
  if (err) return failWith(err, error);
  // No error and no result means nothing matched the attributes.
  if (!found) return 0;
  *secret = copyText(found);
  // libsecret's own copy is freed through libsecret's free function once it has been copied.
  secret_password_free(found);
  return 1;
}

int store(const char* name, const char* label, const char* secret, char** error) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label, secret,
                                           nullptr, &err, "app", kApp, "name", name, nullptr);
  // Either a false result or a set error counts as failure.
  if (!ok || err) return failWith(err, error);
  return 0;
}

int erase(const char* name, char** error) {
  GError* err = nullptr;
  // The boolean result is ignored, so erasing an absent name reports success; only a GError makes
  // the call fail.
  secret_password_clear_sync(schema(), nullptr, &err, "app", kApp, "name", name, nullptr);
  if (err) return failWith(err, error);
  return 0;
}

void release(char* text) {
  if (!text) return;
  // Secrets pass through here: leave nothing readable behind.
  explicit_bzero(text, std::strlen(text));
  // Matches the new[] of copyText.
  delete[] text;
}

// The initialiser is positional, so its order must match the fields of KeyringModuleApi: version,
// lookup, store, erase, release.
const tarvik::KeyringModuleApi kApi{tarvik::kKeyringModuleVersion, lookup, store, erase, release};

}  // namespace

// The single exported entry, found by the name in kKeyringModuleEntry; it returns a static table
// that stays valid while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const tarvik::KeyringModuleApi*
tarvik_keyring_api() {
  return &kApi;
}
