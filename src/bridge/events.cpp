/*
 * Turns agent engine events into the page's named events through an Emitter: text and reasoning
 * deltas, token usage, activity notes, steps, tool results, cards and to-do lists, and questions
 * handed to an Answerer. handleEvent picks a branch by the event's Kind and adds token counts and
 * the latest iteration to the turn's Result as it goes. Side effects reported by engine tools take
 * another path: SetEmitter stores the emitter in a thread_local pointer, and the sink that
 * installSideEffectSink registers once reads that pointer, so each thread's side effects reach
 * only the emitter that thread set.
 */
#include "bridge/events.h"

#include <mutex>
#include <thread>

#include "core/mailbox.h"
#include "core/text.h"
#include "engine/tools/runner.h"
#include "tools/tool_info.h"

namespace tarvik::bridge {

namespace {

// Upper bound on how long askUser waits for an answer when the engine supplied a mailbox; the
// turn's own context can end the wait sooner.
constexpr auto kQuestionWait = std::chrono::seconds(600);

// The four-key step payload. Callers that add "detail" re-sort the keys with sortKeys so the
// object keeps a stable key order.
Json stepData(std::string_view id, std::string title, std::string_view status,
              std::string_view tool) {
  return jsonMap({{"id", std::string(id)},
                  {"title", std::move(title)},
                  {"status", std::string(status)},
                  {"tool", std::string(tool)}});
}

// The to-do list as the page draws it, after a successful update.
void emitTodos(const Json& input, const Emitter& emit) {
  auto todos = engine::tools::ParseTodoList(
      input.is_object() && input.contains("todos") ? input["todos"] : Json());
  if (!todos) return;
  Json items = Json::array();
  for (auto& t : *todos) items.push_back(jsonMap({{"content", t.Content}, {"status", t.Status}}));
  emit("todos", jsonMap({{"items", items}}));
}

// Null means this thread has no emitter, and its side effects are dropped. The Emitter it points
// to is owned by the restore function that SetEmitter returned.
thread_local Emitter* currentEmitter = nullptr;

}  // namespace

// Any status other than "done" gives the in-progress wording, for example "Reading src/a.txt."
// against "Read src/a.txt".
std::string titleFor(std::string_view tool, const Json& input, std::string_view status) {
  return stepTitle(tool, input, status == "done", TitleStyle::kAgent);
}

// The tool name is ignored. CRLF becomes LF, blank lines are skipped, and inner spaces in the
// first non-blank line are collapsed. The cut counts characters, not bytes: a 300-character line
// becomes its first 197 characters plus "...", 200 in all.
std::string summarize(std::string_view, std::string_view result) {
  for (auto& line : splitString(replaceAll(result, "\r\n", "\n"), "\n")) {
    if (isBlank(line)) continue;
    std::string t = collapseSpaces(line);
    return charCount(t) <= 200 ? t : std::string(firstChars(t, 197)) + "...";
  }
  return "";
}

void askUser(const Context& ctx, const Emitter& emit, const Answerer& answer,
             const engine::agent::Event& e) {
  // The first step shows the question as its detail; a second step with the same id later reports
  // the outcome.
  Json step = stepData(e.ToolCallID, "Asked you a question.", "active", "ask_user");
  step["detail"] = e.Text;
  emit("step", sortKeys(step));

  std::string reply;
  if (!answer) {
    // nobody to ask
  } else if (e.Answer) {
    // The answerer runs on its own thread so that the wait here ends with
    // the turn even if the answerer does not.
    Context waitCtx = Context::withTimeout(ctx, kQuestionWait);
    // Shared so the asker thread and this frame both hold the mailbox.
    auto box = std::make_shared<Mailbox<std::string>>();
    // The question and input are copied into the lambda, so the thread does not refer to the
    // event.
    std::thread asker(
        [waitCtx, box, answer, q = e.Text, in = e.Input] { box->tryPut(answer(waitCtx, q, in)); });
    // Waits at most kQuestionWait. waitCtx derives from the turn's context, so a cancelled turn
    // also ends the wait, with no value.
    auto got = box->take(waitCtx, kQuestionWait);
    // An answer that comes with or after the end of the turn is not taken.
    if (got && !ctx.done()) reply = *got;
    // Cancelling waitCtx, which the answerer received, tells it to stop before join waits for its
    // thread.
    waitCtx.cancel();
    asker.join();
  } else {
    // With no mailbox the answerer runs here, on the turn's context, with no time bound.
    reply = answer(ctx, e.Text, e.Input);
  }
  // The engine gets the reply untrimmed; it is "" when nobody answered or the turn ended first.
  if (e.Answer) e.Answer->tryPut(reply);

  // A blank reply, including "   ", is shown as "No answer given." with status "error".
  bool empty = isBlank(reply);
  emit("step", stepData(e.ToolCallID, empty ? "No answer given." : "You answered the question.",
                        empty ? "error" : "done", "ask_user"));
}

void handleEvent(const Context& ctx, const Emitter& emit, const Answerer& answer, Result& result,
                 const engine::agent::Event& e, const Request& req) {
  // Kinds not handled below are ignored and emit nothing.
  const std::string& k = e.Kind;
  if (k == "text") {
    if (!e.Text.empty()) emit("content", jsonMap({{"delta", e.Text}}));
  } else if (k == "reasoning") {
    if (!e.Text.empty()) emit("thinking", jsonMap({{"delta", e.Text}}));
  } else if (k == "usage") {
    // Totals build up across usage events: 100 then 150 prompt tokens give 250.
    result.PromptTokens += e.InputTok;
    result.CompletionTokens += e.OutputTok;
    // "context" and "window" let the page show how full the model's window is.
    emit("usage", jsonMap({{"prompt", e.InputTok},
                           {"completion", e.OutputTok},
                           {"total", e.Tokens},
                           {"context", e.Tokens},
                           {"window", e.MaxTokens}}));
  } else if (k == "activity") {
    // An activity with empty text is dropped entirely, sign-in data included.
    if (e.Text.empty()) return;
    Json data = jsonMap({{"text", e.Text}, {"iteration", e.Iteration}});
    // A server waiting for the user's sign-in: the page offers the button.
    if (std::string server = jsonText(e.Input, "signIn"); !server.empty()) {
      data["signIn"] = server;
      if (!req.Workspace.empty()) data["workspace"] = req.Workspace;
    }
    emit("activity", data);
  } else if (k == "tool_start") {
    // Assigned, not added: the Result keeps the iteration of the latest tool start.
    result.Iterations = e.Iteration;
    // The page uses legacy tool names, for example Tarvik_Read_File shows as read_file.
    std::string name = LegacyName(e.Tool);
    emit("step", stepData(e.ToolCallID, titleFor(name, e.Input, "active"), "active", name));
  } else if (k == "tool_preview") {
    std::string name = LegacyName(e.Tool);
    Json step = stepData(e.ToolCallID, titleFor(name, e.Input, "active"), "active", name);
    step["detail"] = e.ToolResult;
    emit("step", sortKeys(step));
  } else if (k == "tool_done") {
    std::string name = LegacyName(e.Tool);
    std::string status = e.ToolFailed ? "error" : "done";
    emit("step", stepData(e.ToolCallID, titleFor(name, e.Input, "done"), status, name));
    emit("tool_result",
         jsonMap(
             {{"name", name}, {"ok", !e.ToolFailed}, {"summary", summarize(name, e.ToolResult)}}));
    // Cards go out after the step and the tool_result, in the order the tool returned them.
    for (const auto& card : e.Cards) emit(card.event, card.data);
    if (name == "todo_write" && !e.ToolFailed) emitTodos(e.Input, emit);
  } else if (k == "ask") {
    askUser(ctx, emit, answer, e);
  }
}

// The new Emitter lives in a shared_ptr held only by the returned function, so the pointer stays
// valid while that function exists. Nested sets unwind correctly when the restores run in reverse
// order.
std::function<void()> SetEmitter(Emitter emit) {
  Emitter* previous = currentEmitter;
  auto mine = std::make_shared<Emitter>(std::move(emit));
  currentEmitter = mine.get();
  return [previous, mine] { currentEmitter = previous; };
}

void installSideEffectSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)engine::tools::SetSideEffectSink([](const engine::tools::SideEffect& se) {
      if (currentEmitter && *currentEmitter && !se.Kind.empty())
        (*currentEmitter)(se.Kind, se.Payload);
    });
  });
}

}  // namespace tarvik::bridge
