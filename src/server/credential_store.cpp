/*
 * Keeps named secrets in a keyring when one is given and available, and otherwise in a JSON file
 * of name-to-secret pairs. Lookup tries the keyring first and then the file. Store prefers the
 * keyring and removes any file copy; if the keyring refuses, it writes to the file. Erase clears
 * both places. File reads and rewrites are serialized by a mutex within one store. On top of this,
 * helpers keep a custom model key with its normalized endpoint, register the key as a secret, and
 * hand it out only for a matching endpoint.
 */
#include "server/credential_store.h"

#include "core/files.h"
#include "core/json.h"
#include "core/keyring.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"

namespace tarvik {

namespace {

// A missing file, an unreadable file or non-object content yields an empty object, so the next
// store rewrites the file with just that entry.
Json readSecrets(const std::string& path) {
  auto text = readFile(path, 1 << 20);
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  return j && j->is_object() ? *j : Json::object();
}

}  // namespace

CredentialStore::CredentialStore(std::string filePath, Keyring* keyring)
    : path_(std::move(filePath)), keyring_(keyring) {}

std::string CredentialStore::lookup(std::string_view name) {
  if (keyring_ && keyring_->available()) {
    // A keyring miss falls through to the file lookup.
    if (auto found = keyring_->lookup(name); found && *found) return **found;
  }
  // Also a secret stored while no keyring answered.
  return fileLookup(name);
}

Status CredentialStore::store(std::string_view name, std::string_view secret) {
  if (keyring_ && keyring_->available() &&
      keyring_->store(name, "Tarvik Ai: " + std::string(name), secret)) {
    // No second copy at rest in the file.
    return fileErase(name);
  }
  return fileStore(name, secret);
}

Status CredentialStore::erase(std::string_view name) {
  if (keyring_ && keyring_->available()) {
    // If the keyring erase fails, the function returns here and any file copy stays in place.
    if (auto st = keyring_->erase(name); !st) return st;
  }
  return fileErase(name);
}

std::string CredentialStore::fileLookup(std::string_view name) {
  std::lock_guard lock(mu_);
  return jsonText(readSecrets(path_), std::string(name).c_str());
}

Status CredentialStore::fileStore(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mu_);
  Json all = readSecrets(path_);
  all[std::string(name)] = std::string(secret);
  // Sorted keys keep the file layout independent of insertion order, and mode 0600 limits access
  // to the owner.
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

Status CredentialStore::fileErase(std::string_view name) {
  std::lock_guard lock(mu_);
  Json all = readSecrets(path_);
  // If the name is absent, nothing is rewritten and success is returned.
  if (!all.contains(name)) return {};
  all.erase(std::string(name));
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

namespace {

// "http://h:1/v1/" and " http://h:1/v1" name the same endpoint.
std::string sameEndpoint(std::string_view url) {
  std::string u = trim(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

}  // namespace

StoredModelKey customModelKey(CredentialStore& store) {
  StoredModelKey k{store.lookup(kCustomModelKeyName), store.lookup(kCustomModelUrlName)};
  // Known as a secret from the first look on (the page's settings load), not
  // only once a turn uses it: a command that prints the credential file
  // shows the marker.
  if (!k.key.empty()) engine::secrets::Register(k.key);
  return k;
}

Status storeCustomModelKey(CredentialStore& store, std::string_view key, std::string_view baseUrl) {
  // The URL is stored first, so a failure here returns before the key is registered or stored.
  if (auto st = store.store(kCustomModelUrlName, sameEndpoint(baseUrl)); !st) return st;
  engine::secrets::Register(key);
  return store.store(kCustomModelKeyName, key);
}

Status eraseCustomModelKey(CredentialStore& store) {
  if (auto st = store.erase(kCustomModelKeyName); !st) return st;
  return store.erase(kCustomModelUrlName);
}

std::string customModelKeyFor(CredentialStore& store, std::string_view baseUrl) {
  StoredModelKey k = customModelKey(store);
  if (k.key.empty() || sameEndpoint(baseUrl).empty() || sameEndpoint(baseUrl) != k.baseUrl)
    return "";
  return k.key;
}

std::string maskedSecret(std::string_view secret) {
  // Secrets shorter than 12 characters show nothing, while "abcdefghijkl" shows "…ijkl".
  if (secret.size() < 12) return "";
  return "…" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace tarvik
