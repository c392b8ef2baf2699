/*
 * Runs one chat turn from request to final answer. Run loads the settings and takes either the
 * request's own endpoint or the tier's model. It builds the system prompt, adding a workspace
 * summary when there is one, and turns the history into chat-completions messages. A "codex" base
 * URL goes to its own round. Otherwise, after a credential check, up to ten attempts each create
 * an Attempt over one shared TurnProgress. An Attempt streams a completion, runs the tool calls it
 * asks for and appends their results, so a retry resumes after the last finished round. Run sorts
 * each failure by silence, in-stream error or status code into a retry with a pause, a switch to
 * the fallback model or an immediate message.
 */
#include "chat/chat_service.h"

#include <fmt/format.h>

#include <random>
#include <set>

#include "chat/settings.h"
#include "chat/system_prompt.h"
#include "chat/tiers.h"
#include "core/paths.h"
#include "core/text.h"
#include "tools/dispatcher.h"
#include "tools/tool_info.h"
#include "tools/workspace.h"

namespace tarvik {

namespace {

// Attempts per turn in all; those numbered above kOwnModelAttempts use the fallback model, and
// with no fallback the turn ends by the seventh.
constexpr int kMaxAttempts = 10;
constexpr int kOwnModelAttempts = 7;
// Rounds streamed before the turn is pushed to finish: rounds 0 to 15 run normally, 16 and 17 get
// kFinishNow, and round 18 breaks out, so run() streams at most 18 rounds plus an optional final
// one.
constexpr int kNormalRounds = 16;
constexpr int kFinishingRounds = 2;

// Given to the model as the denied call's result, so it answers without that tool instead of
// asking again.
constexpr const char* kDeniedText =
    "The user denied this tool call. Do not call this tool again. Respond to the user without "
    "using this "
    "tool.";

// Added as a user message when a finishing round begins; preparedRound keeps a retried finishing
// round from adding it twice.
constexpr const char* kFinishNow =
    "You are almost out of turns. FINISH NOW:\n"
    "1. If a file write is in progress, finish it with appending write_file chunks of the form "
    "{\"name\":\"write_file\",\"args\":{\"path\":\"<same path>\",\"content\":\"<the NEXT "
    "part>\",\"append\":true}}.\n"
    "2. Start no new side work.\n"
    "3. When everything is written, give the final message: summarise what was built or changed, "
    "with the file "
    "paths, and say honestly what could not be finished.";

// Added after a round whose reply hit the output limit, so the next round carries on from the cut
// instead of writing it again.
constexpr const char* kContinueAfterLimit =
    "Your last reply hit the OUTPUT TOKEN LIMIT and was cut off; any tool-call JSON in it is "
    "incomplete. "
    "Continue exactly where you stopped. Do not start over and do not repeat what you already "
    "wrote. If a file "
    "was unfinished, continue it with appending write_file calls of the form "
    "{\"name\":\"write_file\",\"args\":{\"path\":\"<same path>\",\"content\":\"<the NEXT part "
    "only>\",\"append\":true}}, "
    "each under about 300 lines. Otherwise simply continue your answer.";

// Sent once before the tools-free round that run() adds when tools ran but no visible text came
// back; finalAsked keeps a retry from sending it again.
constexpr const char* kFinalAnswer =
    "You have used enough tools. Now write the FINAL answer for the user based on what you found. "
    "Do NOT call "
    "any more tools — just write a clear Markdown answer. If you generated an image, say \"Here's "
    "the image:\" "
    "briefly. If you searched the web, summarize what you found.";

// Collapses white space; longer than n characters keeps n and adds "…".
std::string shorten(std::string_view s, size_t n) {
  std::string c = collapseSpaces(s);
  // Counts characters, not bytes, so "héllo" measures 5; the "…" comes on top of n, so a shortened
  // result has n+1 characters.
  if (charCount(c) <= n) return c;
  return std::string(firstChars(c, n)) + "…";
}

// Compares the name as pageToolName maps it, so other names that map to run_command, such as the
// test's "shell", also get the exit-code detail.
bool isCommandTool(const std::string& n) {
  return pageToolName(n) == "run_command";
}

}  // namespace

// Arguments that fail to parse or are not an object become an empty object, so stepTitle falls
// back to generic titles such as "Reading file…".
std::string friendlyToolTitle(std::string_view rawName, std::string_view rawArgs, bool done) {
  auto parsed = parseJSON(rawArgs);
  return stepTitle(rawName, parsed && parsed->is_object() ? *parsed : Json::object(), done,
                   TitleStyle::kChat);
}

// Chooses a detail by the trimmed, lowercased name and the JSON shape of the result; errors and
// any unmatched case fall back to a shortened copy of the raw content.
std::string friendlyToolDetail(std::string_view rawName, const ToolResult& r) {
  std::string n = toLowerASCII(trim(rawName));
  // Limits first by characters, then by bytes: 150 "é" keep 140 characters plus "…" (283 bytes),
  // which the 160-byte cut brings down to 80 "é" plus "…".
  auto cut = [](std::string s, size_t chars, size_t bytes) {
    s = shorten(s, chars);
    if (s.size() > bytes) s = std::string(truncateUTF8(s, bytes)) + "…";
    return s;
  };
  // An error with empty content still shows "failed" rather than a blank detail.
  if (r.isError) return cut(r.content.empty() ? "failed" : r.content, 160, 180);
  auto parsed = parseJSON(r.content);
  if (n == "read_file" && parsed && parsed->is_object()) {
    std::string c = jsonText(*parsed, "content");
    return c.empty() ? "File is empty" : fmt::format("{} chars read", charCount(c));
  }
  // Counts the raw content, since a fetch result is page text, not JSON.
  if (n == "web_fetch") return fmt::format("Fetched {} chars", charCount(r.content));
  if (n == "list_files" && parsed && parsed->is_object()) {
    if (auto f = parsed->find("files"); f != parsed->end() && f->is_array())
      return fmt::format("{} entries", f->size());
  }
  if (n == "web_search" && parsed && parsed->is_array())
    return fmt::format("Found {} results", parsed->size());
  // Only a result with a non-empty absPath gets the byte summary; a missing "bytes" field shows as
  // "?".
  if (n == "write_file" && parsed && parsed->is_object()) {
    std::string abs = jsonText(*parsed, "absPath");
    if (!abs.empty()) {
      std::string bytes = jsonText(*parsed, "bytes");
      return fmt::format("{} bytes → {}", bytes.empty() ? "?" : bytes, abs);
    }
  }
  // Needs both exitCode and output; an exitCode that is not a number shows as 0.
  if (isCommandTool(n) && parsed && parsed->is_object() && parsed->contains("exitCode") &&
      parsed->contains("output")) {
    auto& ec = (*parsed)["exitCode"];
    int64_t code = ec.is_number() ? ec.get<int64_t>() : 0;
    return fmt::format("Exit code {} · {} chars of output", code,
                       charCount(jsonText(*parsed, "output")));
  }
  // Every other success, including tools with no rule here, shows its content collapsed and cut to
  // 140 characters and 160 bytes.
  return cut(r.content, 140, 160);
}

// Starts from the given system prompt and skips history messages whose role normalizes to
// "system", so the prompt is the conversation's one system message.
Json buildConversation(const std::string& systemPrompt, const std::vector<ChatMessage>& messages) {
  Json conv = Json::array();
  conv.push_back(jsonMap({{"role", "system"}, {"content", systemPrompt}}));
  for (auto& m : messages) {
    std::string role = m.normalizedRole();
    if (role == "system") continue;
    std::string content = m.content;
    // Each attachment is inlined between start and end markers, since a message here carries only
    // one content string.
    for (auto& a : m.attachments)
      content += "\n\n--- Attached file: " + a.name + " ---\n" + a.content + "\n--- end of " +
                 a.name + " ---";
    Json msg = jsonMap({{"role", role}, {"content", content}});
    // Only assistant messages with non-empty thinking get a "reasoning" field; other roles drop
    // their thinking.
    if (role == "assistant" && !m.thinking.empty())
      msg = jsonMap({{"role", role}, {"content", content}, {"reasoning", m.thinking}});
    conv.push_back(msg);
  }
  return conv;
}

namespace {

// What a turn has done so far. It outlives a failed attempt, so a retry
// resumes from the last finished round with the tool results already
// obtained instead of running the calls again.
struct TurnProgress {
  // Sent whole on every stream and grown by assistant, tool and user messages; because it lives
  // across attempts, a retry sends everything gathered so far.
  Json conv;
  // The folder tool calls run in; a blank one may be filled once through onWorkspaceRequest and
  // then holds for the rest of the turn.
  std::string workspace;
  // Tool names the user approved in this turn; a name in here is not asked about again, also after
  // a retry.
  std::set<std::string> approved;
  // textSeen decides whether a failed stream still ends the turn as a success and whether the
  // closing tools-free round is needed.
  bool textSeen = false, toolsUsed = false;
  int round = 0;           // the next round to stream
  int extra = 0;           // finishing rounds begun
  // Lets a retried finishing round skip adding kFinishNow and counting toward extra a second time.
  int preparedRound = -1;  // the round whose lead-in message is already in conv
  bool finalAsked = false;
};

// One try at the turn on one model; it borrows the context, callbacks, model and shared
// TurnProgress, and keeps the details of its last failed stream for Run to classify.
struct Attempt {
  const Context& ctx;
  TurnProgress& turn;
  std::string mode;
  const ModelConfig& model;
  std::string permission;
  const StreamCallbacks& cb;
  Clock::duration idleTimeout;
  Clock::duration headersTimeout;
  // The failed completion, when the attempt failed on one.
  int failedStatus = 0;
  // These four are set only from a stream that returned an error, so they describe the failure
  // that ended the attempt.
  std::optional<Clock::duration> retryAfter;
  bool silent = false;
  bool reportedInStream = false;

  void step(const std::string& id, const std::string& title, const std::string& detail,
            const std::string& status) {
    // Each step is reported only when onStep is set; the id lets a later call with the same id
    // update the same step.
    if (cb.onStep) cb.onStep(AgentStep{id, title, detail, status});
  }

  // Turns the context's error, if any, into a failed Status; an empty Status means keep going.
  Status cancelled() const {
    if (auto e = ctx.err()) return fail(*e);
    return {};
  }

  // Records the reply in function-call form with each call's id, so the tool messages that follow
  // can refer back to it; with no calls tool_calls is an empty array.
  static Json assistantMessage(const std::string& text, const std::vector<ToolCall>& calls) {
    Json tc = Json::array();
    for (auto& c : calls) {
      tc.push_back(
          jsonMap({{"id", c.id},
                   {"type", "function"},
                   {"function", jsonMap({{"name", c.name}, {"arguments", c.arguments}})}}));
    }
    return jsonMap({{"role", "assistant"}, {"content", text}, {"tool_calls", tc}});
  }

  void toolMessage(const std::string& id, const std::string& content) {
    turn.conv.push_back(jsonMap({{"role", "tool"}, {"tool_call_id", id}, {"content", content}}));
  }

  void userMessage(const std::string& content) {
    turn.conv.push_back(jsonMap({{"role", "user"}, {"content", content}}));
  }

  // finalRound makes streamOne send no tools; any failure's status, Retry-After, silence and
  // in-stream flags are copied here for Run.
  StreamResult stream(bool finalRound) {
    StreamResult res =
        streamOne(ctx, turn.conv, mode, finalRound, model, cb, idleTimeout, headersTimeout);
    if (res.error) {
      failedStatus = res.status;
      retryAfter = res.retryAfter;
      silent = res.silent;
      reportedInStream = res.reportedInStream;
    }
    return res;
  }

  // Runs one tool call; an error only when the turn was cancelled.
  Status runCall(const ToolCall& call) {
    if (auto st = cancelled(); !st) return st;
    std::string lname = toLowerASCII(call.name);
    // These read-only tools run without asking even in "ask" mode; the set is matched against the
    // lowercased name.
    static const std::set<std::string> noAsk = {"read_file", "list_files", "web_search",
                                                "web_fetch", "describe_image"};
    // A NUL in a name is refused before anyone is asked to approve it: the
    // file changed would not be the one shown.
    if (auto args = parseJSON(call.arguments); args) {
      // Arguments that do not parse as JSON skip this check and go on to permission and execution.
      if (auto st = checkArgumentTexts(*args); !st) {
        std::string text = st.error().message();
        // The refused call is reported as an error to the model, the step list and onToolResult,
        // but returns success so the round's other calls still run.
        ToolResult r{call.id, call.name, text, true, {}};
        toolMessage(call.id, text);
        step(call.id, friendlyToolTitle(call.name, call.arguments, true), text, "error");
        if (cb.onToolResult) cb.onToolResult(call.name, r, call.name + " failed");
        return {};
      }
    }
    // Asks only in "ask" mode with a handler set; approval is stored under the name as given,
    // while noAsk is matched on the lowercased name.
    if (permission == "ask" && cb.onPermissionRequest && !noAsk.count(lname) &&
        !turn.approved.count(call.name)) {
      bool ok = cb.onPermissionRequest(ctx, call.name, call.arguments);
      // Checked after the prompt, since the handler may have waited on the user for a long time.
      if (auto st = cancelled(); !st) return st;
      if (!ok) {
        ToolResult r{call.id, call.name, kDeniedText, true, kDeniedText};
        toolMessage(call.id, kDeniedText);
        std::string title = friendlyToolTitle(call.name, call.arguments, false);
        // Drops the title's trailing "…" before adding " (denied)": "Writing index.html…" becomes
        // "Writing index.html (denied)".
        if (title.ends_with("…")) title.resize(title.size() - std::string_view("…").size());
        step(call.id, title + " (denied)", "User denied this tool call", "error");
        if (cb.onToolResult) cb.onToolResult(call.name, r, call.name + " denied by user");
        return {};
      }
      turn.approved.insert(call.name);
    }
    step(call.id, friendlyToolTitle(call.name, call.arguments, false), "", "active");
    static const std::set<std::string> needsFolder = {"write_file", "delete_file", "read_file",
                                                      "list_files", "run_command"};
    // Asks for a folder only while the turn has none and the tool needs one; if the user picks
    // nothing, the tool runs with the blank workspace.
    if (isBlank(turn.workspace) && cb.onWorkspaceRequest && needsFolder.count(lname)) {
      auto [folder, ok] = cb.onWorkspaceRequest(ctx);
      if (ok && !isBlank(folder)) turn.workspace = trim(folder);
      if (auto st = cancelled(); !st) return st;
    }
    ToolResult r = safeExecuteTool(ctx, call.id, call.name, call.arguments, turn.workspace);
    // A cancellation during the tool ends the attempt before its result is added to the
    // conversation.
    if (auto st = cancelled(); !st) return st;
    // The model sees aiMessage when it is set, otherwise the content shown to the user.
    toolMessage(call.id, r.aiMessage.empty() ? r.content : r.aiMessage);
    step(call.id, friendlyToolTitle(call.name, call.arguments, true),
         friendlyToolDetail(call.name, r), r.isError ? "error" : "done");
    if (cb.onToolResult)
      cb.onToolResult(call.name, r, call.name + (r.isError ? " failed" : " done"));
    return {};
  }

  // Streams rounds until one returns no tool calls and was not cut off; past kNormalRounds it
  // nudges the model to finish, then adds a tools-free answer round if no visible text was ever
  // seen.
  Status run() {
    for (;; ++turn.round) {
      // turn.round survives a failed attempt, so the retry starts at the round that failed.
      int round = turn.round;
      if (auto st = cancelled(); !st) return st;
      if (round >= kNormalRounds && turn.preparedRound != round) {
        if (turn.extra >= kFinishingRounds) break;
        userMessage(kFinishNow);
        ++turn.extra;
        turn.preparedRound = round;
        step(fmt::format("finishing-{}", turn.extra), "Finishing up…", "", "active");
      }
      StreamResult res = stream(false);
      if (res.error) {
        // Fails, so Run can retry or report it, when the context is done or no finished round has
        // produced visible text yet.
        if (ctx.done() || !turn.textSeen) return fail(*res.error);
        return {};  // the user already has an answer
      }
      // A reply with no calls that was not cut off ends the turn; a cut reply loops on so
      // kContinueAfterLimit can resume it.
      if (res.toolCalls.empty() && !res.truncated) return {};
      // From here the round counts as finished: a later failure resumes
      // after it, so these calls never run again.
      turn.conv.push_back(assistantMessage(res.content, res.toolCalls));
      turn.textSeen = turn.textSeen || !isBlank(res.content);
      turn.toolsUsed = turn.toolsUsed || !res.toolCalls.empty();
      // Calls run in order; a cancellation stops the remaining calls and ends the attempt.
      for (auto& call : res.toolCalls)
        if (auto st = runCall(call); !st) return st;
      if (res.truncated) {
        step(fmt::format("length-{}", round), "Output limit hit — continuing…", "", "active");
        userMessage(kContinueAfterLimit);
      }
    }
    // Reached only through the break above, once both finishing rounds are used up.
    if (turn.toolsUsed && !turn.textSeen) {
      if (!turn.finalAsked) {
        step("final-answer", "Writing final answer…", "", "active");
        userMessage(kFinalAnswer);
        turn.finalAsked = true;
      }
      // The final round sends no tools, so the model can only write text.
      StreamResult res = stream(true);
      if (res.error) {
        // A failed final round still counts as success when it streamed some content.
        if (isBlank(res.content)) return fail(*res.error);
      } else {
        step("final-answer", "Final answer ready", "", "done");
      }
    }
    return {};
  }
};

// Half to all of base * 2^(k-1), at most `max`.
Clock::duration backoff(const RetryTiming& t, int k) {
  auto d = t.backoffBase;
  // Doubling stops once the max is reached, so a large k cannot overflow the duration.
  for (int i = 1; i < k && d < t.backoffMax; ++i) d *= 2;
  d = std::min(d, t.backoffMax);
  // One generator per thread, seeded once, so concurrent turns share no random state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A zero or one-nanosecond wait is returned as it is, since halving it leaves no range to pick
  // from.
  if (ns <= 1) return d;
  return std::chrono::nanoseconds(ns / 2 +
                                  static_cast<int64_t>(rng() % static_cast<uint64_t>(ns / 2 + 1)));
}

}  // namespace

// Takes the request's endpoint only when both its model name and base URL are non-blank; otherwise
// Run falls back to the tier's model.
std::optional<ModelConfig> customModelConfig(const ChatRequest& req) {
  if (!req.customModel || isBlank(req.customModel->model) || isBlank(req.customModel->baseUrl))
    return std::nullopt;
  const auto& c = *req.customModel;
  ModelConfig model;
  model.id = model.tier = req.tier;
  model.brand = "Custom";
  // A blank label shows the model name instead.
  model.label = isBlank(c.label) ? c.model : trim(c.label);
  model.model = c.model;
  model.apiKey = c.apiKey;
  model.apiBaseUrl = trim(c.baseUrl);
  while (!model.apiBaseUrl.empty() && model.apiBaseUrl.back() == '/') model.apiBaseUrl.pop_back();
  model.features = std::vector<std::string>{"chat", "streaming"};
  // The tools feature is listed only when the request says the model supports tools.
  if (c.supportsTools) model.features->push_back("tools");
  return model;
}

// Keys off the "Custom" brand that customModelConfig sets.
bool keylessAllowed(const ModelConfig& model) {
  return model.brand == "Custom";
}

std::string missingCredentialMessage(const ModelConfig& model) {
  if (model.brand == "Custom")
    return "Your model has no API key. Add its key in Settings, then try again.";
  return "The " + model.label +
         " tier has no gateway credential configured. Connect your own model in Settings (base "
         "URL, key and "
         "model), or set the gateway credentials in deployment.json.";
}

ChatService::ChatService(SettingsService& settings) : settings_(settings) {}

Json ChatService::Run(const Context& ctx, const ChatRequest& req, const StreamCallbacks& cb) {
  // Settings are loaded anew for each turn.
  Settings settings = settings_.Load();
  ModelConfig model;
  if (auto custom = customModelConfig(req)) {
    model = std::move(*custom);
  } else {
    auto picked = PickModel(req.tier, settings);
    // When PickModel returns nothing, model stays default-constructed.
    if (picked) model = *picked;
  }

  std::string prompt =
      BuildSystemPromptWithModel(req.mode, req.memories, req.memorize, model.label, req.permission);
  // The request's folder wins; the saved settings' folder is used only when the request names
  // none.
  std::string workspace = trim(req.folderName);
  if (workspace.empty()) workspace = settings.folderName;
  if (!workspace.empty()) {
    std::string summary = WorkspaceSummary(workspace);
    // A workspace adds prompt context only when its summary is non-empty.
    if (!summary.empty()) prompt += workspaceContextBlock(workspace, summary);
  }
  Json conv = buildConversation(prompt, req.messages);

  auto stopped = [&](int attempts) {
    return jsonMap({{"ok", false},
                    {"stopped", true},
                    {"error", "You stopped this request."},
                    {"model", model.label},
                    {"attempts", attempts}});
  };

  // A "codex" base URL takes its own round with no retry loop; a missing result means the turn was
  // stopped.
  if (model.apiBaseUrl == "codex") {
    if (ctx.done()) return stopped(0);
    auto result = runCodexRound(ctx, prompt, conv, model, cb);
    return result ? *result : stopped(1);
  }

  // Gateway credentials are deployment settings; without one no attempt can
  // succeed, and ten instant retries ending in "couldn't reach" would mislead.
  // The user's own model may be a local server that takes no key.
  if (!keylessAllowed(model) && isBlank(model.apiKey)) {
    std::string msg = missingCredentialMessage(model);
    // The message also goes out as answer text, so the user sees it in the chat and not only in
    // the result.
    if (cb.onDelta) cb.onDelta(msg);
    return jsonMap({{"ok", false}, {"error", msg}, {"model", model.label}, {"attempts", 0}});
  }

  // The fallback keeps the tier's key and URL and changes only the model name and the label.
  ModelConfig fallback = model;
  bool hasFallback = !isBlank(model.fallbackModel);
  if (hasFallback) {
    fallback.model = model.fallbackModel;
    fallback.label = model.label + " (fallback)";
  }
  auto failed = [&](const std::string& msg, int attempts) {
    if (cb.onDelta) cb.onDelta(msg);
    return jsonMap({{"ok", false}, {"error", msg}, {"model", model.label}, {"attempts", attempts}});
  };
  // "401 Unauthorized: invalid api key" out of the stream client's error.
  auto gatewayWords = [](const Error& e) {
    constexpr std::string_view kPrefix = "the Tarvik Ai API center returned ";
    std::string m = e.message();
    return m.starts_with(kPrefix) ? m.substr(kPrefix.size()) : m;
  };
  bool custom = model.brand == "Custom";

  // One TurnProgress for all attempts, so tool calls finished before a failure are not run again.
  TurnProgress turn{conv, workspace};
  // Counts 429 answers over the whole turn, apart from the attempt number.
  int rateLimited = 0;
  bool lastRateLimited = false;
  Clock::duration pause{};
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Attempts 8 to 10 run on the fallback model.
    bool onFallback = attempt > kOwnModelAttempts;
    if (onFallback && !hasFallback) break;
    if (ctx.done()) return stopped(attempt - 1);
    if (attempt > 1) {
      // After a 429 the message names the wait rounded up to whole seconds, so 2.3 s shows as 3;
      // other retries show the attempt count.
      std::string reason = lastRateLimited
                               ? fmt::format("This model is rate-limited. Retrying in {}s…",
                                             std::chrono::ceil<std::chrono::seconds>(pause).count())
                               : fmt::format("Reconnecting {}/{}…", attempt, kMaxAttempts);
      if (cb.onRetry) cb.onRetry(attempt, kMaxAttempts, reason);
      // sleepFor returning false means the context ended during the pause.
      if (!ctx.sleepFor(pause)) return stopped(attempt - 1);
    }
    // A fresh Attempt for each try, so its failure fields start empty.
    Attempt a{ctx,
              turn,
              req.mode,
              onFallback ? fallback : model,
              req.permission,
              cb,
              timing_.idleTimeout,
              timing_.headersTimeout};
    Status st = a.run();
    if (st) {
      if (onFallback)
        return jsonMap({{"ok", true},
                        {"model", fallback.label},
                        {"tier", model.tier},
                        {"fallback", true},
                        {"attempts", attempt}});
      return jsonMap(
          {{"ok", true}, {"model", model.label}, {"tier", model.tier}, {"attempts", attempt}});
    }
    if (ctx.done()) return stopped(attempt);

    // An endpoint that took the request and stayed silent until the deadline
    // would keep each retry waiting as long: ten of them are twenty minutes.
    // The tier's fallback model still gets its turn.
    if (a.silent && !onFallback && hasFallback) {
      // Setting attempt to 7 makes the loop's increment start the fallback at attempt 8, with no
      // pause and no rate-limit message.
      attempt = kOwnModelAttempts;
      lastRateLimited = false;
      pause = Clock::duration::zero();
      continue;
    }
    // Silence on the fallback, or with no fallback at all, ends the turn; a 120 s header deadline
    // is shown as "120 s".
    if (a.silent) {
      std::string waited =
          fmt::format("{:g} s", std::chrono::duration<double>(timing_.headersTimeout).count());
      return failed(
          custom
              ? fmt::format("Your model's endpoint at {} did not answer: it took the request but "
                            "sent nothing back within {}. Check that the server is running and "
                            "can serve {}, or check the base URL in Settings.",
                            model.apiBaseUrl, waited, quote(model.model))
              : fmt::format("The gateway of the {} tier did not answer: it took the request but "
                            "sent nothing back within {}. Try again later, or connect your own "
                            "model in Settings.",
                            model.label, waited),
          attempt);
    }

    // An error carried inside the stream would only repeat, so it is shown at once.
    if (a.reportedInStream) return failed(st.error().message(), attempt);

    // Retrying helps only against overload and broken connections; a refused
    // key, an unknown model or a bad request fail at once with the cause.
    int status = a.failedStatus;
    // A refused key ends the turn at once, since every retry would send the same key.
    if (status == 401 || status == 403) {
      return failed(
          custom
              ? fmt::format("Your model's API key was refused ({}). Check the key in Settings, "
                            "then try again.",
                            gatewayWords(st.error()))
              : fmt::format("The gateway refused the credential of the {} tier ({}). Set a valid "
                            "gateway credential in deployment.json, or connect your own model in "
                            "Settings.",
                            model.label, gatewayWords(st.error())),
          attempt);
    }
    // Names the model this attempt actually used, which is the fallback's from attempt 8 on.
    if (status == 404) {
      return failed(
          fmt::format("The model {} was not found ({}). Check the model name{} and try again.",
                      quote(onFallback ? fallback.model : model.model), gatewayWords(st.error()),
                      custom ? " and base URL in Settings" : ""),
          attempt);
    }
    // The last attempt is the tenth, or the seventh when there is no fallback to move on to.
    bool lastAttempt = attempt == kMaxAttempts || (attempt == kOwnModelAttempts && !hasFallback);
    // Remembered so the next retry message names the wait instead of a reconnect count.
    lastRateLimited = status == 429;
    if (status == 429) {
      // With rateLimitRetries at 3 the fourth 429 ends the turn; before that, Retry-After capped
      // at retryAfterMax sets the pause, otherwise backoff by the 429 count, so the first waits
      // 125 to 250 ms.
      if (++rateLimited > timing_.rateLimitRetries || lastAttempt)
        return failed(st.error().message(), attempt);
      pause = a.retryAfter ? std::min(*a.retryAfter, timing_.retryAfterMax)
                           : backoff(timing_, rateLimited);
      continue;
    }
    // Other client errors except 408 would fail the same way again, so they end the turn with the
    // gateway's words.
    if (status >= 400 && status < 500 && status != 408)
      return failed(st.error().message(), attempt);
    // Backoff follows the attempt number: a failed attempt 3 waits 500 to 1000 ms before attempt
    // 4.
    pause = backoff(timing_, attempt);
    if (lastAttempt) {
      return failed(
          fmt::format(
              "Couldn't reach the Tarvik Ai API center after {} reconnection attempts. Please "
              "check your internet connection and try again.",
              kMaxAttempts),
          attempt);
    }
  }
  return stopped(0);
}

}  // namespace tarvik
