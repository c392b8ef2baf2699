// Engine events as the page sees them.
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/tools/runner.h"

namespace tarvik::bridge {
namespace {

using engine::agent::Event;

struct Pushed {
  std::vector<std::pair<std::string, Json>> events;
  Emitter fn() {
    return [this](std::string_view name, const Json& data) {
      events.emplace_back(std::string(name), data);
    };
  }
  std::vector<Json> named(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [n, d] : events)
      if (n == name) out.push_back(d);
    return out;
  }
};

TEST(BridgeEvents, TitlesInProgressAndDone) {
  struct Case {
    std::string tool;
    Json input;
    std::string active, done;
  };
  std::string longCommand(100, 'x');
  const std::vector<Case> cases = {
      {"read_file", {{"path", " src/a.txt "}}, "Reading src/a.txt.", "Read src/a.txt"},
      {"read_file", Json::object(), "Reading file.", "Read file"},
      {"write_file", {{"path", 7}}, "Writing file.", "Saved file"},
      {"edit_file", {{"path", "b"}}, "Editing b.", "Edited b"},
      {"delete_file", {{"path", "c"}}, "Deleting c.", "Deleted c"},
      {"list_dir", {{"path", "."}}, "Listing the workspace.", "Listed the workspace"},
      {"list_dir", {{"path", "src"}}, "Listing src.", "Listed src"},
      {"web_fetch",
       {{"url", "https://example.org/a/b"}},
       "Reading example.org.",
       "Read example.org"},
      {"web_fetch", Json::object(), "Reading page.", "Read page"},
      {"web_search",
       {{"q", "  "}, {"search_query", "rust async"}},
       "Searching: rust async.",
       "Searched: rust async"},
      {"web_search", Json::object(), "Searching: the web.", "Searched: the web"},
      {"run_command", Json::object(), "Running: .", "Ran: "},
      {"run_command",
       {{"command", longCommand}},
       "Running: " + std::string(57, 'x') + "....",
       "Ran: " + std::string(57, 'x') + "..."},
      {"todo_write", Json::object(), "Updating the task list.", "Updated the task list"},
      {"ask_user", Json::object(), "Asked you a question.", "Asked you a question."},
      {"generate_image", Json::object(), "Generated an image", "Generated an image"},
      {"mcp.docs.search", Json::object(), "mcp.docs.search", "mcp.docs.search"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(titleFor(c.tool, c.input, "active"), c.active) << c.tool << " " << c.input;
    EXPECT_EQ(titleFor(c.tool, c.input, "done"), c.done) << c.tool << " " << c.input;
  }
}

TEST(BridgeEvents, TextHelpers) {
  EXPECT_EQ(truncate(std::string(100, 'a'), 60), std::string(57, 'a') + "...");
  EXPECT_EQ(truncate("  short  ", 60), "short");
  EXPECT_EQ(truncate("abcdef", 3), "abc");
  EXPECT_EQ(truncate("abcdef", 0), "abcdef");
  EXPECT_EQ(hostOf(" https://a.b:8080/x?y "), "a.b:8080");
  EXPECT_EQ(hostOf("a.b/c"), "a.b");
  EXPECT_EQ(summarize("read_file", "\r\n  \r\n  first line \r\nsecond"), "first line");
  EXPECT_EQ(summarize("x", " \n "), "");
  EXPECT_EQ(summarize("x", std::string(300, 'z')).size(), 200u);

  struct Case {
    std::string result;
    std::optional<std::string> path;
  };
  for (auto& c : std::vector<Case>{{"Wrote src/app.txt", "src/app.txt"},
                                   {"Saved \"notes.md\".", "notes.md"},
                                   {"  wrote `a/b`  ", "a/b"},
                                   {"Wrote my file.txt", std::nullopt},
                                   {"Wrote a\nb", std::nullopt},
                                   {"Updated x", std::nullopt},
                                   {"Wrote ", std::nullopt}})
    EXPECT_EQ(barePath(c.result), c.path) << c.result;
}

TEST(BridgeEvents, ToolDoneStepsResultsAndSideEffects) {
  Pushed p;
  Result result;
  Request req;
  auto done = [&](std::string tool, Json input, std::string res) {
    Event e;
    e.Kind = "tool_done";
    e.Tool = std::move(tool);
    e.Input = std::move(input);
    e.ToolCallID = "c1";
    e.ToolResult = std::move(res);
    handleEvent(Context::background(), p.fn(), nullptr, result, e, req);
  };
  done("Tarvik_Write_File", {{"path", "a.txt"}}, "ERROR: tool call declined by user");
  done("Tarvik_Bash", {{"command", "ls"}}, "the user declined");
  done("Tarvik_Write_File", {{"path", "src/app.txt"}}, "Wrote src/app.txt");
  done("Tarvik_Web_Search", {{"query", "q"}}, "[]");
  done("Tarvik_Todo_Write",
       {{"todos",
         Json::array({Json{{"content", "plan"}, {"status", "done"}}, Json{{"content", "build"}}})}},
       "OK: ✓ plan\n○ build");

  auto steps = p.named("step");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(
      steps[0],
      jsonMap(
          {{"id", "c1"}, {"title", "Saved a.txt"}, {"status", "error"}, {"tool", "write_file"}}));
  EXPECT_EQ(steps[1]["status"], "error");
  EXPECT_EQ(steps[1]["tool"], "run_command");
  EXPECT_EQ(steps[2]["status"], "done");
  auto results = p.named("tool_result");
  EXPECT_EQ(results[0], jsonMap({{"name", "write_file"},
                                 {"ok", false},
                                 {"summary", "ERROR: tool call declined by user"}}));
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_EQ(p.named("file_written"),
            std::vector<Json>{jsonMap({{"path", "src/app.txt"}, {"ok", true}})});
  EXPECT_TRUE(p.named("search_results").empty());  // an empty list shows nothing
  auto todos = p.named("todos");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0]["items"],
            Json::parse(
                R"([{"content":"plan","status":"done"},{"content":"build","status":"pending"}])"));
}

TEST(BridgeEvents, SideEffectsDerivedFromResults) {
  Pushed p;
  emitToolSideEffects("web_search", R"([{"title":"T","url":"https://h.org/p","snippet":"S"}])",
                      p.fn());
  emitToolSideEffects(
      "create_pdf",
      R"({"kind":"pdf","name":"r.pdf","size":3,"dataUri":"data:application/pdf;base64,AAA","path":"generated/r.pdf","absPath":"/w/generated/r.pdf"})",
      p.fn());
  emitToolSideEffects("generate_music", R"({"url":"https://m/x.mp3","text":"t"})", p.fn());
  emitToolSideEffects("generate_audio", R"({"dataUri":"data:audio/mpeg;base64,AA"})", p.fn());
  emitToolSideEffects("generate_image", R"({"dataUri":"data:image/png;base64,AA","prompt":"cat"})",
                      p.fn());
  emitToolSideEffects("generate_image", R"({"dataUri":"","url":""})", p.fn());  // no source
  emitToolSideEffects("edit_file", R"({"path":" a/b.txt "})", p.fn());
  emitToolSideEffects("read_file", R"({"path":"x"})", p.fn());
  ASSERT_EQ(p.events.size(), 6u);
  EXPECT_EQ(
      p.events[0].second["results"][0],
      jsonMap({{"title", "T"}, {"url", "https://h.org/p"}, {"snippet", "S"}, {"host", "h.org"}}));
  EXPECT_EQ(p.events[1].second, jsonMap({{"kind", "pdf"},
                                         {"name", "r.pdf"},
                                         {"size", 3},
                                         {"url", "data:application/pdf;base64,AAA"},
                                         {"path", "/w/generated/r.pdf"}}));
  EXPECT_EQ(p.events[2].second,
            jsonMap({{"text", "t"}, {"url", "https://m/x.mp3"}, {"voice", "music"}}));
  EXPECT_EQ(p.events[3].second,
            jsonMap({{"text", ""}, {"url", "data:audio/mpeg;base64,AA"}, {"voice", "alloy"}}));
  EXPECT_EQ(p.events[4].first, "image_generated");
  EXPECT_EQ(p.events[5], (std::pair<std::string, Json>{
                             "file_written", jsonMap({{"path", "a/b.txt"}, {"ok", true}})}));
}

TEST(BridgeEvents, UsageAndIterationsAddUp) {
  Pushed p;
  Result result;
  Event u;
  u.Kind = "usage";
  u.InputTok = 100;
  u.OutputTok = 20;
  u.Tokens = 120;
  u.MaxTokens = 64000;
  handleEvent(Context::background(), p.fn(), nullptr, result, u, {});
  u.InputTok = 150;
  u.OutputTok = 5;
  u.Tokens = 155;
  handleEvent(Context::background(), p.fn(), nullptr, result, u, {});
  Event s;
  s.Kind = "tool_start";
  s.Iteration = 3;
  s.Tool = "Tarvik_Read_File";
  handleEvent(Context::background(), p.fn(), nullptr, result, s, {});
  EXPECT_EQ(result.PromptTokens, 250);
  EXPECT_EQ(result.CompletionTokens, 25);
  EXPECT_EQ(result.Iterations, 3);
  EXPECT_EQ(p.named("usage")[1], jsonMap({{"prompt", 150},
                                          {"completion", 5},
                                          {"total", 155},
                                          {"context", 155},
                                          {"window", 64000}}));
}

TEST(BridgeEvents, QuestionsAnsweredBlankAndCancelled) {
  auto ask = [](const Context& ctx, Answerer answerer) {
    Pushed p;
    Event e;
    e.Kind = "ask";
    e.Text = "Which?";
    e.ToolCallID = "q1";
    e.Answer = std::make_shared<Mailbox<std::string>>();
    Result r;
    handleEvent(ctx, p.fn(), answerer, r, e, {});
    auto delivered = e.Answer->take(Context::background(), std::chrono::seconds(0));
    return std::pair{p.named("step"), delivered ? *delivered : std::string("<none>")};
  };
  auto [steps, got] = ask(Context::background(), [](const Context&, const std::string& q,
                                                    const Json&) { return q + " green"; });
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["detail"], "Which?");
  EXPECT_EQ(steps[0]["title"], "Asked you a question.");
  EXPECT_EQ(steps[1], jsonMap({{"id", "q1"},
                               {"title", "You answered the question."},
                               {"status", "done"},
                               {"tool", "ask_user"}}));
  EXPECT_EQ(got, "Which? green");

  std::tie(steps, got) = ask(Context::background(),
                             [](const Context&, const std::string&, const Json&) { return "   "; });
  EXPECT_EQ(steps[1]["title"], "No answer given.");
  EXPECT_EQ(steps[1]["status"], "error");
  EXPECT_EQ(got, "   ");  // the engine gets the answer untrimmed

  // An answerer that never returns on its own still ends with the turn.
  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  std::tie(steps, got) = ask(ctx, [](const Context& c, const std::string&, const Json&) {
    while (!c.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string("late");
  });
  canceller.join();
  EXPECT_EQ(got, "");
  EXPECT_EQ(steps[1]["title"], "No answer given.");
}

TEST(BridgeEvents, SideEffectsReachTheThreadsOwnEmitter) {
  installSideEffectSink();
  Pushed a, b;
  auto restoreA = SetEmitter(a.fn());
  std::thread other([&] {
    auto restoreB = SetEmitter(b.fn());
    engine::tools::EmitSideEffect("Tarvik_Create_Pdf", "file_generated", Json{{"name", "b.pdf"}});
    restoreB();
    engine::tools::EmitSideEffect("Tarvik_Create_Pdf", "file_generated", Json{{"name", "lost"}});
  });
  other.join();
  engine::tools::EmitSideEffect("Tarvik_Create_Pdf", "image_generated", Json{{"url", "a"}});
  engine::tools::EmitSideEffect("Tarvik_Create_Pdf", "", Json{{"url", "ignored"}});
  restoreA();
  engine::tools::EmitSideEffect("Tarvik_Create_Pdf", "image_generated", Json{{"url", "nobody"}});
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].second["url"], "a");
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].second["name"], "b.pdf");
}

}  // namespace
}  // namespace tarvik::bridge
