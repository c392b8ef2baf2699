// The system message of a chat turn.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Assembles the prompt from the mode, the model's label, the user's memories,
// the memorize switch and the permission policy, with the current local time.
std::string BuildSystemPromptWithModel(std::string_view mode,
                                       const std::vector<std::string>& memories, bool memorize,
                                       std::string_view modelLabel, std::string_view permission);
// The same at a fixed moment (for tests).
std::string BuildSystemPromptAt(std::string_view mode, const std::vector<std::string>& memories,
                                bool memorize, std::string_view modelLabel,
                                std::string_view permission, std::time_t now);

// The block that tells the model which files the workspace holds.
std::string workspaceContextBlock(std::string_view folder, std::string_view summary);

}  // namespace tarvik
