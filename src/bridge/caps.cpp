#include "bridge/caps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "bridge/runner.h"
#include "core/appdir.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/providers/errors.h"

namespace tarvik::bridge {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json entryJSON(const CapEntry& e) {
  Json j = Json::object();
  j["noTools"] = e.NoTools;
  j["failures"] = e.Failures;
  j["lastSeenMs"] = e.LastSeenMs;
  j["lastReason"] = e.LastReason;
  if (!e.Settings.empty()) j["settings"] = e.Settings;
  return j;
}

tarvik::Result<CapMap> capMapFromJSON(const Json& j) {
  if (!j.is_object()) return fail("not an object", ErrorKind::kInvalid);
  CapMap out;
  for (auto& [key, value] : j.items()) {
    if (!value.is_object()) return fail("entry is not an object", ErrorKind::kInvalid);
    CapEntry e;
    JsonFields f(value);
    f.get("noTools", e.NoTools);
    f.get("failures", e.Failures);
    f.get("lastSeenMs", e.LastSeenMs);
    f.get("lastReason", e.LastReason);
    f.get("settings", e.Settings);
    if (auto st = f.status(); !st) return fail(st.error());
    out[key] = std::move(e);
  }
  return out;
}

}  // namespace

struct CapMemory::State {
  std::string path;
  std::once_flag loaded;
  std::shared_mutex mu;
  CapMap caps;
  // Serialises file writes so the last copy taken is the last one written.
  std::mutex writeMu;
  uint64_t version = 0, written = 0;
};

CapMemory::CapMemory(std::string path) : s_(std::make_unique<State>()) {
  s_->path = std::move(path);
}
CapMemory::~CapMemory() = default;

namespace {

void load(CapMemory::State& s) {
  std::call_once(s.loaded, [&s] {
    auto text = readFile(s.path);
    if (!text) return;  // missing or unreadable: an empty memory
    auto j = parseJSON(*text);
    auto caps =
        j ? capMapFromJSON(*j) : tarvik::Result<CapMap>(fail("not JSON", ErrorKind::kInvalid));
    if (!caps) {
      // Kept aside rather than overwritten by the next change.
      std::rename(s.path.c_str(), (s.path + ".bad").c_str());
      return;
    }
    std::unique_lock lock(s.mu);
    s.caps = std::move(*caps);
  });
}

// Writes a copy taken under the lock with its version; an older copy that
// arrives late is dropped, so the file ends with the newest state.
void save(CapMemory::State& s, const CapMap& copy, uint64_t version) {
  std::lock_guard lock(s.writeMu);
  if (version <= s.written) return;
  s.written = version;
  (void)writeFileAtomic(s.path, encodeJSON(capMapJSON(copy), JsonStyle::kIndented) + "\n", 0600);
}

}  // namespace

bool CapMemory::NoTools(std::string_view model, std::string_view settings) {
  load(*s_);
  std::string key = NormalizeModelKey(model);
  {
    std::shared_lock lock(s_->mu);
    auto it = s_->caps.find(key);
    if (it == s_->caps.end()) return false;
    if (settings.empty() || it->second.Settings.empty() || it->second.Settings == settings)
      return it->second.NoTools;
  }
  // The model's settings changed since its failures: they are forgotten.
  CapMap copy;
  uint64_t version;
  {
    std::unique_lock lock(s_->mu);
    auto it = s_->caps.find(key);
    if (it == s_->caps.end()) return false;
    if (it->second.Settings.empty() || it->second.Settings == settings) return it->second.NoTools;
    s_->caps.erase(it);
    copy = s_->caps;
    version = ++s_->version;
  }
  save(*s_, copy, version);
  return false;
}

CapMap CapMemory::CapReport() {
  load(*s_);
  std::shared_lock lock(s_->mu);
  return s_->caps;
}

bool CapMemory::ObserveToolFailure(std::string_view model, bool toolsOffered, const Error* err,
                                   std::string_view settings) {
  std::string reason = toolsOffered ? classifyCapFailure(err) : "";
  if (reason.empty()) return NoTools(model, settings);
  load(*s_);
  CapMap copy;
  uint64_t version;
  bool demoted;
  {
    std::unique_lock lock(s_->mu);
    CapEntry& e = s_->caps[NormalizeModelKey(model)];
    // Failures seen with other settings say nothing about these.
    if (!settings.empty() && !e.Settings.empty() && e.Settings != settings) e = CapEntry{};
    if (!settings.empty()) e.Settings = std::string(settings);
    e.Failures++;
    e.LastSeenMs = nowMs();
    e.LastReason = reason;
    if (e.Failures > 1) e.NoTools = true;
    demoted = e.NoTools;
    copy = s_->caps;
    version = ++s_->version;
  }
  save(*s_, copy, version);
  return demoted;
}

void CapMemory::ObserveToolSuccess(std::string_view model, bool toolsOffered) {
  if (!toolsOffered) return;
  load(*s_);
  CapMap copy;
  uint64_t version;
  {
    std::unique_lock lock(s_->mu);
    auto it = s_->caps.find(NormalizeModelKey(model));
    if (it == s_->caps.end() || it->second.Failures <= 0) return;
    it->second.Failures = 0;
    copy = s_->caps;
    version = ++s_->version;
  }
  save(*s_, copy, version);
}

void CapMemory::ResetCaps() {
  load(*s_);
  uint64_t version;
  {
    std::unique_lock lock(s_->mu);
    s_->caps.clear();
    version = ++s_->version;
  }
  save(*s_, {}, version);
}

CapMemory& capMemory() {
  static CapMemory memory(FilePath("model-caps.json"));
  return memory;
}

std::string classifyCapFailure(const Error* err) {
  std::string kind = engine::providers::KindOf(err);
  if (kind == "timeout") return "timed out with tools present";
  if (kind != "rejected") return "";
  auto* h = err->as<engine::providers::HTTPError>();
  if (!h) return "";
  // A refused key, a wrong address or method, or a body too large say
  // nothing about the tools array.
  if (h->status == 401 || h->status == 403 || h->status == 404 || h->status == 405 ||
      h->status == 413)
    return "";
  // Neither does a prompt beyond the model's context, even when it counts
  // the tools' share of the tokens.
  auto saysAny = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return containsFold(h->message, w); });
  };
  if (saysAny({"context length", "context_length", "context window", "maximum context",
               "too many tokens", "prompt is too long", "exceeds the context",
               "reduce the length"}))
    return "";
  if (saysAny({"tool", "function"})) return "endpoint rejected the tools array";
  return "";
}

Json capMapJSON(const CapMap& caps) {
  Json j = Json::object();  // std::map iterates in ascending key order
  for (auto& [k, e] : caps) j[k] = entryJSON(e);
  return j;
}

}  // namespace tarvik::bridge
