// Per-model prices behind the cost of every model request: a built-in table
// of model-name fragments and process-wide overrides.
// Thread-safe: the override table has its own reader-writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tarvik::engine::pricing {

// US dollars per million tokens.
struct Entry {
  double Input = 0;
  double Output = 0;
};
using Rate = Entry;

// "input"/"output" for an Entry; "input_per_m"/"output_per_m" for a Rate.
Json entryToJSON(const Entry& e);
Result<Entry> entryFromJSON(const Json& j);
Json rateToJSON(const Rate& r);

// Replaces every override (keys are matched lower-cased); empty clears them.
void SetOverrides(const std::map<std::string, Entry>& overrides);
// The override whose key occurs in the model name, else the first built-in
// fragment that does, else input 1 and output 5.
Rate RateFor(std::string_view model);
double Cost(const Rate& rate, int64_t inputTokens, int64_t outputTokens);

}  // namespace tarvik::engine::pricing
