// The plain records shared by the page, the API, the chat service, the tools
// and the settings file. Their JSON keys and omission rules are a wire and
// file format. Value types; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarvik {

struct AgentStep {
  std::string id, title, detail, status;  // status: "active", "done", "error"
};

struct Attachment {
  std::string name, type;
  int64_t size = 0;
  std::string content;
};

struct AudioItem {
  std::string url, text, voice;
};

struct ChatMessage {
  std::string id;
  std::string role;  // "user", "assistant", "system"
  std::string content;
  std::string thinking;
  bool streaming = false;
  std::vector<AgentStep> steps;
  std::vector<Attachment> attachments;
  std::vector<std::string> images;
  std::vector<AudioItem> audio;
  bool canceled = false;

  // Role trimmed and lower-cased; empty counts as "user".
  std::string normalizedRole() const;
};

struct ModelConfig {
  std::string id, tier, brand, label, model, fallbackModel;
  std::string apiKey;
  std::string backupApiKey;  // in memory only: never written or read
  std::string apiBaseUrl;
  double pricePerRequest = 0;
  std::optional<std::vector<std::string>> features;  // null when never set
  bool canReadImages = false;
  bool canWriteFiles = false;

  bool hasFeature(std::string_view word) const;  // ASCII case-insensitive
};

struct Settings {
  std::string theme, language, mode, activeTier;
  bool onboarded = false;
  std::string permission, folderName;
  bool memorize = false;
  std::optional<std::vector<ModelConfig>> models;
  bool agentEngine = false;
};

struct UpdateInfo {
  std::string currentVersion, latestVersion;
  bool updateNeeded = false;
  std::string url, error;
};

struct ToolResult {
  std::string id, name, content;
  bool isError = false;
  std::string aiMessage;  // model-facing text, never serialised; empty: use content
};

struct GeneratedFile {
  std::string kind, name;
  int64_t size = 0;
  std::string dataUri, path, absPath;
};

struct ZipEntry {
  std::string name, content;
};

struct WebSearchResult {
  std::string title, url, snippet;
};

Json toJson(const AgentStep& v);
Json toJson(const Attachment& v);
Json toJson(const AudioItem& v);
Json toJson(const ChatMessage& v);
Json toJson(const ModelConfig& v);
Json toJson(const Settings& v);
Json toJson(const UpdateInfo& v);
Json toJson(const ToolResult& v);
Json toJson(const GeneratedFile& v);
Json toJson(const ZipEntry& v);
Json toJson(const WebSearchResult& v);

// Readers: unknown keys ignored, missing keys keep the zero value, a value of
// the wrong type is an error.
Result<AgentStep> agentStepFromJson(const Json& j);
Result<Attachment> attachmentFromJson(const Json& j);
Result<AudioItem> audioItemFromJson(const Json& j);
Result<ChatMessage> chatMessageFromJson(const Json& j);
Result<ModelConfig> modelConfigFromJson(const Json& j);
// Reads over `base`: keys present replace its fields.
Result<Settings> settingsFromJson(const Json& j, Settings base = {});
// Reads over `into` the way settingsFromJson does, but a value of the wrong
// type spoils only its own field: every other key is still read, and the
// first error is returned.
Status readSettingsInto(const Json& j, Settings& into);
Result<GeneratedFile> generatedFileFromJson(const Json& j);
Result<ZipEntry> zipEntryFromJson(const Json& j);

template <typename T>
Json toJsonList(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(toJson(i));
  return a;
}

}  // namespace tarvik
