// Lends the agent engine seven of the chat tools (image, speech, music, PDF,
// Word, CSV, ZIP): each engine call runs through the chat dispatcher, and
// what the page must show is announced as an engine side effect.
// Thread-safe: registration happens once; runMediaTool keeps no state.
#pragma once

#include <string>
#include <utility>

#include "core/context.h"
#include "core/json.h"
#include "records/records.h"

namespace tarvik::engine::tools {
class Runner;
}

namespace tarvik::bridge {

// Appends the seven tools to the engine's table; later calls do nothing.
void RegisterMediaTools();
// (output, handled): not handled for names that are not media tools.
std::pair<std::string, bool> runMediaTool(const Context& ctx, const engine::tools::Runner& runner,
                                          const std::string& name, const Json& input);
// Announces a successful media or document result as a side effect.
void emitMediaSideEffect(const std::string& chatTool, const ToolResult& result);

}  // namespace tarvik::bridge
