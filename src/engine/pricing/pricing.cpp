/*
 * Picks a per-million-token price for a model name by substring matching: first the process-wide
 * overrides set by SetOverrides, then a fixed fragment table, then a default. Cost turns a rate
 * and token counts into dollars. Lookups take the override lock shared, and replacing the
 * overrides takes it exclusively.
 */
#include "engine/pricing/pricing.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/text.h"

namespace tarvik::engine::pricing {

namespace {

struct Fragment {
  std::string_view name;
  Rate rate;
};

// Looked up in this order: the first fragment found in the model name wins.
constexpr std::array<Fragment, 17> kBuiltin = {{
    {"glm-", {0.6, 2.5}},
    {"kat-coder", {0.5, 2}},
    {"minimax", {0.3, 1.2}},
    {"deepseek", {0.4, 1.6}},
    {"qwen", {0.4, 1.6}},
    {"step", {0.3, 1.2}},
    {"sensenova", {0.3, 1.2}},
    {"kimi", {0.6, 2.5}},
    {"spark", {0.2, 0.8}},
    {"mimo", {0, 0}},
    {"claude-opus", {15, 75}},
    {"claude-sonnet", {3, 15}},
    {"claude-fable", {3, 15}},
    {"claude-haiku", {0.8, 4}},
    {"gpt-5", {1.25, 10}},
    {"gpt-4", {2.5, 10}},
    {"grok", {3, 15}},
}};
// Used when neither an override nor a built-in fragment occurs in the name.
constexpr Rate kDefault = {1, 5};

struct Overrides {
  std::shared_mutex mu;
  std::map<std::string, Entry> byModel;  // guarded by mu; keys lower-cased
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// An absent or null key reads as zero, so an entry with neither price is valid and free. A value
// of any other non-number type fails.
Result<double> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0.0;
  if (!it->is_number())
    return fail(Error::invalid(std::string("pricing: ") + key + " must be a number"));
  return it->get<double>();
}

}  // namespace

Json entryToJSON(const Entry& e) {
  return Json{{"input", jsonNumber(e.Input)}, {"output", jsonNumber(e.Output)}};
}

Result<Entry> entryFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("pricing: entry must be an object"));
  auto in = number(j, "input");
  if (!in) return fail(in.error());
  auto out = number(j, "output");
  if (!out) return fail(out.error());
  return Entry{*in, *out};
}

Json rateToJSON(const Rate& r) {
  return Json{{"input_per_m", jsonNumber(r.Input)}, {"output_per_m", jsonNumber(r.Output)}};
}

// Keys that differ only in case collapse into one, and the later key in map order wins. The new
// table replaces the old one whole, under the exclusive lock.
void SetOverrides(const std::map<std::string, Entry>& entries) {
  std::map<std::string, Entry> lowered;
  for (const auto& [k, v] : entries) lowered[toLowerASCII(k)] = v;
  auto& o = overrides();
  std::unique_lock lock(o.mu);
  o.byModel = std::move(lowered);
}

Rate RateFor(std::string_view model) {
  std::string name = toLowerASCII(model);
  {
    auto& o = overrides();
    std::shared_lock lock(o.mu);
    // Overrides are scanned in key order, so when several keys occur in a name the alphabetically
    // first wins, not the longest. Empty keys are skipped because they would match every name.
    for (const auto& [key, entry] : o.byModel) {
      if (!key.empty() && name.find(key) != std::string::npos) return entry;
    }
  }
  for (const auto& f : kBuiltin) {
    if (name.find(f.name) != std::string::npos) return f.rate;
  }
  return kDefault;
}

double Cost(const Rate& rate, int64_t inputTokens, int64_t outputTokens) {
  return rate.Input * static_cast<double>(inputTokens) / 1e6 +
         rate.Output * static_cast<double>(outputTokens) / 1e6;
}

}  // namespace tarvik::engine::pricing
