// Where the ChatGPT session is kept between runs: the desktop keyring while
// one answers (item "openai-oauth"), else the 0600 session file; a file met
// while the keyring answers moves into it.
//
// Not thread-safe: its owner (OpenAIOAuthService) serialises the calls.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tarvik {

class Keyring;

struct OpenAIOAuthSession {
  std::string accessToken, refreshToken, idToken, accountId;
  int64_t expiresAt = 0;  // Unix seconds
};
Json toJson(const OpenAIOAuthSession& s);
Result<OpenAIOAuthSession> openAIOAuthSessionFromJson(const Json& j);

class OpenAISessionStore {
 public:
  // `sessionFile` ("openai-oauth.json") is used when the keyring is not
  // reachable, and read once to move an older file into the keyring.
  OpenAISessionStore(std::string sessionFile, Keyring& keyring);

  // The stored session; kNotFound when there is none.
  Result<OpenAIOAuthSession> load();
  // In the keyring when reachable, otherwise in the session file (0600).
  Status save(const OpenAIOAuthSession& session);
  // Forgets the session everywhere; failures to delete are ignored.
  void clear();

 private:
  const std::string file_;
  Keyring& keyring_;
};

}  // namespace tarvik
