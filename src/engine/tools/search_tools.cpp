// Plain-text search, regular-expression grep and glob over the workspace.
//
// Search and grep are what a coding agent calls most, so their walk is built
// for speed while keeping results in walk (lexical) order: one thread lists
// folders, the workers (the calling thread among them) read each file once
// into a buffer of their own and search it whole, and results are merged in
// walk order, which also decides where the caps stop the walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "core/confined_fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/tools/lookup_tools.h"
#include "engine/tools/runner.h"
#include "engine/tools/tool_support.h"

namespace tarvik::engine::tools {

namespace {

constexpr size_t kMaxFileBytes = 524288;
constexpr size_t kSearchMaxFiles = 500;
constexpr size_t kSearchResultBytes = 8000;
constexpr size_t kGrepMaxLines = 200;
constexpr size_t kGrepResultBytes = 12000;
constexpr size_t kGlobMaxEntries = 500;
constexpr size_t kGlobResultBytes = 8000;
// A grep line longer than this is cut when stored: the joined result is cut
// at kGrepResultBytes anyway, so the answer is the same.
constexpr size_t kGrepLineKeep = kGrepResultBytes + 8;
// Most literals grep checks a file for before running the pattern on it.
constexpr size_t kMaxAtoms = 8;

// --- literal search -------------------------------------------------------

// How common a byte is in source text (higher is more common). The literal
// finder runs memchr on the needle's rarest byte and checks candidates.
const std::array<uint8_t, 256>& byteRanks() {
  static const std::array<uint8_t, 256> ranks = [] {
    std::array<uint8_t, 256> r{};
    for (int b = 0x80; b < 0x100; ++b) r[b] = 40;
    // Most common first.
    static constexpr std::string_view kOrder =
        " etaoinsrlcdp\nu.mhf()g_y;=b,\"wv:/"
        "k*x-'{}>01<\t#[]2ESTRAICNODLPM$UF3G+!&|4B5H68V97W@Y%K\\`?XJ^~QZjqz\r";
    uint8_t rank = 255;
    for (char c : kOrder) {
      r[static_cast<uint8_t>(c)] = rank;
      rank = rank > 50 ? static_cast<uint8_t>(rank - 2) : 50;
    }
    return r;
  }();
  return ranks;
}

uint8_t foldByte(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
}

// Finds a literal, exactly or ignoring ASCII case (the needle is then given in
// lower case).
class LiteralFinder {
 public:
  LiteralFinder(std::string needle, bool foldCase) : needle_(std::move(needle)), fold_(foldCase) {
    const auto& ranks = byteRanks();
    int best = 1 << 30;
    for (size_t i = 0; i < needle_.size(); ++i) {
      auto c = static_cast<uint8_t>(needle_[i]);
      bool letter = fold_ && c >= 'a' && c <= 'z';
      int cost = ranks[c] + (letter ? ranks[c - 32] : 0);
      if (cost < best) {
        best = cost;
        anchor_ = i;
      }
    }
    if (!needle_.empty()) {
      lower_ = static_cast<uint8_t>(needle_[anchor_]);
      upper_ = fold_ && lower_ >= 'a' && lower_ <= 'z' ? static_cast<uint8_t>(lower_ - 32) : lower_;
    }
  }

  // Offset of the first occurrence at or after `from`, or npos.
  size_t find(std::string_view hay, size_t from = 0) const {
    const size_t m = needle_.size();
    if (m == 0) return from <= hay.size() ? from : std::string_view::npos;
    if (hay.size() < m || from > hay.size() - m) return std::string_view::npos;
    const char* h = hay.data();
    const size_t lastStart = hay.size() - m;
    size_t start = from;
    if (lower_ == upper_) {
      while (start <= lastStart) {
        const void* p = std::memchr(h + start + anchor_, lower_, lastStart - start + 1);
        if (!p) return std::string_view::npos;
        size_t cand = static_cast<size_t>(static_cast<const char*>(p) - h) - anchor_;
        if (equalAt(h + cand)) return cand;
        start = cand + 1;
      }
      return std::string_view::npos;
    }
    // Both cases of a letter: two memchr streams, taken in order.
    size_t nextLower = 0, nextUpper = 0;
    bool haveLower = false, haveUpper = false;
    while (start <= lastStart) {
      auto seek = [&](uint8_t byte, size_t& at, bool& have) {
        if (have && at >= start) return;
        const void* p = std::memchr(h + start + anchor_, byte, lastStart - start + 1);
        have = true;
        at = p ? static_cast<size_t>(static_cast<const char*>(p) - h) - anchor_
               : std::string_view::npos;
      };
      seek(lower_, nextLower, haveLower);
      seek(upper_, nextUpper, haveUpper);
      size_t cand = std::min(nextLower, nextUpper);
      if (cand == std::string_view::npos) return cand;
      if (equalAt(h + cand)) return cand;
      start = cand + 1;
    }
    return std::string_view::npos;
  }

 private:
  bool equalAt(const char* p) const {
    if (!fold_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
    for (size_t i = 0; i < needle_.size(); ++i) {
      if (foldByte(static_cast<uint8_t>(p[i])) != static_cast<uint8_t>(needle_[i])) return false;
    }
    return true;
  }

  std::string needle_;
  bool fold_;
  size_t anchor_ = 0;
  uint8_t lower_ = 0, upper_ = 0;
};

// --- the walk -------------------------------------------------------------

// The path below `root` ("a/b.txt"); `path` itself when it is not below.
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path.size() > root.size() && path.starts_with(root) &&
      (root.ends_with('/') || path[root.size()] == '/')) {
    return path.substr(root.size() + (root.ends_with('/') ? 0 : 1));
  }
  return path;
}

struct DirEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// The entries of an open folder sorted by name; empty when it cannot be read.
std::vector<DirEntry> readDirSorted(int dirFd) {
  std::vector<DirEntry> entries;
  // fdopendir takes the descriptor it is given: hand it a fresh one.
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return entries;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return entries;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name)};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    entry.dir = type == DT_DIR;
    entry.regular = type == DT_REG;
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Entries are opened relative to their folder's descriptor and never through
// a link, so a folder swapped for a link while the walk runs leads nowhere.
UniqueFd openSubdir(int dirFd, const std::string& name) {
  return UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openEntry(int dirFd, const std::string& name) {
  return UniqueFd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

// The search base opened beneath the workspace root: a folder or a file.
Result<UniqueFd> openBase(const std::string& root, const std::string& base) {
  auto confined = ConfinedRoot::open(root);
  if (!confined) return fail(confined.error());
  std::string rel = base == root ? std::string() : relativeTo(root, base);
  return confined->openFile(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The content of an open regular file of at most kMaxFileBytes that is not
// binary, read into `buf` (kMaxFileBytes + 1 bytes); nullopt otherwise.
std::optional<std::string_view> readSearchable(const UniqueFd& fd, char* buf) {
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return std::nullopt;
  }
  // Asking for one byte more than the size sees the end in a single read.
  size_t want = static_cast<size_t>(st.st_size) + 1, got = 0;
  while (got < kMaxFileBytes + 1) {
    ssize_t n = ::read(fd.get(), buf + got, std::min(want, kMaxFileBytes + 1) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<size_t>(n);
    if (n == 0 || got < want) break;
    want = kMaxFileBytes + 1;  // it grew meanwhile
  }
  if (got > kMaxFileBytes) return std::nullopt;
  std::string_view data(buf, got);
  if (isBinary(data)) return std::nullopt;
  return data;
}

// Scans every searchable file below `base` (or `base` itself when it is a
// file) in walk order: files in name order, folders entered where their
// name sorts, skipped folders left out (the base too). `scan` runs on
// several threads at once and must be thread-safe; `take` receives each
// file's findings in walk order, one call at a time, and answers false to
// stop the walk.
class TreeScanner {
 public:
  using Scan = std::function<void(const std::string& path, std::string_view data,
                                  std::vector<std::string>& found)>;
  using Take = std::function<bool(std::vector<std::string>&& found)>;

  TreeScanner(Scan scan, Take take) : scan_(std::move(scan)), take_(std::move(take)) {}

  // A base folder with a skipped name is skipped too, unless it is the
  // workspace root itself (`root`). The base is opened beneath the root.
  void run(const std::string& base, const std::string& root) {
    auto opened = openBase(root, base);
    if (!opened) return;
    struct stat st;
    if (::fstat(opened->get(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      std::unique_ptr<char[]> buf(new char[kMaxFileBytes + 1]);
      std::vector<std::string> found;
      if (auto data = readSearchable(*opened, buf.get())) scan_(base, *data, found);
      take_(std::move(found));
      return;
    }
    if (base != root && isSkippedDir(baseName(base))) return;

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned workers = std::min(cores, 8u);
    std::vector<std::thread> threads;
    auto top = openDir(std::move(*opened));
    threads.emplace_back([this, base, top = std::move(top)]() mutable {
      guarded([&] { walk(std::move(top), base); });
    });
    for (unsigned i = 1; i < workers; ++i)
      threads.emplace_back([this] { guarded([&] { work(); }); });
    guarded([&] { work(); });
    for (auto& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // A folder of the walk; its descriptor stays open while files listed in it
  // wait for a worker. Released only outside mu_.
  struct OpenDir {
    OpenDir(TreeScanner& owner, UniqueFd fd) : owner(owner), fd(std::move(fd)) {}
    ~OpenDir() { owner.dirClosed(); }
    TreeScanner& owner;
    UniqueFd fd;
  };
  using DirRef = std::shared_ptr<OpenDir>;

  struct Job {
    DirRef dir;
    std::string name;
    std::string path;
    std::vector<std::string> found;
    bool done = false;
  };
  // Files listed but not yet handed to a worker; the lister waits beyond it.
  static constexpr size_t kMaxQueued = 4096;
  // Folders held open for waiting files (besides the walk's own path).
  static constexpr size_t kMaxOpenDirs = 256;

  DirRef openDir(UniqueFd fd) {
    {
      std::lock_guard lock(mu_);
      ++openDirs_;
    }
    return std::make_shared<OpenDir>(*this, std::move(fd));
  }

  void dirClosed() {
    std::lock_guard lock(mu_);
    --openDirs_;
    roomFree_.notify_all();
  }

  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!failure_) failure_ = std::current_exception();
      stopLocked();
    }
  }

  void stopLocked() {
    stop_ = true;
    jobReady_.notify_all();
    roomFree_.notify_all();
  }

  void walk(DirRef top, const std::string& base) {
    std::vector<Job> batch;
    walkDir(std::move(top), base, batch);
    flush(batch);
    std::lock_guard lock(mu_);
    walkDone_ = true;
    jobReady_.notify_all();
  }

  // Depth first; files are handed over in batches, before each subfolder.
  void walkDir(DirRef dir, const std::string& path, std::vector<Job>& batch) {
    if (stopped()) return;
    for (auto& e : readDirSorted(dir->fd.get())) {
      if (e.dir) {
        if (isSkippedDir(e.name)) continue;
        flush(batch);
        UniqueFd sub = openSubdir(dir->fd.get(), e.name);
        if (sub) walkDir(openDir(std::move(sub)), path + "/" + e.name, batch);
        if (stopped()) return;
      } else if (e.regular) {
        batch.push_back(Job{dir, e.name, path + "/" + e.name, {}, false});
        if (batch.size() >= 256) flush(batch);
      }
    }
  }

  bool stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void flush(std::vector<Job>& batch) {
    if (batch.empty()) return;
    std::unique_lock lock(mu_);
    // With nothing queued the walk goes on whatever is open, so a deep tree
    // cannot wait for itself.
    roomFree_.wait(lock, [&] {
      size_t queued = first_ + jobs_.size() - next_;
      return stop_ || queued == 0 || (queued < kMaxQueued && openDirs_ <= kMaxOpenDirs);
    });
    for (auto& job : batch) jobs_.push_back(std::move(job));
    batch.clear();
    jobReady_.notify_all();
  }

  void work() {
    std::unique_ptr<char[]> buf(new char[kMaxFileBytes + 1]);
    std::unique_lock lock(mu_);
    for (;;) {
      jobReady_.wait(lock, [&] { return stop_ || walkDone_ || next_ < first_ + jobs_.size(); });
      if (stop_) return;
      if (next_ == first_ + jobs_.size()) return;  // walk done and nothing left
      size_t index = next_++;
      Job& taken = jobs_[index - first_];
      DirRef dir = std::move(taken.dir);
      std::string name = std::move(taken.name);
      std::string path = std::move(taken.path);
      roomFree_.notify_one();
      lock.unlock();

      std::vector<std::string> found;
      {
        UniqueFd fd = openEntry(dir->fd.get(), name);
        if (auto data = readSearchable(fd, buf.get())) scan_(path, *data, found);
      }
      dir.reset();  // may close the folder, which takes mu_

      lock.lock();
      Job& job = jobs_[index - first_];
      job.found = std::move(found);
      job.done = true;
      // Whoever completes the oldest pending file merges the finished run.
      while (!jobs_.empty() && jobs_.front().done) {
        if (!stop_ && !take_(std::move(jobs_.front().found))) stopLocked();
        jobs_.pop_front();
        ++first_;
      }
    }
  }

  Scan scan_;
  Take take_;
  std::mutex mu_;
  std::condition_variable jobReady_, roomFree_;
  std::deque<Job> jobs_;        // GUARDED_BY(mu_); jobs_[0] is file number first_
  size_t first_ = 0;            // GUARDED_BY(mu_)
  size_t next_ = 0;             // GUARDED_BY(mu_): the next file to hand out
  bool walkDone_ = false;       // GUARDED_BY(mu_)
  size_t openDirs_ = 0;         // GUARDED_BY(mu_)
  bool stop_ = false;           // GUARDED_BY(mu_)
  std::exception_ptr failure_;  // GUARDED_BY(mu_)
};

// The search base of grep and glob: root joined with "path", refused when it
// lies outside the workspace, lexically or through symbolic links.
Result<std::string> searchBase(const Runner& runner, const Json& input, std::string& root) {
  auto outside = [] { return fail(Error::invalid("path is outside workspace")); };
  if (isBlank(runner.Root)) return outside();
  auto absRoot = absolutePath(runner.Root);
  if (!absRoot) return outside();
  root = *absRoot;
  std::string path = argMissing(input, "path") ? "." : textArg(input, "path");
  auto base = absolutePath(root + "/" + path);
  if (!base || !isWithin(root, *base)) return outside();
  auto realRoot = realLocation(root);
  auto realBase = realLocation(*base);
  if (!realRoot || !realBase || !isWithin(*realRoot, *realBase)) return outside();
  return *base;
}

// --- grep -----------------------------------------------------------------

// A pattern that is its own text. A line feed never matches within a line,
// so a pattern holding one goes through the regular expression path.
bool isPlainLiteral(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$\n") == std::string_view::npos;
}

// A flag group that turns multi-line mode off ("(?-m)", "(?s-m:").
bool clearsMultiLine(std::string_view pattern) {
  for (size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    std::string_view flags = pattern.substr(at + 2);
    flags = flags.substr(0, flags.find_first_of(":)"));
    size_t minus = flags.find('-');
    if (minus != std::string_view::npos && flags.find('m', minus) != std::string_view::npos)
      return true;
  }
  return false;
}

// How one grep call searches a file. A file is first checked for the
// literals every match must contain; then the pattern runs over the whole
// file in multi-line mode, and only the lines it lands on are reported (or,
// for a match that spans lines, checked one by one).
class GrepPlan {
 public:
  // The pattern must compile (checked by the caller).
  explicit GrepPlan(const std::string& pattern) : re_(pattern, options()) {
    if (isPlainLiteral(pattern)) {
      literal_.emplace(pattern, false);
      return;
    }
    // \A and \z, or ^ and $ outside multi-line mode, mean the ends of the
    // whole text, so in a whole-file search they would not mean the ends of
    // each line: such patterns go line by line.
    bool textAnchors = pattern.find("\\A") != std::string::npos ||
                       pattern.find("\\z") != std::string::npos || clearsMultiLine(pattern);
    if (!textAnchors) {
      whole_ = std::make_unique<re2::RE2>("(?m)" + pattern, options());
      if (!whole_->ok()) whole_.reset();
    }
    int id = 0;
    if (filter_.Add(pattern, options(), &id) != re2::RE2::NoError) return;
    std::vector<std::string> atoms;
    filter_.Compile(&atoms);
    // Atoms come lower-cased and are matched ignoring ASCII case. One with
    // other bytes, or with k or s in a pattern that ignores case (Unicode
    // folds those to the Kelvin sign and the long s), cannot be checked that
    // way and counts as present.
    bool folding = pattern.find("(?") != std::string::npos;
    for (size_t i = 0; i < atoms.size(); ++i) {
      const std::string& a = atoms[i];
      bool usable =
          std::all_of(a.begin(), a.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; }) &&
          !(folding && a.find_first_of("ks") != std::string::npos);
      if (usable) {
        atoms_.emplace_back(static_cast<int>(i), LiteralFinder(a, true));
      } else {
        alwaysPresent_.push_back(static_cast<int>(i));
      }
    }
    // Past a few atoms, scanning for each costs more than running the DFA.
    filtered_ = !atoms_.empty() && atoms_.size() <= kMaxAtoms;
  }

  // Appends "rel:line: text" for every matching line, at most `max`.
  void search(std::string_view text, const std::string& rel, size_t max,
              std::vector<std::string>& out) const {
    LineCursor cursor;
    if (literal_) {
      for (size_t at = 0; out.size() < max;) {
        size_t hit = literal_->find(text, at);
        if (hit == std::string_view::npos) break;
        at = emitLine(text, hit, cursor, rel, out);
      }
      return;
    }
    if (filtered_ && !mayMatch(text)) return;
    if (!whole_) {
      for (size_t at = 0; at < text.size() && out.size() < max;) {
        size_t end = lineEnd(text, at);
        if (re2::RE2::PartialMatch(text.substr(at, end - at), re_))
          emitLine(text, at, cursor, rel, out);
        at = end + 1;
      }
      return;
    }
    for (size_t at = 0; at < text.size() && out.size() < max;) {
      re2::StringPiece m;
      if (!whole_->Match(text, at, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
      size_t start = static_cast<size_t>(m.data() - text.data());
      // An empty match at the very end belongs to the last line, unless a
      // line feed ends the text (no line follows it).
      if (start == text.size() && (text.empty() || text.back() == '\n')) break;
      size_t firstLine = lineStart(text, start, at);
      if (start + m.size() <= lineEnd(text, firstLine)) {
        at = emitLine(text, start, cursor, rel, out);
        continue;
      }
      // The match spans lines: each line it touches is checked on its own.
      size_t last = start + m.size() - 1;
      size_t line = firstLine;
      while (line <= last && line < text.size() && out.size() < max) {
        size_t end = lineEnd(text, line);
        if (re2::RE2::PartialMatch(text.substr(line, end - line), re_))
          emitLine(text, line, cursor, rel, out);
        line = end + 1;
      }
      at = line;
    }
  }

 private:
  static re2::RE2::Options options() {
    re2::RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  static size_t lineEnd(std::string_view text, size_t at) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
  }

  // The start of the line holding `pos`; `floor` is a known line start.
  static size_t lineStart(std::string_view text, size_t pos, size_t floor) {
    const void* nl = pos > floor ? ::memrchr(text.data() + floor, '\n', pos - floor) : nullptr;
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
  }

  // Where the line count stands in the file being searched.
  struct LineCursor {
    size_t pos = 0;  // a line start at or before the next reported line
    size_t line = 1;
  };

  // Adds the line holding `pos` and answers the start of the next line.
  static size_t emitLine(std::string_view text, size_t pos, LineCursor& cursor,
                         const std::string& rel, std::vector<std::string>& out) {
    size_t start = lineStart(text, pos, cursor.pos);
    for (size_t i = cursor.pos; i < start;) {
      const void* nl = std::memchr(text.data() + i, '\n', start - i);
      if (!nl) break;
      ++cursor.line;
      i = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    cursor.pos = start;
    size_t end = lineEnd(text, start);
    std::string entry = fmt::format("{}:{}: ", rel, cursor.line);
    std::string_view line = trimView(text.substr(start, end - start));
    entry.append(line.substr(0, kGrepLineKeep));
    out.push_back(std::move(entry));
    return end + 1;
  }

  bool mayMatch(std::string_view text) const {
    std::vector<int> found = alwaysPresent_;
    for (const auto& [id, finder] : atoms_) {
      if (finder.find(text) != std::string_view::npos) found.push_back(id);
    }
    std::vector<int> passed;
    filter_.AllPotentials(found, &passed);
    return !passed.empty();
  }

  re2::RE2 re_;
  std::unique_ptr<re2::RE2> whole_;
  std::optional<LiteralFinder> literal_;
  re2::FilteredRE2 filter_{3};
  std::vector<std::pair<int, LiteralFinder>> atoms_;
  std::vector<int> alwaysPresent_;
  bool filtered_ = false;
};

// "\r\n" as "\n", into `scratch` when there is any.
std::string_view withoutCRLF(std::string_view text, std::string& scratch) {
  if (std::memchr(text.data(), '\r', text.size()) == nullptr) return text;
  scratch = replaceAll(text, "\r\n", "\n");
  return scratch;
}

// --- glob -----------------------------------------------------------------

// One segment against one pattern segment: "*" any run, "?" one character.
bool segmentMatch(std::string_view pat, std::string_view seg) {
  if (pat.find_first_of("*?") == std::string_view::npos) return pat == seg;
  size_t p = 0, s = 0, starP = std::string_view::npos, starS = 0;
  while (s < seg.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starS = s;
    } else if (p < pat.size() && pat[p] == '?') {
      size_t n = decodeUTF8(seg, s);
      s += n ? n : 1;
      ++p;
    } else if (p < pat.size() && pat[p] == seg[s]) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      size_t n = decodeUTF8(seg, starS);
      s = starS += n ? n : 1;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::vector<std::string_view> splitSegments(std::string_view s, std::string& storage) {
  storage = replaceAll(s, "\\", "/");
  std::vector<std::string_view> parts;
  std::string_view rest = storage;
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

void globWalk(int dirFd, const std::string& rel, std::string_view pattern,
              std::vector<std::string>& out, bool& stop) {
  for (auto& e : readDirSorted(dirFd)) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.dir) {
      if (isSkippedDir(e.name)) continue;
      if (globMatch(pattern, path)) out.push_back(path + "/");
      if (UniqueFd sub = openSubdir(dirFd, e.name)) globWalk(sub.get(), path, pattern, out, stop);
      if (stop) return;
    } else {
      if (out.size() >= kGlobMaxEntries) {
        stop = true;
        return;
      }
      if (globMatch(pattern, path)) out.push_back(std::move(path));
    }
  }
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view path) {
  std::string patStore, pathStore;
  auto pat = splitSegments(pattern, patStore);
  auto segs = splitSegments(path, pathStore);
  // can[i][j]: pattern segments from i match path segments from j.
  const size_t P = pat.size(), S = segs.size();
  std::vector<char> can((P + 1) * (S + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return can[i * (S + 1) + j]; };
  at(P, S) = 1;
  for (size_t i = P; i-- > 0;) {
    for (size_t j = S + 1; j-- > 0;) {
      if (pat[i] == "**") {
        at(i, j) = at(i + 1, j) || (j < S && at(i, j + 1));
      } else {
        at(i, j) = j < S && segmentMatch(pat[i], segs[j]) && at(i + 1, j + 1);
      }
    }
  }
  return at(0, 0);
}

ToolOutput searchFiles(const Runner& runner, const Json& input) {
  std::string path = argMissing(input, "path") ? "." : textArg(input, "path");
  auto base = runner.Path(path);
  if (!base) return toolError(base.error().message());
  if (!hasArg(input, "pattern")) return toolError("missing search pattern");
  std::string root = *absolutePath(runner.Root);

  LiteralFinder finder(textArg(input, "pattern"), false);
  std::vector<std::string> paths;
  TreeScanner scanner(
      [&](const std::string& file, std::string_view data, std::vector<std::string>& found) {
        if (finder.find(data) != std::string_view::npos) found.push_back(relativeTo(root, file));
      },
      [&](std::vector<std::string>&& found) {
        for (auto& f : found) paths.push_back(std::move(f));
        return paths.size() < kSearchMaxFiles;
      });
  scanner.run(*base, root);
  if (paths.empty()) return "No matches found.";
  return limitText(joinStrings(paths, "\n"), kSearchResultBytes);
}

ToolOutput grep(const Runner& runner, const Json& input) {
  if (argMissing(input, "pattern")) return toolError("missing grep pattern");
  std::string pattern = textArg(input, "pattern");
  if (auto it = input.find("ignore_case");
      it != input.end() && it->is_boolean() && it->get<bool>()) {
    pattern = "(?i)" + pattern;
  }
  {
    re2::RE2::Options o;
    o.set_log_errors(false);
    re2::RE2 check(pattern, o);
    if (!check.ok()) return toolError("invalid regular expression: " + check.error());
  }
  std::string root;
  auto base = searchBase(runner, input, root);
  if (!base) return toolError(base.error().message());

  GrepPlan plan(pattern);
  std::vector<std::string> lines;
  TreeScanner scanner(
      [&](const std::string& file, std::string_view data, std::vector<std::string>& found) {
        thread_local std::string scratch;
        plan.search(withoutCRLF(data, scratch), relativeTo(root, file), kGrepMaxLines, found);
      },
      [&](std::vector<std::string>&& found) {
        for (auto& line : found) {
          if (lines.size() == kGrepMaxLines) break;
          lines.push_back(std::move(line));
        }
        return lines.size() < kGrepMaxLines;
      });
  scanner.run(*base, root);
  if (lines.empty()) return "No matches for " + pattern;
  if (lines.size() == kGrepMaxLines) {
    lines.push_back(fmt::format("… stopped at {} matches — narrow the pattern", kGrepMaxLines));
  }
  return limitText(joinStrings(lines, "\n"), kGrepResultBytes);
}

ToolOutput glob(const Runner& runner, const Json& input) {
  if (argMissing(input, "pattern")) return toolError("missing glob pattern");
  std::string pattern = textArg(input, "pattern");
  std::string root;
  auto base = searchBase(runner, input, root);
  if (!base) return toolError(base.error().message());

  std::vector<std::string> entries;
  bool stop = false;
  if (auto top = openBase(root, *base)) globWalk(top->get(), "", pattern, entries, stop);
  if (entries.empty()) return "No files match " + pattern;
  return limitText(joinStrings(entries, "\n"), kGlobResultBytes);
}

}  // namespace tarvik::engine::tools
