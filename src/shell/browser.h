// Opening addresses in the user's default browser.
#pragma once

#include <string>

namespace tarvik {

// Opens an http, https or mailto address with xdg-open, without a shell.
// False for any other scheme or when the opener cannot be started.
bool openInBrowser(const std::string& url);

}  // namespace tarvik
