/*
 * Converts a Config and its Providers to and from their JSON form, and resolves a provider's key
 * and the current model's effort. The toJSON overloads always write a few core fields and leave
 * out the others while they are empty, zero or unset, so a small config stays small on disk. The
 * FromJSON functions read plain fields through one JsonFields, check its status once, and then
 * read the optional booleans, string maps, pricing entries and providers. Each read step returns
 * at its first failure, which discards the partly built result.
 */
#include "engine/config/config.h"

#include <cstdlib>

namespace tarvik::engine::config {

namespace {

// Used for efforts, selected_models and permissions; callers only call it for a non-empty map, so
// an empty map leaves its key out of the output.
Json stringMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map: keys ascending
  return out;
}

// An absent or null key succeeds and leaves `out` as it was. A non-object, or any value that is
// not a string, fails. Keys already in `out` are overwritten, not cleared first.
Status readStringMap(const Json& j, const char* key, std::map<std::string, std::string>& out) {
  const Json* v = j.contains(key) ? &j[key] : nullptr;
  if (!v || v->is_null()) return {};
  if (!v->is_object())
    return fail(Error::invalid(std::string("config: ") + key + " must be an object"));
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string())
      return fail(Error::invalid(std::string("config: ") + key + " values must be texts"));
    out[k] = val.get<std::string>();
  }
  return {};
}

// An absent or null key leaves `out` empty. This keeps "unset" apart from an explicit false
// through a round trip.
Status readOptionalBool(const Json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean())
    return fail(Error::invalid(std::string("config: ") + key + " must be true or false"));
  out = it->get<bool>();
  return {};
}

}  // namespace

std::string Config::Key(std::string_view provider) const {
  auto it = Providers.find(std::string(provider));
  if (it == Providers.end()) return "";
  const Provider& p = it->second;
  if (!p.APIKey.empty()) return p.APIKey;
  if (!p.EnvKey.empty()) {
    const char* v = std::getenv(p.EnvKey.c_str());
    // A variable that exists but holds an empty string falls through to PersonalKey, just like one
    // that is not set.
    if (v && *v) return v;
  }
  return p.PersonalKey;
}

std::string Config::CurrentEffort() const {
  auto it = Providers.find(CurrentProvider);
  if (it == Providers.end()) return "";
  auto e = it->second.Efforts.find(CurrentModel);
  return e == it->second.Efforts.end() ? "" : e->second;
}

// label, type, base_url and models are written even when empty. native_tools is written whenever
// it is set, false included. APIKey has no line here and so never reaches the JSON.
Json toJSON(const Provider& p) {
  Json j{{"label", p.Label}, {"type", p.Type}, {"base_url", p.BaseURL}};
  if (!p.EnvKey.empty()) j["env_key"] = p.EnvKey;
  j["models"] = p.Models;
  if (p.NativeTools) j["native_tools"] = *p.NativeTools;
  if (!p.PersonalKey.empty()) j["personal_key"] = p.PersonalKey;
  if (!p.Efforts.empty()) j["efforts"] = stringMap(p.Efforts);
  return j;
}

// version, current_provider, current_model, max_tokens, auto_confirm and providers are always
// written. tarvik_mode and plain_ui appear only when true, and use_mouse whenever it is set.
Json toJSON(const Config& c) {
  Json j{{"version", c.Version},
         {"current_provider", c.CurrentProvider},
         {"current_model", c.CurrentModel}};
  if (!c.SelectedModels.empty()) j["selected_models"] = stringMap(c.SelectedModels);
  j["max_tokens"] = c.MaxTokens;
  if (c.ContextWindow != 0) j["context_window"] = c.ContextWindow;
  if (c.BudgetUSD != 0) j["budget_usd"] = jsonNumber(c.BudgetUSD);
  if (!c.Pricing.empty()) {
    Json prices = Json::object();
    for (const auto& [model, entry] : c.Pricing) prices[model] = pricing::entryToJSON(entry);
    j["pricing"] = std::move(prices);
  }
  j["auto_confirm"] = c.AutoConfirm;
  if (c.TarvikMode) j["tarvik_mode"] = true;
  if (!c.RTLDisplay.empty()) j["rtl_display"] = c.RTLDisplay;
  if (c.UseMouse) j["use_mouse"] = *c.UseMouse;
  if (c.PlainUI) j["plain_ui"] = true;
  if (c.MaxIterations != 0) j["max_iterations"] = c.MaxIterations;
  if (!c.Workspace.empty()) j["workspace"] = c.Workspace;
  Json providers = Json::object();
  for (const auto& [name, p] : c.Providers) providers[name] = toJSON(p);
  j["providers"] = std::move(providers);
  if (!c.Permissions.empty()) j["permissions"] = stringMap(c.Permissions);
  return j;
}

// APIKey is not read, so a stored file can never supply one. Only Key's environment and
// PersonalKey steps can give a key loaded from JSON.
Result<Provider> providerFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("config: provider must be an object"));
  Provider p;
  JsonFields f(j);
  f.get("label", p.Label);
  f.get("type", p.Type);
  f.get("base_url", p.BaseURL);
  f.get("env_key", p.EnvKey);
  f.get("models", p.Models);
  f.get("personal_key", p.PersonalKey);
  if (auto s = f.status(); !s) return fail(s.error());
  if (auto s = readOptionalBool(j, "native_tools", p.NativeTools); !s) return fail(s.error());
  if (auto s = readStringMap(j, "efforts", p.Efforts); !s) return fail(s.error());
  return p;
}

// Anything but a JSON object fails before any field is read. Pricing and providers follow
// readStringMap's rule: absent or null is skipped, and any other non-object fails.
Result<Config> configFromJSON(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("config: must be an object"));
  Config c;
  JsonFields f(j);
  f.get("version", c.Version);
  f.get("current_provider", c.CurrentProvider);
  f.get("current_model", c.CurrentModel);
  f.get("max_tokens", c.MaxTokens);
  f.get("context_window", c.ContextWindow);
  f.get("budget_usd", c.BudgetUSD);
  f.get("auto_confirm", c.AutoConfirm);
  f.get("tarvik_mode", c.TarvikMode);
  f.get("rtl_display", c.RTLDisplay);
  f.get("plain_ui", c.PlainUI);
  f.get("max_iterations", c.MaxIterations);
  f.get("workspace", c.Workspace);
  if (auto s = f.status(); !s) return fail(s.error());
  if (auto s = readOptionalBool(j, "use_mouse", c.UseMouse); !s) return fail(s.error());
  if (auto s = readStringMap(j, "selected_models", c.SelectedModels); !s) return fail(s.error());
  if (auto s = readStringMap(j, "permissions", c.Permissions); !s) return fail(s.error());
  if (auto it = j.find("pricing"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Error::invalid("config: pricing must be an object"));
    for (const auto& [model, entry] : it->items()) {
      auto e = pricing::entryFromJSON(entry);
      if (!e) return fail(e.error());
      c.Pricing[model] = *e;
    }
  }
  if (auto it = j.find("providers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(Error::invalid("config: providers must be an object"));
    for (const auto& [name, entry] : it->items()) {
      auto p = providerFromJSON(entry);
      // The provider's name is added to its error, for example "config: provider gw" wrapped
      // around "native_tools must be true or false".
      if (!p) return fail(Error::wrap("config: provider " + name, p.error()));
      c.Providers[name] = std::move(*p);
    }
  }
  return c;
}

}  // namespace tarvik::engine::config
