// The way back from an agent's change: the engine copies a file into
// ".tarvik/snapshots/<stamp>/<relative path>" before it writes, edits or
// deletes it. These endpoints list a file's copies and put one back.
//
// Stamp folder names are opaque: only their order (the order of the
// changes) is used, never their text. Every read and write goes through a
// ConfinedRoot of the workspace, like the engine's own.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/confined_fs.h"
#include "core/text.h"
#include "server/api_types.h"
#include "server/endpoints.h"

namespace tarvik {

namespace {

constexpr std::string_view kSnapshots = ".tarvik/snapshots";
// A change the agent made lands right after its copy was taken; a file
// modified later than this after the copy was changed again since.
constexpr int64_t kSameChangeMs = 2000;

int64_t mtimeMs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct Target {
  std::optional<ConfinedRoot> root;
  std::string rel;  // the file, relative to the workspace
};

// The workspace and the file in it that a request names.
Result<Target> targetOf(std::string_view workspaceText, std::string_view pathText) {
  std::string ws = verifyWorkspace(workspaceText);
  if (ws.empty()) return fail("no workspace folder is open", ErrorKind::kInvalid);
  std::string asked = trim(pathText);
  if (asked.empty()) return fail("no file named", ErrorKind::kInvalid);
  namespace fs = std::filesystem;
  fs::path root = fs::path(ws).lexically_normal();
  fs::path p = fs::path(asked).lexically_normal();
  if (p.is_relative()) p = (root / p).lexically_normal();
  std::string rel = p.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../"))
    return fail("file is outside the workspace: " + p.string(), ErrorKind::kEscape);
  if (rel == ".tarvik" || rel.starts_with(".tarvik/"))
    return fail("the agent's own files have no versions", ErrorKind::kInvalid);
  auto opened = ConfinedRoot::open(ws);
  if (!opened) return fail(opened.error());
  Target t;
  t.root.emplace(std::move(*opened));
  t.rel = std::move(rel);
  return t;
}

struct Version {
  std::string id;  // the stamp folder
  int64_t savedMs = 0;
  int64_t size = 0;
};

// The file's copies taken at or after `sinceMs`, oldest first.
std::vector<Version> versionsOf(const ConfinedRoot& root, const std::string& rel, int64_t sinceMs) {
  std::vector<Version> out;
  auto stamps = root.list(kSnapshots);
  if (!stamps) return out;
  for (auto& e : *stamps) {  // sorted by name: the order of the changes
    if (!e.isDir) continue;
    auto st = root.lstat(std::string(kSnapshots) + "/" + e.name + "/" + rel);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (mtimeMs(*st) < sinceMs) continue;
    out.push_back({e.name, mtimeMs(*st), static_cast<int64_t>(st->st_size)});
  }
  return out;
}

Json currentJSON(const ConfinedRoot& root, const std::string& rel) {
  auto st = root.lstat(rel);
  if (!st || !S_ISREG(st->st_mode)) return jsonMap({{"exists", false}});
  return jsonMap({{"exists", true},
                  {"modifiedMs", mtimeMs(*st)},
                  {"size", static_cast<int64_t>(st->st_size)}});
}

int64_t sinceOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

ApiResponse listVersions(const ApiRequest& req) {
  auto t = targetOf(req.queryValue("workspace"), req.queryValue("path"));
  if (!t) return jsonError(400, t.error().message());
  int64_t since = 0;
  if (auto s = trim(req.queryValue("since")); !s.empty()) since = std::atoll(s.c_str());
  Json versions = Json::array();
  for (auto& v : versionsOf(*t->root, t->rel, since))
    versions.push_back(jsonMap({{"id", v.id}, {"savedMs", v.savedMs}, {"size", v.size}}));
  return writeJSON(200, jsonMap({{"current", currentJSON(*t->root, t->rel)},
                                 {"path", t->rel},
                                 {"versions", versions}}));
}

// Puts back the file as it was before one change of an agent turn: the
// `nth` copy taken since `since` (the turn's start), or no file at all when
// the change `created` it. A file changed again since that change is left
// alone unless `force` says the user agreed.
ApiResponse restoreVersion(const ApiRequest& req) {
  auto body = parseJSON(req.body);
  if (!body || !body->is_object()) return jsonError(400, "invalid body");
  const Json& b = *body;
  auto t = targetOf(jsonText(b, "workspace"), jsonText(b, "path"));
  if (!t) return jsonError(400, t.error().message());
  const ConfinedRoot& root = *t->root;
  int64_t since = b.contains("since") ? sinceOf(b["since"]) : 0;
  int64_t nth = b.contains("nth") && b["nth"].is_number_integer() ? b["nth"].get<int64_t>() : 0;
  bool created = b.contains("created") && b["created"] == true;
  bool force = b.contains("force") && b["force"] == true;
  if (nth < 0) return jsonError(400, "nth must not be negative");

  auto versions = versionsOf(root, t->rel, since);
  auto current = root.lstat(t->rel);
  bool exists = current && S_ISREG(current->st_mode);
  if (current && !exists) return jsonError(400, "not a plain file: " + t->rel);

  if (created) {
    // The change made the file: its previous version is no file. Copies
    // taken after it mean it was changed again.
    if (!exists) return writeJSON(200, jsonMap({{"ok", true}, {"removed", false}}));
    // Removing a file always asks first; copies beyond the earlier changes
    // of this turn mean it was changed again after it was made.
    if (!force) {
      return writeJSON(409, jsonMap({{"error", "This would remove " + t->rel + "."},
                                     {"newer", versions.size() > static_cast<size_t>(nth)},
                                     {"current", currentJSON(root, t->rel)}}));
    }
    if (auto st = root.remove(t->rel); !st) return jsonError(400, st.error().message());
    return writeJSON(200, jsonMap({{"ok", true}, {"removed", true}}));
  }

  if (static_cast<size_t>(nth) >= versions.size())
    return jsonError(404, "no earlier version of " + t->rel + " was kept");
  const Version& v = versions[nth];
  // Changed since: a later copy (a later change), or a file newer than the change.
  bool newer = static_cast<size_t>(nth) + 1 < versions.size() ||
               (exists && mtimeMs(*current) > v.savedMs + kSameChangeMs);
  if (newer && !force) {
    return writeJSON(409, jsonMap({{"error", t->rel + " was changed again after this step."},
                                   {"newer", true},
                                   {"current", currentJSON(root, t->rel)}}));
  }
  auto data = root.readFile(std::string(kSnapshots) + "/" + v.id + "/" + t->rel);
  if (!data) return jsonError(400, "cannot read the kept version: " + data.error().message());
  if (auto slash = t->rel.rfind('/'); slash != std::string::npos) {
    if (auto st = root.makeDirs(t->rel.substr(0, slash), 0755); !st)
      return jsonError(400, st.error().message());
  }
  if (auto st = root.writeFileAtomic(t->rel, *data, 0644); !st)
    return jsonError(400, "cannot restore " + t->rel + ": " + st.error().message());
  return writeJSON(200, jsonMap({{"ok", true}, {"restored", v.id}}));
}

}  // namespace

void registerSnapshotEndpoints(Router& router, const ApiServices&) {
  router.add("/api/snapshots", [](const ApiRequest& r) {
    if (r.method != "GET") return jsonError(405, "method not allowed");
    return listVersions(r);
  });
  router.add("/api/snapshots/restore", [](const ApiRequest& r) {
    if (r.method != "POST") return jsonError(405, "method not allowed");
    return restoreVersion(r);
  });
}

}  // namespace tarvik
