// The program's store of the user's own secrets (the key of the model the
// user brought). Secrets sit in a 0600 JSON file in the application data
// folder, a map from name to secret. Thread-safe: every call serialises on
// one lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

class CredentialStore {
 public:
  explicit CredentialStore(std::string filePath);

  // The secret stored under `name`, or "" when there is none.
  std::string lookup(std::string_view name);
  Status store(std::string_view name, std::string_view secret);
  Status erase(std::string_view name);

 private:
  std::mutex mu_;
  std::string path_;
};

// The name the custom model's key is kept under.
inline constexpr std::string_view kCustomModelKeyName = "custom-model-api-key";

// What the page may see of a secret: its last four characters after "…",
// and nothing at all of a secret shorter than twelve.
std::string maskedSecret(std::string_view secret);

}  // namespace tarvik
