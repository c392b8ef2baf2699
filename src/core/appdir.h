// The user's folders: application data, home and Downloads; and the
// install identifier.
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

// The home folder from $HOME when it is absolute, else "".
std::string homeFolder();
// Where saved files go: "Downloads" in $USERPROFILE when that folder exists,
// else $XDG_DOWNLOAD_DIR when it is a folder, else "Downloads" in the home
// folder (created when missing), else ".".
std::string getDownloadsDir();

}  // namespace tarvik
