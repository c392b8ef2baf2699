#include "shell/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "core/text.h"

extern char** environ;

namespace tarvik {

bool openInBrowser(const std::string& url) {
  std::string u = trim(url);
  if (!startsWithFold(u, "http://") && !startsWithFold(u, "https://") &&
      !startsWithFold(u, "mailto:"))
    return false;
  pid_t pid;
  const char* argv[] = {"xdg-open", u.c_str(), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0)
    return false;
  // Reap the opener in the background so it does not linger as a zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace tarvik
