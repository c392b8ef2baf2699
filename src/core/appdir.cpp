#include "core/appdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace tarvik {

namespace {
std::string configDir() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, or the state files
  // would follow the current folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  if (std::string h = homeFolder(); !h.empty()) return joinPath(h, ".config");
  return "";
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h && *h == '/' ? std::string(h) : std::string();
}

std::string getDownloadsDir() {
  if (const char* up = std::getenv("USERPROFILE"); up && *up) {
    std::string d = joinPath(up, "Downloads");
    if (isFolder(d)) return d;
  }
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x && isFolder(x)) return x;
  std::string home = homeFolder();
  if (home.empty()) return ".";
  std::string d = joinPath(home, "Downloads");
  (void)makeDirs(d, 0755);  // a failure shows when the file is written
  return d;
}

std::string AppDir() {
  std::string base = configDir();
  if (base.empty()) return ".";
  std::string dir = joinPath(base, "TarvikAi");
  // Asked for by every file path: one system call when the folder is there;
  // made again (with its parents) if it was removed meanwhile.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno == EEXIST) return dir;
  (void)makeDirs(dir, 0755);
  return dir;
}

std::string FilePath(std::string_view name) {
  return joinPath(AppDir(), name);
}

std::string ClientID() {
  std::string path = FilePath("client-id");
  if (auto content = readFile(path, 4096)) {
    std::string t = trim(*content);
    if (t.size() > 15) return t;
  }
  auto bytes = randomBytes(16);
  if (!bytes) return "unknown";
  std::string id = hexEncode(*bytes);
  (void)writeFileAtomic(path, id, 0600);
  return id;
}

}  // namespace tarvik
