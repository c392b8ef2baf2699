/*
 * Opens and changes files only beneath one root folder. ConfinedRoot holds a shared O_PATH
 * descriptor of the root and resolves every relative path from it through resolve. resolve uses
 * openat2 with RESOLVE_BENEATH when the kernel has it, and otherwise, or on EXDEV, falls back to
 * walk, which opens one element at a time without following links and expands each link itself.
 * Operations that act on a name rather than an open file (remove, rename, atomic write, folder
 * creation, lstat) first get the parent folder from parentOf and then make an *at system call on
 * the last name, so that name is never followed. Error messages show the root path joined with the
 * relative text.
 */
#include "core/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"

namespace tarvik {

namespace {

// Limit on link expansions during one walk; the 41st expansion fails with ELOOP.
constexpr int kMaxLinkHops = 40;

// ENOENT maps to kNotFound, which makeDirs relies on to decide it should create a folder; every
// other code maps to kIo.
Error osError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo;
  return Error(std::string(op) + " " + path + ": " + std::strerror(err), kind);
}

Error escapeError(const std::string& path) {
  return Error("path escapes its folder: " + path, ErrorKind::kEscape);
}

// -1: not known yet; 0: missing; 1: present.
std::atomic<int> openat2State{-1};

// Raw system call: it returns the new descriptor, or -1 with errno set.
long sysOpenat2(int dirfd, const char* path, open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof *how);
}

// Empty and "." elements are dropped and ".." is kept for walk to handle: "a//./b/" gives
// {"a","b"}.
std::vector<std::string> splitElements(std::string_view rel) {
  std::vector<std::string> out;
  for (auto& e : splitString(rel, "/"))
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  return out;
}

// readlinkat returns a byte count and adds no terminator, so the buffer is cut to that count.
Result<std::string> readLinkAt(int dirfd, const std::string& name, const std::string& shown) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
  if (n < 0) return fail(osError("readlink", shown, errno));
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace

// The descriptor already held is closed before taking over o's; assigning an object to itself
// changes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The probe runs once and its result is stored in the atomic. Any outcome other than ENOSYS counts
// as support, since only ENOSYS means the call does not exist.
bool kernelHasOpenat2() {
  int state = openat2State.load();
  if (state < 0) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = sysOpenat2(AT_FDCWD, ".", &how);
    state = fd >= 0 || errno != ENOSYS ? 1 : 0;
    if (fd >= 0) ::close(static_cast<int>(fd));
    openat2State.store(state);
  }
  return state == 1;
}

// An open parent folder plus the last name, for the *at calls that must not follow that name.
struct ConfinedRoot::Parent {
  UniqueFd dir;
  std::string name;
};

// O_DIRECTORY makes opening anything but a folder fail. realPath_ stays empty if realpath fails
// and is used only to recognise absolute links. The descriptor is shared, so copies of a root use
// one descriptor, closed with the last copy.
Result<ConfinedRoot> ConfinedRoot::open(const std::string& rootPath, Resolver resolver) {
  int fd = ::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", rootPath, errno));
  ConfinedRoot r;
  r.path_ = rootPath;
  if (char* real = ::realpath(rootPath.c_str(), nullptr)) {
    r.realPath_ = real;
    std::free(real);
  }
  r.root_ = std::make_shared<UniqueFd>(fd);
  r.resolver_ = resolver;
  return r;
}

Result<UniqueFd> ConfinedRoot::resolve(std::string_view rel, int flags, mode_t mode,
                                       std::string_view op) const {
  // A NUL would end the name early at the system call: another file.
  if (auto st = checkPathText(rel); !st) return fail(st.error());
  // Every descriptor handed out is closed on exec, so none leaks into child processes.
  flags |= O_CLOEXEC;
  // Only the automatic resolver uses openat2; any other Resolver value always walks.
  if (resolver_ == Resolver::kAuto && kernelHasOpenat2()) {
    std::string p = rel.empty() ? "." : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with the resolution of "..".
    for (int attempt = 0; attempt < 16; ++attempt) {
      // An empty path means the root itself, and a mode is passed only with O_CREAT. If all 16
      // tries end in EAGAIN, the loop ends and the walk below is used.
      long fd = sysOpenat2(root_->get(), p.c_str(), &how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      // EXDEV: the path leads out, or through an absolute link; the walk
      // below tells the two apart (a link naming a place inside the root
      // by its full path is followed).
      if (errno == EXDEV) break;
      // Any other error, such as ENOENT, is final and no walk is tried.
      if (errno != EAGAIN && errno != EINTR) return fail(osError(op, joinShown(rel), errno));
    }
  }
  return walk(rel, flags, mode, op);
}

// "/w" with "a" and "/w/" with "a" both give "/w/a"; an empty relative path gives the root path
// alone.
std::string ConfinedRoot::joinShown(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ + (path_.ends_with('/') ? "" : "/") + std::string(rel);
}

// One element at a time from the root, never following a link by path: each
// link is read and its target resolved beneath the root the same way.
Result<UniqueFd> ConfinedRoot::walk(std::string_view rel, int flags, mode_t mode,
                                    std::string_view op) const {
  const std::string shown = joinShown(rel);
  std::deque<std::string> todo;
  for (auto& e : splitElements(rel)) todo.push_back(std::move(e));
  std::vector<UniqueFd> stack;  // folders entered below the root
  // The folder in which the next name is looked up: the last folder entered, or the root.
  auto current = [&] { return stack.empty() ? root_->get() : stack.back().get(); };
  int hops = 0;
  auto followLink = [&](const std::string& name) -> Status {
    if (++hops > kMaxLinkHops) return fail(osError(op, shown, ELOOP));
    auto target = readLinkAt(current(), name, shown);
    if (!target) return fail(target.error());
    if (target->empty()) return fail(osError(op, shown, ENOENT));
    std::string_view t = *target;
    if (t[0] == '/') {
      // Absolute: only a place inside the root, named by the root's path,
      // which then resolves from the root's descriptor again.
      std::string_view inside;
      // The target is checked against the given path first, then the real path. It must equal the
      // base or continue with '/' after it; a base of "/" accepts any absolute target. With root
      // "/w", "/w/x" becomes "/x", and "/wx" is rejected.
      for (const std::string& base : {path_, realPath_}) {
        if (base.empty() || !t.starts_with(base)) continue;
        if (t.size() == base.size() || t[base.size()] == '/' || base == "/") {
          inside = t.substr(base.size());
          break;
        }
      }
      // An exact match leaves an empty view that still points into the target, so a null data
      // pointer, not emptiness, marks a target outside the root.
      if (inside.data() == nullptr) return fail(escapeError(shown));
      // Resolution of the absolute target restarts at the root.
      stack.clear();
      t = inside;
    }
    auto parts = splitString(t, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      if (!it->empty() && *it != ".") todo.push_front(std::move(*it));
    return {};
  };

  // A path with no elements, such as "" or ".", opens the root itself; O_CREAT is dropped because
  // there is no name to create.
  if (todo.empty()) {
    int fd = ::openat(root_->get(), ".", flags & ~O_CREAT, mode);
    if (fd < 0) return fail(osError(op, shown, errno));
    return UniqueFd(fd);
  }
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (stack.empty()) return fail(escapeError(shown));
      stack.pop_back();
      continue;
    }
    if (!todo.empty()) {
      // An element before the last one is opened as itself with O_PATH and O_NOFOLLOW, so fstat
      // can show a link; a link is expanded, anything else that is not a folder fails with
      // ENOTDIR.
      int fd = ::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(osError(op, shown, errno));
      UniqueFd held(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) return fail(osError(op, shown, errno));
      if (S_ISLNK(st.st_mode)) {
        if (auto s = followLink(name); !s) return fail(s.error());
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return fail(osError(op, shown, ENOTDIR));
      stack.push_back(std::move(held));
      continue;
    }
    // The last element: opened without following, so a link here is read
    // and resolved like any other.
    int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) {
      int err = errno;
      // These are the codes a no-follow open can give when the name is a link. fstatat confirms
      // the name really is a link before following it, so any other ELOOP is reported as it
      // stands.
      if (err == ELOOP || err == EMLINK || err == ENOTDIR) {
        struct stat st;
        if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          if (auto s = followLink(name); !s) return fail(s.error());
          continue;
        }
      }
      return fail(osError(op, shown, err));
    }
    UniqueFd held(fd);
    if (flags & O_PATH) {
      // O_PATH | O_NOFOLLOW opens a link itself instead of failing.
      struct stat st;
      if (::fstat(fd, &st) != 0) return fail(osError(op, shown, errno));
      if (S_ISLNK(st.st_mode)) {
        if (auto s = followLink(name); !s) return fail(s.error());
        continue;
      }
    }
    return held;
  }
  // The path ended in ".." elements that brought it back to a folder.
  int fd = ::openat(current(), ".", flags & ~O_CREAT, mode);
  if (fd < 0) return fail(osError(op, shown, errno));
  return UniqueFd(fd);
}

// "a/b/c" gives a parent of resolve("a/b") and the name "c"; "c" alone gives the root and "c". The
// parent is fully resolved beneath the root, links included, but the last name is left as it is.
// An empty path is rejected as invalid.
Result<ConfinedRoot::Parent> ConfinedRoot::parentOf(std::string_view rel) const {
  if (auto st = checkPathText(rel); !st) return fail(st.error());
  auto parts = splitElements(rel);
  if (parts.empty()) return fail(Error::invalid("no file name in path: " + joinShown(rel)));
  Parent p;
  p.name = parts.back();
  parts.pop_back();
  auto dir = resolve(joinStrings(parts, "/"), O_PATH | O_DIRECTORY, 0);
  if (!dir) return fail(dir.error());
  p.dir = std::move(*dir);
  return p;
}

Result<UniqueFd> ConfinedRoot::openFile(std::string_view rel, int flags, mode_t mode) const {
  return resolve(rel, flags, mode);
}

Result<struct stat> ConfinedRoot::stat(std::string_view rel) const {
  // Links are followed through resolve, so this describes the target of a link.
  auto fd = resolve(rel, O_PATH, 0, "stat");
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(osError("stat", joinShown(rel), errno));
  return st;
}

Result<struct stat> ConfinedRoot::lstat(std::string_view rel) const {
  // The root has no parent to look in, so it is described through stat.
  if (splitElements(rel).empty()) return stat(rel);
  auto parent = parentOf(rel);
  if (!parent) return fail(parent.error());
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(osError("lstat", joinShown(rel), errno));
  return st;
}

Result<UniqueFd> ConfinedRoot::openRegular(std::string_view rel, struct stat* out) const {
  // Non-blocking: a FIFO planted in the folder must not hang the reader.
  auto fd = resolve(rel, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(osError("stat", joinShown(rel), errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::invalid("not a regular file: " + joinShown(rel)));
  if (out) *out = st;
  return fd;
}

Result<std::string> ConfinedRoot::readFile(std::string_view rel, size_t limit) const {
  return readFile(rel, limit, Context::background());
}

Result<std::string> ConfinedRoot::readFile(std::string_view rel, size_t limit,
                                           const Context& ctx) const {
  auto fd = openRegular(rel);
  if (!fd) return fail(fd.error());
  std::string out;
  char buf[65536];
  // Reads at most limit bytes in 64 KiB chunks, and a longer file is returned cut at limit without
  // an error. The context is checked before each read, and EINTR is retried.
  while (out.size() < limit) {
    if (auto e = ctx.err()) return fail(*e);
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", joinShown(rel), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status ConfinedRoot::writeFile(std::string_view rel, std::string_view data, bool append,
                               mode_t mode) const {
  // Opens with O_TRUNC, or O_APPEND when appending; links in the path are followed beneath the
  // root through resolve.
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | (append ? O_APPEND : O_TRUNC);
  auto fd = resolve(rel, flags, mode);
  if (!fd) return fail(fd.error());
  auto written = writeAll(fd->get(), data, joinShown(rel));
  // A close error is reported only when writing succeeded, so the first error is the one returned.
  if (::close(fd->release()) != 0 && written) return fail(osError("close", joinShown(rel), errno));
  return written;
}

Status ConfinedRoot::writeFileAtomic(std::string_view rel, std::string_view data,
                                     mode_t mode) const {
  // The temporary file is created in the target's own folder, because renameat does not move a
  // file across filesystems.
  auto parent = parentOf(rel);
  if (!parent) return fail(parent.error());
  const std::string shown = joinShown(rel);
  std::string tmp;
  int fd = -1;
  // Four random bytes give six hex characters; O_EXCL makes a name collision fail, and up to 16
  // names are tried.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    auto bytes = randomBytes(4);
    if (!bytes) return fail(bytes.error());
    // The same ".tmp-" pattern as every other atomic write.
    tmp = atomicTempName(parent->name, hexEncode(*bytes).substr(0, 6));
    fd = ::openat(parent->dir.get(), tmp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(osError("open", shown, errno));
  }
  if (fd < 0) return fail(osError("open", shown, EEXIST));
  UniqueFd held(fd);
  auto cleanup = [&](std::string_view op, int err) {
    ::unlinkat(parent->dir.get(), tmp.c_str(), 0);
    return fail(osError(op, shown, err));
  };
  // fchmod ignores the umask, so the final mode is exactly mode; the file is created as 0600 until
  // then.
  if (::fchmod(fd, mode) != 0) return cleanup("chmod", errno);
  if (auto w = writeAll(fd, data, shown); !w) {
    ::unlinkat(parent->dir.get(), tmp.c_str(), 0);
    return w;
  }
  // Syncing before the rename puts the new content on disk before the name points at it.
  if (::fsync(fd) != 0) return cleanup("sync", errno);
  if (::close(held.release()) != 0) return cleanup("close", errno);
  if (::renameat(parent->dir.get(), tmp.c_str(), parent->dir.get(), parent->name.c_str()) != 0)
    return cleanup("rename", errno);
  return {};
}

// For each prefix, such as "a" then "a/b": an existing folder is skipped, and only kNotFound leads
// to creation. EEXIST is accepted because another creator may have made the folder first.
Status ConfinedRoot::makeDirs(std::string_view rel, mode_t mode) const {
  auto parts = splitElements(rel);
  std::string prefix;
  for (auto& part : parts) {
    prefix += (prefix.empty() ? "" : "/") + part;
    auto existing = resolve(prefix, O_PATH | O_DIRECTORY, 0, "mkdir");
    if (existing) continue;
    if (!existing.error().is(ErrorKind::kNotFound)) return fail(existing.error());
    auto parent = parentOf(prefix);
    if (!parent) return fail(parent.error());
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), mode) != 0 && errno != EEXIST)
      return fail(osError("mkdir", joinShown(prefix), errno));
    // Whatever is there now must be a folder beneath the root.
    if (auto again = resolve(prefix, O_PATH | O_DIRECTORY, 0, "mkdir"); !again)
      return fail(again.error());
  }
  return {};
}

// true when the folder was created; false when anything already has that name. Parents are not
// created.
Result<bool> ConfinedRoot::makeNewDir(std::string_view rel, mode_t mode) const {
  auto parent = parentOf(rel);
  if (!parent) return fail(parent.error());
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(osError("mkdir", joinShown(rel), errno));
}

Status ConfinedRoot::remove(std::string_view rel) const {
  const std::string shown = joinShown(rel);
  // An empty relative path removes the root folder itself, by its path rather than its descriptor.
  if (splitElements(rel).empty()) {
    if (::rmdir(path_.c_str()) != 0) return fail(osError("remove", shown, errno));
    return {};
  }
  auto parent = parentOf(rel);
  if (!parent) return fail(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0) return {};
  // unlinkat without AT_REMOVEDIR fails with EISDIR on a folder, which is then removed as a
  // folder; a folder that is not empty fails.
  if (errno != EISDIR) return fail(osError("remove", shown, errno));
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
    return fail(osError("remove", shown, errno));
  return {};
}

namespace {

// Empties the folder open as `dirFd` (which it closes), entry by entry,
// descending only into real folders.
Status emptyFolder(int dirFd, const std::string& shown) {
  // fdopendir takes over the descriptor only on success, so on failure it is closed here.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    int err = errno;
    ::close(dirFd);
    return fail(osError("open", shown, err));
  }
  // All entries are listed before any is removed, so removals do not disturb readdir. The type
  // comes from fstatat without following, so a link to a folder is unlinked, not entered.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool isDir =
        ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::move(name), isDir);
  }
  Status result;
  for (auto& [name, isDir] : entries) {
    std::string path = shown + "/" + name;
    if (isDir) {
      // O_NOFOLLOW makes the open fail if the entry was replaced by a link after it was listed.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = fail(osError("open", path, errno));
        break;
      }
      if (auto s = emptyFolder(sub, path); !s) {
        result = s;
        break;
      }
    }
    // An entry that has already vanished (ENOENT) is not an error; any other failure stops the
    // loop, and that error is returned.
    if (::unlinkat(::dirfd(d), name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      result = fail(osError("remove", path, errno));
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace

// The last name is examined without following it: a folder is emptied and then removed, while a
// link or a file is unlinked itself.
Status ConfinedRoot::removeTree(std::string_view rel) const {
  const std::string shown = joinShown(rel);
  auto parent = parentOf(rel);
  if (!parent) return fail(parent.error());
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(osError("remove", shown, errno));
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(parent->dir.get(), parent->name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", shown, errno));
    if (auto s = emptyFolder(fd, shown); !s) return s;
  }
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) !=
      0)
    return fail(osError("remove", shown, errno));
  return {};
}

// Both parents are resolved beneath the root and neither last name is followed; an error shows the
// source path.
Status ConfinedRoot::rename(std::string_view from, std::string_view to) const {
  auto a = parentOf(from);
  if (!a) return fail(a.error());
  auto b = parentOf(to);
  if (!b) return fail(b.error());
  if (::renameat(a->dir.get(), a->name.c_str(), b->dir.get(), b->name.c_str()) != 0)
    return fail(osError("rename", joinShown(from), errno));
  return {};
}

Result<std::vector<ConfinedRoot::Entry>> ConfinedRoot::list(std::string_view rel) const {
  auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fail(fd.error());
  DIR* d = ::fdopendir(fd->get());
  if (!d) return fail(osError("open", joinShown(rel), errno));
  // The DIR stream now owns the descriptor, so UniqueFd gives it up here; if fdopendir failed,
  // UniqueFd still closes it.
  fd->release();
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // When readdir gives no type, fstatat without following fills it in; a link to a folder counts
    // as not a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  // Sorted by name in byte order, because readdir gives no fixed order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace tarvik
