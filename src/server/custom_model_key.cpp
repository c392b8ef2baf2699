#include "server/custom_model_key.h"

#include "core/text.h"
#include "engine/secrets/secrets.h"

namespace tarvik {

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
  if (secret.size() < 12) return "";
  return "…" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace tarvik
