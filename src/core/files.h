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

#include "core/error.h"

namespace tarvik {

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

// A new empty file "<stem>.tmp-XXXXXX" (the pattern removeStaleTempFiles
// knows) in the folder open as `dirFd` (a descriptor, O_PATH is enough),
// open for reading and writing with mode 0600. `dirShown` names the folder in errors.
// The caller owns `fd` and unlinks `name` unless it publishes it.
struct TempFileIn {
  int fd = -1;
  std::string name;  // in its folder
};
Result<TempFileIn> createTempFileIn(int dirFd, std::string_view stem, std::string_view dirShown);

// Gives the finished temporary file `tmpName` of the folder `dirFd` the name
// `name` there, or, when a file of that name exists, the first free one of
// "stem (1).ext", "stem (2).ext", ... An existing file is never replaced,
// even by a racing writer. Sets `mode` and answers the name used; the
// temporary name is gone either way.
Result<std::string> publishWithoutReplacing(int dirFd, std::string_view dirShown,
                                            const std::string& tmpName, std::string_view name,
                                            mode_t mode);

// A folder held open (O_PATH, a final link not followed) for the two calls
// above, so that it cannot be swapped between them. Answers the descriptor.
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
