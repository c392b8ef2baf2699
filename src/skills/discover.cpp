#include "skills/discover.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/confined_fs.h"
#include "core/files.h"
#include "core/text.h"
#include "skills/internal.h"

namespace tarvik::skills {

namespace {

constexpr size_t kDescriptionChars = 300;

bool isFence(std::string_view line) {
  return trimView(line) == "---";
}

// Collapses white space and keeps the first 300 characters (not bytes).
std::string capDescription(std::string_view text) {
  std::string s = collapseSpaces(text);
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < kDescriptionChars) {
    size_t n = decodeUTF8(s, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (i >= s.size()) return s;
  return s.substr(0, i) + "…";
}

std::string stripQuotePair(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Index of the first line after the front matter, or 0 when there is none.
size_t frontMatterEnd(const std::vector<std::string>& lines) {
  size_t i = 0;
  while (i < lines.size() && isBlank(lines[i])) ++i;
  if (i == lines.size() || !isFence(lines[i])) return 0;
  for (++i; i < lines.size(); ++i)
    if (isFence(lines[i])) return i + 1;
  return lines.size();
}

std::string frontMatterDescription(const std::vector<std::string>& lines) {
  size_t end = frontMatterEnd(lines);
  if (end == 0) return "";
  size_t i = 0;
  while (isBlank(lines[i])) ++i;
  std::string desc;
  bool continuation = false;
  constexpr std::string_view kKey = "description:";
  for (++i; i < end; ++i) {
    std::string line = trim(lines[i]);
    if (line == "---") break;
    if (startsWithFold(line, kKey)) {
      std::string v = stripQuotePair(trim(std::string_view(line).substr(kKey.size())));
      if (v.empty() || v == ">" || v == "|" || v == ">-" || v == "|-") {
        desc.clear();
        continuation = true;
      } else {
        desc = v;
      }
    } else if (!line.empty() && continuation) {
      // Block scalars fold their lines into one; later keys are folded in
      // too, since the block has no reliable end marker here.
      if (!desc.empty()) desc += ' ';
      desc += line;
    }
  }
  return trim(desc);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h == '/' ? std::string(h) : "";
}

}  // namespace

std::vector<SkillFile> readSkillFolders(const std::string& base, const std::string& rel) {
  // Enough for any front matter and the page's body excerpt.
  constexpr size_t kSkillFileLimit = 256 << 10;
  std::vector<SkillFile> out;
  auto root = ConfinedRoot::open(base);
  if (!root) return out;
  auto entries = root->list(rel);
  if (!entries) return out;
  const std::string folder = rel.empty() ? base : joinPath(base, rel);
  for (const auto& e : *entries) {
    std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    // A link to a folder counts while it stays beneath the base.
    auto st = root->stat(sub);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto text = root->readFile(sub + "/SKILL.md", kSkillFileLimit);
    if (!text) continue;
    out.push_back({e.name, joinPath(joinPath(folder, e.name), "SKILL.md"), std::move(*text)});
  }
  return out;
}

std::string ParseDescription(std::string_view text) {
  std::vector<std::string> lines = splitString(text, "\n");
  if (std::string d = frontMatterDescription(lines); !d.empty()) return capDescription(d);
  // The first line of the body; the front matter's other keys are not a
  // description.
  for (size_t i = frontMatterEnd(lines); i < lines.size(); ++i) {
    std::string line = trim(lines[i]);
    if (line.empty() || line == "---") continue;
    size_t hashes = line.find_first_not_of('#');
    if (hashes == std::string::npos) continue;
    line = trim(std::string_view(line).substr(hashes));
    if (!line.empty()) return capDescription(line);
  }
  return "";
}

std::vector<Skill> Discover(const std::string& root) {
  std::vector<Skill> out;
  std::set<std::string> seen;
  for (const std::string& base : {root, homeDir()}) {
    if (base.empty()) continue;
    for (const char* rel : {".tarvik/skills", ".agents/skills"}) {
      for (auto& f : readSkillFolders(base, rel)) {
        if (!seen.insert(toLowerASCII(f.slug)).second) continue;
        out.push_back(Skill{f.slug, ParseDescription(f.text), f.path});
      }
    }
  }
  return out;
}

}  // namespace tarvik::skills
