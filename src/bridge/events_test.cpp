// Engine events as the page sees them.
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/paths.h"
#include "core/text.h"
#include "engine/tools/runner.h"
#include "test_env.h"

namespace tarvik::bridge {
namespace {

using engine::agent::Event;

// Records every emitted event as a name and data pair, in order; named() filters them by event
// name.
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

// Title rules traced: the path is trimmed and a non-string path falls back to "file", "." reads as
// "the workspace", a URL shows only its host, and a blank "q" gives way to "search_query". A
// 100-character command keeps 57 characters plus "...", and the active form adds "." to give
// "....". Unknown tools such as grep show their bare name.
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
      {"generate_image", Json::object(), "Generating image.", "Image generated"},
      {"create_pdf", Json::object(), "Creating PDF.", "PDF document ready"},
      {"mcp.docs.search", Json::object(), "mcp.docs.search", "mcp.docs.search"},
      {"grep", Json::object(), "grep", "grep"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(titleFor(c.tool, c.input, "active"), c.active) << c.tool << " " << c.input;
    EXPECT_EQ(titleFor(c.tool, c.input, "done"), c.done) << c.tool << " " << c.input;
  }
}

// Subjects are cut between characters: a long Persian query must stay
// valid text on the page.
TEST(BridgeEvents, TitlesAndSummariesCutByCharacters) {
  std::string persian;
  for (int i = 0; i < 40; ++i) persian += "جستجو ";
  // The query is 40 copies of a five-letter word and a space, 240 characters; the subject must end
  // up 48 characters long and end in "...".
  std::string title = titleFor("web_search", {{"query", persian}}, "done");
  EXPECT_TRUE(isValidUTF8(title)) << title;
  EXPECT_EQ(charCount(title), std::string_view("Searched: ").size() + 48);
  EXPECT_TRUE(title.ends_with("...")) << title;

  // CRLF and blank lines are skipped, and the first real line is trimmed.
  EXPECT_EQ(summarize("read_file", "\r\n  \r\n  first line \r\nsecond"), "first line");
  EXPECT_EQ(summarize("x", " \n "), "");
  // Each letter is two bytes in UTF-8, so a cut by bytes could split one; 300 letters must give
  // exactly 200 characters.
  std::string longLine;
  for (int i = 0; i < 300; ++i) longLine += "ی";
  std::string s = summarize("x", longLine);
  EXPECT_TRUE(isValidUTF8(s));
  EXPECT_EQ(charCount(s), 200u);
}

// Tool results come from the engine's own runner: its failure flag and its
// cards decide what the page shows, never the words of the result.
TEST(BridgeEvents, ToolDoneStepsResultsAndCards) {
  fakes::TempDir ws;
  fakes::writeTestFile(ws.file("notes.txt"), "ERROR? No: the change was declined upstream.\n");
  // A real Runner on a temporary workspace. notes.txt starts with "ERROR?" yet must read as a
  // success, since only the runner's failure flag decides.
  engine::tools::Runner runner(*realLocation(ws.path()));
  Pushed p;
  Result result;
  Request req;
  // Builds a tool_done event from a ToolOutput, copying its text, failure flag and cards, all
  // under call id "c1".
  auto done = [&](std::string tool, Json input, const engine::tools::ToolOutput& out) {
    Event e;
    e.Kind = "tool_done";
    e.Tool = std::move(tool);
    e.Input = std::move(input);
    e.ToolCallID = "c1";
    e.ToolResult = out.text;
    e.ToolFailed = out.isError;
    e.Cards = out.cards;
    handleEvent(Context::background(), p.fn(), nullptr, result, e, req);
  };
  auto run = [&](const std::string& tool, const Json& input) {
    done(tool, input, runner.Run(Context::background(), tool, input));
  };
  run("Tarvik_Read_File", {{"path", "notes.txt"}});
  run("Tarvik_Read_File", {{"path", "missing.txt"}});
  run("Tarvik_Write_File", {{"path", "src/app.txt"}, {"content", "x"}});
  // A declined call is built directly with toolError rather than run.
  done("Tarvik_Delete_File", {{"path", "a.txt"}},
       engine::tools::toolError("User declined to run this tool."));
  run("Tarvik_Todo_Write", {{"todos", Json::array({Json{{"content", "plan"}, {"status", "done"}},
                                                   Json{{"content", "build"}}})}});

  auto steps = p.named("step");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(
      steps[0],
      jsonMap(
          {{"id", "c1"}, {"title", "Read notes.txt"}, {"status", "done"}, {"tool", "read_file"}}));
  EXPECT_EQ(steps[1]["status"], "error");
  EXPECT_EQ(steps[2]["status"], "done");
  EXPECT_EQ(steps[3]["status"], "error");
  EXPECT_EQ(steps[3]["tool"], "delete_file");
  auto results = p.named("tool_result");
  EXPECT_EQ(results[0], jsonMap({{"name", "read_file"},
                                 {"ok", true},
                                 {"summary", "ERROR? No: the change was declined upstream."}}));
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_EQ(results[3]["ok"], false);
  // Only the write produces a file_written card.
  EXPECT_EQ(p.named("file_written"),
            std::vector<Json>{jsonMap({{"path", "src/app.txt"}, {"ok", true}})});
  auto todos = p.named("todos");
  ASSERT_EQ(todos.size(), 1u);
  // A to-do without a status comes back as "pending".
  EXPECT_EQ(todos[0]["items"],
            Json::parse(
                R"([{"content":"plan","status":"done"},{"content":"build","status":"pending"}])"));
}

// Two usage events add to 250 prompt and 25 completion tokens, and the tool start sets the
// iteration to 3. Each usage payload echoes its own event's numbers, not the running totals.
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

// Each thread sets its own emitter. b's second side effect comes after restoreB, which put back
// that thread's null pointer, so it is lost. An empty kind is ignored, and after restoreA the main
// thread has no emitter either.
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
