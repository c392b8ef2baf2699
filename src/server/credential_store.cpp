#include "server/credential_store.h"

#include "core/files.h"
#include "core/json.h"

namespace tarvik {

namespace {

Json readSecrets(const std::string& path) {
  auto text = readFile(path, 1 << 20);
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  return j && j->is_object() ? *j : Json::object();
}

}  // namespace

CredentialStore::CredentialStore(std::string filePath) : path_(std::move(filePath)) {}

std::string CredentialStore::lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  return jsonText(readSecrets(path_), std::string(name).c_str());
}

Status CredentialStore::store(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mu_);
  Json all = readSecrets(path_);
  all[std::string(name)] = std::string(secret);
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

Status CredentialStore::erase(std::string_view name) {
  std::lock_guard lock(mu_);
  Json all = readSecrets(path_);
  if (!all.contains(name)) return {};
  all.erase(std::string(name));
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

std::string maskedSecret(std::string_view secret) {
  if (secret.size() < 12) return "";
  return "…" + std::string(secret.substr(secret.size() - 4));
}

}  // namespace tarvik
