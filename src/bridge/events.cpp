#include "bridge/events.h"

#include <mutex>
#include <thread>

#include "core/mailbox.h"
#include "core/text.h"
#include "engine/tools/runner.h"
#include "tools/web.h"

namespace tarvik::bridge {

namespace {

constexpr auto kQuestionWait = std::chrono::seconds(600);

// A JSON object whose values are all texts, as a map; nullopt otherwise.
std::optional<std::map<std::string, std::string>> textObject(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : j->items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string inputText(const Json& input, const char* key) {
  return input.is_object() ? jsonText(input, key) : "";
}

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

thread_local Emitter* currentEmitter = nullptr;

}  // namespace

std::string truncate(std::string_view text, int n) {
  std::string t = trim(text);
  if (n <= 0 || static_cast<size_t>(n) >= t.size()) return t;
  if (n > 3) return t.substr(0, n - 3) + "...";
  return t.substr(0, n);
}

std::string hostOf(std::string_view url) {
  return searchResultHost(trimView(url));
}

std::optional<std::string> barePath(std::string_view result) {
  std::string_view r = trimView(result);
  if (r.empty() || r.find('\n') != std::string_view::npos) return std::nullopt;
  for (std::string_view prefix : {"Wrote ", "Saved ", "Created ", "Deleted ", "wrote ", "saved "}) {
    if (!r.starts_with(prefix)) continue;
    std::string_view rest = trimView(r.substr(prefix.size()));
    auto strip = [](char c) { return c == '"' || c == '\'' || c == '`' || c == '.'; };
    while (!rest.empty() && strip(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && strip(rest.back())) rest.remove_suffix(1);
    if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::string titleFor(std::string_view tool, const Json& input, std::string_view status) {
  bool done = status == "done";
  std::string p = trim(inputText(input, "path"));
  if (p.empty()) p = "file";
  auto pair = [&](std::string_view doing, std::string_view did, const std::string& what) {
    return done ? std::string(did) + what : std::string(doing) + what + ".";
  };
  if (tool == "ask_user") return "Asked you a question.";
  if (tool == "list_dir") {
    std::string dir = trim(inputText(input, "path"));
    if (dir.empty() || dir == "." || dir == "/") dir = "the workspace";
    return pair("Listing ", "Listed ", dir);
  }
  if (tool == "read_file") return pair("Reading ", "Read ", p);
  if (tool == "edit_file") return pair("Editing ", "Edited ", p);
  if (tool == "write_file") return pair("Writing ", "Saved ", p);
  if (tool == "delete_file") return pair("Deleting ", "Deleted ", p);
  if (tool == "web_fetch") {
    std::string url = inputText(input, "url");
    return pair("Reading ", "Read ", isBlank(url) ? "page" : hostOf(url));
  }
  if (tool == "web_search") {
    std::string q;
    for (const char* key : {"query", "q", "search_query"}) {
      if (std::string v = inputText(input, key); !isBlank(v)) {
        q = truncate(v, 48);
        break;
      }
    }
    return pair("Searching: ", "Searched: ", q.empty() ? "the web" : q);
  }
  if (tool == "run_command")
    return pair("Running: ", "Ran: ", truncate(inputText(input, "command"), 60));
  if (tool == "todo_write") return done ? "Updated the task list" : "Updating the task list.";
  if (tool == "generate_image") return "Generated an image";
  return std::string(tool);
}

std::string summarize(std::string_view, std::string_view result) {
  for (auto& line : splitString(replaceAll(result, "\r\n", "\n"), "\n")) {
    if (!isBlank(line)) return truncate(line, 200);
  }
  return "";
}

void emitToolSideEffects(std::string_view tool, std::string_view result, const Emitter& emit) {
  if (isBlank(result)) return;
  if (tool == "web_search") {
    auto j = parseJSON(result);
    if (!j || !j->is_array() || j->empty()) return;
    Json results = Json::array();
    for (auto& hit : *j) {
      if (!hit.is_object()) return;
      std::string url = jsonText(hit, "url");
      results.push_back(jsonMap({{"title", jsonText(hit, "title")},
                                 {"url", url},
                                 {"snippet", jsonText(hit, "snippet")},
                                 {"host", searchResultHost(url)}}));
    }
    emit("search_results", jsonMap({{"query", ""}, {"results", results}}));
  } else if (tool == "create_csv" || tool == "create_pdf" || tool == "create_zip" ||
             tool == "create_docx") {
    auto j = parseJSON(result);
    if (!j) return;
    auto f = generatedFileFromJson(*j);
    if (!f || f->name.empty()) return;
    emit("file_generated", jsonMap({{"kind", f->kind},
                                    {"name", f->name},
                                    {"size", f->size},
                                    {"url", f->dataUri},
                                    {"path", f->absPath}}));
  } else if (tool == "generate_audio" || tool == "generate_image" || tool == "generate_music") {
    auto m = textObject(result);
    if (!m) return;
    auto get = [&](const char* k) {
      auto it = m->find(k);
      return it == m->end() ? std::string() : it->second;
    };
    std::string src = get("dataUri");
    if (src.empty()) src = get("url");
    if (src.empty()) return;
    if (tool == "generate_image") {
      emit("image_generated", jsonMap({{"prompt", get("prompt")}, {"url", src}}));
    } else {
      std::string voice = tool == "generate_music" ? "music" : get("voice");
      if (voice.empty()) voice = "alloy";
      emit("audio_generated", jsonMap({{"text", get("text")}, {"url", src}, {"voice", voice}}));
    }
  } else if (tool == "write_file" || tool == "edit_file") {
    if (auto m = textObject(result)) {
      auto it = m->find("path");
      std::string path = it == m->end() ? "" : trim(it->second);
      if (!path.empty())
        emit("file_written", jsonMap({{"path", path}, {"ok", !result.starts_with("ERROR")}}));
    } else if (auto p = barePath(result)) {
      emit("file_written", jsonMap({{"path", *p}, {"ok", true}}));
    }
  }
}

void askUser(const Context& ctx, const Emitter& emit, const Answerer& answer,
             const engine::agent::Event& e) {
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
    auto box = std::make_shared<Mailbox<std::string>>();
    std::thread asker(
        [waitCtx, box, answer, q = e.Text, in = e.Input] { box->tryPut(answer(waitCtx, q, in)); });
    auto got = box->take(waitCtx, kQuestionWait);
    // An answer that comes with or after the end of the turn is not taken.
    if (got && !ctx.done()) reply = *got;
    waitCtx.cancel();
    asker.join();
  } else {
    reply = answer(ctx, e.Text, e.Input);
  }
  if (e.Answer) e.Answer->tryPut(reply);

  bool empty = isBlank(reply);
  emit("step", stepData(e.ToolCallID, empty ? "No answer given." : "You answered the question.",
                        empty ? "error" : "done", "ask_user"));
}

void handleEvent(const Context& ctx, const Emitter& emit, const Answerer& answer, Result& result,
                 const engine::agent::Event& e, const Request&) {
  const std::string& k = e.Kind;
  if (k == "text") {
    if (!e.Text.empty()) emit("content", jsonMap({{"delta", e.Text}}));
  } else if (k == "reasoning") {
    if (!e.Text.empty()) emit("thinking", jsonMap({{"delta", e.Text}}));
  } else if (k == "usage") {
    result.PromptTokens += e.InputTok;
    result.CompletionTokens += e.OutputTok;
    // "context" and "window" let the page show how full the model's window is.
    emit("usage", jsonMap({{"prompt", e.InputTok},
                           {"completion", e.OutputTok},
                           {"total", e.Tokens},
                           {"context", e.Tokens},
                           {"window", e.MaxTokens}}));
  } else if (k == "activity") {
    if (!e.Text.empty()) emit("activity", jsonMap({{"text", e.Text}, {"iteration", e.Iteration}}));
  } else if (k == "tool_start") {
    result.Iterations = e.Iteration;
    std::string name = LegacyName(e.Tool);
    emit("step", stepData(e.ToolCallID, titleFor(name, e.Input, "active"), "active", name));
  } else if (k == "tool_preview") {
    std::string name = LegacyName(e.Tool);
    Json step = stepData(e.ToolCallID, titleFor(name, e.Input, "active"), "active", name);
    step["detail"] = e.ToolResult;
    emit("step", sortKeys(step));
  } else if (k == "tool_done") {
    std::string name = LegacyName(e.Tool);
    bool failed =
        e.ToolResult.starts_with("ERROR") || e.ToolResult.find("declined") != std::string::npos;
    std::string status = failed ? "error" : "done";
    emit("step", stepData(e.ToolCallID, titleFor(name, e.Input, "done"), status, name));
    emit("tool_result",
         jsonMap({{"name", name}, {"ok", !failed}, {"summary", summarize(name, e.ToolResult)}}));
    emitToolSideEffects(name, e.ToolResult, emit);
    if (name == "todo_write" && !failed) emitTodos(e.Input, emit);
  } else if (k == "ask") {
    askUser(ctx, emit, answer, e);
  }
}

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
