// Installation of the built-in skills into the user skills folder. A marker
// beside each installed copy holds the digest it was installed with, so a
// copy the user edited (or removed) is recognised and left alone.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "skills/internal.h"
#include "skills/library.h"

namespace tarvik::skills {

namespace fs = std::filesystem;

namespace {

using SkillFiles = std::map<std::string, std::string_view>;  // base name → bytes

// Removes a temporary folder on every way out.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::string& parent, const std::string& prefix) {
    std::string pattern = joinPath(parent, prefix + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(Error::io("create temporary folder in " + parent + ": " + std::strerror(errno)));
    return TempFolder(pattern);
  }
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

Status writeInto(const std::string& tmp, const SkillFiles& files) {
  for (const auto& [name, data] : files) {
    std::string dest = cleanPath(joinPath(tmp, name));
    if (!isWithin(tmp, dest) || dest == tmp)
      return fail(
          Error::invalid("refusing to write " + quote(name) + " outside the skill directory"));
    if (auto st = writeFile(dest, data, 0644); !st) return st;
  }
  return {};
}

Status install(const std::string& userDir, const std::string& target, const SkillFiles& files) {
  auto tmp = TempFolder::make(userDir, ".skill-");
  if (!tmp) return fail(tmp.error());
  if (auto st = writeInto(tmp->path(), files); !st) return st;
  if (::rename(tmp->path().c_str(), target.c_str()) != 0) {
    int err = errno;
    std::error_code ec;
    // Another installer got there first.
    if (fs::exists(target, ec)) return {};
    return fail(Error::io("rename " + tmp->path() + " " + target + ": " + std::strerror(err)));
  }
  return {};
}

// Replaces an unchanged installed copy with the bundle's current files; the
// old copy comes back when the swap fails half way.
Status replace(const std::string& userDir, const std::string& target, const SkillFiles& files) {
  auto fresh = TempFolder::make(userDir, ".skill-");
  if (!fresh) return fail(fresh.error());
  if (auto st = writeInto(fresh->path(), files); !st) return st;
  auto old = TempFolder::make(userDir, ".skill-old-");
  if (!old) return fail(old.error());
  if (::rename(target.c_str(), old->path().c_str()) != 0)
    return fail(Error::io("rename " + target + ": " + std::strerror(errno)));
  if (::rename(fresh->path().c_str(), target.c_str()) != 0) {
    int err = errno;
    ::rename(old->path().c_str(), target.c_str());
    return fail(Error::io("rename " + fresh->path() + ": " + std::strerror(err)));
  }
  return {};
}

std::string digestOf(const SkillFiles& files) {
  Sha256 h;
  for (const auto& [name, data] : files) {
    h.update(name);
    h.update(std::string_view("\0", 1));
    h.update(std::to_string(data.size()));
    h.update(std::string_view("\0", 1));
    h.update(data);
  }
  return hexEncode(h.finish());
}

void writeMarker(const std::string& marker, const std::string& target) {
  // A missing marker only means the copy counts as the user's own later.
  if (auto d = folderDigest(target)) (void)writeFileAtomic(marker, *d, 0644);
}

void materializeOne(const std::string& userDir, const std::string& slug, const SkillFiles& files) {
  std::string target = joinPath(userDir, slug);
  std::string marker = joinPath(userDir, slug + ".builtin.sha256");
  std::error_code ec;
  if (auto recorded = readFile(marker)) {
    auto current = folderDigest(target);
    // Edited by the user, or removed by hand: theirs to keep.
    if (!current || *current != trim(*recorded)) return;
    if (*current == digestOf(files)) return;
    if (replace(userDir, target, files)) writeMarker(marker, target);
    return;
  }
  if (fs::exists(target, ec) || ec) return;  // the user's own folder of that name
  if (install(userDir, target, files)) writeMarker(marker, target);
}

}  // namespace

Status materializeSkills(const std::vector<BundledFile>& bundle, const std::string& userDir) {
  // Only the direct files of each top-level folder make up a skill.
  std::map<std::string, SkillFiles> skills;
  for (const auto& f : bundle) {
    auto parts = splitString(f.path, "/");
    if (parts.size() != 2 || parts[0].empty() || parts[0] == "." || parts[0] == "..") continue;
    skills[parts[0]][parts[1]] = f.data;
  }
  if (auto st = makeDirs(userDir, 0755); !st) return st;
  for (const auto& [slug, files] : skills) materializeOne(userDir, slug, files);
  return {};
}

}  // namespace tarvik::skills
