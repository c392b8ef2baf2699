#include "core/credential_store.h"

#include "core/files.h"
#include "core/json.h"
#include "core/keyring.h"

namespace tarvik {

namespace {

Json readSecrets(const std::string& path) {
  auto text = readFile(path, 1 << 20);
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  return j && j->is_object() ? *j : Json::object();
}

// What the user sees in their keyring manager.
std::string labelFor(std::string_view name) {
  return "Tarvik Ai: " + std::string(name);
}

}  // namespace

CredentialStore::CredentialStore(std::string filePath, Keyring* keyring)
    : path_(std::move(filePath)), keyring_(keyring) {}

std::string CredentialStore::lookup(std::string_view name) {
  if (!keyring_ || !keyring_->available()) return fileLookup(name);
  if (auto found = keyring_->lookup(name); found && *found) return **found;
  // Also a secret stored while no keyring answered: it moves into the
  // keyring now that one answers, and leaves the file once it is there. One
  // writer at a time, so a move never puts back a secret replaced meanwhile.
  std::lock_guard lock(writeMu_);
  auto found = keyring_->lookup(name);
  if (found && *found) return **found;
  std::string secret = fileLookup(name);
  if (found && !secret.empty() && keyring_->store(name, labelFor(name), secret))
    (void)fileErase(name);
  return secret;
}

Status CredentialStore::store(std::string_view name, std::string_view secret) {
  std::lock_guard lock(writeMu_);
  if (keyring_ && keyring_->available() && keyring_->store(name, labelFor(name), secret)) {
    // No second copy at rest in the file.
    return fileErase(name);
  }
  return fileStore(name, secret);
}

Status CredentialStore::erase(std::string_view name) {
  std::lock_guard lock(writeMu_);
  if (keyring_ && keyring_->available()) {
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
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(path_.substr(0, slash), 0700); !st) return st;
  }
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

Status CredentialStore::fileErase(std::string_view name) {
  std::lock_guard lock(mu_);
  Json all = readSecrets(path_);
  if (!all.contains(name)) return {};
  all.erase(std::string(name));
  return writeFileAtomic(path_, encodeJSON(sortKeys(all), JsonStyle::kIndented), 0600);
}

}  // namespace tarvik
