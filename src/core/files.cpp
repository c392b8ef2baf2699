/*
 * Wraps POSIX file calls for the program's state files: writes that never leave half a file, reads
 * bounded in size and limited to regular files, folder creation and path checks. writeFileAtomic
 * and createTempFileIn write under names of the form "<name>.tmp-<six letters or digits>", built
 * by atomicTempName or mkostemp. removeStaleTempFiles finds exactly that pattern through
 * isAtomicTempName, so a writer killed midway leaves something the clean-up can find.
 * publishWithoutReplacing and numberedName give a finished temporary file its name without
 * replacing an existing one. System errors become Error values through sysError.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace tarvik {

namespace {
// Builds messages like "open <path>: <strerror text>"; only ENOENT becomes kNotFound and every
// other errno kIo, which is how readFile reports a missing file as kNotFound.
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// "a/b.json" gives "a", "/b.json" gives "/", and a bare "b.json" gives ".", so the temporary file
// lands in the target's own folder, where rename can replace the target in one step.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b.json" gives "b.json"; a path without a slash comes back whole.
std::string_view baseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The byte limit of one name element, used to shorten temporary and numbered names.
constexpr size_t kMaxName = 255;

}  // namespace

// The order is fixed: the mode is set before any data so the final name never shows other
// permissions, and fsync comes before rename so the name never points at data still only in
// memory.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = checkPathText(path); !st) return fail(st.error());
  // mkostemp replaces the trailing "XXXXXX" with unique letters and digits, which keeps the result
  // inside the pattern isAtomicTempName accepts.
  std::string tmp = joinPath(folderOf(path), atomicTempName(baseOf(path), "XXXXXX"));
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  // Every failure after the temporary file exists closes and unlinks it, so an error leaves no
  // leftover.
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError("write", path, err));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  size_t off = 0;
  // write may take fewer bytes than asked; the loop resumes at `off` and retries a call cut short
  // by a signal.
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
  // Within one folder, rename replaces `path` in a single step: readers see the old content or the
  // new, never a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  return {};
}

bool isAtomicTempName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // A name needs at least one byte before ".tmp-" plus six after it: ".tmp-abcdef" is 11 bytes and
  // fails, while "x.tmp-ZZZZZZ" passes.
  if (name.size() <= kMark.size() + 6) return false;
  std::string_view tail = name.substr(name.size() - 6);
  // The mark must sit exactly six bytes from the end, so "a.tmp-a1B2c3.bak" fails.
  if (name.substr(name.size() - 6 - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

namespace {
// Takes ownership of `dirFd`: fdopendir adopts it and closedir closes it, or it is closed directly
// when fdopendir fails. Answers how many files were removed here and below.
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
    // Links are inspected as links, so a link to a folder or file elsewhere is neither entered nor
    // removed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The top folder is depth 0, so folders down to depth 4 are read but none deeper.
      if (depth < 4) {
        // O_NOFOLLOW refuses a link swapped in after fstatat; the recursive call closes the new
        // descriptor.
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removed += removeStaleIn(sub, depth + 1, olderThan);
      }
      continue;
    }
    // Only regular files matching the pattern with an mtime strictly before the cut-off are
    // unlinked, relative to the open folder descriptor.
    if (S_ISREG(st.st_mode) && isAtomicTempName(name) && st.st_mtime < olderThan &&
        ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      ++removed;
  }
  ::closedir(d);
  return removed;
}
}  // namespace

int removeStaleTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  // A folder that cannot be opened counts as nothing removed, not as an error.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // With a `minAge` of 600 s at time T, files changed before T-600 go; a zero or negative `minAge`
  // makes the cut-off the largest time_t, so every matching file qualifies.
  time_t olderThan = minAge.count() <= 0 ? std::numeric_limits<time_t>::max()
                                         : ::time(nullptr) - static_cast<time_t>(minAge.count());
  return removeStaleIn(fd, 0, olderThan);
}

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool claimFolder(const std::string& dir) {
  int fd =
      ::open(joinPath(dir, ".in-use").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Alone when the exclusive lock is free; then shared, like every other
  // running instance holds it. The descriptor stays open until exit.
  bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  (void)::flock(fd, LOCK_SH);
  // A later instance's non-blocking exclusive try fails against this shared lock, so that instance
  // answers false.
  return alone;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  if (auto st = checkPathText(path); !st) return fail(st.error());
  // Non-blocking, and regular files only: a FIFO or a device in place of a
  // state file must neither hang the reader nor feed it forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open", path, errno));
  // The type is checked on the opened descriptor, so the file checked is the file read.
  if (struct stat st; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::invalid("not a regular file: " + path));
  }
  std::string out;
  char buf[65536];
  // Each read asks for at most the 64 KiB buffer or what is left under `limit`: with a limit of 2
  // and content "two", one read of 2 bytes gives "tw".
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
  if (auto st = checkPathText(path); !st) return fail(st.error());
  // Each missing folder is made with `mode` (chmod undoes the umask); the
  // leaf gets `mode` even when it existed.
  std::string cur;
  size_t i = 0;
  // Creates each prefix ending at a slash, then the whole path: "/a/b" visits "" (skipped), "/a"
  // and "/a/b".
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
      if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(sysError("mkdir", cur, err));
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("mkdir", path, errno));
  // A last element that exists as something other than a folder is reported as ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", path, ENOTDIR));
  ::chmod(path.c_str(), mode);
  return {};
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode, bool append) {
  if (auto st = checkPathText(path); !st) return fail(st.error());
  // O_TRUNC empties an existing file first; O_APPEND puts every write at the end.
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

// With the 11-byte suffix ".tmp-a1b2c3", at most 244 bytes of name remain: 255 'n' becomes 244 'n'
// plus the suffix, exactly 255.
std::string atomicTempName(std::string_view name, std::string_view unique) {
  std::string suffix = ".tmp-" + std::string(unique);
  size_t room = kMaxName > suffix.size() ? kMaxName - suffix.size() : 0;
  return std::string(truncateUTF8(name, room)) + suffix;
}

Result<TempFileIn> createTempFileIn(int dirFd, std::string_view stem, std::string_view dirShown) {
  // Three random bytes in hex give the six characters the pattern needs; O_EXCL makes a taken name
  // fail with EEXIST, and only that leads to another try, up to 16.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto bytes = randomBytes(3);
    if (!bytes) return fail(bytes.error());
    std::string name = atomicTempName(stem, hexEncode(*bytes));
    int fd =
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFileIn{fd, std::move(name)};
    if (errno != EEXIST) return fail(sysError("create", joinPath(dirShown, name), errno));
  }
  return fail(sysError("create", std::string(dirShown), EEXIST));
}

Result<int> openFolder(const std::string& dir) {
  // O_PATH gives a handle for the *at calls; with O_DIRECTORY and O_NOFOLLOW a final link is
  // refused, as the tests check.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", dir, errno));
  return fd;
}

std::string numberedName(std::string_view name, int n) {
  // The extension starts at the last dot that does not lead the name.
  size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".bashrc" is all stem.
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot), ext = name.substr(dot);
  std::string mark = " (" + std::to_string(n) + ")";
  // Only the stem is shortened: 255 'r' with n = 1 becomes 251 'r' plus " (1)", 255 bytes in all.
  if (stem.size() + mark.size() + ext.size() > kMaxName) {
    size_t room = kMaxName > mark.size() + ext.size() ? kMaxName - mark.size() - ext.size() : 0;
    stem = truncateUTF8(stem, room);
  }
  return std::string(stem) + mark + std::string(ext);
}

// Owns the temporary file: every failing way out unlinks it, and on success it exists only under
// the answered name.
Result<std::string> publishWithoutReplacing(int dirFd, std::string_view dirShown,
                                            const std::string& tmpName, std::string_view name,
                                            mode_t mode) {
  const std::string shownTmp = joinPath(dirShown, tmpName);
  if (::fchmodat(dirFd, tmpName.c_str(), mode, 0) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return fail(sysError("chmod", shownTmp, err));
  }
  // With report.pdf and report (1).pdf taken, the third try gives "report (2).pdf".
  for (int n = 0; n < 10000; ++n) {
    std::string target = n == 0 ? std::string(name) : numberedName(name, n);
    // renameat2 with RENAME_NOREPLACE is atomic; file systems without it
    // take a hard link, which fails the same way on an existing name.
    if (::renameat2(dirFd, tmpName.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    int err = errno;
    // These errors mean renameat2 or its flag is unavailable, which leads to the link fallback.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
      if (::linkat(dirFd, tmpName.c_str(), dirFd, target.c_str(), 0) == 0) {
        ::unlinkat(dirFd, tmpName.c_str(), 0);
        return target;
      }
      err = errno;
    }
    // Only EEXIST moves on to the next number; any other failure ends the search.
    if (err != EEXIST) {
      ::unlinkat(dirFd, tmpName.c_str(), 0);
      return fail(sysError("rename", joinPath(dirShown, target), err));
    }
  }
  ::unlinkat(dirFd, tmpName.c_str(), 0);
  return fail(Error::io(fmt::format("no free name for {} in {}", name, dirShown)));
}

Status checkPathText(std::string_view path) {
  // A NUL would end the C string the system call sees, so the call would act on a shorter path
  // than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error::invalid("invalid path (holds a NUL byte): " + quote(path)));
  }
  size_t start = 0;
  // Splits on both '/' and '\' and measures each piece; `start` passing the end stops the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > 255) {
      return fail(Error::invalid(fmt::format("file name too long (over 255 bytes): {}", path)));
    }
    start = end + 1;
  }
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  // "dir" and "x" give "dir/x", while "/" and "x" give "/x" with no doubled slash.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

}  // namespace tarvik
