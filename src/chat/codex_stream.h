// The ChatGPT Codex responses endpoint: one streamed answer for the whole
// conversation, its text and its reasoning handed over as they arrive.
//
// Thread-safe: plain functions.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarvik {

// One streamed Codex answer: text deltas to onDelta, reasoning to onThink.
Status StreamCodexCompletion(const Context& ctx, const std::string& codexUrl,
                             const std::string& accessToken, const std::string& accountId,
                             const std::string& model,
                             const std::function<void(const std::string&)>& onDelta,
                             const std::string& instructions, const Json& conversation,
                             const std::function<void(const std::string&)>& onThink);

// The conversation in Codex "input" form: every non-system message.
Json codexInput(const Json& conversation);

}  // namespace tarvik
