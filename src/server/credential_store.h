// The program's store of the user's own secrets (the key of the model the
// user brought): the desktop keyring while one is reachable, else a 0600 JSON
// file in the application data folder, a map from name to secret. A secret
// stored in the keyring leaves the file. Thread-safe: the file is read and
// written under one lock, and the keyring is thread-safe itself.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

class Keyring;

class CredentialStore {
 public:
  // Without a keyring only the file is used.
  explicit CredentialStore(std::string filePath, Keyring* keyring = nullptr);

  // The secret stored under `name`, or "" when there is none.
  std::string lookup(std::string_view name);
  Status store(std::string_view name, std::string_view secret);
  Status erase(std::string_view name);

 private:
  std::string fileLookup(std::string_view name);
  Status fileStore(std::string_view name, std::string_view secret);
  Status fileErase(std::string_view name);

  std::mutex mu_;
  std::string path_;
  Keyring* keyring_;
};

// The custom model's key is kept together with the base URL it was saved
// for, and is only ever sent back to that address: a user who points the
// model at another server does not hand that server the old key.
inline constexpr std::string_view kCustomModelKeyName = "custom-model-api-key";
inline constexpr std::string_view kCustomModelUrlName = "custom-model-base-url";

struct StoredModelKey {
  std::string key;      // "" when none is stored
  std::string baseUrl;  // the address it belongs to
};
StoredModelKey customModelKey(CredentialStore& store);
Status storeCustomModelKey(CredentialStore& store, std::string_view key, std::string_view baseUrl);
Status eraseCustomModelKey(CredentialStore& store);
// The stored key when `baseUrl` is the address it was saved for, else "".
std::string customModelKeyFor(CredentialStore& store, std::string_view baseUrl);

// What the page may see of a secret: its last four characters after "…",
// and nothing at all of a secret shorter than twelve.
std::string maskedSecret(std::string_view secret);

}  // namespace tarvik
