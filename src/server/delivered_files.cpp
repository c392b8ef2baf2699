/*
 * Keeps a process-wide, bounded two-way map between absolute file paths and opaque "f_"
 * identifiers. rememberDeliveredFile fills it, and deliveredFilePath reads it back. Both share one
 * Table under its mutex, so a path and its identifier are always added and evicted together.
 * withFileReference stamps a card with its path's identifier and clears the inline URL of a large
 * file.
 */
#include "server/delivered_files.h"

#include <deque>
#include <map>
#include <mutex>

#include "core/crypto.h"

namespace tarvik {

namespace {

// Bounded: the oldest entries go first. Their cards still save small files
// through their data URIs.
constexpr size_t kMaxEntries = 10000;

struct Table {
  std::mutex mu;
  std::map<std::string, std::string> pathById;  // GUARDED_BY(mu)
  std::map<std::string, std::string> idByPath;  // GUARDED_BY(mu)
  std::deque<std::string> order;                // GUARDED_BY(mu), ids oldest first
};

Table& table() {
  // The table is allocated once on first use and never freed.
  static Table* t = new Table();  // lives for the process
  return *t;
}

}  // namespace

std::string rememberDeliveredFile(const std::string& absPath) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // A path already known answers its existing identifier, so order holds each identifier once.
  if (auto it = t.idByPath.find(absPath); it != t.idByPath.end()) return it->second;
  auto random = randomBytes(16);
  // The identifier is "f_" plus the hex of 16 random bytes; if no random bytes are available, it
  // falls back to the first 16 of the path's sha256 output.
  std::string id = "f_" + hexEncode(random ? *random : sha256(absPath).substr(0, 16));
  t.pathById[id] = absPath;
  t.idByPath[absPath] = id;
  t.order.push_back(id);
  // The 10,001st distinct path evicts the oldest one from both maps, and that old identifier then
  // answers nullopt.
  if (t.order.size() > kMaxEntries) {
    const std::string old = t.order.front();
    t.order.pop_front();
    t.idByPath.erase(t.pathById[old]);
    t.pathById.erase(old);
  }
  return id;
}

Json withFileReference(Json card) {
  std::string path = jsonText(card, "path");
  if (path.empty()) return card;
  card["fileId"] = rememberDeliveredFile(path);
  auto size = card.find("size");
  // Only a numeric size is compared: 2,000,000 exceeds 1,048,576, so "url" is emptied, while a
  // missing or text size keeps it.
  if (size != card.end() && size->is_number() && size->get<double>() > kInlineFileCardBytes)
    card["url"] = "";
  return card;
}

std::optional<std::string> deliveredFilePath(const std::string& id) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.pathById.find(id);
  if (it == t.pathById.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvik
