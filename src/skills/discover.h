// Skill discovery for the agent engine: the skills a model may open and
// follow, found in the workspace and the user's home folder.
// Pure functions over the file system; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::skills {

struct Skill {
  std::string name;         // the folder name
  std::string description;  // from ParseDescription
  std::string path;         // full path of its SKILL.md
};

// Sub-folders holding a readable SKILL.md in root/.tarvik/skills,
// root/.agents/skills, then the same two below the home folder (when known),
// each folder in name order; a name seen before (ignoring case) is skipped.
// An empty root searches only the home folder.
std::vector<Skill> Discover(const std::string& root);

// The front matter's description; else the first non-blank line (heading
// marks removed); white space collapsed and cut to 300 characters plus "…".
std::string ParseDescription(std::string_view text);

}  // namespace tarvik::skills
