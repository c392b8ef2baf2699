// The settings store: settings.json in the application data folder, handed
// out normalised. Keys of the file that the record has no field for are kept
// on every write, so a newer or older reader never loses them. Thread-safe:
// every call serialises on one lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "records/records.h"

namespace tarvik {

std::string normalizeTheme(std::string_view v);
std::string normalizeLanguage(std::string_view v);
std::string normalizeMode(std::string_view v);
// The matching built-in tier's ID, or "low".
std::string normalizeTier(std::string_view v);

Settings defaultSettings();

class SettingsService {
 public:
  explicit SettingsService(std::string path);

  // Never fails: a missing or broken file is rewritten with usable values.
  Settings Load();
  Status Save(const Settings& settings);
  // Applies a JSON object of changed keys and saves; an empty patch or "{}"
  // changes nothing.
  Result<Settings> Merge(std::string_view patch);
  const std::string& Path() const { return path_; }

  // The value the file holds under a key the record has no field for, or
  // null.
  Json Extra(std::string_view key);
  // Stores `value` under such a key (null removes it). Keys of the record
  // are refused.
  Status SaveExtra(std::string_view key, const Json& value);

 private:
  // REQUIRES: mu_ is held. `extra` holds the keys besides the record's.
  Status writeLocked(Settings s, const Json& extra);
  Status writeLocked(Settings s) { return writeLocked(std::move(s), extraLocked()); }
  Settings loadLocked();  // REQUIRES: mu_ is held
  Json extraLocked();     // REQUIRES: mu_ is held
  std::string path_;
  std::mutex mu_;
  // The last settings read, with the version of the file they came from:
  // a turn does not parse an unchanged file again.
  std::optional<std::pair<FileStamp, Settings>> cache_;  // guarded by mu_
};

}  // namespace tarvik
