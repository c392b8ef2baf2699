// The agent's system prompt: fixed instructions, the mode's instruction, the
// environment (folder, platform, date, git branch) and what the workspace
// brings (skills, MCP servers, project instructions). Rebuilt for every turn
// because it carries the date and the branch. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik::engine::prompt {

std::string SystemPrompt(std::string_view mode, std::string_view root);

// The skills, MCP servers and project instructions sections ("" when the
// workspace has none).
std::string workspaceContext(std::string_view root);

// The trimmed content of root/.tarvik.md; "" for an empty root; the read
// error when the file is missing or unreadable.
Result<std::string> readProjectContext(std::string_view root);

}  // namespace tarvik::engine::prompt
