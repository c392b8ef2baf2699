// File operations confined beneath one folder, free of the race between
// checking a path and using it.
//
// A path checked first and opened afterwards can be redirected in between
// (a folder swapped for a symbolic link to elsewhere). Here every path is
// resolved by the kernel beneath a descriptor of the root folder, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where the kernel has it and
// else by a walk one element at a time with O_NOFOLLOW, reading each link and
// resolving it beneath the root as well. Creation, removal and renaming then
// act on a descriptor of the parent folder, so the last element is never
// looked up twice. Symbolic links that stay inside the root keep working (an
// absolute one too when it names the root's own path); one that leads
// outside fails with kEscape.
//
// Paths given to a ConfinedRoot are relative, "/"-separated and clean (no
// "..", no "." elements, no leading "/"): callers clean model-supplied text
// first. "" names the root itself.
//
// A ConfinedRoot is immutable after open(); its methods may be called from
// several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

// An owned file descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class ConfinedRoot {
 public:
  enum class Resolver {
    kAuto,  // openat2 when the kernel has it, else the walk
    kWalk,  // always the element-by-element walk
  };

  struct Entry {
    std::string name;
    bool isDir = false;  // from the entry itself: a link to a folder is not a folder
  };

  // Opens the root folder (its own path may contain links: the user chose it).
  static Result<ConfinedRoot> open(const std::string& rootPath,
                                   Resolver resolver = Resolver::kAuto);

  const std::string& path() const { return path_; }

  // Opens `rel` beneath the root with open(2) `flags` (O_CREAT allowed; the
  // last element is created in its confined parent). O_CLOEXEC is added.
  Result<UniqueFd> openFile(std::string_view rel, int flags, mode_t mode = 0644) const;
  // stat(2) of the confined target (links followed, beneath the root).
  Result<struct stat> stat(std::string_view rel) const;
  // lstat(2): the last element itself, a link not followed (the folders
  // before it are resolved beneath the root).
  Result<struct stat> lstat(std::string_view rel) const;
  // At most `limit` bytes of a regular file (anything else is refused:
  // a FIFO or a device would block or never end). Opened without blocking.
  Result<std::string> readFile(std::string_view rel,
                               size_t limit = std::numeric_limits<size_t>::max()) const;
  // The same, ending with the context's error when it ends first.
  Result<std::string> readFile(std::string_view rel, size_t limit, const Context& ctx) const;
  // Opens a regular file for reading, without blocking; anything else is
  // refused. `st` receives its status.
  Result<UniqueFd> openRegular(std::string_view rel, struct stat* st = nullptr) const;
  // Replaces the file's content in place, or appends to it; created when missing.
  Status writeFile(std::string_view rel, std::string_view data, bool append,
                   mode_t mode = 0644) const;
  // Writes a temporary file beside the target and renames it over it.
  Status writeFileAtomic(std::string_view rel, std::string_view data, mode_t mode = 0644) const;
  // Creates the folder and its missing parents.
  Status makeDirs(std::string_view rel, mode_t mode = 0755) const;
  // Creates one folder (its parent must exist); false when an entry of that
  // name already exists, which is left as it is.
  Result<bool> makeNewDir(std::string_view rel, mode_t mode = 0755) const;
  // Removes a file, a link (not its target) or an empty folder. The root
  // itself is removed through its parent's path, as it has no parent beneath it.
  Status remove(std::string_view rel) const;
  Status rename(std::string_view from, std::string_view to) const;
  // Removes a folder with everything below it, or a single entry. Links are
  // removed, never followed.
  Status removeTree(std::string_view rel) const;
  // The folder's entries (without "." and ".."), sorted by name.
  Result<std::vector<Entry>> list(std::string_view rel) const;

 private:
  ConfinedRoot() = default;
  struct Parent;
  // `op` names the operation in error texts ("open", "stat").
  Result<UniqueFd> resolve(std::string_view rel, int flags, mode_t mode,
                           std::string_view op = "open") const;
  Result<UniqueFd> walk(std::string_view rel, int flags, mode_t mode, std::string_view op) const;
  Result<Parent> parentOf(std::string_view rel) const;
  std::string joinShown(std::string_view rel) const;

  std::string path_;
  std::string realPath_;  // the root with its links resolved, at open()
  std::shared_ptr<UniqueFd> root_;
  Resolver resolver_ = Resolver::kAuto;
};

// True when the running kernel resolves paths with openat2 (Linux 5.6+).
bool kernelHasOpenat2();

}  // namespace tarvik
