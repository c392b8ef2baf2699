/*
 * Keeps the sign-in session as indented JSON in a CredentialStore under kOpenAISessionName, with
 * toJson and openAIOAuthSessionFromJson converting between the struct and JSON. load prefers the
 * store's entry. Only when that entry is empty does it read the legacy file and pass the session
 * to save. save writes the store and then unlinks the legacy file, and clear erases both.
 */
#include "chat/openai_session_store.h"

#include <unistd.h>

#include "core/credential_store.h"
#include "core/files.h"

namespace tarvik {

Json toJson(const OpenAIOAuthSession& s) {
  return Json{{"accessToken", s.accessToken},
              {"refreshToken", s.refreshToken},
              {"idToken", s.idToken},
              {"accountId", s.accountId},
              {"expiresAt", s.expiresAt}};
}

Result<OpenAIOAuthSession> openAIOAuthSessionFromJson(const Json& j) {
  if (!j.is_object()) return fail("the session is not a JSON object", ErrorKind::kInvalid);
  OpenAIOAuthSession s;
  JsonFields f(j);
  f.get("accessToken", s.accessToken);
  f.get("refreshToken", s.refreshToken);
  f.get("idToken", s.idToken);
  f.get("accountId", s.accountId);
  f.get("expiresAt", s.expiresAt);
  // Wrong-typed fields are gathered by JsonFields, and its status turns them into the error that
  // load wraps.
  if (auto st = f.status(); !st) return fail(st.error());
  return s;
}

OpenAISessionStore::OpenAISessionStore(CredentialStore& secrets, std::string legacyFile)
    : secrets_(secrets), legacyFile_(std::move(legacyFile)) {}

Result<OpenAIOAuthSession> OpenAISessionStore::load() {
  std::string stored = secrets_.lookup(kOpenAISessionName);
  // A non-empty store entry wins: the legacy file is not read at all, even if it still exists.
  if (!stored.empty()) {
    auto j = parseJSON(stored);
    if (!j) return fail(Error::wrap("the stored ChatGPT session is damaged", j.error()));
    auto s = openAIOAuthSessionFromJson(*j);
    if (!s) return fail(Error::wrap("the stored ChatGPT session is damaged", s.error()));
    return *s;
  }
  // Reads at most 1 << 20 bytes (1 MiB); readFile's error, including a missing file, is passed up
  // unchanged.
  auto text = readFile(legacyFile_, 1 << 20);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(Error::wrap("reading " + legacyFile_, j.error()));
  auto s = openAIOAuthSessionFromJson(*j);
  if (!s) return fail(Error::wrap("reading " + legacyFile_, s.error()));
  // Into the store; the old file goes only once the store holds it.
  (void)save(*s);
  return *s;
}

Status OpenAISessionStore::save(const OpenAIOAuthSession& session) {
  if (auto st =
          secrets_.store(kOpenAISessionName, encodeJSON(toJson(session), JsonStyle::kIndented));
      !st)
    return st;
  // No older copy of the tokens stays at rest beside it.
  ::unlink(legacyFile_.c_str());
  return {};
}

void OpenAISessionStore::clear() {
  (void)secrets_.erase(kOpenAISessionName);
  ::unlink(legacyFile_.c_str());
}

}  // namespace tarvik
