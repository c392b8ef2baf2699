// The text protocol for models without native tool calls: finding tool calls
// written into a reply, telling a botched attempt, and the texts that teach
// and correct the model. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tarvik::engine::agent {

// One tool call lifted out of a model's reply or a native tool-call stream.
struct toolCall {
  std::string ID;
  std::string Name;
  Json Input;  // always an object
};

// The calls written in a reply (tagged, fenced or bare), with IDs prompt_1,
// prompt_2, … No calls and no error: the reply holds no call.
Result<std::vector<toolCall>> extractToolCalls(std::string_view reply);

// Every balanced JSON object in a text, left to right, after deleting the
// invisible characters that models slip into JSON; braces inside strings do
// not count, and an unclosed brace is skipped so an object inside it can
// still be found. Linear in the text's length.
std::vector<std::string> scanJSONObjects(std::string_view text);

// A reply that tried to call a tool in some other syntax.
bool looksLikeBotchedToolCall(std::string_view reply);

// One catalogue entry: a tool offered to the model.
struct CatalogEntry {
  std::string name;
  std::string description;
  Json schema;  // a non-object schema is written as null
};

// "- name: description\n  arguments: {schema}\n" per entry; schemas over 300
// bytes are cut to 299 bytes and "…".
std::string toolCatalog(const std::vector<CatalogEntry>& entries);

// The names of every tool of the runner's table, joined by ", ".
std::string toolNames();

// The user message that asks for a resend in the required format.
std::string botchedCallNudge();

// The "Tool use protocol" section appended to the system prompt.
std::string protocolSection();

// One "<tool_result …>" block for a call's result; `failed` gives its
// status.
std::string resultBlock(const toolCall& call, std::string_view result, bool failed);

// A user message made only of result blocks (as resultBlock writes them),
// with every block's output above `cap` bytes cut by clip and followed by
// `note`. nullopt when the text is not such a message or nothing was cut;
// `saved` then counts the output bytes cut away.
std::optional<std::string> compactResultBlocks(std::string_view text, size_t cap,
                                               std::string_view note, size_t& saved);

// The error block sent back for an unparsable reply; `unparsableInARow`
// counts this one, and from 2 on the block repeats the catalogue.
std::string unparsableReplyBlock(std::string_view reply, const Error& extractionError,
                                 int unparsableInARow, std::string_view catalog);

// At most n bytes (never splitting a character) and "\n…[truncated]" when
// anything was cut.
std::string clip(std::string_view text, size_t n);

}  // namespace tarvik::engine::agent
