/*
 * Converts the shared records to and from JSON. Each toJson writes some fields always and others
 * only when they are non-empty, true or set, so a reader can tell a missing value from a default
 * where the format needs it. Each reader fills a default-constructed record through the fields
 * reader and checks that reader's status once every key has been tried. Nested lists are then read
 * through readList, which replaces the target vector only when every element parses. Settings
 * reads work over a base supplied by the caller, so keys missing from the JSON leave the base's
 * values in place.
 */
#include "records/records.h"

#include "core/text.h"

namespace tarvik {

namespace {

// Leaves the key out when the string is empty, so readers see the field as missing rather than as
// an empty text; used for optional text such as thinking, apiKey and an update error.
void putIf(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}

// Reads an optional array of records under key. A non-object document, a missing key or a JSON
// null all succeed and leave out untouched; any other non-array value is an invalid-input error.
// Elements parse into a local vector first, so out is replaced only when all of them parse: with
// [{"size":3},{"size":"big"}] the second element fails and out keeps its old contents.
template <typename T, typename F>
Status readList(const Json& obj, const char* key, std::vector<T>& out, F parse) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array())
    return fail(std::string("json: field \"") + key + "\" is not an array", ErrorKind::kInvalid);
  std::vector<T> items;
  for (auto& e : *it) {
    auto v = parse(e);
    if (!v) return fail(v.error());
    items.push_back(std::move(*v));
  }
  out = std::move(items);
  return {};
}

}  // namespace

// Example: " Assistant " becomes "assistant"; a blank or whitespace-only role becomes "user",
// which is also what a default-constructed message reports.
std::string ChatMessage::normalizedRole() const {
  std::string r = toLowerASCII(trim(role));
  return r.empty() ? "user" : r;
}

// An unset features list answers false for every word. A set list, even an empty one, is searched
// with ASCII case folding, so "Vision" matches "vision".
bool ModelConfig::hasFeature(std::string_view word) const {
  if (!features) return false;
  for (auto& f : *features)
    if (equalFoldASCII(f, word)) return true;
  return false;
}

Json toJson(const AgentStep& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["detail"] = v.detail;
  j["status"] = v.status;
  return j;
}

Json toJson(const Attachment& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["type"] = v.type;
  j["size"] = v.size;
  j["content"] = v.content;
  return j;
}

Json toJson(const AudioItem& v) {
  Json j = Json::object();
  putIf(j, "url", v.url);
  putIf(j, "text", v.text);
  putIf(j, "voice", v.voice);
  return j;
}

// id, role and content are always written; the rest appear only when non-empty or true, so a bare
// message encodes as {"id":"1","role":"user","content":"hi"}. Each list goes through toJsonList,
// which calls the matching toJson for each element.
Json toJson(const ChatMessage& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["role"] = v.role;
  j["content"] = v.content;
  putIf(j, "thinking", v.thinking);
  if (v.streaming) j["streaming"] = true;
  if (!v.steps.empty()) j["steps"] = toJsonList(v.steps);
  if (!v.attachments.empty()) j["attachments"] = toJsonList(v.attachments);
  if (!v.images.empty()) j["images"] = v.images;
  if (!v.audio.empty()) j["audio"] = toJsonList(v.audio);
  if (v.canceled) j["canceled"] = true;
  return j;
}

// backupApiKey is never written, and apiKey only when non-empty. pricePerRequest is left out at
// zero. features keeps the null-versus-empty distinction: an unset list writes null and an empty
// list writes [].
Json toJson(const ModelConfig& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["tier"] = v.tier;
  j["brand"] = v.brand;
  j["label"] = v.label;
  j["model"] = v.model;
  j["fallbackModel"] = v.fallbackModel;
  putIf(j, "apiKey", v.apiKey);
  j["apiBaseUrl"] = v.apiBaseUrl;
  if (v.pricePerRequest != 0) j["pricePerRequest"] = jsonNumber(v.pricePerRequest);
  j["features"] = v.features ? Json(*v.features) : Json(nullptr);
  j["canReadImages"] = v.canReadImages;
  j["canWriteFiles"] = v.canWriteFiles;
  return j;
}

// All ten keys are written even at their default values. models becomes null when the optional is
// empty rather than being left out.
Json toJson(const Settings& v) {
  Json j = Json::object();
  j["theme"] = v.theme;
  j["language"] = v.language;
  j["mode"] = v.mode;
  j["activeTier"] = v.activeTier;
  j["onboarded"] = v.onboarded;
  j["permission"] = v.permission;
  j["folderName"] = v.folderName;
  j["memorize"] = v.memorize;
  j["models"] = v.models ? toJsonList(*v.models) : Json(nullptr);
  j["agentEngine"] = v.agentEngine;
  return j;
}

Json toJson(const UpdateInfo& v) {
  Json j = Json::object();
  j["currentVersion"] = v.currentVersion;
  j["latestVersion"] = v.latestVersion;
  j["updateNeeded"] = v.updateNeeded;
  j["url"] = v.url;
  putIf(j, "error", v.error);
  return j;
}

// aiMessage is not written; only the four fields the page shows go out.
Json toJson(const ToolResult& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["content"] = v.content;
  j["isError"] = v.isError;
  return j;
}

Json toJson(const GeneratedFile& v) {
  Json j = Json::object();
  j["kind"] = v.kind;
  j["name"] = v.name;
  j["size"] = v.size;
  j["dataUri"] = v.dataUri;
  j["path"] = v.path;
  j["absPath"] = v.absPath;
  return j;
}

Json toJson(const ZipEntry& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["content"] = v.content;
  return j;
}

Json toJson(const WebSearchResult& v) {
  Json j = Json::object();
  j["title"] = v.title;
  j["url"] = v.url;
  j["snippet"] = v.snippet;
  return j;
}

Result<AgentStep> agentStepFromJson(const Json& j) {
  AgentStep v;
  JsonFields f(j);
  f.get("id", v.id);
  f.get("title", v.title);
  f.get("detail", v.detail);
  f.get("status", v.status);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

Result<Attachment> attachmentFromJson(const Json& j) {
  Attachment v;
  JsonFields f(j);
  f.get("name", v.name);
  f.get("type", v.type);
  f.get("size", v.size);
  f.get("content", v.content);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

Result<AudioItem> audioItemFromJson(const Json& j) {
  AudioItem v;
  JsonFields f(j);
  f.get("url", v.url);
  f.get("text", v.text);
  f.get("voice", v.voice);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

// Scalar fields are read first, and their status is checked before any list is parsed, so a
// wrong-typed scalar such as "content":5 fails without touching steps, attachments or audio. The
// three lists are then read in order, and the first one that fails ends the read.
Result<ChatMessage> chatMessageFromJson(const Json& j) {
  ChatMessage v;
  JsonFields f(j);
  f.get("id", v.id);
  f.get("role", v.role);
  f.get("content", v.content);
  f.get("thinking", v.thinking);
  f.get("streaming", v.streaming);
  f.get("images", v.images);
  f.get("canceled", v.canceled);
  if (auto s = f.status(); !s) return fail(s.error());
  if (auto s = readList(j, "steps", v.steps, agentStepFromJson); !s) return fail(s.error());
  if (auto s = readList(j, "attachments", v.attachments, attachmentFromJson); !s)
    return fail(s.error());
  if (auto s = readList(j, "audio", v.audio, audioItemFromJson); !s) return fail(s.error());
  return v;
}

// backupApiKey is never read, so a parsed config always has it empty whatever the input holds.
Result<ModelConfig> modelConfigFromJson(const Json& j) {
  ModelConfig v;
  JsonFields f(j);
  f.get("id", v.id);
  f.get("tier", v.tier);
  f.get("brand", v.brand);
  f.get("label", v.label);
  f.get("model", v.model);
  f.get("fallbackModel", v.fallbackModel);
  f.get("apiKey", v.apiKey);
  f.get("apiBaseUrl", v.apiBaseUrl);
  f.get("pricePerRequest", v.pricePerRequest);
  std::vector<std::string> features;
  // Presence is checked before the read because the read target is a plain vector. An absent key
  // and a JSON null both leave the optional unset, while any array that is present, including [],
  // sets it.
  bool hasFeatures = f.raw("features") && !f.raw("features")->is_null();
  f.get("features", features);
  if (hasFeatures) v.features = std::move(features);
  f.get("canReadImages", v.canReadImages);
  f.get("canWriteFiles", v.canWriteFiles);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

// Every scalar key is tried before the fields status is consulted. One wrong-typed field therefore
// keeps its base value and still lets the others land. Models are parsed into a local vector and
// replace v.models only when the whole list parses and the key holds a non-null value. Example:
// {"theme":7,"folderName":"/w","models":"x"} keeps the base theme, sets folderName and leaves
// models unset.
Status readSettingsInto(const Json& j, Settings& v) {
  JsonFields f(j);
  f.get("theme", v.theme);
  f.get("language", v.language);
  f.get("mode", v.mode);
  f.get("activeTier", v.activeTier);
  f.get("onboarded", v.onboarded);
  f.get("permission", v.permission);
  f.get("folderName", v.folderName);
  f.get("memorize", v.memorize);
  f.get("agentEngine", v.agentEngine);
  std::vector<ModelConfig> models;
  Status listed = readList(j, "models", models, modelConfigFromJson);
  if (listed && j.is_object() && j.contains("models") && !j["models"].is_null())
    v.models = std::move(models);
  // The fields error is returned ahead of the models error, so when both are wrong the scalar's
  // error is the one reported.
  if (auto s = f.status(); !s) return s;
  return listed;
}

// The base is taken by value and filled in place, so the caller's Settings is never changed. On
// any read error the partly filled copy is dropped and only the error is returned.
Result<Settings> settingsFromJson(const Json& j, Settings v) {
  if (auto s = readSettingsInto(j, v); !s) return fail(s.error());
  return v;
}

Result<GeneratedFile> generatedFileFromJson(const Json& j) {
  GeneratedFile v;
  JsonFields f(j);
  f.get("kind", v.kind);
  f.get("name", v.name);
  f.get("size", v.size);
  f.get("dataUri", v.dataUri);
  f.get("path", v.path);
  f.get("absPath", v.absPath);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

Result<ZipEntry> zipEntryFromJson(const Json& j) {
  ZipEntry v;
  JsonFields f(j);
  f.get("name", v.name);
  f.get("content", v.content);
  if (auto s = f.status(); !s) return fail(s.error());
  return v;
}

}  // namespace tarvik
