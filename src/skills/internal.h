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

// Full paths of the sub-folders of `folder`, in name order; an error when the
// folder cannot be listed.
Result<std::vector<std::string>> subFolders(const std::string& folder);

// Forgets the once-per-process installation, so a test can run it again.
void resetBundleLatchForTesting();

}  // namespace tarvik::skills
