// The tools that look things up rather than change them: plain-text search,
// regular-expression grep, glob, web search and fetch, image headers.
// Internal to the engine's tool runner, which dispatches to them. Each answers
// the tool's result text (failures begin "ERROR: "); all are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "engine/tools/runner.h"

namespace tarvik::engine::tools {

class Runner;

ToolOutput searchFiles(const Runner& runner, const Json& input);
ToolOutput grep(const Runner& runner, const Json& input);
ToolOutput glob(const Runner& runner, const Json& input);
ToolOutput webSearch(const Context& ctx, const Json& input);
ToolOutput webFetch(const Context& ctx, const Runner& runner, const Json& input);
ToolOutput imageReader(const Runner& runner, const Json& input);

// Readable text of an HTML page: script, style and noscript elements
// dropped, tags replaced by spaces, entities decoded, one line per non-empty
// source line.
std::string htmlToText(std::string_view html);

// "**" matches any number of path segments, "*" and "?" work within one.
bool globMatch(std::string_view pattern, std::string_view path);

}  // namespace tarvik::engine::tools
