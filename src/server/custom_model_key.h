// The key of the model the user brought, kept in the CredentialStore with
// the base URL it was saved for, and what the page may see of a secret.
#pragma once

#include <string>
#include <string_view>

#include "core/credential_store.h"

namespace tarvik {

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
