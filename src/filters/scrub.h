// The last stages of the answer path: the identity scrubber (model names
// become the assistant's label), the repetition guard (a block the model
// repeats back to back is dropped) and the simulated stream that re-cuts a
// large block into small timed pushes.
//
// The stage objects belong to one completion and are used from one thread at
// a time; simulateStream is safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace tarvik {

// Replaces every known model name (any letter case, whole words only) with
// the label. Holds back only text that may still begin a name, so the output
// is the same wherever the stream was cut; a label put in is never searched
// again.
class identityScrubber {
 public:
  explicit identityScrubber(std::string modelLabel) : label_(std::move(modelLabel)) {}
  std::string Push(std::string_view text);
  std::string Flush();
  // Everything given out so far.
  const std::string& Content() const { return acc_; }

 private:
  std::string scan(bool atEnd);
  std::string label_;
  std::string buf_;        // input not given out yet
  bool prevWord_ = false;  // the input byte before buf_ is a word character
  std::string acc_;
};

// Stops a model stuck in a loop: once the text ends in a long run of one
// block repeated many times, further copies of that block are dropped until
// something else comes. Text inside code fences and table rows is never
// touched. The output does not depend on how the text was cut; only a
// partial copy of a blocked block is ever held back.
class repetitionGuard {
 public:
  repetitionGuard();
  std::string Push(std::string_view text);
  std::string Flush();
  const std::string& Content() const { return acc_; }

 private:
  void step(char c, std::string& out);
  void trackLine(char c);
  std::string hist_;  // recent input, the last bytes compared against
  uint64_t pos_ = 0;  // input bytes seen
  // Per period n: where its run of bytes equal to the byte n back began,
  // and the last byte that extended it.
  std::vector<uint64_t> lastMatch_, runStart_;
  // Markdown context of the current input position.
  size_t lead_ = 0;  // leading spaces (at most 3 count)
  char runCh_ = 0;   // fence character being counted at the line start
  size_t runLen_ = 0;
  bool runDone_ = false;    // the line start is settled
  bool fenceLine_ = false;  // this line opens or closes a fence
  bool tableLine_ = false;  // this line holds a "|"
  bool inCode_ = false;
  char codeCh_ = 0;
  size_t codeLen_ = 0;
  std::string blocked_;  // the looping block, empty until one is found
  size_t held_ = 0;      // bytes of the next copy seen so far (held back)
  std::string acc_;
};

// Pushes the text in groups of three words (a word keeps the white space
// that follows it; words over 120 characters are cut), pausing 12 ms after
// each push. A cancelled context ends the pauses at once: the rest is pushed
// without waiting. Returns false when the context ended.
bool simulateStream(const Context& ctx, std::string_view text,
                    const std::function<void(std::string_view)>& push);

}  // namespace tarvik
