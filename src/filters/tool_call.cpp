#include "filters/tool_call.h"

#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "filters/scan.h"

namespace tarvik {

using filterscan::npos;

namespace {

re2::StringPiece piece(std::string_view v) {
  return re2::StringPiece(v.data(), v.size());
}

const RE2& openingMarker() {
  static const RE2 re("`{3,}(tool_call|antml:function_calls|memory|tool)[^_a-zA-Z0-9]");
  return re;
}

const RE2& argsKey() {
  static const RE2 re("\"args\"\\s*:");
  return re;
}

constexpr size_t kMaxMarkerHold = 20;
constexpr size_t kImageLimit = 200;
constexpr std::string_view kDataTarget = "](data:";

// Length of the longest end of text that may still grow into an opening
// marker: a run of backticks (held whole, so a marker's run is never split),
// then a prefix of a fence type.
size_t partialMarkerLen(std::string_view text) {
  static constexpr std::string_view kTypes[] = {"tool_call", "antml:function_calls", "memory"};
  for (size_t m = std::min(kMaxMarkerHold, text.size()); m + 1 > 0; --m) {
    std::string_view rest = text.substr(text.size() - m);
    bool typePrefix = rest.empty();
    for (auto t : kTypes) typePrefix = typePrefix || t.starts_with(rest);
    if (!typePrefix) continue;
    size_t ticks = 0;
    while (ticks < text.size() - m && text[text.size() - m - 1 - ticks] == '`') ++ticks;
    if (ticks > 0) return m + ticks;
  }
  return 0;
}

// What a tool fence holds once its body is closed: only separators left
// behind by a stage ahead that lifted the calls out of a JSON array.
bool onlyLiftedLeftovers(std::string_view body) {
  return body.find_first_not_of(" \t\r\n,[]") == std::string_view::npos;
}

// Parses a trimmed tool-fence body; nullopt when it does not parse.
std::optional<std::vector<filterscan::CallFields>> parseToolBody(std::string& body) {
  if (body.empty()) return std::nullopt;
  RE2::GlobalReplace(&body, argsKey(), "\"arguments\":");
  std::vector<filterscan::CallFields> calls;
  if (body[0] == '[') {
    if (!filterscan::validJSON(body)) return std::nullopt;
    for (auto el : filterscan::arrayElements(body)) {
      auto f = filterscan::decodeCallFields(el);
      if (!f) return std::nullopt;
      calls.push_back(std::move(*f));
    }
    return calls;
  }
  auto f = filterscan::decodeCallFields(body);
  if (!f) return std::nullopt;
  calls.push_back(std::move(*f));
  return calls;
}

enum class FenceKind { kTool, kMemory };
// Where the scan of an open tool fence stands.
// kPlain: the body is not a call; the fence is shown as the code block it is
// once its closing run arrives.
enum class ToolPhase { kLead, kValue, kAfter, kPlain };

}  // namespace

struct toolCallFilter::State {
  std::string content;
  std::vector<ToolCall> tools;
  bool truncated = false;

  // Unprocessed text: outside a fence buf[start..] is `pending`; inside a
  // fence buf[start..] is the fence body.
  std::string buf;
  size_t start = 0;
  bool inFence = false;
  FenceKind kind = FenceKind::kTool;
  std::string marker;  // the opening marker of the open fence, as written

  // Scan of the open fence body, positions relative to `start`. Only new
  // bytes are examined at each Push.
  size_t scanPos = 0;
  size_t runStart = 0, runLen = 0;  // current backtick run
  ToolPhase phase = ToolPhase::kLead;
  filterscan::BalanceScan value{true};

  int dataUriState = 0;
  std::string dataUriBuf;

  FenceOutput* out = nullptr;

  void emit(std::string_view text);
  void dataUriFilter(std::string_view text, std::string& dst);
  void process();
  bool openFence();
  void holdBack();
  void openAt(size_t bodyStart, FenceKind k);
  // Examines the open fence; returns the absolute end of the closing run.
  size_t scanMemory(bool atEnd);
  size_t scanTool(bool atEnd);
  // Steps over white space at body[i]; anything else means the body is no
  // call. False when the body ends inside a character (scanPos then waits).
  bool skipSpace(std::string_view body, size_t& i);
  void addCalls(std::vector<filterscan::CallFields> calls);
  bool tryClose(size_t runAt);
  // Closes the fence at the run ending at body[end) as a shown code block.
  size_t showAsCode(size_t end);
  void compact();
};

void toolCallFilter::State::dataUriFilter(std::string_view t, std::string& dst) {
  size_t i = 0;
  while (i < t.size()) {
    if (dataUriState == 0) {
      const void* hit = std::memchr(t.data() + i, '!', t.size() - i);
      size_t bang = hit ? size_t(static_cast<const char*>(hit) - t.data()) : t.size();
      dst.append(t.substr(i, bang - i));
      i = bang;
      if (i >= t.size()) break;
      if (i + 1 < t.size() && t[i + 1] == '[') {
        dataUriState = 1;
        dataUriBuf = "![";
        i += 2;
      } else {
        dst.push_back('!');
        ++i;
      }
    } else if (dataUriState == 1) {
      dataUriBuf.push_back(t[i++]);
      if (dataUriBuf.ends_with(kDataTarget)) {
        dataUriState = 2;
        dataUriBuf.clear();
      } else if (dataUriBuf.size() > kImageLimit) {
        dst.append(dataUriBuf);
        dataUriBuf.clear();
        dataUriState = 0;
      }
    } else {
      const void* hit = std::memchr(t.data() + i, ')', t.size() - i);
      if (!hit) break;
      i = size_t(static_cast<const char*>(hit) - t.data()) + 1;
      dataUriState = 0;
    }
  }
}

void toolCallFilter::State::emit(std::string_view text) {
  std::string joined;
  if (!dataUriBuf.empty() && dataUriState == 0) {
    joined = dataUriBuf;
    joined.append(text);
    dataUriBuf.clear();
    text = joined;
  }
  std::string filtered;
  filtered.reserve(text.size());
  dataUriFilter(text, filtered);
  if (dataUriState == 0 && !filtered.empty() && filtered.back() == '!') {
    filtered.pop_back();
    dataUriBuf = "!";
  }
  if (filtered.empty()) return;
  content.append(filtered);
  out->text.append(filtered);
}

void toolCallFilter::State::openAt(size_t bodyStart, FenceKind k) {
  inFence = true;
  kind = k;
  start = bodyStart;
  scanPos = 0;
  runLen = 0;
  phase = ToolPhase::kLead;
}

bool toolCallFilter::State::openFence() {
  std::string_view pending = std::string_view(buf).substr(start);
  re2::StringPiece m[2];
  if (!openingMarker().Match(piece(pending), 0, pending.size(), RE2::UNANCHORED, m, 2))
    return false;
  size_t at = size_t(m[0].data() - pending.data());
  emit(pending.substr(0, at));
  std::string_view type(m[1].data(), m[1].size());
  marker.assign(m[0].data(), m[0].size());
  openAt(start + at + m[0].size(), type == "memory" ? FenceKind::kMemory : FenceKind::kTool);
  return true;
}

void toolCallFilter::State::holdBack() {
  std::string_view pending = std::string_view(buf).substr(start);
  size_t hold = partialMarkerLen(pending);
  emit(pending.substr(0, pending.size() - hold));
  start = buf.size() - hold;
}

size_t toolCallFilter::State::scanMemory(bool atEnd) {
  std::string_view body = std::string_view(buf).substr(start);
  size_t i = scanPos;
  while (i < body.size()) {
    if (body[i] == '`') {
      if (runLen == 0) runStart = i;
      ++runLen;
      ++i;
      continue;
    }
    // A run counts once a byte that is not a backtick ends it, so a run cut
    // between two pieces is measured whole.
    if (runLen >= 3) return start + runStart + runLen;
    runLen = 0;
    const void* hit = std::memchr(body.data() + i, '`', body.size() - i);
    i = hit ? size_t(static_cast<const char*>(hit) - body.data()) : body.size();
  }
  scanPos = i;
  if (atEnd && runLen >= 3) return start + runStart + runLen;
  return npos;
}

void toolCallFilter::State::addCalls(std::vector<filterscan::CallFields> calls) {
  for (auto& f : calls) {
    ToolCall c;
    c.id = isBlank(f.id) ? fmt::format("call_{}", tools.size() + 1) : std::move(f.id);
    c.name = std::move(f.name);
    c.arguments = std::string(f.arguments);
    tools.push_back(std::move(c));
  }
}

bool toolCallFilter::State::tryClose(size_t runAt) {
  std::string body = trim(std::string_view(buf).substr(start, runAt));
  if (body.empty()) return true;  // an empty fence closes with no call
  auto calls = parseToolBody(body);
  if (!calls) return false;
  addCalls(std::move(*calls));
  return true;
}

bool toolCallFilter::State::skipSpace(std::string_view body, size_t& i) {
  bool incomplete = false;
  size_t n = filterscan::spaceLen(body, i, &incomplete);
  if (incomplete) {
    scanPos = i;
    return false;
  }
  if (n == 0) {
    phase = ToolPhase::kPlain;
    runLen = 0;
    return true;
  }
  i += n;
  return true;
}

size_t toolCallFilter::State::showAsCode(size_t end) {
  std::string code = marker;
  code.append(buf, start, end);
  emit(code);
  return start + end;
}

// The body of a tool fence can only parse as one JSON value with white space
// around it, so the scan follows that value once, byte by byte across
// pieces, and tries a parse only at the backtick run that follows it. Runs
// inside the value (code in a file's content) cannot close the fence. A body
// that is not a call is shown as the code block it is, closed by its first
// run of three or more backticks.
size_t toolCallFilter::State::scanTool(bool atEnd) {
  std::string_view body = std::string_view(buf).substr(start);
  size_t i = scanPos;
  // A closing run after the value: the call, leftovers of calls lifted
  // earlier (nothing shown), or a code block.
  auto closeAfterValue = [&](size_t runAt, size_t runEnd) {
    if (tryClose(runAt) || onlyLiftedLeftovers(body.substr(0, runAt))) return start + runEnd;
    return showAsCode(runEnd);
  };
  while (i < body.size()) {
    switch (phase) {
      case ToolPhase::kLead: {
        char c = body[i];
        if (c == '{' || c == '[') {
          phase = ToolPhase::kValue;
          value.reset(i);
          break;
        }
        if (c == '`') {
          // A closing run right away: the body is blank (the bare-JSON stage
          // ahead of this filter may have lifted the call already).
          phase = ToolPhase::kAfter;
          runLen = 0;
          break;
        }
        if (!skipSpace(body, i)) return npos;
        break;
      }
      case ToolPhase::kValue: {
        size_t e = value.advance(body);
        if (e == npos) {
          i = body.size();
        } else {
          i = e;
          phase = ToolPhase::kAfter;
          runLen = 0;
        }
        break;
      }
      case ToolPhase::kAfter: {
        char c = body[i];
        if (c == '`') {
          if (runLen == 0) runStart = i;
          ++runLen;
          ++i;
          break;
        }
        if (runLen >= 3) return closeAfterValue(runStart, runStart + runLen);
        if (runLen > 0) {
          phase = ToolPhase::kPlain;
          runLen = 0;
          break;
        }
        if (!skipSpace(body, i)) return npos;
        break;
      }
      case ToolPhase::kPlain: {
        // A run counts once a byte that is not a backtick ends it, so a run
        // cut between two pieces is measured whole.
        if (body[i] == '`') {
          if (runLen == 0) runStart = i;
          ++runLen;
          ++i;
          break;
        }
        if (runLen >= 3) return showAsCode(runStart + runLen);
        runLen = 0;
        const void* hit = std::memchr(body.data() + i, '`', body.size() - i);
        i = hit ? size_t(static_cast<const char*>(hit) - body.data()) : body.size();
        break;
      }
    }
  }
  scanPos = i;
  if (atEnd && runLen >= 3) {
    if (phase == ToolPhase::kAfter) return closeAfterValue(runStart, runStart + runLen);
    if (phase == ToolPhase::kPlain) return showAsCode(runStart + runLen);
  }
  return npos;
}

void toolCallFilter::State::process() {
  for (;;) {
    if (!inFence) {
      if (!openFence()) {
        holdBack();
        return;
      }
    }
    size_t end = kind == FenceKind::kMemory ? scanMemory(false) : scanTool(false);
    if (end == npos) return;
    if (kind == FenceKind::kMemory) {
      std::string memory = trim(std::string_view(buf).substr(start, runStart));
      if (!memory.empty()) out->memories.push_back(std::move(memory));
    }
    inFence = false;
    start = end;
  }
}

void toolCallFilter::State::compact() {
  // Scan positions are relative to `start`, so they survive the move.
  if (start == 0) return;
  buf.erase(0, start);
  start = 0;
}

toolCallFilter::toolCallFilter() : s_(std::make_unique<State>()) {}
toolCallFilter::~toolCallFilter() = default;
toolCallFilter::toolCallFilter(toolCallFilter&&) noexcept = default;
toolCallFilter& toolCallFilter::operator=(toolCallFilter&&) noexcept = default;

FenceOutput toolCallFilter::Push(std::string_view text) {
  FenceOutput out;
  if (text.empty()) return out;
  State& s = *s_;
  s.out = &out;
  s.buf.append(text);
  s.process();
  s.compact();
  s.out = nullptr;
  return out;
}

FenceOutput toolCallFilter::Flush() {
  FenceOutput out;
  State& s = *s_;
  s.out = &out;
  if (s.inFence) {
    if (s.kind == FenceKind::kMemory) {
      size_t end = s.scanMemory(true);
      std::string_view body = std::string_view(s.buf).substr(s.start);
      std::string memory = trim(end == npos ? body : body.substr(0, s.runStart));
      if (!memory.empty()) out.memories.push_back(std::move(memory));
    } else if (s.scanTool(true) == npos) {
      if (s.phase == ToolPhase::kPlain) {
        // Never closed, but no call either: the model's own text.
        s.showAsCode(s.buf.size() - s.start);
      } else {
        s.truncated = true;
      }
    }
    s.inFence = false;
    s.buf.clear();
    s.start = 0;
  }
  if ((s.dataUriState == 0 || s.dataUriState == 1) && !s.dataUriBuf.empty()) {
    s.content.append(s.dataUriBuf);
    out.text.append(s.dataUriBuf);
  }
  s.dataUriState = 0;
  s.dataUriBuf.clear();
  if (s.start < s.buf.size()) s.emit(std::string_view(s.buf).substr(s.start));
  if (!s.dataUriBuf.empty()) {  // a "!" held by that last emit
    s.content.append(s.dataUriBuf);
    out.text.append(s.dataUriBuf);
    s.dataUriBuf.clear();
  }
  s.buf.clear();
  s.start = 0;
  s.out = nullptr;
  return out;
}

const std::string& toolCallFilter::Content() const {
  return s_->content;
}
const std::vector<ToolCall>& toolCallFilter::Tools() const {
  return s_->tools;
}
bool toolCallFilter::Truncated() const {
  return s_->truncated;
}

void toolCallAccumulator::Push(int64_t index, std::string_view id, std::string_view name,
                               std::string_view fragment) {
  Entry& e = entries_[index];
  if (!id.empty()) e.id = id;
  if (!name.empty()) e.name = name;
  if (!fragment.empty()) e.arguments.append(fragment);
}

std::vector<ToolCall> toolCallAccumulator::Build() const {
  std::vector<ToolCall> out;
  for (const auto& [index, e] : entries_) {
    std::string name = trim(e.name);
    if (name.empty()) continue;
    ToolCall c;
    c.id = e.id.empty() ? fmt::format("call_{}", index + 1) : e.id;
    c.name = std::move(name);
    c.arguments = e.arguments.empty() ? "{}" : e.arguments;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Feeds a whole text line by line, in pieces of at most 800 characters.
void feedLines(toolCallFilter& f, std::string_view text) {
  constexpr size_t kMaxChars = 800;
  size_t from = 0;
  for (;;) {
    size_t nl = text.find('\n', from);
    std::string line(text.substr(from, nl == npos ? npos : nl - from));
    line.push_back('\n');
    size_t i = 0;
    while (i < line.size()) {
      size_t j = i;
      for (size_t chars = 0; j < line.size() && chars < kMaxChars; ++chars)
        j += filterscan::charLen(line, j);
      f.Push(std::string_view(line).substr(i, j - i));
      i = j;
    }
    if (nl == npos) break;
    from = nl + 1;
  }
  f.Flush();
}

}  // namespace

std::vector<ToolCall> ParseFencedToolCalls(std::string_view text) {
  toolCallFilter f;
  feedLines(f, text);
  return f.Tools();
}

std::string StripFencedToolCalls(std::string_view text) {
  toolCallFilter f;
  feedLines(f, text);
  return f.Content();
}

}  // namespace tarvik
