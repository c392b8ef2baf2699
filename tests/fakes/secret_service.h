// Where a test that needs a Secret Service (or needs none) can run. The
// keyring cases run on a private bus with its own gnome-keyring
// (tests/fakes/with_secret_service.sh) and skip themselves anywhere else, so
// a test never reaches the developer's own keyring; the CMake entry that runs
// them there fails on these skip reasons.
#pragma once

#include <optional>
#include <string>

namespace tarvik {
class Keyring;
}

namespace tarvik::fakes {

// Why a case that needs the private Secret Service cannot run here.
std::optional<std::string> whyNoPrivateSecretService(Keyring& keyring);
// Why a case that needs no Secret Service answering cannot run here.
std::optional<std::string> whySecretServiceAnswers(Keyring& keyring);

}  // namespace tarvik::fakes
