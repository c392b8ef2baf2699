// Which models cannot be trusted with native tool calls. Per model (key: the
// identifier trimmed and lower-cased), counts agent turns that failed with
// tools present in a way that points at the tools array (a time-out, or a
// 4xx rejection); from the second such failure in a row the model is
// demoted to the text protocol until the memory is reset. Kept in
// "model-caps.json" (0600) so it survives restarts.
//
// Thread-safe: reads take the read lock, changes the write lock; the file
// is written after the lock is released, from a copy taken under it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarvik::bridge {

struct CapEntry {
  bool NoTools = false;
  int64_t Failures = 0;
  int64_t LastSeenMs = 0;
  std::string LastReason;
  // ModelSettingsKey of the settings the failures were seen with ("" when
  // unknown); other settings start the model afresh.
  std::string Settings;
};

using CapMap = std::map<std::string, CapEntry>;

class CapMemory {
 public:
  // The file is read on first use, not here.
  explicit CapMemory(std::string path);
  ~CapMemory();
  CapMemory(const CapMemory&) = delete;
  CapMemory& operator=(const CapMemory&) = delete;

  // `settings` (a ModelSettingsKey) other than the one the failures were
  // seen with forgets them: a corrected address or key deserves tools again.
  bool NoTools(std::string_view model, std::string_view settings = "");
  CapMap CapReport();
  // Counts a classified failure of a turn that offered native tools; answers
  // whether the model is now demoted.
  bool ObserveToolFailure(std::string_view model, bool toolsOffered, const Error* err,
                          std::string_view settings = "");
  // A successful turn with tools clears the count (not a demotion).
  void ObserveToolSuccess(std::string_view model, bool toolsOffered);
  void ResetCaps();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The process-wide memory in the application data folder.
CapMemory& capMemory();

// The reason a failure counts against the tools array, or "" when it does
// not count: a time-out with tools present, or a refusal whose words are
// about tools (never a wrong address, a refused key or a too-long prompt).
std::string classifyCapFailure(const Error* err);

// The file and report form: a map from key to entry.
Json capMapJSON(const CapMap& caps);

}  // namespace tarvik::bridge
