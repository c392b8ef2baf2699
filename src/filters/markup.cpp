#include "filters/markup.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "filters/scan.h"

namespace tarvik {

using filterscan::npos;

namespace {

struct TagRow {
  std::string_view open, close;
};
constexpr TagRow kThinkTags[] = {
    {"<think>", "</think>"},
    {"<thinking>", "</thinking>"},
    {"<thought>", "</thought>"},
    {"<reasoning>", "</reasoning>"},
};
constexpr size_t kTagHold = 11;  // longest tag minus one

struct TagHit {
  size_t pos = npos, len = 0;
  bool opening = false;
};

// The earliest think tag at or after `from`. At one position at most one
// tag can match, so table order needs no further tie-break.
TagHit findThinkTag(std::string_view t, size_t from) {
  while (from < t.size()) {
    const void* h = std::memchr(t.data() + from, '<', t.size() - from);
    if (!h) break;
    size_t i = size_t(static_cast<const char*>(h) - t.data());
    std::string_view rest = t.substr(i);
    for (const auto& row : kThinkTags) {
      if (rest.starts_with(row.open)) return {i, row.open.size(), true};
      if (rest.starts_with(row.close)) return {i, row.close.size(), false};
    }
    from = i + 1;
  }
  return {};
}

// How many leading bytes can be passed on without cutting a possible tag.
size_t safeEmitLen(std::string_view t) {
  for (size_t j = std::min(kTagHold, t.size()); j > 0; --j) {
    std::string_view tail = t.substr(t.size() - j);
    if (tail[0] != '<') continue;
    for (const auto& row : kThinkTags)
      if (row.open.starts_with(tail) || row.close.starts_with(tail)) return t.size() - j;
  }
  return t.size();
}

constexpr std::string_view kKnownTools[] = {
    "bash",           "code",
    "shell",          "run_cmd",
    "run_code",       "terminal",
    "exec_code",      "read_file",
    "web_fetch",      "list_files",
    "web_search",     "write_file",
    "create_csv",     "create_pdf",
    "create_zip",     "create_docx",
    "delete_file",    "run_command",
    "execute_code",   "audio_to_text",
    "download_file",  "generate_audio",
    "generate_music", "describe_image",
    "generate_image", "transcribe_audio",
};

bool knownTool(std::string_view name) {
  std::string n = toLowerASCII(trimView(name));
  return std::find(std::begin(kKnownTools), std::end(kKnownTools), n) != std::end(kKnownTools);
}

std::string argumentsOf(const filterscan::CallFields& f) {
  if (!f.arguments.empty()) return std::string(f.arguments);
  if (!f.args.empty()) return std::string(f.args);
  return "{}";
}

constexpr std::string_view kBlockOpen = "<tool_call>";
constexpr std::string_view kBlockClose = "</tool_call>";

// Finds closing tags "</name>" by name in one text. Every closing tag is
// indexed once by a hash of its name, so looking up many distinct names
// costs no rescan of the text.
class CloserIndex {
 public:
  explicit CloserIndex(std::string_view t) : t_(t) {}

  // Start of the first "</name>" at or after `from`, or npos.
  size_t find(std::string_view name, size_t from) {
    if (!built_) build();
    auto it = at_.find(key(hashOf(name), name.size()));
    if (it == at_.end()) return npos;
    auto& v = it->second;
    for (auto p = std::lower_bound(v.begin(), v.end(), from); p != v.end(); ++p) {
      size_t c = *p;
      if (t_.substr(c + 2, name.size()) == name && c + 2 + name.size() < t_.size() &&
          t_[c + 2 + name.size()] == '>')
        return c;
    }
    return npos;
  }

 private:
  static uint64_t base() {
    static const uint64_t b =
        (std::random_device{}() | (uint64_t(std::random_device{}()) << 32)) | 1;
    return b;
  }
  static uint64_t key(uint64_t h, size_t len) {
    return h ^ (uint64_t(len) * 0x9E3779B97F4A7C15ull);
  }
  // Hash built by prepending characters: h(c + s) = c + B * h(s).
  static uint64_t hashOf(std::string_view s) {
    uint64_t h = 0;
    for (size_t i = s.size(); i > 0; --i)
      h = uint64_t(static_cast<unsigned char>(s[i - 1])) + base() * h;
    return h;
  }
  // A closing tag at i has the name t[i+2, g) where g is the first ">"
  // after i+1. Tags that share g have nested names, so each stretch before
  // a ">" is hashed once from its right end.
  void build() {
    built_ = true;
    size_t segStart = 0;
    while (segStart < t_.size()) {
      size_t g = t_.find('>', segStart);
      if (g == npos) break;
      uint64_t h = 0;
      for (size_t j = g; j > segStart; --j) {
        // h is the hash of t[j, g).
        if (j >= segStart + 2 && t_[j - 2] == '<' && t_[j - 1] == '/') {
          pending_.emplace_back(key(h, g - j), j - 2);
        }
        h = uint64_t(static_cast<unsigned char>(t_[j - 1])) + base() * h;
      }
      // Within one stretch positions come out descending; keep each list
      // ascending.
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
        at_[it->first].push_back(it->second);
      pending_.clear();
      segStart = g + 1;
    }
  }

  std::string_view t_;
  bool built_ = false;
  std::unordered_map<uint64_t, std::vector<size_t>> at_;
  std::vector<std::pair<uint64_t, size_t>> pending_;
};

// Parameter elements of an XML-like tool call: <key>value</key> pairs.
std::map<std::string, std::string> parseParams(std::string_view t) {
  std::map<std::string, std::string> out;
  CloserIndex closers(t);
  size_t i = 0;
  for (;;) {
    size_t lt = t.find('<', i);
    if (lt == npos) break;
    size_t gt = t.find('>', lt + 1);
    if (gt == npos) break;
    std::string_view name = t.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (name.starts_with('/') || name.ends_with('/')) continue;
    size_t c = closers.find(name, i);
    if (c == npos) continue;
    out[std::string(name)] = std::string(t.substr(i, c - i));
    i = c + name.size() + 3;
  }
  return out;
}

std::string_view between(std::string_view t, std::string_view open, std::string_view close,
                         bool* found) {
  *found = false;
  size_t a = t.find(open);
  if (a == npos) return {};
  size_t b = t.find(close, a + open.size());
  if (b == npos) return {};
  *found = true;
  return t.substr(a + open.size(), b - a - open.size());
}

}  // namespace

// --- thinkTagSplitter -------------------------------------------------------

namespace {

// Hands each piece of text between think tags to emit(piece, inThink) and
// drops the tags; returns how many bytes of `b` were used up (the rest may
// still begin a tag).
template <typename Emit>
size_t walkThinkTags(std::string_view b, bool& inThink, Emit emit) {
  size_t p = 0;
  for (;;) {
    TagHit hit = findThinkTag(b, p);
    if (hit.pos == npos) break;
    if (hit.pos > p) emit(b.substr(p, hit.pos - p), inThink);
    p = hit.pos + hit.len;
    inThink = hit.opening;
  }
  size_t safe = safeEmitLen(b.substr(p));
  emit(b.substr(p, safe), inThink);
  return p + safe;
}

}  // namespace

ThinkOutput thinkTagSplitter::Push(std::string_view text) {
  ThinkOutput out;
  if (text.empty()) return out;
  buf_.append(text);
  size_t used = walkThinkTags(buf_, inThink_, [&](std::string_view piece, bool think) {
    (think ? out.think : out.content).append(piece);
  });
  buf_.erase(0, used);
  return out;
}

ThinkOutput thinkTagSplitter::Flush() {
  ThinkOutput out;
  (inThink_ ? out.think : out.content) = std::move(buf_);
  buf_.clear();
  return out;
}

// --- tagStripper ------------------------------------------------------------

std::string tagStripper::Push(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  buf_.append(text);
  bool inThink = false;  // both sides of a tag go to the same output
  size_t used =
      walkThinkTags(buf_, inThink, [&](std::string_view piece, bool) { out.append(piece); });
  buf_.erase(0, used);
  return out;
}

// --- bareJsonToolStripper ---------------------------------------------------

namespace {
enum class Prefix { kNo, kMaybe, kYes };
constexpr std::string_view kCallStart = "{\"name\"";
}  // namespace

struct bareJsonToolStripper::State {
  std::string buf;
  std::vector<ToolCall> tools;
  bool truncated = false;

  // buf begins with a "{" that may start a tool call. Positions below are
  // relative to it and survive between pieces.
  bool holding = false;
  size_t prefixPos = 0, prefixMatched = 0;
  filterscan::BalanceScan scan{false};

  Prefix checkPrefix(std::string_view obj) {
    while (prefixPos < obj.size() && prefixMatched < kCallStart.size()) {
      char c = obj[prefixPos];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++prefixPos;
      } else if (c == kCallStart[prefixMatched]) {
        ++prefixMatched;
        ++prefixPos;
      } else {
        return Prefix::kNo;
      }
    }
    return prefixMatched == kCallStart.size() ? Prefix::kYes : Prefix::kMaybe;
  }

  void settle(std::string_view obj, std::string& out) {
    auto f = filterscan::decodeCallFields(obj, false);
    if (f && knownTool(f->name)) {
      tools.push_back(ToolCall{"", f->name, argumentsOf(*f)});
    } else {
      out.append(obj);
    }
  }
};

bareJsonToolStripper::bareJsonToolStripper() : s_(std::make_unique<State>()) {}
bareJsonToolStripper::~bareJsonToolStripper() = default;
bareJsonToolStripper::bareJsonToolStripper(bareJsonToolStripper&&) noexcept = default;
bareJsonToolStripper& bareJsonToolStripper::operator=(bareJsonToolStripper&&) noexcept = default;

std::string bareJsonToolStripper::Push(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  State& s = *s_;
  s.buf.append(text);
  std::string_view b = s.buf;
  size_t p = 0;
  for (;;) {
    if (!s.holding) {
      size_t q = b.find('{', p);
      if (q == npos) {
        out.append(b.substr(p));
        p = b.size();
        break;
      }
      out.append(b.substr(p, q - p));
      p = q;
      s.holding = true;
      s.prefixPos = s.prefixMatched = 1;
      s.scan.reset(0);
    }
    std::string_view obj = b.substr(p);
    if (s.checkPrefix(obj) == Prefix::kNo) {
      out.push_back('{');
      ++p;
      s.holding = false;
      continue;
    }
    size_t end = s.scan.advance(obj);
    if (end == npos) break;
    s.settle(obj.substr(0, end), out);
    p += end;
    s.holding = false;
  }
  s.buf.erase(0, p);
  return out;
}

std::string bareJsonToolStripper::Flush() {
  State& s = *s_;
  if (s.holding) s.truncated = true;
  s.holding = false;
  std::string out = std::move(s.buf);
  s.buf.clear();
  return out;
}

const std::vector<ToolCall>& bareJsonToolStripper::Tools() const {
  return s_->tools;
}
bool bareJsonToolStripper::Truncated() const {
  return s_->truncated;
}

// --- xmlToolCallStripper ----------------------------------------------------

std::string xmlToolCallStripper::Push(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  buf_.append(text);
  std::string_view b = buf_;
  size_t p = 0;
  for (;;) {
    if (inBlock_) {
      size_t q = b.find(kBlockClose, std::max(p, searchFrom_));
      if (q == npos) {
        // Only the last bytes can still be the start of the closing tag.
        size_t keep = kBlockClose.size() - 1;
        searchFrom_ = std::max(p, b.size() > keep ? b.size() - keep : 0);
        break;
      }
      parseBlock(trimView(b.substr(p, q - p)));
      p = q + kBlockClose.size();
      inBlock_ = false;
      continue;
    }
    size_t q = b.find(kBlockOpen, p);
    if (q == npos) break;
    out.append(b.substr(p, q - p));
    p = q + kBlockOpen.size();
    inBlock_ = true;
    searchFrom_ = p;
  }
  if (!inBlock_) {
    std::string_view rest = b.substr(p);
    size_t hold = 0;
    for (size_t n = std::min(kBlockOpen.size() - 1, rest.size()); n > 0; --n) {
      if (kBlockOpen.starts_with(rest.substr(rest.size() - n))) {
        hold = n;
        break;
      }
    }
    out.append(rest.substr(0, rest.size() - hold));
    p += rest.size() - hold;
  } else {
    searchFrom_ -= p;
  }
  buf_.erase(0, p);
  return out;
}

std::string xmlToolCallStripper::Flush() {
  std::string out;
  if (inBlock_) {
    // A block cut off by the end of the stream is a cut-short call even when
    // nothing of it arrived.
    truncated_ = true;
    parseBlock(trimView(buf_));
  } else {
    out = std::move(buf_);
  }
  buf_.clear();
  inBlock_ = false;
  searchFrom_ = 0;
  return out;
}

void xmlToolCallStripper::parseBlock(std::string_view block) {
  if (block.empty()) return;
  auto nextId = [&] { return fmt::format("xmlcall_{}", tools_.size() + 1); };
  if (block[0] == '{') {
    if (auto f = filterscan::decodeCallFields(block); f && !f->name.empty()) {
      std::string id = f->id.empty() ? nextId() : f->id;
      tools_.push_back(ToolCall{std::move(id), f->name, argumentsOf(*f)});
      return;
    }
  }
  bool found = false;
  std::string_view name = between(block, "<name>", "</name>", &found);
  if (name.empty()) return;
  std::string_view params = between(block, "<parameters>", "</parameters>", &found);
  if (!found) params = block;
  Json args = Json::object();
  for (auto& [k, v] : parseParams(params)) args[k] = v;  // std::map: keys ascending
  tools_.push_back(ToolCall{nextId(), std::string(name), encodeJSON(args)});
}

}  // namespace tarvik
