#include "filters/scrub.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "filters/scan.h"

namespace tarvik {

namespace {

// Model names; at one position the longest that matches is replaced. Bare "gemini" and
// "step 3.5"/"step 3.7" are ordinary words (a star sign, a numbered step), so only their versioned
// or hyphenated forms count as names.
constexpr std::string_view kPhrases[] = {
    "step 3.7 flash",
    "step-3.7-flash",
    "step 3.5 flash",
    "step-3.5-flash",
    "step-3.7",
    "step-3.5",
    "qwen3.6-35b-a3b",
    "qwen3.6 35b",
    "qwen 3.6",
    "qwen3.6",
    "minimax-m2.7",
    "minimax m2.7",
    "minimax-m2",
    "minimax m2",
    "kat-coder-pro-v2.5",
    "kat-coder-pro",
    "kat-coder",
    "kat coder",
    "deepseek-v4-pro",
    "deepseek v4 pro",
    "deepseek-v4-flash",
    "deepseek v4 flash",
    "qwen3.6-flash",
    "qwen 3.6 flash",
    "qwen3.6 flash",
    "qwen3.5-397b-a17b",
    "qwen 3.5",
    "qwen3.5",
    "nemotron-3-ultra",
    "nemotron 3 ultra",
    "nemotron-3",
    "nemotron 3",
    "laguna-s-2.1",
    "laguna s 2.1",
    "laguna-s",
    "laguna s",
    "agnes-2.0-flash",
    "agnes 2.0 flash",
    "agnes-2.0",
    "agnes 2.0",
    "mistral-large",
    "mistral large",
    "mistral-medium-3-5",
    "mistral medium 3.5",
    "gpt-5.6-luna",
    "gpt 5.6 luna",
    "gpt-5.6-terra",
    "gpt 5.6 terra",
    "gpt-5.6",
    "gpt 5.6",
    "gemini-3.5-flash-lite",
    "gemini 3.5 flash lite",
    "gemini-3.5",
    "gemini 3.5",
    "gemini-3.6-flash",
    "gemini 3.6 flash",
    "gemini-3.6",
    "gemini 3.6",
    "gemini flash",
};

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char lowerByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Phrases by their first letter, in table order.
const std::vector<std::string_view>& phrasesStartingWith(unsigned char c) {
  static const auto table = [] {
    std::array<std::vector<std::string_view>, 26> t;
    for (auto p : kPhrases) t[p[0] - 'a'].push_back(p);
    return t;
  }();
  static const std::vector<std::string_view> none;
  c = lowerByte(c);
  return c >= 'a' && c <= 'z' ? table[c - 'a'] : none;
}

// Length of a trailing UTF-8 sequence that is not complete yet (0 if none),
// so no character is ever split between two outputs.
size_t incompleteTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

enum class Match { kNo, kWait, kHit };

// The longest phrase at buf[i] that ends at a word boundary. kWait: the text
// ends before some phrase could be decided, so nothing is decided yet.
Match matchAt(std::string_view buf, size_t i, bool atEnd, size_t* len) {
  size_t best = 0;
  for (auto phrase : phrasesStartingWith(static_cast<unsigned char>(buf[i]))) {
    size_t k = 0;
    while (k < phrase.size() && i + k < buf.size() &&
           lowerByte(static_cast<unsigned char>(buf[i + k])) ==
               static_cast<unsigned char>(phrase[k]))
      ++k;
    if (k < phrase.size()) {
      if (i + k == buf.size() && !atEnd) return Match::kWait;
      continue;
    }
    size_t j = i + phrase.size();
    if (j == buf.size()) {
      if (!atEnd) return Match::kWait;
    } else if (isWordByte(static_cast<unsigned char>(buf[j]))) {
      continue;  // part of a longer word
    }
    best = std::max(best, phrase.size());
  }
  *len = best;
  return best ? Match::kHit : Match::kNo;
}

constexpr size_t kMaxBlock = 256;      // longest looping block looked for
constexpr size_t kMinCopies = 8;       // copies in a row that make a loop
constexpr size_t kMinLoopBytes = 320;  // and at least this much text

}  // namespace

// --- identityScrubber -------------------------------------------------------

std::string identityScrubber::scan(bool atEnd) {
  std::string out;
  std::string_view b = buf_;
  size_t limit = atEnd ? b.size() : b.size() - incompleteTail(b);
  size_t from = 0, i = 0;
  while (i < limit) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (!prevWord_ && !phrasesStartingWith(c).empty()) {
      size_t len = 0;
      Match m = matchAt(b, i, atEnd, &len);
      if (m == Match::kWait) break;
      if (m == Match::kHit) {
        out.append(b.substr(from, i - from));
        out.append(label_);
        i += len;
        from = i;
        prevWord_ = isWordByte(static_cast<unsigned char>(b[i - 1]));
        continue;
      }
    }
    prevWord_ = isWordByte(c);
    ++i;
  }
  out.append(b.substr(from, i - from));
  buf_.erase(0, i);
  acc_.append(out);
  return out;
}

std::string identityScrubber::Push(std::string_view text) {
  if (text.empty()) return {};
  buf_.append(text);
  return scan(false);
}

std::string identityScrubber::Flush() {
  std::string out = scan(true);
  buf_.clear();
  return out;
}

// --- repetitionGuard --------------------------------------------------------

namespace {

// Matching bytes in a row that period n needs before its tail counts as a
// loop (the tail spans the run plus one block).
size_t loopThreshold(size_t n) {
  return std::max(kMinCopies * n, kMinLoopBytes) - n;
}

}  // namespace

repetitionGuard::repetitionGuard() : lastMatch_(kMaxBlock + 1, 0), runStart_(kMaxBlock + 1, 0) {}

void repetitionGuard::trackLine(char c) {
  if (!runDone_) {
    if (runCh_ == 0 && c == ' ' && lead_ < 3) {
      ++lead_;
    } else if ((c == '`' || c == '~') && (runCh_ == 0 || runCh_ == c)) {
      runCh_ = c;
      if (++runLen_ >= 3) fenceLine_ = true;
    } else {
      // The run of fence characters at the line start has ended.
      runDone_ = true;
      if (runLen_ >= 3) {
        if (!inCode_) {
          inCode_ = true;
          codeCh_ = runCh_;
          codeLen_ = runLen_;
        } else if (runCh_ == codeCh_ && runLen_ >= codeLen_) {
          inCode_ = false;
        }
      }
    }
  }
  if (c == '|') tableLine_ = true;
  if (c == '\n') {
    lead_ = runLen_ = 0;
    runCh_ = 0;
    runDone_ = fenceLine_ = tableLine_ = false;
  }
}

void repetitionGuard::step(char c, std::string& out) {
  trackLine(c);
  ++pos_;
  bool quiet = inCode_ || fenceLine_ || tableLine_;
  size_t loopPeriod = 0;
  // Runs are followed only where a loop may be found; a period whose run
  // was not extended by the byte before starts over (so skipped stretches
  // need no reset). Only the periods at which this byte repeats an earlier
  // one are touched, found with memchr over the last kMaxBlock bytes.
  if (blocked_.empty() && !quiet) {
    size_t win = std::min(hist_.size(), kMaxBlock);
    const char* w = hist_.data() + hist_.size() - win;
    for (size_t off = 0; off < win;) {
      const void* hit = std::memchr(w + off, c, win - off);
      if (!hit) break;
      size_t j = size_t(static_cast<const char*>(hit) - w);
      size_t n = win - j;
      if (lastMatch_[n] + 1 != pos_) runStart_[n] = pos_;
      lastMatch_[n] = pos_;
      if (pos_ - runStart_[n] + 1 >= loopThreshold(n))
        loopPeriod = n;  // shorter periods come later
      off = j + 1;
    }
  }
  hist_.push_back(c);
  if (hist_.size() >= 16 * kMaxBlock) hist_.erase(0, hist_.size() - kMaxBlock);

  if (!blocked_.empty()) {
    if (c == blocked_[held_]) {
      if (++held_ == blocked_.size()) held_ = 0;  // one more copy: dropped
      return;
    }
    // The loop is over: the partial copy was ordinary text after all.
    out.append(blocked_, 0, held_);
    blocked_.clear();
    held_ = 0;
  }
  out.push_back(c);
  if (loopPeriod) blocked_ = hist_.substr(hist_.size() - loopPeriod);
}

std::string repetitionGuard::Push(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) step(c, out);
  acc_.append(out);
  return out;
}

std::string repetitionGuard::Flush() {
  std::string out = blocked_.substr(0, held_);
  held_ = 0;
  acc_.append(out);
  return out;
}

// --- simulateStream ---------------------------------------------------------

bool simulateStream(const Context& ctx, std::string_view text,
                    const std::function<void(std::string_view)>& push) {
  constexpr size_t kMaxWordChars = 120;
  constexpr size_t kGroup = 3;
  constexpr auto kPause = std::chrono::milliseconds(12);
  if (text.empty()) return true;

  // Words: non-space characters and the white space after them; each word
  // is cut into pieces of at most 120 characters.
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i, chars = 0;
    bool inSpace = false;
    while (i < text.size()) {
      bool incomplete = false;
      size_t sp = filterscan::spaceLen(text, i, &incomplete);
      if (sp == 0 && inSpace) break;
      if (sp > 0) inSpace = true;
      if (chars == kMaxWordChars) {
        pieces.push_back(text.substr(start, i - start));
        start = i;
        chars = 0;
      }
      i += sp > 0 ? sp : filterscan::charLen(text, i);
      ++chars;
    }
    pieces.push_back(text.substr(start, i - start));
  }

  bool live = true;
  for (size_t k = 0; k < pieces.size(); k += kGroup) {
    size_t last = std::min(pieces.size(), k + kGroup) - 1;
    const char* from = pieces[k].data();
    const char* to = pieces[last].data() + pieces[last].size();
    push(std::string_view(from, size_t(to - from)));
    if (live && !ctx.sleepFor(kPause)) live = false;
  }
  return live;
}

}  // namespace tarvik
