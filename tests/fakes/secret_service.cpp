/*
 * Turns the environment and the keyring's state into skip reasons: each function returns a message
 * when its test case cannot run here, or nullopt when it can.
 */
#include "secret_service.h"

#include <cstdlib>

#include "core/keyring.h"

namespace tarvik::fakes {

std::optional<std::string> whyNoPrivateSecretService(Keyring& keyring) {
  if (!std::getenv("PRIVATE_SECRET_SERVICE"))
    return "not on a private bus: run through tests/fakes/with_secret_service.sh";
  if (!keyring.available()) return "no Secret Service answers on the session bus";
  return std::nullopt;
}

std::optional<std::string> whySecretServiceAnswers(Keyring& keyring) {
  if (keyring.available()) return "a Secret Service answers on this bus";
  return std::nullopt;
}

}  // namespace tarvik::fakes
