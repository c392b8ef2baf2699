// The last stages of the answer path: the identity scrubber (model names
// become the assistant's label), the repetition guard (a block the model
// repeats back to back is dropped) and the simulated stream that re-cuts a
// large block into small timed pushes.
//
// The stage objects belong to one completion and are used from one thread at
// a time; simulateStream is safe to call from several threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace tarvik {

// Replaces every known model name (any letter case) with the label. Holds
// the last 24 bytes so a name cut between two pieces is still found.
class identityScrubber {
 public:
  explicit identityScrubber(std::string modelLabel) : label_(std::move(modelLabel)) {}
  std::string Push(std::string_view text);
  std::string Flush();
  // Everything given out so far.
  const std::string& Content() const { return acc_; }

 private:
  std::string process(std::string_view part);
  std::string label_;
  std::string lowerLabel_;
  std::string buf_;
  std::string acc_;
};

// Delays text by 64 bytes and drops the second copy of the first block of
// 12 to 64 bytes repeated back to back, then every further copy of that
// block that ends the text.
class repetitionGuard {
 public:
  std::string Push(std::string_view text);
  std::string Flush();
  const std::string& Content() const { return acc_; }

 private:
  std::string passOn(size_t upTo);
  void dropBlockedCopies();
  std::string buf_;  // all accepted text
  size_t emitted_ = 0;
  std::string blocked_;
  std::string acc_;
};

// Pushes the text in groups of three words (a word keeps the white space
// that follows it; words over 120 characters are cut), pausing 12 ms after
// each push. A cancelled context ends the pauses at once: the rest is pushed
// without waiting. Returns false when the context ended.
bool simulateStream(const Context& ctx, std::string_view text,
                    const std::function<void(std::string_view)>& push);

}  // namespace tarvik
