/*
 * Keeps one process-wide list of secret strings, built on first use inside list(). Register takes
 * the exclusive lock to append, while Redact and Found take the shared lock, so they can run
 * together but wait while a registration is in progress.
 */
#include "engine/secrets/secrets.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/text.h"

namespace tarvik::engine::secrets {

namespace {

struct SecretList {
  std::shared_mutex mu;
  std::vector<std::string> values;  // guarded by mu; in registration order
};

SecretList& list() {
  static SecretList l;
  return l;
}

}  // namespace

void Register(std::string_view secret) {
  if (secret.size() < 8) return;
  auto& l = list();
  std::unique_lock lock(l.mu);
  if (std::find(l.values.begin(), l.values.end(), secret) == l.values.end())
    l.values.emplace_back(secret);
}

std::string Redact(std::string_view text) {
  auto& l = list();
  std::shared_lock lock(l.mu);
  std::string out(text);
  for (const auto& s : l.values) {
    // Each secret is replaced in the output left by the earlier ones, in registration order; the
    // find check only saves a copy when the secret is absent.
    if (out.find(s) != std::string::npos) out = replaceAll(out, s, kMarker);
  }
  return out;
}

std::vector<std::string> Found(std::string_view text) {
  auto& l = list();
  std::shared_lock lock(l.mu);
  std::vector<std::string> out;
  for (const auto& s : l.values) {
    if (text.find(s) != std::string_view::npos) out.push_back(s);
  }
  return out;
}

}  // namespace tarvik::engine::secrets
