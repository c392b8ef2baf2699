// The settings store: settings.json in the application data folder, handed
// out normalised. Thread-safe: Load, Save and Merge serialise on one lock.
#pragma once

#include <mutex>
#include <string>

#include "core/error.h"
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

 private:
  Status writeLocked(Settings s);  // REQUIRES: mu_ is held
  Settings loadLocked();           // REQUIRES: mu_ is held
  std::string path_;
  std::mutex mu_;
};

}  // namespace tarvik
