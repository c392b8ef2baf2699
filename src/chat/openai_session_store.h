// Where the ChatGPT session is kept between runs: the program's
// CredentialStore, under the name "openai-oauth" (the desktop keyring while
// one answers, else the 0600 credentials file). A session that an earlier
// version kept in a file of its own is read from there once and moved into
// the store.
//
// Not thread-safe: its owner (OpenAIOAuthService) serialises the calls.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tarvik {

class CredentialStore;

struct OpenAIOAuthSession {
  std::string accessToken, refreshToken, idToken, accountId;
  int64_t expiresAt = 0;  // Unix seconds
};
Json toJson(const OpenAIOAuthSession& s);
Result<OpenAIOAuthSession> openAIOAuthSessionFromJson(const Json& j);

// The session's name in the store; also the keyring item earlier versions
// wrote, which the store therefore finds where it is.
inline constexpr const char* kOpenAISessionName = "openai-oauth";

class OpenAISessionStore {
 public:
  // `legacyFile`: the session file of earlier versions ("openai-oauth.json").
  OpenAISessionStore(CredentialStore& secrets, std::string legacyFile);

  // The stored session; kNotFound when there is none. A damaged one is an
  // error, and stays where it is.
  Result<OpenAIOAuthSession> load();
  Status save(const OpenAIOAuthSession& session);
  // Forgets the session everywhere; failures to delete are ignored.
  void clear();

 private:
  CredentialStore& secrets_;
  const std::string legacyFile_;
};

}  // namespace tarvik
