// The process-wide list of secret values (provider keys) that never appear
// in anything the engine shows: tool previews and results are redacted.
// Thread-safe: a reader-writer lock guards the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::engine::secrets {

// Adds a secret of at least 8 bytes (shorter texts are ignored, as are
// repeats).
void Register(std::string_view secret);
// Every occurrence of every registered secret replaced by "[redacted]".
std::string Redact(std::string_view text);
// The registered secrets that occur in the text, in registration order.
std::vector<std::string> Found(std::string_view text);
// What Redact puts in a secret's place.
inline constexpr std::string_view kMarker = "[redacted]";

}  // namespace tarvik::engine::secrets
