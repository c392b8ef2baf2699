/*
 * Gives each server and tool pair a provider-acceptable wire name and a readable dotted name, both
 * stored as keys of one map that lead to the same reference. add builds the wire name from
 * sanitised parts. When that name is too long or already taken, it cuts the name and appends a
 * growing prefix of a SHA-256 digest of the exact pair, which is joined with a NUL so that the
 * split point counts.
 */
#include "engine/mcp/wire_names.h"

#include "core/crypto.h"

namespace tarvik::engine::mcp {

namespace {

constexpr size_t kMaxName = 64;

bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string sanitized(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(safeChar(c) ? c : '_');
  return out;
}

}  // namespace

bool isProviderSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name)
    if (!safeChar(c)) return false;
  return true;
}

const ToolRef& WireNames::add(std::string_view server, std::string_view tool) {
  std::string readable = "mcp." + std::string(server) + "." + std::string(tool);
  // Adding the same pair again returns the stored reference, so its names stay stable for the life
  // of the map.
  if (auto it = byName_.find(readable); it != byName_.end()) return it->second;

  std::string wire = "mcp__" + sanitized(server) + "__" + sanitized(tool);
  // The plain form may be too long, or another pair may sanitise to it
  // ("a.b" and "a_b"): then a digest of the exact pair ends the name.
  std::string digest = hexEncode(sha256(std::string(server) + '\0' + std::string(tool)));
  // For example, a 70-character plain name with hexLen 8 gets a 9-character tail, so the head is
  // cut to 55 and the name is 64 long. Each further clash adds 4 hex digits and cuts the head
  // further.
  for (size_t hexLen = 8; wire.size() > kMaxName || byName_.contains(wire); hexLen += 4) {
    std::string tail = "_" + digest.substr(0, hexLen);
    std::string head = "mcp__" + sanitized(server) + "__" + sanitized(tool);
    wire = head.substr(0, std::min(head.size(), kMaxName - tail.size())) + tail;
  }
  ToolRef ref{std::string(server), std::string(tool), readable, wire};
  byName_[wire] = ref;
  return byName_[readable] = ref;
}

std::optional<ToolRef> WireNames::find(std::string_view name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvik::engine::mcp
