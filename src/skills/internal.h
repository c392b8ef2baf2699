// Private to the skills library and its tests: the built-in skill files
// compiled into the program and helpers shared by the two discoveries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarvik::skills {

struct BundledFile {
  std::string path;  // "slug/SKILL.md", relative to the bundle, "/" separated
  std::string_view data;
};

// Every embedded file, in path order. Generated at build time.
const std::vector<BundledFile>& bundledSkillFiles();

// The installation step on an explicit bundle and user skills folder.
Status materializeSkills(const std::vector<BundledFile>& bundle, const std::string& userDir);

// One skill folder with its SKILL.md text.
struct SkillFile {
  std::string slug;  // the folder's name
  std::string path;  // full path of its SKILL.md
  std::string text;
};

// The skill folders of `base`/`rel`, in name order, read beneath `base`: a
// link that leads out of `base` is not followed, and a SKILL.md that is not
// a regular file (a FIFO, a device) is passed over without blocking.
// Folders without a readable SKILL.md are left out.
std::vector<SkillFile> readSkillFolders(const std::string& base, const std::string& rel);

// Forgets the once-per-process installation, so a test can run it again.
void resetBundleLatchForTesting();

}  // namespace tarvik::skills
