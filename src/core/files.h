// File helpers. State files are always written atomically.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tarvik {

class Context;

// Writes to a temporary file in the same folder, sets `mode`, flushes, and
// renames it over `path`, so a crash never leaves half a file.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The temporary files of writeFileAtomic are named "<target>.tmp-XXXXXX" (six
// letters or digits; see atomicTempName). A process killed while writing leaves one behind;
// this removes those in `dir` and its subfolders (links not followed, at most
// four levels down) that were last changed more than `minAge` ago, so a
// write still running in another process is never touched (a zero `minAge`
// removes them all: for when no other process uses the folder). Answers how
// many were removed.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds minAge);
// True for a name of that pattern.
bool isAtomicTempName(std::string_view name);

// Marks `dir` as used by this process for as long as it runs (a shared lock
// on a file in it, held until exit). True when no other process held it, so
// nothing else can be writing there.
bool claimFolder(const std::string& dir);

// "<name>.tmp-<unique>", the name shortened (on a character boundary) so
// that the whole stays within 255 bytes: a legal name near that limit never
// fails for its temporary one.
std::string atomicTempName(std::string_view name, std::string_view unique);

// Descriptor-level reads and writes for code that holds files open (the
// confined file tools); interrupted calls are retried. `shown` names the
// file in errors.
// Up to `n` bytes at `offset` into `buf`; 0 at the end of the file.
Result<size_t> readAt(int fd, char* buf, size_t n, uint64_t offset, std::string_view shown);
// Up to `n` bytes from the current position; 0 at the end.
Result<size_t> readSome(int fd, char* buf, size_t n, std::string_view shown);
Status writeAll(int fd, std::string_view data, std::string_view shown);
// Everything left in `in` appended to `out`; stops when `ctx` ends.
Status copyContents(const Context& ctx, int in, std::string_view inShown, int out,
                    std::string_view outShown);
// The size of an open file.
Result<uint64_t> openFileSize(int fd, std::string_view shown);

// A new file written under a temporary name "<stem>.tmp-XXXXXX" (the
// pattern removeStaleTempFiles knows, mode 0600) in a folder held open as
// `dirFd`, so nothing half-written ever carries the file's name. `publish`
// gives it its name; a file never published is removed when this goes.
// `dirShown` names the folder in errors. The folder descriptor stays the
// caller's and must outlive this.
class PendingFile {
 public:
  static Result<PendingFile> create(int dirFd, std::string_view dirShown, std::string_view stem);
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  Status append(std::string_view data);
  // Appends a regular file's contents; a final link of `source` is not
  // followed.
  Status appendFileContents(const std::string& source);
  // The first `n` bytes written so far.
  Result<std::string> readBack(size_t n) const;
  // Flushes to disk and gives the file the name `name`, or, when a file of
  // that name exists, the first free one of "stem (1).ext", "stem (2).ext",
  // ... An existing file is never replaced, even by a racing writer. Sets
  // `mode` and answers the name used.
  Result<std::string> publish(std::string_view name, mode_t mode);

  // Where the file is, for messages.
  std::string shownPath() const;

 private:
  PendingFile(int dirFd, std::string dirShown, int fd, std::string name);
  int dirFd_;
  std::string dirShown_;
  int fd_;
  std::string name_;  // the temporary name in the folder; "" once published
};

// A scratch file "<dir>/tarvik-<stem>-XXXXXX<suffix>" in the system's
// temporary folder, created empty (0600) and removed on every way out.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view stem, std::string_view suffix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// A new folder "<parent>/<prefix>XXXXXX" (0700), removed with its contents on
// every way out unless it was renamed away first.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::string& parent, std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// This user may run the file at `path`.
bool isExecutable(const std::string& path);

// `path` as a folder only this user can enter (0700), made when missing.
// Refuses a folder of that name owned by someone else, or a link: for
// folders in a shared place such as /tmp.
Status makePrivateFolder(const std::string& path);

// A folder held open (O_PATH, a final link not followed) for a PendingFile,
// so that it cannot be swapped while the file is written. Answers the
// descriptor.
Result<int> openFolder(const std::string& dir);

// "report.pdf" numbered n: "report (n).pdf"; ".bashrc" gives ".bashrc (n)".
// The stem is shortened (on a character boundary) to keep the name within
// 255 bytes.
std::string numberedName(std::string_view name, int n);

// Refuses a path the file system cannot take as given: a NUL byte, or an
// element longer than 255 bytes. The error names the path.
Status checkPathText(std::string_view path);

// What tells one version of a file from another: a replaced file has a new
// inode, a changed one a new size or change time.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// nullopt when the path cannot be inspected.
std::optional<FileStamp> fileStamp(const std::string& path);

// Reads at most `limit` bytes. A missing file is kNotFound.
Result<std::string> readFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max());

// Creates the folder and its missing parents, each with `mode`; the folder
// itself gets `mode` even when it already existed.
Status makeDirs(const std::string& path, mode_t mode = 0755);

// Writes in place (not atomically): replaces the content, or appends to it.
// A new file gets `mode`; an existing one keeps its own.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                 bool append = false);

std::string joinPath(std::string_view a, std::string_view b);

}  // namespace tarvik
