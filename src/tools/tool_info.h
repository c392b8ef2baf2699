// What the page and both turn loops know about each tool besides its schema
// and handler: its name on each path, how its step is titled, and which page
// cards its results become. The chat round loop, the agent bridge and the
// chat sessions all read this one table.
//
// Adding a tool: a row in tool_info.cpp (names, title, prompt line), a card
// rule there if its result is shown as one, then its schema and handler on
// each path that offers it (tools/dispatcher.cpp, engine/tools).
//
// Pure functions over constant tables; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "records/records.h"

namespace tarvik {

// A page event derived from a tool's result: "search_results",
// "file_written", "file_generated", "image_generated", "audio_generated".
struct ToolCard {
  std::string event;
  Json data;
};

// The page's name of a tool given any of its names: an engine name
// ("Tarvik_Bash" → "run_command"), a chat name or alias in any case.
// Unknown names come back trimmed and lower-cased.
std::string pageToolName(std::string_view name);

// The chat path ends a running step's title in "…"; the agent path in ".",
// with different texts for unknown tools.
enum class TitleStyle { kChat, kAgent };

// The step title of a call, by any of the tool's names. Arguments are read
// from `input` (an object, or anything else for none); long subjects are cut
// by characters, never inside one.
std::string stepTitle(std::string_view name, const Json& input, bool done, TitleStyle style);

// "- name(args): what it does" for each chat tool, one per line, as the
// chat system prompt lists them for models that call tools in text.
std::string toolPromptLines();

ToolCard searchResultsCard(const std::vector<WebSearchResult>& hits);
ToolCard fileWrittenCard(std::string_view path, bool ok);
// The card of a saved file (a document, a download, an MCP tool's image).
ToolCard fileGeneratedCard(const GeneratedFile& f);

// The cards of a chat tool's result (its page-facing JSON content), by any
// of the tool's names. A failed result yields at most its file_written card.
std::vector<ToolCard> cardsOf(std::string_view name, const ToolResult& result);

}  // namespace tarvik
