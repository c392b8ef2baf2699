// Registry files of MCP servers, their merge, and the approvals of servers
// that a workspace declares itself.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/appdir.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/mcp/mcp.h"

namespace tarvik::engine::mcp {

namespace {

// Names are compared trimmed and lower-cased, so " Git " and "git" count as the same server.
std::string nameKey(std::string_view name) {
  return toLowerASCII(trim(name));
}

std::string approvalsPath() {
  return FilePath("mcp-approvals.json");
}

// One approval: the workspace and the exact command line.
Json approvalRecord(std::string_view root, const Server& s) {
  // The workspace is stored as an absolute path when it resolves, and as given otherwise. A
  // relative and an absolute spelling of one folder therefore match only when resolution succeeds.
  std::string folder = absolutePath(root).value_or(std::string(root));
  return Json{{"workspace", folder},
              {"name", s.Name},
              {"command", s.Command},
              {"args", s.Args},
              {"url", s.URL}};
}

// A missing or blank file means no approvals. A file that does not parse, or has no "approved"
// array, is an error: isApproved then denies, and rememberApproval starts over. Reads are capped
// at 4 MiB.
Result<Json> readApprovals() {
  auto text = readFile(approvalsPath(), 4 << 20);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return Json::array();
    return fail(text.error());
  }
  if (isBlank(*text)) return Json::array();
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object() || !(*parsed)["approved"].is_array()) {
    return fail(Error::invalid("mcp-approvals.json is not valid"));
  }
  return (*parsed)["approved"];
}

// The name takes no part in the match. An approval holds under any name, as long as workspace,
// command, args and url are present and equal in both records.
bool sameCommandLine(const Json& a, const Json& b) {
  for (const char* k : {"workspace", "command", "args", "url"}) {
    if (!a.contains(k) || !b.contains(k) || a[k] != b[k]) return false;
  }
  return true;
}

// One process-wide lock serialises the read-modify-write of the approvals file between isApproved
// and rememberApproval. It does nothing about other processes.
std::mutex& approvalsMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Command is always written, even when empty; args and url only when set.
Json toJSON(const Server& s) {
  Json j{{"name", s.Name}, {"command", s.Command}};
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.URL.empty()) j["url"] = s.URL;
  return j;
}

// Missing keys leave the fields at their defaults. Any error gathered by the field reader fails
// the whole entry.
Result<Server> serverFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("a server entry must be an object"));
  Server s;
  JsonFields f(j);
  f.get("name", s.Name);
  f.get("command", s.Command);
  f.get("args", s.Args);
  f.get("url", s.URL);
  if (auto st = f.status(); !st) return fail(st.error());
  return s;
}

// A missing or blank file, or an absent or null "servers" key, gives an empty list. One bad entry
// fails the whole file rather than being skipped. Reads are capped at 8 MiB.
Result<std::vector<Server>> readRegistry(const std::string& path) {
  auto text = readFile(path, 8 << 20);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return std::vector<Server>{};
    return fail(text.error());
  }
  if (isBlank(*text)) return std::vector<Server>{};
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object())
    return fail(Error::invalid("expected an object with a \"servers\" list"));
  std::vector<Server> out;
  auto it = parsed->find("servers");
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return fail(Error::invalid("\"servers\" must be a list"));
  for (const auto& entry : *it) {
    auto s = serverFromJSON(entry);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Status writeRegistry(const std::string& path, const std::vector<Server>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(toJSON(s));
  // The parent folder is created first, so a registry can be written where none existed.
  if (auto st = makeDirs(std::filesystem::path(path).parent_path().string(), 0755); !st) return st;
  return writeFileAtomic(path, encodeJSON(Json{{"servers", list}}, JsonStyle::kIndented), 0600);
}

std::string projectRegistryPath(std::string_view root) {
  return joinPath(joinPath(root, ".tarvik"), "mcp.json");
}

std::string homeRegistryPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return joinPath(joinPath(home, ".tarvik"), "mcp.json");
}

std::string appRegistryPath() {
  return FilePath("mcp.json");
}

// Files are read from the most specific to the least: project, home folder, then app folder. The
// first server with a given name key wins, and later ones with that key are dropped. Unreadable or
// invalid files are skipped silently, and so are blank names.
std::vector<SourcedServer> ListServers(std::string_view root) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!isBlank(root)) files.emplace_back("project", projectRegistryPath(root));
  if (auto home = homeRegistryPath(); !home.empty()) files.emplace_back("cli", home);
  files.emplace_back("app", appRegistryPath());

  std::vector<SourcedServer> out;
  std::set<std::string> seen;
  for (const auto& [source, path] : files) {
    auto servers = readRegistry(path);
    if (!servers) continue;
    for (auto& s : *servers) {
      std::string key = nameKey(s.Name);
      if (key.empty() || !seen.insert(key).second) continue;
      out.push_back({std::move(s), source, path});
    }
  }
  return out;
}

std::vector<Server> Discover(std::string_view root) {
  std::vector<Server> out;
  for (auto& s : ListServers(root)) out.push_back(std::move(s.server));
  return out;
}

// Any failure to read the approvals file counts as not approved.
bool isApproved(std::string_view root, const Server& s) {
  std::lock_guard lock(approvalsMutex());
  auto list = readApprovals();
  if (!list) return false;
  Json want = approvalRecord(root, s);
  for (const auto& a : *list) {
    if (sameCommandLine(a, want)) return true;
  }
  return false;
}

Status rememberApproval(std::string_view root, const Server& s) {
  std::lock_guard lock(approvalsMutex());
  auto list = readApprovals();
  // A damaged file is replaced: approvals can be given again, nothing else
  // lives there.
  Json approved = list ? *list : Json::array();
  Json want = approvalRecord(root, s);
  // An identical record already present makes this a no-op, so repeated approvals do not pile up.
  for (const auto& a : approved) {
    if (sameCommandLine(a, want)) return {};
  }
  approved.push_back(want);
  // The whole list is rewritten while the same lock as the read is still held, so a concurrent
  // approval in this process is not lost.
  if (auto st = makeDirs(AppDir(), 0755); !st) return st;
  return writeFileAtomic(approvalsPath(),
                         encodeJSON(Json{{"approved", approved}}, JsonStyle::kIndented), 0600);
}

}  // namespace tarvik::engine::mcp
