// Workspace confinement, snapshots, change previews and the tools that read
// and change files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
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

ToolOutput errorText(const Error& e) {
  return toolError(e.message());
}

// Split at "\n", line endings not touched; an empty text is one empty line.
std::vector<std::string_view> rawLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = text.find('\n', i);
    // With no line feed left, the rest is the last line, which is empty when the text ends in
    // "\n": "a\nb\n" gives "a", "b" and "".
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

// "\r\n" to "\n", trailing line feeds dropped, split at "\n". An empty text
// is one empty line.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  // storage owns the bytes the returned views point into, so it must outlive them. Example:
  // "x\r\n\r\n" becomes "x\n\n", then "x", then the single line "x".
  storage = replaceAll(text, "\r\n", "\n");
  std::string_view t = storage;
  while (t.ends_with('\n')) t.remove_suffix(1);
  return rawLines(t);
}

size_t countOccurrences(std::string_view hay, std::string_view needle) {
  // An empty needle counts as hay.size() + 1, so an empty old_str is ambiguous in any non-empty
  // file and matches once in an empty one.
  if (needle.empty()) return hay.size() + 1;
  size_t n = 0;
  // The search resumes after the whole match, so matches never overlap: "aa" occurs once in "aaa".
  for (size_t p = hay.find(needle); p != std::string_view::npos;
       p = hay.find(needle, p + needle.size()))
    ++n;
  return n;
}

std::string replaceOnce(std::string_view text, std::string_view from, std::string_view to) {
  // Precondition: from occurs in text. Callers reach this only after counting exactly one match,
  // so p is never npos here.
  size_t p = text.find(from);
  std::string out;
  out.reserve(text.size() - from.size() + to.size());
  out.append(text.substr(0, p)).append(to).append(text.substr(p + from.size()));
  return out;
}

// UTC "20060102-150405.000".
std::string snapshotStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// A folder of its own for one change: two changes in one millisecond get
// "<stamp>", then "<stamp>-001", ..., names that still sort by time.
Result<std::string> newSnapshotFolder(const ConfinedRoot& root) {
  constexpr std::string_view kSnapshots = ".tarvik/snapshots";
  if (auto st = root.makeDirs(kSnapshots, 0700); !st) return fail(st.error());
  const std::string stamp = snapshotStamp();
  // makeNewDir yields false when the name is taken. The bare stamp is tried first, then "-001" up
  // to "-999", and an error ends the search at once.
  for (int n = 0; n < 1000; ++n) {
    std::string folder =
        fmt::format("{}/{}", kSnapshots, n == 0 ? stamp : fmt::format("{}-{:03}", stamp, n));
    auto made = root.makeNewDir(folder, 0700);
    if (!made) return fail(made.error());
    if (*made) return folder;
  }
  return fail(Error::io("no free snapshot folder for " + stamp));
}

// Copies the file in pieces (its size is not bounded) into `folder`.
Status snapshotFile(const Context& ctx, const ConfinedRoot& root, const std::string& folder,
                    const std::string& rel) {
  // A file that vanished after the walk listed it is skipped rather than failing the snapshot.
  auto src = root.openRegular(rel);
  if (!src) {
    if (src.error().kind() == ErrorKind::kNotFound) return {};  // vanished meanwhile
    return fail(src.error());
  }
  std::string dest = folder + "/" + rel;
  if (auto st = root.makeDirs(fs::path(dest).parent_path().string(), 0700); !st) return st;
  // O_EXCL refuses to overwrite an existing copy, and each snapshot has a fresh folder, so each
  // copy is written once.
  auto out = root.openFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (!out) return fail(out.error());
  std::string buf(1 << 18, '\0');
  for (;;) {
    // Cancellation is checked once per 256 KiB chunk. Reads and writes interrupted by a signal are
    // retried, and the inner loop finishes short writes.
    if (auto e = ctx.err()) return fail(*e);
    ssize_t n = ::read(src->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(fmt::format("read {}: {}", rel, std::strerror(errno))));
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out->get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error::io(fmt::format("write {}: {}", dest, std::strerror(errno))));
      off += w;
    }
  }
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
  // The relative path drops the root and its separator: root "/w" and "/w/src/a.c" give "src/a.c".
  // The root itself gives "", which callers treat as the workspace root.
  if (*abs != *root) rel = abs->substr(root->size() + (root->ends_with('/') ? 0 : 1));
  return InWorkspace{std::move(*opened), std::move(rel), std::move(*abs)};
}

Result<std::string> Runner::Path(std::string_view path) const {
  if (isBlank(Root)) {
    return fail(Error::invalid(
        "no workspace folder is open, so files cannot be read or written; ask the user to choose a "
        "folder rather than retrying with a different path"));
  }
  if (auto st = checkPathText(path); !st) return fail(st.error());
  auto root = absolutePath(Root);
  if (!root) return fail(root.error());
  auto abs =
      absolutePath(path.starts_with('/') ? std::string(path) : *root + "/" + std::string(path));
  auto outside = [&] {
    return fail(Error::invalid(fmt::format("path is outside workspace: {}", path)));
  };
  // There are two checks: the lexical path must sit under the root, and so must its resolved
  // location. A failure to resolve either one is also reported as outside the workspace.
  if (!abs || !isWithin(*root, *abs)) return outside();
  // A symbolic link inside the workspace must not lead out of it.
  auto realRoot = realLocation(*root);
  auto realAbs = realLocation(*abs);
  if (!realRoot || !realAbs || !isWithin(*realRoot, *realAbs)) return outside();
  return *abs;
}

Status snapshot(const Context& ctx, const ConfinedRoot& root, const std::string& rel) {
  // lstat is used, so a link at the path is examined as itself; a missing path has nothing to save
  // and succeeds.
  auto st = root.lstat(rel);
  if (!st) {
    if (st.error().kind() == ErrorKind::kNotFound) return {};
    return fail(st.error());
  }
  // Real files only: links are neither followed nor copied.
  std::vector<std::string> files;
  if (S_ISREG(st->st_mode)) files.push_back(rel);
  std::vector<std::string> todo;
  if (S_ISDIR(st->st_mode)) todo.push_back(rel);
  // Depth-first walk with an explicit stack: entries marked as directories are descended into, and
  // others are kept only when lstat finds a regular file.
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
  if (files.empty()) return {};
  // Sorting fixes the copy order. With no regular files found, no snapshot folder is made at all.
  std::sort(files.begin(), files.end());
  // One folder per change, so no later change can replace this copy.
  auto folder = newSnapshotFolder(root);
  if (!folder) return fail(folder.error());
  for (const auto& f : files) {
    if (auto s = snapshotFile(ctx, root, *folder, f); !s) return s;
  }
  return {};
}

namespace {

// The line ending to write inside a replacement of content[start, end): the
// one the replaced bytes use, else the one of the line they sit in.
std::string_view endingAt(std::string_view content, size_t start, size_t end) {
  // Example: in content "x\r\ny", a replaced range covering only "y" holds no line feed and none
  // follows, so the preceding "\n" decides, and its "\r" makes the ending "\r\n".
  std::string_view region = content.substr(start, end - start);
  if (region.find("\r\n") != std::string_view::npos) return "\r\n";
  if (region.find('\n') != std::string_view::npos) return "\n";
  size_t next = content.find('\n', end);
  if (next != std::string_view::npos) return next > 0 && content[next - 1] == '\r' ? "\r\n" : "\n";
  size_t prev = start == 0 ? std::string_view::npos : content.rfind('\n', start - 1);
  if (prev != std::string_view::npos) return prev > 0 && content[prev - 1] == '\r' ? "\r\n" : "\n";
  return "\n";
}

}  // namespace

Result<std::string> applyReplacement(std::string_view content, std::string_view oldText,
                                     std::string_view newText) {
  // Exact bytes are tried first. Line endings matter only when there is no exact match; without a
  // line feed in old_str and without CRLF in the file, normalizing could change nothing.
  size_t n = countOccurrences(content, oldText);
  if (n == 1) return replaceOnce(content, oldText, newText);
  if (n >= 2)
    return fail(
        Error::invalid(fmt::format("old_str must match exactly once (found {} matches)", n)));
  bool hadCRLF = content.find("\r\n") != std::string_view::npos;
  if (oldText.find('\n') == std::string_view::npos && !hadCRLF) {
    return fail(Error::invalid("old_str not found in file"));
  }
  std::string c = replaceAll(content, "\r\n", "\n");
  std::string o = replaceAll(oldText, "\r\n", "\n");
  std::string w = replaceAll(newText, "\r\n", "\n");
  // The count is taken again on the normalized text, so a match that occurs twice after
  // normalization is refused as well.
  n = countOccurrences(c, o);
  if (n != 1) {
    return fail(Error::invalid(fmt::format(
        "old_str must match exactly once (found {} matches after newline normalization)", n)));
  }
  // Map the match back onto the original bytes, so that every byte outside
  // it stays as it was (a file may mix LF and CRLF lines).
  size_t at = c.find(o);
  size_t i = 0, j = 0;
  // i walks the original bytes and j the normalized ones; each CRLF is two original bytes for one
  // normalized byte. The lambda keeps i and j between calls, so the start must be mapped before
  // the end.
  auto originalAt = [&](size_t target) {
    while (j < target) {
      i += content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n' ? 2 : 1;
      ++j;
    }
    return i;
  };
  // Example: content "a\r\nb" with old_str "\nb" normalizes to "a\nb", which matches at 1. The
  // start maps to 1 and the end to 4, so the range is "\r\nb" and the new text gets "\r\n"
  // endings.
  size_t start = originalAt(at);
  size_t end = originalAt(at + o.size());
  std::string_view eol = endingAt(content, start, end);
  std::string out;
  out.reserve(content.size() + newText.size());
  // newText was normalized to "\n", so every line feed it holds gets the one chosen ending.
  out.append(content.substr(0, start)).append(eol == "\n" ? w : replaceAll(w, "\n", eol));
  out.append(content.substr(end));
  return out;
}

namespace {

// Files above this are not loaded whole: edits refuse them, previews do not
// compare them, and a write does not look into them for secrets.
constexpr size_t kWholeFileLimit = 16 << 20;
// Both the line index and the pager read in pieces of this size with pread, which leaves the
// descriptor's own position alone.
constexpr size_t kReadChunk = 1 << 18;
// Every kLineStride-th line's offset is kept, so a page starts reading near
// its first line.
constexpr int64_t kLineStride = 1024;

// Where the lines of one unchanged file start, and how many count.
struct LineIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {
  }, ctime{};
  int64_t total = 0;             // lines after trailing empty ones are dropped
  std::vector<uint64_t> starts;  // offset of line k * kLineStride (0-based)

  // A cached index is used only while device, inode, size and both timestamps match the fresh
  // stat, so a write that changes any of them forces a new scan.
  bool describes(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
           ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// The few files being paged through, most recent last.
class LineIndexCache {
 public:
  // A hit is moved to the back, so the front is always the least recently used entry.
  std::shared_ptr<const LineIndex> find(const struct stat& st) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->describes(st)) {
        auto hit = *it;
        entries_.erase(it);
        entries_.push_back(hit);
        return hit;
      }
    }
    return nullptr;
  }
  // An index of the same file (same device and inode) is replaced rather than kept twice. Beyond 8
  // entries the front one is dropped, and readers holding an evicted index keep it through the
  // shared pointer.
  void put(std::shared_ptr<const LineIndex> index) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_,
                  [&](const auto& e) { return e->dev == index->dev && e->ino == index->ino; });
    if (entries_.size() >= 8) entries_.erase(entries_.begin());
    entries_.push_back(std::move(index));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const LineIndex>> entries_;
};

LineIndexCache& lineIndexCache() {
  static LineIndexCache c;
  return c;
}

// Lines are split at "\n"; a "\r" before it belongs to the ending. A line
// is empty when nothing else is in it.
Result<std::shared_ptr<const LineIndex>> indexLines(const Context& ctx, int fd,
                                                    const struct stat& st, std::string_view shown) {
  // On a miss, the whole descriptor is scanned from offset 0 and the index is cached before it is
  // returned.
  if (auto hit = lineIndexCache().find(st)) return hit;
  auto index = std::make_shared<LineIndex>();
  index->dev = st.st_dev;
  index->ino = st.st_ino;
  index->size = st.st_size;
  index->mtime = st.st_mtim;
  index->ctime = st.st_ctim;
  index->starts.push_back(0);
  std::string buf(kReadChunk, '\0');
  uint64_t offset = 0;
  int64_t line = 0, lastFull = -1;
  uint64_t lineBytes = 0;  // of the current line so far
  bool lastCR = false;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(fmt::format("read {}: {}", shown, std::strerror(errno))));
    if (n == 0) break;
    const char* p = buf.data();
    const char* stop = p + n;
    while (p < stop) {
      const char* nl =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
      if (!nl) {
        lineBytes += static_cast<uint64_t>(stop - p);
        lastCR = stop[-1] == '\r';
        break;
      }
      uint64_t bytes = lineBytes + static_cast<uint64_t>(nl - p);
      // A line feed at the start of a chunk may follow a "\r" that ended the previous chunk, which
      // lastCR remembers.
      bool cr = nl > p ? nl[-1] == '\r' : lastCR;
      // A line counts as non-empty when it holds more than a "\r": "a\n\n\r\n" has the lines "a",
      // "" and "\r", so lastFull stays 0 and total becomes 1.
      if (bytes > 1 || (bytes == 1 && !cr)) lastFull = line;
      ++line;
      lineBytes = 0;
      lastCR = false;
      p = nl + 1;
      if (line % kLineStride == 0)
        index->starts.push_back(offset + static_cast<uint64_t>(p - buf.data()));
    }
    offset += static_cast<uint64_t>(n);
  }
  // Text after the last line feed is a line of its own. An empty file keeps lastFull at -1 and so
  // totals 0 lines.
  if (lineBytes > 0) lastFull = line;
  index->total = lastFull + 1;
  lineIndexCache().put(index);
  return std::shared_ptr<const LineIndex>(index);
}

}  // namespace

ToolOutput readFileTool(const Context& ctx, const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  struct stat st;
  auto fd = ws->root.openRegular(ws->rel, &st);
  if (!fd) return errorText(confinedError(fd.error(), path));
  auto index = indexLines(ctx, fd->get(), st, ws->abs);
  if (!index) return errorText(index.error());
  const int64_t total = (*index)->total;
  int64_t offset = intArg(input, "offset");
  int64_t limit = intArg(input, "limit");
  // offset and limit are 1-based, with defaults 1 and 400. An empty file has 0 lines, so even
  // offset 1 is reported as past the end.
  if (offset < 1) offset = 1;
  if (limit < 1) limit = 400;
  if (offset > total)
    return fmt::format("(file has {} lines; offset {} is past the end)", total, offset);
  // This is written so that a huge limit cannot overflow: total 1000, offset 990 and limit 400
  // give last 1000, the 1-based last line wanted.
  const int64_t last = limit > total - offset ? total : offset + limit - 1;

  // The page holds the lines that fit in what the model receives, with room
  // for the footer, so the next-page hint always reaches it.
  constexpr size_t kPageBytes = kModelResultBytes - 240;
  const int64_t first = offset - 1;  // 0-based
  int64_t line = first / kLineStride * kLineStride;
  uint64_t pos = (*index)->starts[static_cast<size_t>(first / kLineStride)];
  std::string out, current;
  bool currentCut = false;
  int64_t end = offset - 1;  // the last line in the page, 1-based
  bool full = false;
  // Adds a finished line; false once the page is full.
  auto take = [&](std::string text, bool cut) {
    // Redaction comes before the size check, so the bytes measured are the bytes shown. A line
    // that no longer fits ends the page once one line is in it; only a first line is cut, leaving
    // 40 bytes for the mark.
    text = secrets::Redact(text);
    size_t sep = end >= offset ? 1 : 0;
    if (out.size() + sep + text.size() > kPageBytes) {
      if (end >= offset) return false;
      // A single line longer than the page: its start, marked.
      text = Truncate(text, kPageBytes - 40);
      cut = true;
    }
    if (sep) out += '\n';
    out += text;
    if (cut) out += " …[line cut]";
    end = line + 1;
    return true;
  };
  std::string buf(kReadChunk, '\0');
  // line is 0-based and last is 1-based, so the loop stops once 0-based line last-1, the final
  // wanted line, is done.
  while (!full && line < last) {
    if (auto e = ctx.err()) return errorText(*e);
    ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return errorText(Error::io(fmt::format("read {}: {}", ws->abs, std::strerror(errno))));
    if (n == 0) {
      // The last line has no line feed.
      if (line >= first && !current.empty()) take(std::move(current), currentCut);
      break;
    }
    pos += static_cast<uint64_t>(n);
    const char* p = buf.data();
    const char* stop = p + n;
    while (p < stop && line < last) {
      const char* nl =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
      const char* segEnd = nl ? nl : stop;
      // Lines before the first are counted but not kept. A long line keeps only its first
      // kPageBytes + 4096 bytes, yet the scan still runs to its line feed so that the numbering
      // stays right.
      if (line >= first && !currentCut) {
        // Room to redact a secret that crosses the cut before cutting.
        size_t room = kPageBytes + 4096 - current.size();
        size_t len = static_cast<size_t>(segEnd - p);
        if (len > room) {
          current.append(p, room);
          currentCut = true;
        } else {
          current.append(p, len);
        }
      }
      if (!nl) break;
      if (line >= first) {
        // A trailing "\r" is dropped as the line ending only on uncut lines, because a cut line
        // never stored its last bytes.
        if (!currentCut && current.ends_with('\r')) current.pop_back();
        if (!take(std::move(current), currentCut)) {
          full = true;
          break;
        }
      }
      current.clear();
      currentCut = false;
      ++line;
      p = nl + 1;
    }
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
  // Names are compared without the "/" of directories, so "a/" sorts before "a.txt"; plain
  // comparison would reverse them, since "/" comes after ".".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto bare = [](const std::string& s) {
      return std::string_view(s).substr(0, s.ends_with('/') ? s.size() - 1 : s.size());
    };
    return bare(a) < bare(b);
  });
  return joinStrings(names, "\n");
}

namespace {

// Files this large are not loaded whole (see kWholeFileLimit).
Result<std::string> readWhole(const Context& ctx, const InWorkspace& ws, std::string_view path) {
  auto st = ws.root.stat(ws.rel);
  if (!st) return fail(confinedError(st.error(), path));
  // Regular files over the limit are refused before any byte is read, with an error that names
  // tools able to change them.
  if (S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > kWholeFileLimit) {
    return fail(
        Error(fmt::format("{} is too large to edit ({} bytes; the limit is {} MiB): change it with "
                          "Tarvik_Bash (for example sed) or write it anew with Tarvik_Write_File",
                          ws.abs, st->st_size, kWholeFileLimit >> 20),
              ErrorKind::kTooLarge));
  }
  auto data = ws.root.readFile(ws.rel, kWholeFileLimit + 1, ctx);
  if (!data) return fail(confinedError(data.error(), path));
  return data;
}

size_t countMarkers(std::string_view text) {
  return countOccurrences(text, secrets::kMarker);
}

}  // namespace

// The model reads files with registered secrets shown as the marker. A text
// it writes back with the marker where the file holds a secret gets the
// secret back, so that the user's file keeps its real value.
Result<std::string> restoreSecrets(std::string_view file, std::string_view text) {
  // The cases run in turn. No marker leaves the text as is. A file holding no registered secret
  // means the marker is literal. One secret and no literal marker in the file means every marker
  // is that secret.
  if (text.find(secrets::kMarker) == std::string_view::npos) return std::string(text);
  auto found = secrets::Found(file);
  if (found.empty()) return std::string(text);  // the marker is the text's own
  if (found.size() == 1 && file.find(secrets::kMarker) == std::string_view::npos)
    return replaceAll(text, secrets::kMarker, found[0]);
  // Several secrets: each line with markers comes from a line of the file as
  // the model saw it, whose markers stand for that line's secrets in order.
  auto unclear = [] {
    return fail(Error::invalid(
        "the text holds the marker [redacted] where the file holds secrets, and which secret it "
        "stands "
        "for is unclear: keep those lines exactly as read, or leave them out of the change"));
  };
  std::string shown = secrets::Redact(file);
  auto shownLines = rawLines(shown);
  auto fileLines = rawLines(file);
  // Redacting changes the line count only when a secret spans a line feed; then the lines cannot
  // be paired, and the mapping is refused.
  if (shownLines.size() != fileLines.size()) return unclear();
  std::string out;
  auto lines = rawLines(text);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (k) out += '\n';
    if (line.find(secrets::kMarker) == std::string_view::npos) {
      out += line;
      continue;
    }
    // The text line must occur within one redacted file line. The first such line is used, and at
    // is where the text starts within it.
    size_t r = 0, at = std::string_view::npos;
    for (; r < shownLines.size(); ++r)
      if ((at = shownLines[r].find(line)) != std::string_view::npos) break;
    if (r == shownLines.size()) return unclear();
    // That line's secrets in the order they stand in it.
    std::vector<std::string_view> inOrder;
    std::string_view orig = fileLines[r];
    // The original line is scanned left to right. At each position, the first found secret that
    // starts there is taken, and scanning continues after it.
    for (size_t p = 0; p < orig.size();) {
      auto hit = std::find_if(found.begin(), found.end(), [&](const std::string& sec) {
        return orig.substr(p).starts_with(sec);
      });
      if (hit == found.end()) {
        ++p;
        continue;
      }
      inOrder.push_back(*hit);
      p += hit->size();
    }
    // Equal counts mean every marker on the redacted line stands for a secret, with no literal
    // marker mixed in.
    if (inOrder.size() != countMarkers(shownLines[r])) return unclear();
    // Markers before the matched part are skipped. File line "k=S1 j=S2" is shown as "k=[redacted]
    // j=[redacted]", so text "j=[redacted]" starts at 13 after one marker and gets S2.
    size_t next = countMarkers(shownLines[r].substr(0, at));
    for (size_t p = 0;;) {
      size_t m = line.find(secrets::kMarker, p);
      if (m == std::string_view::npos) {
        out += line.substr(p);
        break;
      }
      out += line.substr(p, m - p);
      out += inOrder[next++];
      p = m + secrets::kMarker.size();
    }
  }
  return out;
}

ToolOutput writeFileTool(const Context& ctx, const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  if (!hasArg(input, "content")) return toolError("missing content");
  std::string content = textArg(input, "content");
  // Markers are restored only against an existing regular file within the limit; a new or larger
  // file gets the content exactly as sent.
  if (content.find(secrets::kMarker) != std::string::npos) {
    // Only a file small enough to load can hold what the model saw.
    if (auto st = ws->root.stat(ws->rel);
        st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) <= kWholeFileLimit) {
      auto old = ws->root.readFile(ws->rel, kWholeFileLimit, ctx);
      if (!old) return errorText(confinedError(old.error(), path));
      auto restored = restoreSecrets(*old, content);
      if (!restored) return errorText(restored.error());
      content = std::move(*restored);
    }
  }
  // The snapshot is taken before parent folders are made and the file is replaced, so when the
  // snapshot fails the target is not written.
  if (auto s = snapshot(ctx, ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  if (auto slash = ws->rel.rfind('/'); slash != std::string::npos) {
    if (auto s = ws->root.makeDirs(ws->rel.substr(0, slash), 0755); !s)
      return errorText(confinedError(s.error(), path));
  }
  if (auto s = ws->root.writeFile(ws->rel, content, false, 0644); !s)
    return errorText(confinedError(s.error(), path));
  ToolOutput out("OK: wrote " + ws->abs);
  out.cards.push_back(fileWrittenCard(trim(path), true));
  return out;
}

ToolOutput editFileTool(const Context& ctx, const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  // Both keys must be present. An empty value is still accepted and is left to applyReplacement.
  for (const char* key : {"old_str", "new_str"}) {
    if (!hasArg(input, key)) return toolError(fmt::format("missing {}", key));
  }
  auto data = readWhole(ctx, *ws, path);
  if (!data) return errorText(data.error());
  // Both strings are restored against the current file, so markers copied from an earlier read
  // match the real bytes.
  auto oldText = restoreSecrets(*data, textArg(input, "old_str"));
  if (!oldText) return errorText(oldText.error());
  auto newText = restoreSecrets(*data, textArg(input, "new_str"));
  if (!newText) return errorText(newText.error());
  auto next = applyReplacement(*data, *oldText, *newText);
  if (!next) return errorText(next.error());
  // The snapshot follows a successful replacement, so a refused edit leaves no snapshot folder
  // behind.
  if (auto s = snapshot(ctx, ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  if (auto s = ws->root.writeFile(ws->rel, *next, false, 0644); !s)
    return errorText(confinedError(s.error(), path));
  ToolOutput out(fmt::format("OK: edited {} (1 replacement)", ws->abs));
  out.cards.push_back(fileWrittenCard(trim(path), true));
  return out;
}

ToolOutput deleteFileTool(const Context& ctx, const Runner& runner, const Json& input) {
  std::string path = textArg(input, "path");
  auto ws = confine(runner, path);
  if (!ws) return errorText(ws.error());
  if (ws->rel.empty()) return toolError("refusing to delete the workspace root");
  if (auto s = snapshot(ctx, ws->root, ws->rel); !s)
    return toolError("snapshot failed: " + s.error().message());
  // lstat decides the kind after the snapshot, so a symbolic link, even one to a folder, goes
  // through remove rather than removeTree.
  auto st = ws->root.lstat(ws->rel);
  if (!st) return errorText(confinedError(st.error(), path));
  if (auto s = S_ISDIR(st->st_mode) ? ws->root.removeTree(ws->rel) : ws->root.remove(ws->rel); !s)
    return errorText(confinedError(s.error(), path));
  return (S_ISDIR(st->st_mode) ? "OK: deleted directory " : "OK: deleted ") + ws->abs;
}

std::string Preview(std::string_view name, const Json& input, std::string_view root) {
  std::string tool = Normalize(name);
  // Only the three changing tools get a preview; any other tool gets the empty string.
  if (tool != kWriteFile && tool != kEditFile && tool != kDeleteFile) return "";
  std::string path = textArg(input, "path");
  if (!path.starts_with('/')) path = std::string(root) + "/" + path;
  // The current content, read beneath the workspace like the tool itself.
  std::string old;
  auto absRoot = absolutePath(root);
  auto abs = absolutePath(path);
  // A path outside the workspace, or a file that cannot be opened or read, leaves old empty, so
  // the preview shows only additions.
  if (absRoot && abs && isWithin(*absRoot, *abs)) {
    if (auto opened = ConfinedRoot::open(*absRoot)) {
      std::string rel =
          *abs == *absRoot ? "" : abs->substr(absRoot->size() + (absRoot->ends_with('/') ? 0 : 1));
      auto st = opened->stat(rel);
      if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) > kWholeFileLimit) {
        return secrets::Redact(
            fmt::format("--- {}\n+++ {}\n(the file has {} bytes: too large to show the changes)",
                        path, path, st->st_size));
      }
      old = opened->readFile(rel, kWholeFileLimit).value_or("");
    }
  }
  std::string next;
  if (tool == kEditFile) {
    auto o = restoreSecrets(old, textArg(input, "old_str"));
    auto n = restoreSecrets(old, textArg(input, "new_str"));
    // A failed restore or replacement previews as the unchanged file, which yields "no changes
    // detected". A delete leaves next empty, so the old lines show as removed.
    next = o && n ? applyReplacement(old, *o, *n).value_or(old) : old;
  } else if (tool == kWriteFile) {
    next = textArg(input, "content");
  }
  if (next == old) return secrets::Redact("no changes detected for " + path);
  return secrets::Redact(unifiedPreview(path, old, next));
}

std::string unifiedPreview(std::string_view path, std::string_view oldText,
                           std::string_view newText) {
  std::string oldStore, newStore;
  auto oldLines = splitLines(oldText, oldStore);
  auto newLines = splitLines(newText, newStore);
  // Lines are compared as sets, not aligned: a line found anywhere in the other version counts as
  // unchanged, so "a\nb" against "b\na" shows no changes. Each side lists at most 40 lines, in
  // file order.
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
    for (size_t i = 0; i < lines.size() && i < kShown; ++i)
      out += fmt::format("\n{} {}", sign, lines[i]);
    if (lines.size() > kShown)
      out += fmt::format("\n{} … {} more changed line(s)", sign, lines.size() - kShown);
  };
  emit(removed, '-');
  emit(added, '+');
  return out;
}

}  // namespace tarvik::engine::tools
