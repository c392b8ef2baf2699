// Lends the agent engine seven of the chat tools (image, speech, music, PDF,
// Word, CSV, ZIP): each engine call runs through the chat dispatcher, and
// what the page must show comes back as the result's cards.
// Thread-safe: registration happens once; runMediaTool keeps no state.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "engine/tools/runner.h"

namespace tarvik::bridge {

// Appends the seven tools to the engine's table; later calls do nothing.
void RegisterMediaTools();
// Nullopt for names that are not media tools.
std::optional<engine::tools::ToolOutput> runMediaTool(const Context& ctx,
                                                      const engine::tools::Runner& runner,
                                                      const std::string& name, const Json& input);

}  // namespace tarvik::bridge
