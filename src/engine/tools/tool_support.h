// What the tools of this folder share: lenient argument reading, result caps
// and the folders that walks skip. Internal to the engine's tool runner.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tarvik::engine::tools {

// What an absent argument reads as.
inline constexpr std::string_view kNil = "<nil>";

// The text form of whatever JSON value the model sent; kNil when absent.
std::string textArg(const Json& input, const char* key);
// True when the argument is present and not null.
bool hasArg(const Json& input, const char* key);
// True when the argument is absent (or null) or its text form is empty.
bool argMissing(const Json& input, const char* key);
// Numbers truncate and count from 0; texts are trimmed decimal integers and
// count above 0; anything else is 0.
int64_t intArg(const Json& input, const char* key);

// A text longer than `cap` bytes cut at a character boundary and followed by
// "\n...(truncated)".
std::string limitText(std::string_view text, size_t cap);

// Dependency and build folders that search, grep and glob walks skip.
bool isSkippedDir(std::string_view name);

// A zero byte within the first 8000 bytes.
bool isBinary(std::string_view data);

// The User-Agent of every web request the tools make.
inline constexpr const char* kWebUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0 Safari/537.36";

}  // namespace tarvik::engine::tools
