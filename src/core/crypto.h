// Random bytes, hashing and encodings over libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(size_t n);
std::string hexEncode(std::string_view bytes);
// Raw 32-byte digest.
std::string sha256(std::string_view data);

std::string base64Encode(std::string_view bytes);
// Strict standard Base64 (with padding; line breaks are skipped); an error
// for anything else.
Result<std::string> base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64UrlEncode(std::string_view bytes);

}  // namespace tarvik
