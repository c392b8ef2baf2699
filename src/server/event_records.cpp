#include "server/event_records.h"

#include "engine/secrets/secrets.h"
#include "server/delivered_files.h"
#include "tools/tool_info.h"

namespace tarvik {

namespace {

// One string value as the encoder writes it inside any record.
std::string encodedString(std::string_view text) {
  return encodeJSON(Json(std::string(text)));
}

// {"event": name, "data": data}, with `data` already encoded.
std::string record(std::string_view name, std::string_view data) {
  std::string rec = "{\"event\":";
  rec += encodedString(name);
  rec += ",\"data\":";
  rec += data;
  rec += '}';
  return rec;
}

}  // namespace

std::string eventRecord(std::string_view name, const Json& data) {
  // A file card of either turn path (chat tools, agent engine) is saved
  // by reference: big files do not travel through the page at all.
  if (name == "file_generated" && data.is_object())
    return record(name, encodeJSON(withFileReference(data)));
  // An error text may quote what a peer echoed back, a credential too.
  if (name == "error") return record(name, engine::secrets::Redact(encodeJSON(data)));
  return record(name, encodeJSON(data));
}

std::string deltaRecord(std::string_view name, std::string_view delta) {
  std::string data = "{\"delta\":";
  data += encodedString(delta);
  data += '}';
  return record(name, data);
}

std::vector<std::string> cardRecords(const std::string& toolName, const ToolResult& result) {
  std::vector<std::string> out;
  for (auto& card : cardsOf(toolName, result)) out.push_back(eventRecord(card.event, card.data));
  return out;
}

}  // namespace tarvik
