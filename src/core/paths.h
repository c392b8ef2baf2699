// Lexical path helpers and the real location of a path, shared by every
// piece of code that confines model-supplied paths to a folder.
// Pure functions (realLocation reads the file system); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarvik {

// Lexical clean with "/" separators: repeated separators collapse, "."
// elements go, ".." removes the element before it (kept at the start of a
// relative path, dropped at the root). Empty becomes ".".
std::string cleanPath(std::string_view p);

// `p` made absolute against the working folder, and cleaned.
Result<std::string> absolutePath(std::string_view p);

// Where an absolute, clean path really leads: symbolic links are followed
// (dangling ones too) as far as the path exists; the rest is taken as is.
Result<std::string> realLocation(const std::string& path);

// Byte-wise: `p` is `root` or lies below it (both absolute and clean).
bool isWithin(std::string_view root, std::string_view p);

// Refuses a tool call's arguments when a text that may name a file or reach
// a program (any but file contents) holds a NUL byte: the user would approve
// one name and the system call would see a shorter one.
Status checkArgumentTexts(const Json& args);

}  // namespace tarvik
