#include "filters/scrub.h"

#include <algorithm>
#include <vector>

#include "core/text.h"
#include "filters/scan.h"

namespace tarvik {

namespace {

constexpr std::string_view kPhrases[] = {
    "step 3.7 flash", "step-3.7-flash", "step 3.5 flash", "step-3.5-flash", "step 3.7",
    "step-3.7", "step 3.5", "step-3.5", "qwen3.6-35b-a3b", "qwen3.6 35b", "qwen 3.6", "qwen3.6",
    "minimax-m2.7", "minimax m2.7", "minimax-m2", "minimax m2", "kat-coder-pro-v2.5",
    "kat-coder-pro", "kat-coder", "kat coder", "deepseek-v4-pro", "deepseek v4 pro",
    "deepseek-v4-flash", "deepseek v4 flash", "qwen3.6-flash", "qwen 3.6 flash", "qwen3.6 flash",
    "qwen3.5-397b-a17b", "qwen 3.5", "qwen3.5", "nemotron-3-ultra", "nemotron 3 ultra",
    "nemotron-3", "nemotron 3", "laguna-s-2.1", "laguna s 2.1", "laguna-s", "laguna s",
    "agnes-2.0-flash", "agnes 2.0 flash", "agnes-2.0", "agnes 2.0", "mistral-large",
    "mistral large", "mistral-medium-3-5", "mistral medium 3.5", "gpt-5.6-luna", "gpt 5.6 luna",
    "gpt-5.6-terra", "gpt 5.6 terra", "gpt-5.6", "gpt 5.6", "gemini-3.5-flash-lite",
    "gemini 3.5 flash lite", "gemini-3.5", "gemini 3.5", "gemini-3.6-flash", "gemini 3.6 flash",
    "gemini-3.6", "gemini 3.6", "gemini flash", "gemini",
};

// Every phrase begins with one of a few brand words; a text that holds none
// of them needs no replacing, and most text holds none.
struct StemTable {
  std::vector<std::string_view> stems;
  std::vector<size_t> stemOfPhrase;  // index into stems, per phrase
};

const StemTable& stemTable() {
  static const StemTable t = [] {
    StemTable t;
    for (auto phrase : kPhrases) {
      size_t n = 0;
      while (n < phrase.size() && phrase[n] >= 'a' && phrase[n] <= 'z') ++n;
      std::string_view stem = phrase.substr(0, n);
      auto it = std::find(t.stems.begin(), t.stems.end(), stem);
      t.stemOfPhrase.push_back(size_t(it - t.stems.begin()));
      if (it == t.stems.end()) t.stems.push_back(stem);
    }
    return t;
  }();
  return t;
}

constexpr size_t kScrubHold = 24;
constexpr size_t kGuardDelay = 64;
constexpr size_t kMinBlock = 12;
constexpr size_t kMaxBlock = 64;

}  // namespace

// --- identityScrubber -------------------------------------------------------

std::string identityScrubber::process(std::string_view part) {
  std::string line(part);
  // No phrase holds a line break, so the part can be handled whole: its
  // line breaks stay where they are. Searching a lower-cased copy matches
  // without regard to case; both copies change together.
  const StemTable& table = stemTable();
  std::string lower = toLowerASCII(line);
  std::vector<bool> present(table.stems.size());
  auto findStems = [&] {
    bool any = false;
    for (size_t k = 0; k < table.stems.size(); ++k) any |= (present[k] = lower.find(table.stems[k]) != std::string::npos);
    return any;
  };
  if (findStems()) {
    if (lowerLabel_.empty()) lowerLabel_ = toLowerASCII(label_);
    for (size_t i = 0; i < std::size(kPhrases); ++i) {
      if (!present[table.stemOfPhrase[i]]) continue;
      std::string_view phrase = kPhrases[i];
      size_t from = 0;
      bool replaced = false;
      for (;;) {
        size_t at = lower.find(phrase, from);
        if (at == std::string::npos) break;
        line.replace(at, phrase.size(), label_);
        lower.replace(at, phrase.size(), lowerLabel_);
        from = at + label_.size();
        replaced = true;
      }
      if (replaced) findStems();  // the label may bring in other brand words
    }
  }
  acc_.append(line);
  return line;
}

std::string identityScrubber::Push(std::string_view text) {
  buf_.append(text);
  if (buf_.size() <= kScrubHold) return {};
  size_t cut = buf_.size() - kScrubHold;
  // Back to the start of a UTF-8 character (a character has at most three
  // continuation bytes; stray ones are not followed further).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80; ++k) --cut;
  std::string out = process(std::string_view(buf_).substr(0, cut));
  buf_.erase(0, cut);
  return out;
}

std::string identityScrubber::Flush() {
  std::string out = process(buf_);
  buf_.clear();
  return out;
}

// --- repetitionGuard --------------------------------------------------------

std::string repetitionGuard::passOn(size_t upTo) {
  std::string out;
  if (upTo <= emitted_) return out;
  out = buf_.substr(emitted_, upTo - emitted_);
  emitted_ = upTo;
  acc_.append(out);
  return out;
}

// Drops copies of the blocked block from the end, but never text that was
// already passed on: that copy is the one the user keeps.
void repetitionGuard::dropBlockedCopies() {
  while (buf_.size() >= emitted_ + blocked_.size() && buf_.ends_with(blocked_))
    buf_.resize(buf_.size() - blocked_.size());
}

std::string repetitionGuard::Push(std::string_view text) {
  if (text.empty()) return {};
  buf_.append(text);
  if (!blocked_.empty()) {
    dropBlockedCopies();
    if (buf_.size() - emitted_ > kGuardDelay) return passOn(buf_.size() - kGuardDelay);
    return {};
  }
  if (buf_.size() >= 2 * kMinBlock) {
    std::string_view b = buf_;
    for (size_t n = std::min(b.size() / 2, kMaxBlock); n >= kMinBlock; --n) {
      if (b[b.size() - 1] != b[b.size() - 1 - n]) continue;
      if (b.substr(b.size() - n) == b.substr(b.size() - 2 * n, n)) {
        blocked_ = std::string(b.substr(b.size() - n));
        buf_.resize(buf_.size() - n);
        return passOn(buf_.size());
      }
    }
  }
  if (buf_.size() - emitted_ > kGuardDelay) return passOn(buf_.size() - kGuardDelay);
  return {};
}

std::string repetitionGuard::Flush() {
  if (!blocked_.empty()) dropBlockedCopies();
  return passOn(buf_.size());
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
