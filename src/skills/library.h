// The skills library behind the settings page: listing, saving and deleting
// skills, and installing the built-in skills into the user's skills folder.
// Every function is safe to call from several threads; saves are atomic per
// file, and the built-in installation runs at most once per process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarvik::skills {

struct SkillInfo {
  std::string slug;
  std::string name;
  std::string description;
  std::string source;  // "project", "user" or "bundled"
  std::string path;
  std::string version;  // from skills.lock.json
  bool editable = true;
  std::string installedAt;  // from skills.lock.json
  std::string body;         // cut to 8192 bytes plus "\n…"
};

// Record order; version, installedAt and body are left out when empty.
Json toJson(const SkillInfo& s);

struct SearchPath {
  std::string folder;
  std::string source;
};

// The folders the page's list reads, in priority order: the workspace's
// .tarvik/skills and .agents/skills (when the workspace is not blank), the
// user skills folder, then "skillbundle" in the application data folder.
std::vector<SearchPath> SearchPaths(const std::string& workspace);

// The application data folder's "skills".
std::string userSkillsDir();

// Installs the built-in skills first (once per process), then lists every
// skill of SearchPaths; a slug taken by an earlier folder (ignoring case)
// hides later ones. Sorted by source (project, user, the rest), then slug.
std::vector<SkillInfo> ListSkills(const std::string& workspace);

// Writes the user skills folder's slug/SKILL.md atomically. The workspace is
// not used.
Status SaveSkill(const std::string& workspace, const std::string& slug, const std::string& body);
// Removes a skill of the user skills folder with its marker and lock entry.
Status DeleteSkill(const std::string& workspace, const std::string& slug);

// Installs the built-in skills the user neither has nor removed, and brings
// unchanged installed copies up to date. Edited copies are never touched.
Status MaterializeBundledSkills();
// MaterializeBundledSkills at most once per process; whether that run
// succeeded.
bool bundleMaterializedOnce();

// SHA-256 over every file below the folder (relative path, NUL, size, NUL,
// bytes, in path order), as 64 lower-case hex characters.
Result<std::string> folderDigest(const std::string& folder);

}  // namespace tarvik::skills
