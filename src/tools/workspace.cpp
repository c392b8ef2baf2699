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

#include "core/confined_fs.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"

namespace tarvik {

namespace {

Error escapesError(std::string_view pathIn) {
  return Error::invalid(fmt::format("path escapes workspace: {}", pathIn));
}

bool isDriveAbsolute(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         p[2] == '/';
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
    "node_modules", ".git",   ".next", "dist", "out",     "__pycache__", ".venv", "venv",
    ".cache",       "target", "bin",   "obj",  ".gradle", ".idea",       ".vs"};

struct SummaryWalk {
  const ConfinedRoot& root;
  std::vector<std::string> entries;
  bool full() const { return static_cast<int>(entries.size()) >= kSummaryMaxEntries; }

  void walk(const std::string& rel) {
    auto list = root.list(rel);
    if (!list) return;  // unreadable folders are passed over
    for (const auto& e : *list) {
      if (full()) return;
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      if (std::count(path.begin(), path.end(), '/') >= 5) continue;
      if (e.isDir) {
        std::string lower = toLowerASCII(e.name);
        if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), lower) !=
            kSkippedFolders.end()) {
          continue;
        }
        entries.push_back(path + "/");
        if (full()) return;
        walk(path);
      } else {
        entries.push_back(path);
      }
    }
  }
};

// The model's path checked lexically: the absolute root and the clean path
// relative to it ("" for the root itself).
struct LexicalPath {
  std::string root;
  std::string rel;
};

Result<LexicalPath> lexicalJoin(std::string_view rootIn, std::string_view pathIn) {
  std::string_view rootText = trimView(rootIn);
  if (rootText.empty()) return fail(Error::invalid("no workspace folder selected"));
  // A NUL would cut the name short at the system call.
  if (auto st = checkPathText(pathIn); !st) return fail(st.error());
  auto root = absolutePath(rootText);
  if (!root) return fail(root.error());

  std::string rel = cleanPath(replaceAll(trimView(pathIn), "\\", "/"));
  if (rel == ".") return LexicalPath{*root, ""};
  if (rel.starts_with('/') || rel.starts_with("..") || isDriveAbsolute(rel)) {
    return fail(Error::invalid(fmt::format("unsafe path: {}", pathIn)));
  }
  if (!isWithin(*root, cleanPath(*root + "/" + rel))) return fail(escapesError(pathIn));
  return LexicalPath{*root, rel};
}

// The workspace opened as a confined root, and the model's path inside it.
// Every file operation resolves beneath the root's descriptor, so a link
// swapped in after any check still cannot lead out.
struct InWorkspace {
  ConfinedRoot root;
  std::string rel;
};

Result<InWorkspace> confine(std::string_view rootIn, std::string_view pathIn) {
  // The usual answers first (a link that leads out is refused even where
  // only the link itself would be touched); then the operation itself is
  // confined, which is what holds when the folder changes meanwhile.
  if (auto checked = tarvik::safeJoin(rootIn, pathIn); !checked) return fail(checked.error());
  auto lex = lexicalJoin(rootIn, pathIn);
  if (!lex) return fail(lex.error());
  auto root = ConfinedRoot::open(lex->root);
  if (!root) return fail(root.error());
  return InWorkspace{std::move(*root), std::move(lex->rel)};
}

// A confined operation's failure in the tools' words.
Error toolError(const Error& e, std::string_view pathIn) {
  return e.is(ErrorKind::kEscape) ? escapesError(pathIn) : e;
}

}  // namespace

Result<std::string> safeJoin(std::string_view rootIn, std::string_view pathIn) {
  auto lex = lexicalJoin(rootIn, pathIn);
  if (!lex) return fail(lex.error());
  std::string joined = lex->rel.empty() ? lex->root : cleanPath(lex->root + "/" + lex->rel);
  // A link inside the workspace must not lead out of it. Only a first
  // answer: the file operations below are confined by the kernel.
  auto realRoot = realLocation(lex->root);
  auto realJoined = realLocation(joined);
  if (!realRoot || !realJoined || !isWithin(*realRoot, *realJoined))
    return fail(escapesError(pathIn));
  return joined;
}

Result<std::string> ReadFile(std::string_view root, std::string_view path) {
  auto ws = confine(root, path);
  if (!ws) return fail(ws.error());
  auto st = ws->root.stat(ws->rel);
  if (!st) return fail(toolError(st.error(), path));
  if (S_ISDIR(st->st_mode)) return fail(Error::invalid(fmt::format("not a file: {}", path)));
  auto tooLarge = [&] {
    return fail(Error(fmt::format("file too large (>1 MiB): {}", path), ErrorKind::kTooLarge));
  };
  if (static_cast<uint64_t>(st->st_size) > kMaxReadBytes) return tooLarge();
  // One byte over the limit tells a file that grew since the stat.
  auto data = ws->root.readFile(ws->rel, kMaxReadBytes + 1);
  if (!data) return fail(toolError(data.error(), path));
  if (data->size() > kMaxReadBytes) return tooLarge();
  return data;
}

Status WriteFile(std::string_view root, std::string_view path, std::string_view content,
                 bool append) {
  auto ws = confine(root, path);
  if (!ws) return fail(ws.error());
  if (auto slash = ws->rel.rfind('/'); slash != std::string::npos) {
    if (auto made = ws->root.makeDirs(ws->rel.substr(0, slash)); !made)
      return fail(toolError(made.error(), path));
  }
  if (auto w = ws->root.writeFile(ws->rel, content, append, 0644); !w)
    return fail(toolError(w.error(), path));
  return {};
}

Status DeleteFile(std::string_view root, std::string_view path) {
  auto ws = confine(root, path);
  if (!ws) return fail(ws.error());
  if (auto r = ws->root.remove(ws->rel); !r) return fail(toolError(r.error(), path));
  return {};
}

Result<std::string> SaveIntoWorkspace(std::string_view root, std::string_view folder,
                                      std::string_view name, std::string_view data) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return fail(Error::invalid(fmt::format("invalid file name: {}", name)));
  auto ws = confine(root, folder);
  if (!ws) return fail(ws.error());
  if (auto made = ws->root.makeDirs(ws->rel); !made) return fail(toolError(made.error(), folder));
  std::string rel = ws->rel.empty() ? std::string(name) : ws->rel + "/" + std::string(name);
  if (auto w = ws->root.writeFileAtomic(rel, data, 0644); !w)
    return fail(toolError(w.error(), folder));
  return cleanPath(ws->root.path() + "/" + rel);
}

Result<WorkspaceFolder> OpenWorkspaceFolder(std::string_view root, std::string_view folder) {
  auto ws = confine(root, folder);
  if (!ws) return fail(ws.error());
  if (auto made = ws->root.makeDirs(ws->rel); !made) return fail(toolError(made.error(), folder));
  auto fd = ws->root.openFile(ws->rel, O_PATH | O_DIRECTORY);
  if (!fd) return fail(toolError(fd.error(), folder));
  std::string path = ws->rel.empty() ? ws->root.path() : cleanPath(ws->root.path() + "/" + ws->rel);
  return WorkspaceFolder{std::move(*fd), std::move(path)};
}

Result<std::vector<std::string>> ListFiles(std::string_view root, std::string_view path) {
  auto ws = confine(root, path);
  if (!ws) return fail(ws.error());
  auto st = ws->root.stat(ws->rel);
  if (!st) return fail(toolError(st.error(), path));
  if (!S_ISDIR(st->st_mode)) return fail(Error::invalid(fmt::format("not a directory: {}", path)));
  auto entries = ws->root.list(ws->rel);
  if (!entries) return fail(toolError(entries.error(), path));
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
  // Background children, daemons and children in their own session end with
  // the command instead of outliving it.
  opts.containDescendants = true;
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
  auto confined = ConfinedRoot::open(*root);
  if (!confined) return "(the workspace folder is empty)";
  SummaryWalk w{*confined, {}};
  w.walk("");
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
