/*
 * Lists, saves and deletes skills, merging the workspace's project folders, the user skills folder
 * and the bundled folder into one list. ListSkills first triggers the once-per-process
 * installation of built-in skills, then reads each folder in priority order. A case-insensitive
 * slug seen earlier hides later ones, and version data is attached from skills.lock.json.
 * SaveSkill and DeleteSkill work only inside the user skills folder, after validateSlug confines
 * the name. folderDigest produces the same hash as the installer's digest of a skill's direct
 * files, which is how unchanged installed copies are recognised.
 */
#include "skills/library.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "core/appdir.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "skills/discover.h"
#include "skills/internal.h"

namespace tarvik::skills {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBodyBytes = 8192;
constexpr size_t kNameLines = 40;

std::string cutBody(std::string_view text) {
  if (text.size() <= kBodyBytes) return std::string(text);
  return std::string(truncateUTF8(text, kBodyBytes)) + "\n…";
}

// Looks at the first 40 lines of the already cut body for a "name:" key in any case and strips the
// quotes and backticks around it: `name: "My Skill"` gives My Skill. A value made only of quotes
// gives "". Without such a line, slug my-skill becomes "my skill".
std::string displayName(std::string_view body, const std::string& slug) {
  std::vector<std::string> lines = splitString(body, "\n");
  if (lines.size() > kNameLines) lines.resize(kNameLines);
  for (const auto& raw : lines) {
    std::string line = trim(raw);
    if (line == "---" || !startsWithFold(line, "name:")) continue;
    std::string v = trim(std::string_view(line).substr(5));
    if (v.empty()) continue;
    size_t a = v.find_first_not_of("\"'`");
    if (a == std::string::npos) return "";
    size_t b = v.find_last_not_of("\"'`");
    return v.substr(a, b - a + 1);
  }
  return replaceAll(slug, "-", " ");
}

// "bundled" and any unknown source share rank 2.
int sourceRank(const std::string& source) {
  if (source == "project") return 0;
  if (source == "user") return 1;
  return 2;
}

std::string lockPath() {
  return FilePath("skills.lock.json");
}

// The registry lock; unreadable or invalid counts as empty.
Json readLock() {
  // A missing file reads as an empty object, so a first run has no versions.
  auto text = readFile(lockPath());
  if (!text) return Json::object();
  auto j = parseJSON(*text);
  return j && j->is_object() ? *j : Json::object();
}

Status validateSlug(const std::string& userDir, const std::string& raw) {
  std::string slug = trim(raw);
  Error bad = Error::invalid("invalid skill name");
  // "." and ".." name the skills folder itself or its parent: saving there
  // would write a loose file and deleting would remove every skill.
  if (slug.empty() || slug == "." || slug == ".." || slug.find_first_of("/\\") != std::string::npos)
    return fail(bad);
  if (slug.find('\0') != std::string::npos) return fail(bad);
  // A final check on the cleaned path: SKILL.md must lie strictly inside userDir, not at it.
  std::string target = cleanPath(joinPath(joinPath(userDir, slug), "SKILL.md"));
  std::string dir = cleanPath(userDir);
  if (!isWithin(dir, target) || target == dir) return fail(bad);
  return {};
}

// Must match the marker name materializeOne writes, or DeleteSkill would leave the marker behind.
std::string markerPath(const std::string& userDir, const std::string& slug) {
  return joinPath(userDir, slug + ".builtin.sha256");
}

}  // namespace

Json toJson(const SkillInfo& s) {
  Json j = Json::object();
  j["slug"] = s.slug;
  j["name"] = s.name;
  j["description"] = s.description;
  j["source"] = s.source;
  j["path"] = s.path;
  if (!s.version.empty()) j["version"] = s.version;
  j["editable"] = s.editable;
  if (!s.installedAt.empty()) j["installedAt"] = s.installedAt;
  if (!s.body.empty()) j["body"] = s.body;
  return j;
}

std::string userSkillsDir() {
  return FilePath("skills");
}

std::vector<SearchPath> SearchPaths(const std::string& workspace) {
  std::vector<SearchPath> out;
  if (!isBlank(workspace)) {
    out.push_back({joinPath(workspace, ".tarvik/skills"), "project"});
    out.push_back({joinPath(workspace, ".agents/skills"), "project"});
  }
  out.push_back({userSkillsDir(), "user"});
  out.push_back({FilePath("skillbundle"), "bundled"});
  return out;
}

std::vector<SkillInfo> ListSkills(const std::string& workspace) {
  // Built-ins are installed into the user skills folder, so they are listed with source "user".
  // The latch's result is ignored and listing goes on.
  bundleMaterializedOnce();
  Json lock = readLock();
  // SearchPaths' folders, each read beneath the folder it belongs to: the
  // workspace's skills never through a link that leads out of it.
  struct Source {
    std::string base, rel, source;
  };
  std::vector<Source> sources;
  if (!isBlank(workspace)) {
    sources.push_back({workspace, ".tarvik/skills", "project"});
    sources.push_back({workspace, ".agents/skills", "project"});
  }
  sources.push_back({userSkillsDir(), "", "user"});
  sources.push_back({FilePath("skillbundle"), "", "bundled"});
  std::vector<SkillInfo> out;
  std::set<std::string> taken;
  for (const auto& [base, rel, source] : sources) {
    for (auto& f : readSkillFolders(base, rel)) {
      // Earlier sources win: a project "Foo" hides a user "foo".
      if (!taken.insert(toLowerASCII(f.slug)).second) continue;
      SkillInfo s;
      s.slug = f.slug;
      s.body = cutBody(f.text);
      // Taken from the cut body, so a name line past 8192 bytes is not seen.
      s.name = displayName(s.body, f.slug);
      s.description = ParseDescription(f.text);
      s.source = source;
      s.path = f.path;
      s.editable = source != "bundled";
      // Lock entries are looked up by the exact slug, case-sensitive.
      if (auto it = lock.find(f.slug); it != lock.end() && it->is_object()) {
        s.version = jsonText(*it, "version");
        s.installedAt = jsonText(*it, "installedAt");
      }
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillInfo& a, const SkillInfo& b) {
    int ra = sourceRank(a.source), rb = sourceRank(b.source);
    if (ra != rb) return ra < rb;
    // Different sources of equal rank keep their listed order. Slugs compare byte-wise, so "Zeta"
    // sorts before "alpha".
    if (a.source != b.source) return false;
    return a.slug < b.slug;
  });
  return out;
}

Status SaveSkill(const std::string&, const std::string& rawSlug, const std::string& body) {
  std::string dir = userSkillsDir();
  if (auto st = validateSlug(dir, rawSlug); !st) return st;
  std::string folder = joinPath(dir, trim(rawSlug));
  if (auto st = makeDirs(folder, 0755); !st) return st;
  // The user's own text: readable by the owner only.
  return writeFileAtomic(joinPath(folder, "SKILL.md"), body, 0600);
}

Status DeleteSkill(const std::string&, const std::string& rawSlug) {
  std::string dir = userSkillsDir();
  if (auto st = validateSlug(dir, rawSlug); !st) return st;
  std::string slug = trim(rawSlug);
  std::string folder = joinPath(dir, slug);
  std::error_code ec;
  // A folder without SKILL.md counts as not installed and is left in place.
  if (!fs::exists(joinPath(folder, "SKILL.md"), ec))
    return fail(Error::notFound("that skill is not installed in your skills folder"));
  fs::remove_all(folder, ec);
  if (ec) return fail(Error::io("remove " + folder + ": " + ec.message()));
  // The marker's removal error is ignored; the skill itself is already gone.
  fs::remove(markerPath(dir, slug), ec);
  // Only an existing entry is written back: an unreadable lock stays as it was.
  Json lock = readLock();
  // erase answers 0 when the slug has no entry, and then nothing is written.
  if (lock.erase(slug) == 0) return {};
  return writeFileAtomic(lockPath(), encodeJSON(lock, JsonStyle::kIndented), 0600);
}

Result<std::string> folderDigest(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(Error::notFound(folder + ": not a folder"));
  std::vector<std::string> files;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Entries whose type cannot be read are hashed as files. The per-entry error is kept apart so
    // it does not end the walk.
    if (!it->is_directory(typeError)) files.push_back(it->path().string());
  }
  if (ec) return fail(Error::io(folder + ": " + ec.message()));
  std::sort(files.begin(), files.end());
  Sha256 h;
  for (const auto& f : files) {
    auto data = readFile(f);
    if (!data) return fail(data.error());
    std::string rel = fs::path(f).lexically_relative(folder).generic_string();
    h.update(rel);
    // The explicit length keeps the NUL. A bare "\0" would become an empty view and let "ab"+"c"
    // collide with "a"+"bc".
    h.update(std::string_view("\0", 1));
    h.update(std::to_string(data->size()));
    h.update(std::string_view("\0", 1));
    h.update(*data);
  }
  return hexEncode(h.finish());
}

Status MaterializeBundledSkills() {
  return materializeSkills(bundledSkillFiles(), userSkillsDir());
}

namespace {
std::mutex latchMu;
std::optional<bool> latchResult;  // guarded by latchMu
}  // namespace

bool bundleMaterializedOnce() {
  std::lock_guard lock(latchMu);
  // The mutex is held for the whole installation, so concurrent callers wait and share one result.
  // A failure is latched too and is not retried until the test reset.
  if (!latchResult) latchResult = MaterializeBundledSkills().has_value();
  return *latchResult;
}

void resetBundleLatchForTesting() {
  std::lock_guard lock(latchMu);
  latchResult.reset();
}

}  // namespace tarvik::skills
