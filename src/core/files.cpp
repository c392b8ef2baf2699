#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace tarvik {

namespace {
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}
}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(sysError("open", path, errno));
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError("write", path, err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  return {};
}

bool isAtomicTempName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() <= kMark.size() + 6) return false;
  std::string_view tail = name.substr(name.size() - 6);
  if (name.substr(name.size() - 6 - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

namespace {
int removeStaleIn(int dirFd, int depth, time_t olderThan) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < 4) {
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removed += removeStaleIn(sub, depth + 1, olderThan);
      }
      continue;
    }
    if (S_ISREG(st.st_mode) && isAtomicTempName(name) && st.st_mtime < olderThan &&
        ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}
}  // namespace

int removeStaleTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return removeStaleIn(fd, 0, ::time(nullptr) - static_cast<time_t>(minAge.count()));
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  // Each missing folder is made with `mode` (chmod undoes the umask); the
  // leaf gets `mode` even when it existed.
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) == 0) {
      ::chmod(cur.c_str(), mode);
    } else if (int err = errno; err != EEXIST) {
      struct stat st;
      if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(sysError("mkdir", cur, err));
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", path, ENOTDIR));
  ::chmod(path.c_str(), mode);
  return {};
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fail(sysError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

}  // namespace tarvik
