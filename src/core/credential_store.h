// The program's one store of secrets kept at rest (the key of the model the
// user brought, the ChatGPT session, MCP sign-in tokens): the desktop keyring
// while one is reachable, else a 0600 JSON file in the application data
// folder, a map from name to secret. A secret stored in the keyring leaves
// the file, and one found in the file while the keyring answers moves into
// it. Thread-safe: the file is read and written under one lock, and the
// keyring is thread-safe itself.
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

  std::mutex writeMu_;  // store, erase and a move into the keyring, one at a time
  std::mutex mu_;       // the file
  std::string path_;
  Keyring* keyring_;
};

}  // namespace tarvik
