// The event records of a chat session as the page reads them:
// {"event": name, "data": data}, encoded once when the turn appends them.
// A file card travels by reference (delivered_files.h), an error text is
// redacted, and a chat tool's result becomes the cards the page shows.
//
// Thread-safe: plain functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "records/records.h"

namespace tarvik {

std::string eventRecord(std::string_view name, const Json& data);

// {"event": name, "data": {"delta": delta}}, written without building JSON:
// text deltas come once per streamed token.
std::string deltaRecord(std::string_view name, std::string_view delta);

// The records a chat tool's result adds after its "tool_result": its cards.
std::vector<std::string> cardRecords(const std::string& toolName, const ToolResult& result);

}  // namespace tarvik
