// File helpers. State files are always written atomically.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Writes to a temporary file in the same folder, sets `mode`, flushes, and
// renames it over `path`, so a crash never leaves half a file.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads at most `limit` bytes. A missing file is kNotFound.
Result<std::string> readFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max());

// Creates the folder and its missing parents.
Status makeDirs(const std::string& path, mode_t mode = 0755);

std::string joinPath(std::string_view a, std::string_view b);

}  // namespace tarvik
