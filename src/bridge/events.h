// Engine events become chat session events: human step titles, result
// summaries, the file, search and media cards tools return with results,
// questions run through the answerer, and the side effects engine tools
// report (media and documents) forwarded to the turn that ran them.
//
// Threads: the handler runs on the turn's thread during Send. The current
// emitter belongs to the thread that set it: engine tools run on the turn's
// thread, so two turns running at once each get their own side effects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/runner.h"
#include "engine/agent/agent.h"

namespace tarvik::bridge {

// Translates one engine event; updates the turn's result (tokens,
// iterations).
void handleEvent(const Context& ctx, const Emitter& emit, const Answerer& answer, Result& result,
                 const engine::agent::Event& e, const Request& req);
// Shows an engine question and delivers the user's answer into its mailbox.
void askUser(const Context& ctx, const Emitter& emit, const Answerer& answer,
             const engine::agent::Event& e);

// The step title of an engine tool by its page name; status "done" or not.
std::string titleFor(std::string_view tool, const Json& input, std::string_view status);
// The first non-blank line of a result, cut at 200 characters.
std::string summarize(std::string_view tool, std::string_view result);

// Makes `emit` this thread's current emitter for side effects; the answered
// function puts the previous one back.
std::function<void()> SetEmitter(Emitter emit);
// Routes the engine's side-effect sink to the current emitter; once per
// process.
void installSideEffectSink();

}  // namespace tarvik::bridge
