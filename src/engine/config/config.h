// The record that tells an agent which providers exist, which provider and
// model to use, and how to find each provider's key. Built in memory by the
// agent bridge; the JSON form binds any file that stores it.
// Plain values: safe to share read-only between threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "engine/pricing/pricing.h"

namespace tarvik::engine::config {

struct Provider {
  std::string Label;
  std::string Type;  // "anthropic" selects the Anthropic protocol
  std::string BaseURL;
  std::string EnvKey;
  std::string APIKey;  // in memory only; never written
  std::vector<std::string> Models;
  std::optional<bool> NativeTools;  // false: the text protocol
  std::string PersonalKey;
  std::map<std::string, std::string> Efforts;

  // Unset or true: native tool calls.
  bool UseNativeTools() const { return NativeTools.value_or(true); }
};

struct Config {
  int64_t Version = 0;
  std::string CurrentProvider;
  std::string CurrentModel;
  std::map<std::string, std::string> SelectedModels;
  int64_t MaxTokens = 0;
  int64_t ContextWindow = 0;
  double BudgetUSD = 0;
  std::map<std::string, pricing::Entry> Pricing;
  bool AutoConfirm = false;
  bool TarvikMode = false;
  std::string RTLDisplay;
  std::optional<bool> UseMouse;
  bool PlainUI = false;
  int64_t MaxIterations = 0;
  std::string Workspace;
  std::map<std::string, Provider> Providers;
  std::map<std::string, std::string> Permissions;

  // The key of the named provider: its APIKey, else its EnvKey variable's
  // value, else its PersonalKey. A missing entry acts as an empty one.
  std::string Key(std::string_view provider) const;
  // The current provider's effort for the current model, or "".
  std::string CurrentEffort() const;
};

Json toJSON(const Provider& p);
Json toJSON(const Config& c);
Result<Provider> providerFromJSON(const Json& j);
Result<Config> configFromJSON(const Json& j);

}  // namespace tarvik::engine::config
