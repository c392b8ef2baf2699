// File helpers. State files are always written atomically.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Writes to a temporary file in the same folder, sets `mode`, flushes, and
// renames it over `path`, so a crash never leaves half a file.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The temporary files of writeFileAtomic are named "<target>.tmp-XXXXXX" (six
// letters or digits). A process killed while writing leaves one behind;
// this removes those in `dir` and its subfolders (links not followed, at most
// four levels down) that were last changed more than `minAge` ago, so a
// write still running in another process is never touched. Answers how many
// were removed.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds minAge);
// True for a name of that pattern.
bool isAtomicTempName(std::string_view name);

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
