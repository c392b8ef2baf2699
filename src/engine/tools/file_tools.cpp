// Workspace confinement, snapshots, change previews and the tools that read
// and change files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/confined_fs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/runner.h"
#include "engine/tools/tool_support.h"

namespace tarvik::engine::tools {

namespace {

namespace fs = std::filesystem;

ToolOutput errorText(const Error& e) { return toolError(e.message()); }

// "\r\n" to "\n", trailing line feeds dropped, split at "\n". An empty text
// is one empty line.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  storage = replaceAll(text, "\r\n", "\n");
  std::string_view t = storage;
  while (t.ends_with('\n')) t.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t i = 0;
  for (;;) {
    size_t j = t.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(t.substr(i));
      break;
    }
    lines.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

size_t countOccurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return hay.size() + 1;
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

std::string replaceOnce(std::string_view text, std::string_view from, std::string_view to) {
  size_t p = text.find(from);
  std::string out;
  out.reserve(text.size() - from.size() + to.size());
  out.append(text.substr(0, p)).append(to).append(text.substr(p + from.size()));
  return out;
}

// UTC "20060102-150405.000", taken anew for every file.
std::string snapshotStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

Status snapshotFile(const ConfinedRoot& root, const std::string& rel) {
  auto data = root.readFile(rel);
  if (!data) {
    if (data.error().kind() == ErrorKind::kNotFound) return {};  // vanished meanwhile
    return fail(data.error());
  }
  std::string dest = ".tarvik/snapshots/" + snapshotStamp() + "/" + rel;
  if (auto st = root.makeDirs(fs::path(dest).parent_path().string(), 0700); !st) return st;
  return root.writeFile(dest, *data, false, 0600);
}

}  // namespace

// A confined operation's failure in the runner's words.
Error confinedError(const Error& e, std::string_view path) {
  if (e.is(ErrorKind::kEscape))
    return Error::invalid(fmt::format("path is outside workspace: {}", path));
  return e;
}

Result<InWorkspace> confine(const Runner& runner, std::string_view path) {
  auto abs = runner.Path(path);
  if (!abs) return fail(abs.error());
  auto root = absolutePath(runner.Root);
  if (!root) return fail(root.error());
  auto opened = ConfinedRoot::open(*root);
  if (!opened) return fail(opened.error());
  std::string rel;
  if (*abs != *root) rel = abs->substr(root->size() + (root->ends_with('/') ? 0 : 1));
  return InWorkspace{std::move(*opened), std::move(rel), std::move(*abs)};
}

Result<std::string> Runner::Path(std::string_view path) const {
  if (isBlank(Root)) {
    return fail(Error::invalid(
        "no workspace folder is open, so files cannot be read or written; ask the user to choose a "
        "folder rather than retrying with a different path"));
  }
  auto root = absolutePath(Root);
  if (!root) return fail(root.error());
  auto abs = absolutePath(path.starts_with('/') ? std::string(path) : *root + "/" + std::string(path));
  auto outside = [&] { return fail(Error::invalid(fmt::format("path is outside workspace: {}", path))); };
  if (!abs || !isWithin(*root, *abs)) return outside();
  // A symbolic link inside the workspace must not lead out of it.
  auto realRoot = realLocation(*root);
  auto realAbs = realLocation(*abs);
  if (!realRoot || !realAbs || !isWithin(*realRoot, *realAbs)) return outside();
  return *abs;
}

Status snapshot(const ConfinedRoot& root, const std::string& rel) {
  auto st = root.lstat(rel);
  if (!st) {
    if (st.error().kind() == ErrorKind::kNotFound) return {};
    return fail(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return S_ISREG(st->st_mode) ? snapshotFile(root, rel) : Status{};
  // Real files only: links are neither followed nor copied.
  std::vector<std::string> files;
  std::vector<std::string> todo{rel};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    auto entries = root.list(dir);
    if (!entries) return fail(entries.error());
    for (auto& e : *entries) {
      std::string p = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.isDir) {
        todo.push_back(std::move(p));
      } else if (auto est = root.lstat(p); est && S_ISREG(est->st_mode)) {
        files.push_back(std::move(p));
      }
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (auto s = snapshotFile(root, f); !s) return s;
  }
  return {};
}

Result<std::string> applyReplacement(std::string_view content, std::string_view oldText,
                                     std::string_view newText) {
  size_t n = countOccurrences(content, oldText);
  if (n == 1) return replaceOnce(content, oldText, newText);
  if (n >= 2) return fail(Error::invalid(fmt::format("old_str must match exactly once (found {} matches)", n)));
  bool hadCRLF = content.find("\r\n") != std::string_view::npos;
  if (oldText.find('\n') == std::string_view::npos && !hadCRLF) {
    return fail(Error::invalid("old_str not found in file"));
  }
  std::string c = replaceAll(content, "\r\n", "\n");
  std::string o = replaceAll(oldText, "\r\n", "\n");
  std::string w = replaceAll(newText, "\r\n", "\n");
  n = countOccurrences(c, o);
  if (n != 1) {
    return fail(Error::invalid(
        fmt::format("old_str must match exactly once (found {} matches after newline normalization)", n)));
  }
  std::string out = replaceOnce(c, o, w);
  return hadCRLF ? replaceAll(out, "\n", "\r\n") : out;
}

ToolOutput readFileTool(const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  auto data = ws->root.readFile(ws->rel);
  if (!data) return errorText(confinedError(data.error(), path));
  std::string storage;
  auto lines = splitLines(*data, storage);
  int64_t total = (lines.size() == 1 && lines[0].empty()) ? 0 : static_cast<int64_t>(lines.size());
  int64_t offset = intArg(input, "offset");
  int64_t limit = intArg(input, "limit");
  if (offset < 1) offset = 1;
  if (limit < 1) limit = 400;
  if (offset > total) return fmt::format("(file has {} lines; offset {} is past the end)", total, offset);
  int64_t end = limit > total - offset ? total : offset + limit - 1;
  std::string out;
  for (int64_t i = offset; i <= end; ++i) {
    if (i > offset) out += '\n';
    out += lines[static_cast<size_t>(i - 1)];
  }
  out += fmt::format("\n[lines {}-{} of {}]", offset, end, total);
  if (end < total) {
    out += fmt::format(" — next page: {{\"offset\": {}, \"limit\": {}}}", end + 1, limit);
    if (offset == 1) out += fmt::format(" (half point: offset {})", total / 2);
  }
  return out;
}

ToolOutput listDirTool(const Runner& runner, const Json& input) {
  std::string path = argMissing(input, "path") ? "." : textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  auto entries = ws->root.list(ws->rel);
  if (!entries) return errorText(confinedError(entries.error(), path));
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.isDir ? e.name + "/" : e.name);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto bare = [](const std::string& s) { return std::string_view(s).substr(0, s.ends_with('/') ? s.size() - 1 : s.size()); };
    return bare(a) < bare(b);
  });
  return joinStrings(names, "\n");
}

ToolOutput writeFileTool(const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  if (!hasArg(input, "content")) return toolError("missing content");
  if (auto s = snapshot(ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  if (auto slash = ws->rel.rfind('/'); slash != std::string::npos) {
    if (auto s = ws->root.makeDirs(ws->rel.substr(0, slash), 0755); !s)
      return errorText(confinedError(s.error(), path));
  }
  if (auto s = ws->root.writeFile(ws->rel, textArg(input, "content"), false, 0644); !s)
    return errorText(confinedError(s.error(), path));
  ToolOutput out("OK: wrote " + ws->abs);
  out.cards.push_back(fileWrittenCard(trim(path), true));
  return out;
}

ToolOutput editFileTool(const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  for (const char* key : {"old_str", "new_str"}) {
    if (!hasArg(input, key)) return toolError(fmt::format("missing {}", key));
  }
  auto data = ws->root.readFile(ws->rel);
  if (!data) return errorText(confinedError(data.error(), path));
  auto next = applyReplacement(*data, textArg(input, "old_str"), textArg(input, "new_str"));
  if (!next) return errorText(next.error());
  if (auto s = snapshot(ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  if (auto s = ws->root.writeFile(ws->rel, *next, false, 0644); !s)
    return errorText(confinedError(s.error(), path));
  ToolOutput out(fmt::format("OK: edited {} (1 replacement)", ws->abs));
  out.cards.push_back(fileWrittenCard(trim(path), true));
  return out;
}

ToolOutput deleteFileTool(const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  if (ws->rel.empty()) return toolError("refusing to delete the workspace root");
  if (auto s = snapshot(ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  auto st = ws->root.lstat(ws->rel);
  if (!st) return errorText(confinedError(st.error(), path));
  if (auto s = S_ISDIR(st->st_mode) ? ws->root.removeTree(ws->rel) : ws->root.remove(ws->rel); !s)
    return errorText(confinedError(s.error(), path));
  return (S_ISDIR(st->st_mode) ? "OK: deleted directory " : "OK: deleted ") + ws->abs;
}

std::string Preview(std::string_view name, const Json& input, std::string_view root) {
  std::string tool = Normalize(name);
  if (tool != kWriteFile && tool != kEditFile && tool != kDeleteFile) return "";
  std::string path = textArg(input, "path");
  if (!path.starts_with('/')) path = std::string(root) + "/" + path;
  // The current content, read beneath the workspace like the tool itself.
  std::string old;
  auto absRoot = absolutePath(root);
  auto abs = absolutePath(path);
  if (absRoot && abs && isWithin(*absRoot, *abs)) {
    if (auto opened = ConfinedRoot::open(*absRoot)) {
      std::string rel =
          *abs == *absRoot ? "" : abs->substr(absRoot->size() + (absRoot->ends_with('/') ? 0 : 1));
      old = opened->readFile(rel).value_or("");
    }
  }
  std::string next;
  if (tool == kEditFile) {
    next = applyReplacement(old, textArg(input, "old_str"), textArg(input, "new_str")).value_or(old);
  } else if (tool == kWriteFile) {
    next = textArg(input, "content");
  }
  if (next == old) return secrets::Redact("no changes detected for " + path);
  return secrets::Redact(unifiedPreview(path, old, next));
}

std::string unifiedPreview(std::string_view path, std::string_view oldText, std::string_view newText) {
  std::string oldStore, newStore;
  auto oldLines = splitLines(oldText, oldStore);
  auto newLines = splitLines(newText, newStore);
  std::unordered_set<std::string_view> oldSet(oldLines.begin(), oldLines.end());
  std::unordered_set<std::string_view> newSet(newLines.begin(), newLines.end());
  std::vector<std::string_view> removed, added;
  for (auto l : oldLines) {
    if (!newSet.contains(l)) removed.push_back(l);
  }
  for (auto l : newLines) {
    if (!oldSet.contains(l)) added.push_back(l);
  }
  if (removed.empty() && added.empty()) return fmt::format("no changes detected for {}", path);
  std::string out = fmt::format("--- {}\n+++ {}", path, path);
  auto emit = [&](const std::vector<std::string_view>& lines, char sign) {
    constexpr size_t kShown = 40;
    for (size_t i = 0; i < lines.size() && i < kShown; ++i) out += fmt::format("\n{} {}", sign, lines[i]);
    if (lines.size() > kShown) out += fmt::format("\n{} … {} more changed line(s)", sign, lines.size() - kShown);
  };
  emit(removed, '-');
  emit(added, '+');
  return out;
}

}  // namespace tarvik::engine::tools
