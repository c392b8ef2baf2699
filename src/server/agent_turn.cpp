/*
 * Drives one chat turn on the agent engine. runAgentTurn resolves the model, taking the request's
 * own model or else the tier's, and refuses turns with no usable model, credential or user
 * message. It settles the workspace and permission policy from the request, with the stored
 * settings as fallback, and hands a bridge request to the runner. The runner calls back through
 * adapters that forward approvals, questions and events to the session; afterwards usage and any
 * failure are pushed as events. askOptions turns a question's options, either an array or one
 * marked-up text, into the short list the page shows.
 */
#include "server/agent_turn.h"

#include <charconv>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/text.h"
#include "server/api_types.h"

namespace tarvik {

namespace {

// Longer option lists are cut to this many, keeping the first ones: nine texts yield the first
// eight.
constexpr size_t kMaxOptions = 8;

// Turns one element of a mixed options array into text. Strings are trimmed, booleans become true
// or false, integers are written as they are and floats use fixed notation. Null, objects and
// arrays give "", which the caller then drops. Example: 1e21 becomes "1000000000000000000000" and
// 0.5 becomes "0.5".
std::string optionText(const Json& v) {
  if (v.is_string()) return trim(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    // Shortest digits that read back exactly, never an exponent.
    char buf[512];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : "";
  }
  return "";
}

// A piece of a one-text option list, without its list marks.
std::string stripListMarks(std::string_view piece) {
  // The bullet is a multi-byte UTF-8 sequence, so the lambda reports how many bytes the mark
  // spans; the ASCII marks are dash, star and space.
  auto isMark = [&](size_t i, size_t* len) {
    if (piece.substr(i).starts_with("•")) {
      *len = std::string_view("•").size();
      return true;
    }
    *len = 1;
    char c = piece[i];
    return c == '-' || c == '*' || c == ' ';
  };
  size_t len = 0;
  while (!piece.empty() && isMark(0, &len)) piece.remove_prefix(len);
  // Trailing marks are peeled the same way: " --three-- " ends as "three" and "* two *" as "two".
  // Marks in the middle of a piece are kept.
  for (;;) {
    if (piece.empty()) break;
    if (piece.ends_with("•")) {
      piece.remove_suffix(std::string_view("•").size());
      continue;
    }
    char c = piece.back();
    if (c != '-' && c != '*' && c != ' ') break;
    piece.remove_suffix(1);
  }
  return trim(piece);
}

// Returns the newest message whose trimmed role equals "user" ignoring ASCII case. With no such
// message it falls back to the newest message of any role, and to "" for an empty history.
std::string lastUserMessage(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (equalFoldASCII(trim(it->role), "user")) return it->content;
  return messages.empty() ? "" : messages.back().content;
}

}  // namespace

// An array of strings only is copied as is, so " b " and "" both survive. A single non-string
// element switches the whole array to optionText, which trims texts and drops empty ones. A single
// string is split into lines and then on "|", and each piece is stripped of list marks: "A | B\n-
// C" gives A, B, C. Any other type, or nothing left, gives null.
Json askOptions(const Json& input) {
  const Json* opts = input.is_object() && input.contains("options") ? &input["options"] : nullptr;
  std::vector<std::string> out;
  if (opts && opts->is_array()) {
    bool allText =
        std::all_of(opts->begin(), opts->end(), [](const Json& v) { return v.is_string(); });
    for (auto& v : *opts) {
      if (allText) {
        out.push_back(v.get<std::string>());
      } else if (std::string t = optionText(v); !t.empty()) {
        out.push_back(std::move(t));
      }
    }
  } else if (opts && opts->is_string()) {
    for (auto& line : splitString(opts->get<std::string>(), "\n"))
      for (auto& piece : splitString(line, "|"))
        if (std::string t = stripListMarks(piece); !t.empty()) out.push_back(std::move(t));
  }
  if (out.size() > kMaxOptions) out.resize(kMaxOptions);
  if (out.empty()) return nullptr;
  return Json(out);
}

bool runAgentTurn(const Context& ctx, bridge::Runner& runner, SettingsService& settings,
                  const AgentTurnRequest& req, const AgentTurnSession& session) {
  // Every early refusal goes through here, so the session gets one error event and the caller gets
  // false.
  auto fail = [&](const std::string& message) {
    session.push("error", jsonMap({{"message", message}}));
    return false;
  };
  Settings stored = settings.Load();
  // The request's own model wins over the tier; the stored settings are used to pick a model only
  // when the request brings none.
  std::optional<ModelConfig> model = customModelConfig(req.chat);
  if (!model) model = PickModel(req.chat.tier, stored);
  if (!model || isBlank(model->model)) return fail("No model is configured for this tier.");
  // A model allowed to run keyless may have an empty key; every other model needs a non-blank key
  // before any request is made.
  if (!keylessAllowed(*model) && isBlank(model->apiKey))
    return fail(missingCredentialMessage(*model));

  // This only pushes a notice; the turn goes ahead either way.
  if (runner.caps().NoTools(model->model, bridge::ModelSettingsKey(*model))) {
    session.push(
        "activity",
        jsonMap({{"text", model->model +
                              " does not handle tool calls reliably, so this turn drives tools "
                              "through the prompt protocol instead."}}));
  }

  std::string message = lastUserMessage(req.chat.messages);
  if (isBlank(message)) return fail("There is no message to send.");

  // A blank folder in the request falls back to the stored folder.
  std::string folder = !isBlank(req.chat.folderName) ? req.chat.folderName : stored.folderName;
  std::string workspace = verifyWorkspace(folder);
  // The user is asked for a folder only when none was verified, the engine mode maps to "build"
  // and the session offers a picker. A picked folder is verified like a stored one, and a pick
  // that fails verification leaves the workspace empty.
  if (workspace.empty() && bridge::EngineMode(req.chat.mode) == "build" && session.workspace) {
    auto [picked, ok] = session.workspace(ctx);
    if (ok) workspace = verifyWorkspace(picked);
  }
  // No notice is pushed once the context is done, for example after a cancel during the folder
  // wait.
  if (workspace.empty() && !ctx.done()) {
    session.push("activity",
                 jsonMap({{"text",
                           "No workspace folder selected, so this turn cannot read or write "
                           "files. Pick a folder in Settings to give the agent one."}}));
  }

  bridge::Request r;
  r.Model = *model;
  r.ConversationID = req.conversationId;
  r.Mode = req.chat.mode;
  r.Message = message;
  r.Memories = req.chat.memories;
  r.Workspace = workspace;
  // An empty permission in the request falls back to the stored policy.
  r.Permission = !req.chat.permission.empty() ? req.chat.permission : stored.permission;

  // Called by the runner for each tool call that needs approval. The input is passed on as JSON
  // text, or "{}" when encoding throws. With no permission callback every call is refused.
  auto approve = [&](const Context& c, const std::string& tool, const Json& input) {
    std::string args;
    try {
      args = encodeJSON(input);
    } catch (const std::exception&) {
      args = "{}";
    }
    return session.permission && session.permission(c, tool, args);
  };
  // The form reaches the page only when the input holds an object under "form"; otherwise a null
  // Json goes. With no ask callback the answer is "", the same as a deadline or a cancel.
  auto answer = [&](const Context& c, const std::string& question,
                    const Json& input) -> std::string {
    Json form = input.is_object() && input.contains("form") && input["form"].is_object()
                    ? input["form"]
                    : Json();
    return session.ask ? session.ask(c, question, askOptions(input), form) : "";
  };
  auto emit = [&](std::string_view name, const Json& data) { session.push(name, data); };

  bridge::Result result = runner.Run(ctx, emit, approve, answer, r);
  // Usage is pushed only when the model reported tokens, and total is their sum: 120 prompt and 30
  // completion tokens give 150.
  if (result.PromptTokens > 0 || result.CompletionTokens > 0) {
    session.push("usage", jsonMap({{"prompt", result.PromptTokens},
                                   {"completion", result.CompletionTokens},
                                   {"total", result.PromptTokens + result.CompletionTokens}}));
  }
  // A failure whose error text is empty pushes nothing here; the return value alone reports it.
  if (!result.OK) {
    if (!result.Error.empty()) session.push("error", jsonMap({{"message", result.Error}}));
    return false;
  }
  return true;
}

}  // namespace tarvik
