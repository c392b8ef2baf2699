#include "chat/openai_session_store.h"

#include <unistd.h>

#include "core/files.h"
#include "core/keyring.h"

namespace tarvik {

namespace {

constexpr const char* kKeyringName = "openai-oauth";
constexpr const char* kKeyringLabel = "Tarvik Ai ChatGPT sign-in";

}  // namespace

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
  if (auto st = f.status(); !st) return fail(st.error());
  return s;
}

OpenAISessionStore::OpenAISessionStore(std::string sessionFile, Keyring& keyring)
    : file_(std::move(sessionFile)), keyring_(keyring) {}

Result<OpenAIOAuthSession> OpenAISessionStore::load() {
  bool keyring = keyring_.available();
  if (keyring) {
    auto stored = keyring_.lookup(kKeyringName);
    if (stored && *stored) {
      auto j = parseJSON(**stored);
      if (!j) return fail(Error::wrap("the stored ChatGPT session is damaged", j.error()));
      auto s = openAIOAuthSessionFromJson(*j);
      if (!s) return fail(Error::wrap("the stored ChatGPT session is damaged", s.error()));
      return *s;
    }
  }
  auto text = readFile(file_, 1 << 20);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j) return fail(Error::wrap("reading " + file_, j.error()));
  auto s = openAIOAuthSessionFromJson(*j);
  if (!s) return fail(Error::wrap("reading " + file_, s.error()));
  // A file from before the keyring was reachable moves into it; the file
  // goes only once the keyring holds the session.
  if (keyring && keyring_.store(kKeyringName, kKeyringLabel, encodeJSON(*j)))
    ::unlink(file_.c_str());
  return *s;
}

Status OpenAISessionStore::save(const OpenAIOAuthSession& session) {
  std::string text = encodeJSON(toJson(session), JsonStyle::kIndented);
  if (keyring_.available() && keyring_.store(kKeyringName, kKeyringLabel, text)) {
    ::unlink(file_.c_str());
    return {};
  }
  // An older session in the keyring would otherwise shadow the file.
  (void)keyring_.erase(kKeyringName);
  auto slash = file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(file_.substr(0, slash), 0700); !st) return st;
  }
  return writeFileAtomic(file_, text, 0600);
}

void OpenAISessionStore::clear() {
  (void)keyring_.erase(kKeyringName);
  ::unlink(file_.c_str());
}

}  // namespace tarvik
