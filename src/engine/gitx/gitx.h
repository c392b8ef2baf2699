// Small git helpers for the agent: git runs through the one process launcher
// with the caller's context (and so its deadline). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik::engine::gitx {

// Runs git with the arguments in `folder`; the combined output, trimmed.
// On failure the error reads "git ARGS: reason", the reason carrying the
// exit status and the output.
Result<std::string> Run(const Context& ctx, std::string_view folder,
                        const std::vector<std::string>& args);

// True when `folder` or a folder above it holds a ".git" entry: only there
// can git answer anything, so elsewhere no process needs to start.
bool InRepository(std::string_view folder);

// The checked-out branch ("HEAD" when detached).
Result<std::string> Branch(const Context& ctx, std::string_view folder);

}  // namespace tarvik::engine::gitx
