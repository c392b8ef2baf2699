/*
 * Reads, repairs and writes the settings file as JSON, keeping keys that are not Settings fields
 * as extras beside the record. The public methods take mu_ and then use the *Locked helpers, so a
 * load and the write that follows it see one file state. loadLocked serves a cached copy while the
 * file's stamp is unchanged. Otherwise it parses the file over the defaults and rewrites the file
 * when it cannot be read or parsed. writeLocked normalizes the choice fields, strips API keys and
 * writes atomically with mode 0600.
 */
#include "chat/settings.h"

#include <array>
#include <chrono>

#include "chat/tiers.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace tarvik {

namespace {

// Trims and lowercases v, returning it only when it equals one of allowed, else dflt; " Dark "
// becomes "dark", while "sepia" gets the default.
template <size_t N>
std::string pick(std::string_view v, const std::array<const char*, N>& allowed, const char* dflt) {
  std::string s = toLowerASCII(trim(v));
  for (auto* a : allowed)
    if (s == a) return s;
  return dflt;
}

bool isRecordKey(std::string_view key) {
  // The record's own field names are the keys of a default Settings turned into JSON, built once;
  // any other key counts as an extra.
  static const Json keys = toJson(Settings{});
  return keys.contains(key);
}

void normalize(Settings& s) {
  s.theme = normalizeTheme(s.theme);
  s.language = normalizeLanguage(s.language);
  s.mode = normalizeMode(s.mode);
  s.activeTier = normalizeTier(s.activeTier);
  // The model list is always reset to the built-in defaults, so no list read from the file or
  // passed to Save survives.
  s.models = DefaultModels();
}

}  // namespace

std::string normalizeTheme(std::string_view v) {
  // "system" follows the desktop's light or dark preference in the page.
  static const std::array<const char*, 10> themes = {
      "tarvik", "dark", "light", "purple", "pink", "black", "claude", "ocean", "forest", "system"};
  return pick(v, themes, "tarvik");
}

std::string normalizeLanguage(std::string_view v) {
  return pick(v, std::array<const char*, 2>{"fa", "en"}, "en");
}

std::string normalizeMode(std::string_view v) {
  return pick(v, std::array<const char*, 4>{"custom", "normal", "special", "advanced"}, "normal");
}

// Unlike pick, this only trims and is case-sensitive; a match on a model's id or its tier yields
// the id, and anything else falls back to "low".
std::string normalizeTier(std::string_view v) {
  std::string t = trim(v);
  for (auto& m : DefaultModels())
    if (m.id == t || m.tier == t) return m.id;
  return "low";
}

Settings defaultSettings() {
  Settings s;
  s.theme = "tarvik";
  s.language = "en";
  s.mode = "normal";
  s.activeTier = "low";
  s.models = DefaultModels();
  s.agentEngine = true;
  return s;
}

SettingsService::SettingsService(std::string path) : path_(std::move(path)) {}

Status SettingsService::writeLocked(Settings s, const Json& extra) {
  normalize(s);
  // The file never carries a credential.
  for (auto& m : *s.models) {
    m.apiKey.clear();
    m.backupApiKey.clear();
  }
  Json j = toJson(s);
  // Extras are added after the record, and keys that name record fields are skipped, so an extra
  // never overrides a setting.
  for (auto& [k, v] : extra.items())
    if (!isRecordKey(k)) j[k] = v;
  // Memories and the page's preferences are the user's own: owner only.
  return writeFileAtomic(path_, encodeJSON(j, JsonStyle::kIndented), 0600);
}

Json SettingsService::extraLocked() {
  Json extra = Json::object();
  // Reads up to 64 << 20 bytes; an unreadable file, or one whose top level is not an object, gives
  // empty extras rather than an error.
  auto text = readFile(path_, 64 << 20);
  if (!text) return extra;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return extra;
  for (auto& [k, v] : j->items())
    if (!isRecordKey(k)) extra[k] = v;
  return extra;
}

Json SettingsService::Extra(std::string_view key) {
  std::lock_guard lock(mu_);
  Json extra = extraLocked();
  auto it = extra.find(key);
  return it == extra.end() ? Json(nullptr) : *it;
}

Status SettingsService::SaveExtra(std::string_view key, const Json& value) {
  // Checked before locking, so a record field can change only through Save or Merge, never as an
  // extra.
  if (isRecordKey(key)) return fail(quote(key) + " is a settings field", ErrorKind::kInvalid);
  std::lock_guard lock(mu_);
  Settings s = loadLocked();
  Json extra = extraLocked();
  // A null value deletes the key, after which Extra answers null as for a key never set.
  if (value.is_null())
    extra.erase(std::string(key));
  else
    extra[std::string(key)] = value;
  return writeLocked(std::move(s), extra);
}

namespace {

// A file changed within the last second may change again within the same
// tick of the file system's clock, unseen by its stamp: such a version is
// not kept.
bool settled(const FileStamp& stamp) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Nanoseconds since the change time: a file changed 0.4 s ago gives 400,000,000, which is not
  // above 1,000,000,000, so it is not settled.
  return now - stamp.ctimeNs > 1'000'000'000;
}

}  // namespace

Settings SettingsService::loadLocked() {
  auto stamp = fileStamp(path_);
  // A cache hit needs a stamp read now that equals the one saved with the cached settings.
  if (stamp && cache_ && cache_->first == *stamp) return cache_->second;
  Settings s = defaultSettings();
  auto text = readFile(path_, 64 << 20);
  // When the file cannot be read, the defaults are written out and returned, and a failed write is
  // ignored.
  if (!text) {
    (void)writeLocked(s);
    return s;
  }
  auto j = parseJSON(*text);
  Status parsed = j ? readSettingsInto(*j, s) : Status(fail(j.error()));
  normalize(s);
  if (!parsed) {
    // Broken JSON leaves the defaults; a value of the wrong type loses only
    // itself, so the user's other settings survive the repair.
    (void)writeLocked(s);
  } else if (stamp && settled(*stamp)) {
    cache_.emplace(*stamp, s);
  }
  return s;
}

Settings SettingsService::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Status SettingsService::Save(const Settings& settings) {
  std::lock_guard lock(mu_);
  return writeLocked(settings);
}

Result<Settings> SettingsService::Merge(std::string_view patch) {
  // One lock across load and save, so two merges cannot undo each other.
  std::lock_guard lock(mu_);
  Settings s = loadLocked();
  std::string p = trim(patch);
  // A blank patch, or "{}", returns the loaded settings without writing.
  if (p.empty() || p == "{}") return s;
  auto j = parseJSON(p);
  if (!j) return fail(j.error());
  if (!j->is_object())
    return fail("json: cannot unmarshal non-object into settings", ErrorKind::kInvalid);
  // A key is applied only when present with the expected JSON type; a key of the wrong type, or
  // one not listed here, is ignored without error.
  auto str = [&](const char* key, auto apply) {
    if (auto it = j->find(key); it != j->end() && it->is_string())
      apply(it->template get<std::string>());
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j->find(key); it != j->end() && it->is_boolean()) out = it->template get<bool>();
  };
  str("theme", [&](const std::string& v) { s.theme = normalizeTheme(v); });
  str("language", [&](const std::string& v) { s.language = normalizeLanguage(v); });
  str("mode", [&](const std::string& v) { s.mode = normalizeMode(v); });
  str("activeTier", [&](const std::string& v) { s.activeTier = normalizeTier(v); });
  flag("onboarded", s.onboarded);
  // permission and folderName are stored exactly as given, with no normalizer.
  str("permission", [&](const std::string& v) { s.permission = v; });
  str("folderName", [&](const std::string& v) { s.folderName = v; });
  flag("memorize", s.memorize);
  flag("agentEngine", s.agentEngine);
  auto st = writeLocked(s);
  if (!st) return fail(st.error());
  return s;
}

}  // namespace tarvik
