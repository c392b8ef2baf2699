// Files the program delivered to the page as file cards (generated
// documents, downloads). A card carries an opaque identifier instead of the
// file's bytes, and /api/download copies the file by that identifier, so big
// files never travel through the page and the page can name no other file.
//
// Thread-safe; the table lives for the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace tarvik {

// A card of a file on disk carries its bytes as a data URI only up to this
// size; bigger files are saved by identifier alone.
inline constexpr int64_t kInlineFileCardBytes = 1 << 20;

// Remembers an absolute file path and answers its identifier (the same one
// for the same path).
std::string rememberDeliveredFile(const std::string& absPath);

// The path behind an identifier; nullopt for an unknown one.
std::optional<std::string> deliveredFilePath(const std::string& id);

// A "file_generated" card with its file remembered: a card whose "path"
// names a file gets its "fileId", and loses its data URI ("url") when the
// file is bigger than kInlineFileCardBytes. Other cards are answered as given.
Json withFileReference(Json card);

}  // namespace tarvik
