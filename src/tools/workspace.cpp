#include "tools/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         p[2] == '/';
}

// Entries of one folder sorted by name; `isDir` from the entry itself, so a
// link to a folder counts as a file.
struct DirEntry {
  std::string name;
  bool isDir;
};

Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(osError("open", path, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Leading white space goes; trailing only when the text is complete (the end
// of a cut buffer is not the end of the output).
std::string trimOutput(std::string_view s, bool complete) {
  if (complete) return trim(s);
  std::string_view t = trimView(s);
  if (t.empty()) return "";
  return std::string(s.substr(static_cast<size_t>(t.data() - s.data())));
}

constexpr std::array<std::string_view, 15> kSkippedFolders = {
    "node_modules", ".git", ".next", "dist", "out", "__pycache__", ".venv", "venv",
    ".cache", "target", "bin", "obj", ".gradle", ".idea", ".vs"};

struct SummaryWalk {
  std::string root;
  std::vector<std::string> entries;
  bool full() const { return static_cast<int>(entries.size()) >= kSummaryMaxEntries; }

  void walk(const std::string& dir, const std::string& rel) {
    auto list = readDir(dir);
    if (!list) return;  // unreadable folders are passed over
    for (const auto& e : *list) {
      if (full()) return;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (std::count(path.begin(), path.end(), '/') >= 5) continue;
      if (e.isDir) {
        std::string lower = toLowerASCII(e.name);
        if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), lower) != kSkippedFolders.end()) {
          continue;
        }
        entries.push_back(path + "/");
        if (full()) return;
        walk(dir + "/" + e.name, path);
      } else {
        entries.push_back(path);
      }
    }
  }
};

}  // namespace

Result<std::string> safeJoin(std::string_view rootIn, std::string_view pathIn) {
  std::string_view rootText = trimView(rootIn);
  if (rootText.empty()) return fail(Error::invalid("no workspace folder selected"));
  auto root = absolutePath(rootText);
  if (!root) return fail(root.error());

  std::string rel = cleanPath(replaceAll(trimView(pathIn), "\\", "/"));
  if (rel == ".") return *root;
  if (rel.starts_with('/') || rel.starts_with("..") || isDriveAbsolute(rel)) {
    return fail(Error::invalid(fmt::format("unsafe path: {}", pathIn)));
  }
  std::string joined = cleanPath(*root + "/" + rel);
  auto escapes = [&] { return fail(Error::invalid(fmt::format("path escapes workspace: {}", pathIn))); };
  if (!isWithin(*root, joined)) return escapes();

  // A link inside the workspace must not lead out of it.
  auto realRoot = realLocation(*root);
  auto realJoined = realLocation(joined);
  if (!realRoot || !realJoined || !isWithin(*realRoot, *realJoined)) return escapes();
  return joined;
}

Result<std::string> ReadFile(std::string_view root, std::string_view path) {
  auto abs = safeJoin(root, path);
  if (!abs) return fail(abs.error());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return fail(osError("stat", *abs, errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::invalid(fmt::format("not a file: {}", path)));
  auto tooLarge = [&] {
    return fail(Error(fmt::format("file too large (>1 MiB): {}", path), ErrorKind::kTooLarge));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) return tooLarge();
  // One byte over the limit tells a file that grew since the stat.
  auto data = readFile(*abs, kMaxReadBytes + 1);
  if (!data) return fail(data.error());
  if (data->size() > kMaxReadBytes) return tooLarge();
  return data;
}

Status WriteFile(std::string_view root, std::string_view path, std::string_view content,
                 bool append) {
  auto abs = safeJoin(root, path);
  if (!abs) return fail(abs.error());
  std::string parent = fs::path(*abs).parent_path().string();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::io(fmt::format("mkdir {}: {}", parent, ec.message())));
  return writeFile(*abs, content, 0644, append);
}

Status DeleteFile(std::string_view root, std::string_view path) {
  auto abs = safeJoin(root, path);
  if (!abs) return fail(abs.error());
  if (std::remove(abs->c_str()) != 0) return fail(osError("remove", *abs, errno));
  return {};
}

Result<std::vector<std::string>> ListFiles(std::string_view root, std::string_view path) {
  auto abs = safeJoin(root, path);
  if (!abs) return fail(abs.error());
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) return fail(osError("stat", *abs, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid(fmt::format("not a directory: {}", path)));
  auto entries = readDir(*abs);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(e.isDir ? e.name + "/" : e.name);
  return names;
}

Status killProcessTree(Process& cmd) {
  if (!cmd.started()) return {};
  return cmd.killTree();
}

CommandOutcome RunCommand(const Context& ctx, std::string_view rootIn, std::string_view commandIn,
                          Clock::duration timeout) {
  CommandOutcome out;
  std::string root = trim(rootIn);
  if (root.empty()) {
    out.exitCode = -1;
    out.error = Error::invalid("no workspace folder selected");
    return out;
  }
  std::string command = trim(commandIn);
  if (command.empty()) {
    out.exitCode = -1;
    out.error = Error::invalid("empty command");
    return out;
  }
  std::string workDir = absolutePath(root).value_or(root);
  if (timeout <= Clock::duration::zero() || timeout > std::chrono::seconds(300)) {
    timeout = std::chrono::seconds(120);
  }
  Context runCtx = Context::withTimeout(ctx, timeout);

  ProcessOptions opts;
  opts.argv = shellArgv(command);
  opts.workDir = workDir;
  opts.env = environmentWith({"PWD=" + workDir});
  CaptureOptions capture;
  // Room beyond the cap so that trimming and the "longer than" test see
  // real output, not the edge of the buffer.
  capture.maxOutput = kCommandOutputMax + 4096;
  capture.drainAfterKill = std::chrono::seconds(10);
  capture.kill = [](Process& p) { (void)killProcessTree(p); };

  auto run = runCaptured(runCtx, std::move(opts), capture);
  auto ended = [&](std::string text) {
    out.exitCode = -1;
    if (runCtx.err() && runCtx.err()->isCancelled()) {
      out.error = Error::cancelled();
      out.output = truncateWithMark(text, kCommandFailureOutputMax, "…");
    } else {
      out.error = Error::timeout("command timed out after " + formatDuration(timeout));
      out.output = truncateWithMark(text, kCommandFailureOutputMax, "\n…(output truncated)");
    }
    return out;
  };
  // Ended before it could start: the same outcome as a kill, without output.
  if (!run && (run.error().isCancelled() || run.error().isTimeout())) return ended("");
  if (!run) {
    out.exitCode = -1;
    out.error = run.error();
    out.output = truncateWithMark(run.error().message(), kCommandFailureOutputMax, "…");
    return out;
  }
  const bool complete = !run->truncated();
  std::string text = trimOutput(run->output, complete);
  if (run->killed) return ended(std::move(text));
  out.exitCode = run->status.exited ? run->status.code : -1;
  if (text.size() > kCommandOutputMax || !complete) {
    out.output = std::string(truncateUTF8(text, kCommandOutputMax)) + "\n…(output truncated)";
  } else {
    out.output = std::move(text);
  }
  return out;
}

std::string WorkspaceSummary(std::string_view rootIn) {
  std::string_view rootText = trimView(rootIn);
  if (rootText.empty()) return "";
  auto root = absolutePath(rootText);
  if (!root) return "";
  SummaryWalk w{*root, {}};
  w.walk(*root, "");
  if (w.entries.empty()) return "(the workspace folder is empty)";
  std::string text = joinStrings(w.entries, "\n");
  if (w.full()) text += "\n… (listing truncated)";
  return text;
}

bool isTruncatedJSON(std::string_view raw) {
  std::string_view s = trimView(raw);
  if (s.empty()) return false;
  bool inString = false, escaped = false;
  std::vector<char> open;
  for (char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ']' && !open.empty() && open.back() == '[') {
      open.pop_back();
    } else if (c == '}' && !open.empty() && open.back() == '{') {
      open.pop_back();
    }
  }
  return inString || escaped || !open.empty();
}

std::string formatDuration(Clock::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Whole units plus a fraction of `digits` digits without trailing zeros.
  auto withFraction = [](uint64_t whole, uint64_t frac, int digits) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return std::to_string(whole) + (f.empty() ? "" : "." + f);
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + withFraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string text = withFraction(secs % 60, u % 1000000000, 9) + "s";
  if (secs >= 60) text = std::to_string(secs / 60 % 60) + "m" + text;
  if (secs >= 3600) text = std::to_string(secs / 3600) + "h" + text;
  return sign + text;
}

}  // namespace tarvik
