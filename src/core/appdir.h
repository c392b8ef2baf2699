// The application data folder and the install identifier.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// $XDG_CONFIG_HOME/TarvikAi when that is absolute (else ~/.config/TarvikAi;
// else "."). Created with missing parents on every call; a failure is
// ignored.
std::string AppDir();
// AppDir() joined with `name`.
std::string FilePath(std::string_view name);
// The persistent install identifier (32 lowercase hex characters), read from
// "client-id" on every call and created when missing or too short.
std::string ClientID();

}  // namespace tarvik
