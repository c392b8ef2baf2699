// Whole agent-engine turns through the chat API against a scripted gateway.
#include "server/agent_turn.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/text.h"
#include "model_stream.h"
#include "server/api.h"
#include "server/delivered_files.h"
#include "server/endpoints.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::callPart;
using fakes::delta;
using fakes::FakeResponse;
using fakes::sse;
using fakes::text;

// Fixture for whole turns. Each test runs against an isolated data folder, a fake home, a
// workspace folder and a scripted gateway. Responses are queued on the gateway with gw.then, and
// the tests read the request bodies back in order with gw.body.
class AgentTurnTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir home, ws;
  fakes::ScriptedGateway gw{"/v1/chat/completions"};
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  ChatService chat{settings};
  // restart rebuilds the caps memory, the runner and the API; the settings, catalog and chat
  // services stay the same across restarts.
  std::unique_ptr<bridge::CapMemory> caps;
  std::unique_ptr<bridge::Runner> runner;
  std::unique_ptr<API> api;

  void SetUp() override {
    // HOME points at a temporary folder, so files under .tarvik, such as the server list in the
    // form test, come only from the test.
    iso.env().set("HOME", home.path());
    restart();
  }
  // A new process: the same data folder, fresh services.
  void restart() {
    // The API holds a pointer to the runner and the runner holds the caps memory, so they are
    // dropped in that order before the caps memory is replaced.
    api.reset();
    runner.reset();
    caps = std::make_unique<bridge::CapMemory>(FilePath("model-caps.json"));
    runner = std::make_unique<bridge::Runner>(*caps);
    api = std::make_unique<API>(ApiServices{&settings, &catalog, &chat, runner.get()});
  }
  void TearDown() override { api.reset(); }

  // A turn of the user's own model on the agent engine.
  Json turn(const std::string& message, Json extra = Json::object()) {
    // Builds a chat request for the user's own model aimed at the gateway, with tools on, the
    // agent switch on and the test workspace. Keys in extra then overwrite or add to these, so
    // {"folderName",""} clears the workspace.
    Json b = Json::object();
    b["messages"] = Json::array({Json{{"role", "user"}, {"content", message}}});
    b["customModel"] = Json{{"model", "my-model"},
                            {"baseUrl", gw.baseUrl() + "/v1"},
                            {"apiKey", "sk-user-key-1234"},
                            {"supportsTools", true}};
    b["customAgent"] = true;
    b["conversationId"] = "conv-1";
    b["folderName"] = ws.path();
    b["mode"] = "advanced";
    b["permission"] = "ask";
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  // A null body becomes an empty request body rather than the text null.
  ApiResponse post(const std::string& path, const Json& body,
                   std::multimap<std::string, std::string> q = {}) {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    r.body = body.is_null() ? "" : body.dump();
    r.query = std::move(q);
    return api->Handler(r);
  }
  // Starts a turn through the chat API and returns the request id that polls, answers, approvals
  // and cancels refer to.
  std::string start(const Json& b) {
    auto r = post("/api/chat", b);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonText(*parseJSON(r.body), "reqId");
  }
  // Polls until `until` arrives (or the turn is done); every event so far.
  std::vector<Json> eventsUntil(const std::string& id, const std::string& until = "done") {
    // Polls with 100 ms waits, up to 600 times, and carries the returned offset so each event is
    // collected once. It stops as soon as the wanted event appears anywhere in what was collected,
    // or when the turn reports done; done counts as a failure unless it was the target.
    std::vector<Json> all;
    int64_t offset = 0;
    for (int i = 0; i < 600; ++i) {
      auto resp = post("/api/chat/poll", nullptr,
                       {{"reqId", id}, {"offset", std::to_string(offset)}, {"wait", "100"}});
      Json p = *parseJSON(resp.body);
      if (p["events"].is_array())
        for (auto& e : p["events"]) all.push_back(e);
      offset = p["offset"].get<int64_t>();
      for (auto& e : all)
        if (e["event"] == until) return all;
      if (p["done"] == true) {
        if (until != "done") ADD_FAILURE() << "turn ended before " << until;
        return all;
      }
    }
    ADD_FAILURE() << "turn did not reach " << until;
    return all;
  }
  // The data of every event with this name, in arrival order.
  static std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    for (auto& e : events)
      if (e["event"] == name) out.push_back(e["data"]);
    return out;
  }
  // The streamed answer text, joined from the delta of each content event.
  static std::string content(const std::vector<Json>& events) {
    std::string s;
    for (auto& d : named(events, "content")) s += d["delta"].get<std::string>();
    return s;
  }
  // Queues a plain streamed answer that ends with a stop.
  void reply(std::string s) { gw.then(sse({text(std::move(s)), delta(Json::object(), "stop")})); }
};

TEST_F(AgentTurnTest, ANativeWriteAskedApprovedAndShown) {
  // The first reply asks to write a file and reports 120 prompt and 30 completion tokens; the
  // second is the closing text. Under the ask policy the write waits for approval, so nothing is
  // on disk until the approve call.
  gw.then(sse({callPart(0, "w1", "Tarvik_Write_File",
                        Json{{"path", "notes.txt"}, {"content", "hello\nworld"}}.dump()),
               fakes::usage(120, 30)}));
  reply("Saved it.");
  std::string id =
      start(turn("write notes", {{"memories", Json::array({"prefers short answers"})}}));
  auto ev = eventsUntil(id, "tool_permission_request");
  auto perm = named(ev, "tool_permission_request");
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(perm[0]["tool"], "write_file");
  EXPECT_EQ(perm[0]["args"]["path"], "notes.txt");
  // The preview came first, as the step's detail.
  auto steps = named(ev, "step");
  // Two step events come before approval: the active step, then the same step carrying the diff
  // preview as its detail.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], jsonMap({{"id", "w1"},
                               {"title", "Writing notes.txt."},
                               {"status", "active"},
                               {"tool", "write_file"}}));
  std::string preview = steps[1]["detail"];
  EXPECT_NE(preview.find("+ hello"), std::string::npos) << preview;
  EXPECT_NE(preview.find("+ world"), std::string::npos) << preview;
  EXPECT_FALSE(std::filesystem::exists(ws.file("notes.txt")));

  // Approval goes through the API with the request id; the waiting tool then runs and the turn
  // goes on to done.
  EXPECT_EQ(post("/api/chat/approve", {{"reqId", id}, {"approve", true}}).status, 200);
  ev = eventsUntil(id);
  EXPECT_EQ(fakes::readTestFile(ws.file("notes.txt")), "hello\nworld");
  steps = named(ev, "step");
  EXPECT_EQ(steps.back(), jsonMap({{"id", "w1"},
                                   {"title", "Saved notes.txt"},
                                   {"status", "done"},
                                   {"tool", "write_file"}}));
  EXPECT_EQ(named(ev, "tool_result")[0]["ok"], true);
  EXPECT_EQ(content(ev), "Saved it.");
  EXPECT_TRUE(named(ev, "error").empty());
  auto usage = named(ev, "usage");
  // The first usage event must report a window of 32000. The last is the one runAgentTurn pushes,
  // with total 120 + 30 = 150.
  ASSERT_GE(usage.size(), 2u);
  EXPECT_EQ(usage[0]["window"], 32000);
  EXPECT_EQ(usage.back(), jsonMap({{"prompt", 120}, {"completion", 30}, {"total", 150}}));
  EXPECT_EQ(ev.back()["event"], "done");

  // The engine's own request: the user's memories, the engine's tools with
  // the media tools, the user's key.
  Json first = gw.body(0);
  EXPECT_EQ(first["model"], "my-model");
  std::string user = first["messages"][1]["content"];
  // The memories are appended to the user's message under a heading, one dash line each.
  EXPECT_EQ(user,
            "write notes\n\n# Things you should know about this user\n- prefers short answers");
  std::vector<std::string> names;
  for (auto& t : first["tools"]) names.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "Tarvik_Write_File"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Tarvik_Create_Pdf"), names.end());
  // The own model's key reaches the gateway as a bearer token.
  EXPECT_EQ(gw.headers[0]["authorization"], "Bearer sk-user-key-1234");
}

TEST_F(AgentTurnTest, WhoRunsOnTheEngine) {
  // A custom model without its switch stays on the chat service, whatever
  // the request says about the engine.
  reply("chat path");
  // customAgent false keeps the turn on the chat service even though agentEngine asks for the
  // engine; the first tool offered is then not an engine tool.
  auto ev = eventsUntil(start(turn("hi", {{"customAgent", false}, {"agentEngine", true}})));
  EXPECT_EQ(content(ev), "chat path");
  EXPECT_FALSE(
      gw.body(0)["tools"][0]["function"]["name"].get<std::string>().starts_with("Tarvik_"));

  // A custom model without a switch of its own (the first-run presets,
  // pages of earlier versions) follows the stored setting: the engine.
  reply("engine for my model");
  // With the switch removed, the stored setting decides, and it turns the engine on here.
  Json own = turn("hi");
  own.erase("customAgent");
  ev = eventsUntil(start(own));
  EXPECT_EQ(content(ev), "engine for my model");
  EXPECT_EQ(gw.body(1)["tools"][0]["function"]["name"], "Tarvik_Read_File");
  // A malformed switch is refused, not guessed.
  Json bad = turn("hi");
  // A switch that is not a boolean is rejected with 400 rather than read as true or false.
  bad["customAgent"] = "yes";
  EXPECT_EQ(post("/api/chat", bad).status, 400);

  // A tier with no "agentEngine" and agentMode false: the stored setting,
  // on by default.
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "tier-key-123456");
  reply("engine path");
  Json tierTurn = {{"tier", "low"},
                   {"folderName", ws.path()},
                   {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  ev = eventsUntil(start(tierTurn));
  EXPECT_EQ(content(ev), "engine path");
  EXPECT_EQ(gw.body(2)["tools"][0]["function"]["name"], "Tarvik_Read_File");
  EXPECT_EQ(gw.body(2)["model"], "sensenova-6.8-flash-lite");

  // No message, and no key for the tier.
  ev = eventsUntil(
      start(turn(" ", {{"messages", Json::array({Json{{"role", "user"}, {"content", "  "}}})}})));
  EXPECT_EQ(named(ev, "error")[0]["message"], "There is no message to send.");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "");
  ev = eventsUntil(start(tierTurn));
  EXPECT_NE(named(ev, "error")[0]["message"].get<std::string>().find("no gateway credential"),
            std::string::npos);
  EXPECT_EQ(gw.requestCount(), 3u);
}

TEST_F(AgentTurnTest, AKeylessLocalServerAnswersOnBothPaths) {
  // A local server that takes no key: the model is connected with an empty
  // key, and neither path refuses it or sends an Authorization header.
  for (bool agent : {true, false}) {
    SCOPED_TRACE(agent ? "agent engine" : "chat service");
    // Each pass must add exactly one request and send no Authorization header, whichever path ran.
    size_t before = gw.requestCount();
    reply("hello from the local model");
    Json b = turn("hi", {{"customAgent", agent}});
    b["customModel"]["apiKey"] = "";
    auto ev = eventsUntil(start(b));
    EXPECT_TRUE(named(ev, "error").empty()) << named(ev, "error")[0];
    EXPECT_EQ(content(ev), "hello from the local model");
    ASSERT_EQ(gw.requestCount(), before + 1);
    EXPECT_FALSE(gw.headers[before].contains("authorization"))
        << gw.headers[before]["authorization"];
    // Which path ran: the engine offers its own tools.
    EXPECT_EQ(
        gw.body(before)["tools"][0]["function"]["name"].get<std::string>().starts_with("Tarvik_"),
        agent);
  }
}

// With no folder in the request, the turn raises a workspace request before it runs.
TEST_F(AgentTurnTest, WithoutAWorkspaceTheAgentAsksThenSaysSo) {
  reply("no files here");
  std::string id = start(turn("hi", {{"folderName", ""}}));
  auto ev = eventsUntil(id, "workspace_request");
  // The answer names a folder that was never created, so it fails verification and the turn goes
  // on without files, pushing the activity notice.
  EXPECT_EQ(
      post("/api/chat/workspace", {{"reqId", id}, {"folderName", ws.file("also-missing")}}).status,
      200);
  ev = eventsUntil(id);
  auto notes = named(ev, "activity");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0]["text"],
            "No workspace folder selected, so this turn cannot read or write files. Pick a folder "
            "in Settings to give "
            "the agent one.");
  EXPECT_EQ(content(ev), "no files here");
}

// A server's form reaches the page with its schema, and the values the
// page sends back reach the server typed, with the schema's defaults.
TEST_F(AgentTurnTest, AServerFormShowsItsFieldsAndTakesTheirValues) {
  // The script is a small line-based JSON-RPC server run with node. It lists one read-only tool,
  // and on a call it sends a form elicitation before answering with the reply it got back.
  std::string script = ws.file("form-server.js");
  fakes::writeTestFile(script, R"JS(
const readline = require('readline');
const out = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
let pending;
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === 'initialize') out({ id: m.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} } } });
  else if (m.method === 'tools/list') out({ id: m.id, result: { tools: [{ name: 'signup', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true } }] } });
  else if (m.method === 'tools/call') {
    pending = m.id;
    out({ id: 900, method: 'elicitation/create', params: { mode: 'form', message: 'Sign up', requestedSchema: {
      type: 'object', properties: { name: { type: 'string' }, seats: { type: 'integer' }, plan: { type: 'string', enum: ['free', 'pro'], default: 'pro' } }, required: ['name'] } } });
  } else if (m.id === 900) out({ id: pending, result: { content: [{ type: 'text', text: JSON.stringify(m.result) }] } });
});
)JS");
  // The server list is read from the fake home, so this server exists only for this test.
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"shop","command":"node","args":[")" + script + R"("]}]})");
  // The model calls the server's tool by a name that joins the server name and the tool name.
  gw.then(sse({callPart(0, "s1", "mcp__shop__signup", "{}")}));
  reply("Signed up.");
  std::string id = start(turn("sign me up"));
  auto ev = eventsUntil(id, "ask_user");
  Json asked = named(ev, "ask_user")[0];
  EXPECT_EQ(asked["question"], "Sign up");
  // The page receives the requested schema as the form, with its defaults and its required list.
  EXPECT_EQ(asked["form"]["properties"]["plan"]["default"], "pro");
  EXPECT_EQ(asked["form"]["required"], Json({"name"}));
  // The page answers with JSON text. seats reaches the server as the integer 3, and plan, left
  // out, gets its schema default "pro".
  EXPECT_EQ(post("/api/chat/answer",
                 {{"reqId", id}, {"id", asked["id"]}, {"answer", R"({"name":"Bo","seats":3})"}})
                .status,
            200);
  ev = eventsUntil(id);
  EXPECT_EQ(content(ev), "Signed up.");
  // Compared as plain JSON maps: the order of keys is the server's business.
  EXPECT_EQ(nlohmann::json::parse(gw.body(1)["messages"].back()["content"].get<std::string>()),
            nlohmann::json::parse(
                R"({"action":"accept","content":{"name":"Bo","plan":"pro","seats":3}})"));
}

TEST_F(AgentTurnTest, QuestionsAnsweredThroughThePageOrCancelled) {
  // The options come as one marked-up text, which askOptions splits into three entries.
  gw.then(sse(
      {callPart(0, "q1", "Tarvik_Ask_User",
                Json{{"question", "Which colour?"}, {"options", "red | green\n- blue"}}.dump())}));
  reply("Green it is.");
  std::string id = start(turn("paint it"));
  auto ev = eventsUntil(id, "ask_user");
  Json asked = named(ev, "ask_user")[0];
  EXPECT_EQ(asked["question"], "Which colour?");
  EXPECT_EQ(asked["options"], Json({"red", "green", "blue"}));
  // An answer bound to another question is refused; the right one is taken.
  EXPECT_EQ(
      post("/api/chat/answer", {{"reqId", id}, {"id", "question-99"}, {"answer", "red"}}).status,
      409);
  EXPECT_EQ(
      post("/api/chat/answer", {{"reqId", id}, {"id", asked["id"]}, {"answer", "green"}}).status,
      200);
  ev = eventsUntil(id);
  EXPECT_EQ(content(ev), "Green it is.");
  // The model sees the answer as a tool message that starts with "User answered: ".
  EXPECT_EQ(gw.body(1)["messages"].back()["content"], "User answered: green");
  auto steps = named(ev, "step");
  EXPECT_EQ(steps.back(), jsonMap({{"id", "q1"},
                                   {"title", "You answered the question."},
                                   {"status", "done"},
                                   {"tool", "ask_user"}}));
  EXPECT_EQ(steps[steps.size() - 2]["id"], "q1");  // the question itself, on the same step
  // The answer stays among the events, after its question: a page that reads
  // them again from the start shows what the user said.
  auto kept = named(ev, "ask_answer");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], jsonMap({{"answer", "green"}, {"id", asked["id"]}}));

  // Cancelled while the question waits: the turn stops, the agent stays
  // usable for the next turn.
  gw.then(sse({callPart(0, "q2", "Tarvik_Ask_User", Json{{"question", "Sure?"}}.dump())}));
  // The cancel arrives while the second question waits. The turn ends with a "Stopped." error, and
  // the next turn still works with one cached agent.
  id = start(turn("again"));
  eventsUntil(id, "ask_user");
  EXPECT_EQ(post("/api/chat/cancel", {{"reqId", id}}).status, 200);
  ev = eventsUntil(id);
  EXPECT_EQ(named(ev, "error").back()["message"], "Stopped.");
  EXPECT_TRUE(named(ev, "ask_answer").empty());  // nobody answered this one
  reply("still here");
  ev = eventsUntil(start(turn("hello")));
  EXPECT_EQ(content(ev), "still here");
  EXPECT_TRUE(named(ev, "error").empty());
  EXPECT_EQ(runner->CachedCount(), 1u);
}

TEST_F(AgentTurnTest, ACancelStopsAStreamingTurnAtOnce) {
  // Each chunk of this response comes 4 s after the previous one, so a cancel that only took
  // effect between chunks would exceed the 3 s bound below.
  FakeResponse slow = sse({text("Thinking about it"), text(" more"), text(" and more")});
  slow.chunkDelayMs = 4000;
  gw.then(slow);
  std::string id = start(turn("long answer"));
  eventsUntil(id, "content");
  auto asked = Clock::now();
  post("/api/chat/cancel", {{"reqId", id}});
  auto ev = eventsUntil(id);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  RecordProperty("cancel_to_done_ms", std::to_string(took));
  EXPECT_LT(took, 3000) << "the stream was not cut";  // the gateway pauses 4 s between pieces
  EXPECT_EQ(named(ev, "error").back()["message"], "Stopped.");
  EXPECT_EQ(ev.back()["event"], "done");

  // A new turn afterwards still gets its answer, so the cancel left the runner usable.
  reply("fine");
  EXPECT_EQ(content(eventsUntil(start(turn("next")))), "fine");
}

TEST_F(AgentTurnTest, MediaAndDocumentsBecomeCards) {
  fakes::FakeServer services;
  // The speech service is a fake server that returns a few audio bytes. The local speech engine
  // command points at a file that does not exist.
  services.on("/translate_tts", [](const fakes::RecordedRequest&) {
    FakeResponse r;
    r.contentType = "audio/mpeg";
    r.body = "ID3fake";
    return r;
  });
  iso.env().set("TARVIK_GOOGLE_TTS_BASE_URL", services.baseUrl());
  iso.env().set("TARVIK_SPEECH_ENGINE_COMMAND", ws.file("none"));
  // One model reply per tool, followed by the closing text.
  gw.then(sse({callPart(0, "p1", "Tarvik_Create_Pdf",
                        Json{{"title", "Plan"}, {"content", "Step one"}}.dump())}));
  gw.then(sse({callPart(0, "a1", "Tarvik_Generate_Audio", Json{{"text", "Hello there."}}.dump())}));
  reply("Both ready.");
  auto ev = eventsUntil(start(turn("make a pdf and read it")));
  auto files = named(ev, "file_generated");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["kind"], "pdf");
  // The PDF is written under generated/ in the workspace.
  EXPECT_TRUE(files[0]["path"].get<std::string>().starts_with(ws.path() + "/generated/"));
  // Saved by reference like a chat tool's card.
  ASSERT_TRUE(files[0].contains("fileId")) << files[0].dump();
  // The card's fileId resolves back to the same path through the delivered-files lookup.
  EXPECT_EQ(deliveredFilePath(files[0]["fileId"].get<std::string>()),
            files[0]["path"].get<std::string>());
  auto audio = named(ev, "audio_generated");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0]["voice"], "alloy");
  EXPECT_EQ(content(ev), "Both ready.");
}

// The engine's own tools tell the page whether they failed and what to show:
// a file that says "declined" is read fine, a search gives its card with
// each hit's own snippet, a write gives its file card, and a long query in
// Persian is cut between characters.
TEST_F(AgentTurnTest, EngineToolResultsAreTypedAndBecomeCards) {
  fakes::FakeServer search;
  // A fake search page with two hits. The first has no snippet and must not borrow the second's.
  search.on("/html/", [](const fakes::RecordedRequest&) {
    return fakes::htmlResponse(
        fakes::ddgResultsPage({{"https://a.example/one", "First &amp; best", ""},
                               {"https://b.example/two", "Second", "Second's own words"}}));
  });
  iso.env().set("TARVIK_SEARCH_BASE_URL", search.baseUrl());
  // A file whose text says "declined" must still count as a successful read.
  fakes::writeTestFile(ws.file("notes.txt"), "The request was declined.\n");
  std::string persian;
  // Thirty repetitions of a short Persian word make a query long enough to be cut in the step
  // title. The title must stay valid UTF-8 and end with "...".
  for (int i = 0; i < 30; ++i) persian += "سلام ";
  // Three calls in one reply, run under the auto policy, so no approval is waited for.
  gw.then(sse({callPart(0, "r1", "Tarvik_Read_File", Json{{"path", "notes.txt"}}.dump()),
               callPart(1, "s1", "Tarvik_Web_Search", Json{{"query", persian}}.dump()),
               callPart(2, "w1", "Tarvik_Write_File",
                        Json{{"path", "out/a.txt"}, {"content", "x"}}.dump())}));
  reply("Done.");
  auto ev = eventsUntil(start(turn("go", {{"permission", "auto"}})));

  std::map<std::string, Json> last;  // the final step of each call
  for (auto& st : named(ev, "step")) last[st["id"].get<std::string>()] = st;
  EXPECT_EQ(last["r1"]["status"], "done");
  EXPECT_EQ(last["w1"]["status"], "done");
  std::string title = last["s1"]["title"];
  EXPECT_TRUE(isValidUTF8(title)) << title;
  EXPECT_TRUE(title.starts_with("Searched: سلام")) << title;
  EXPECT_TRUE(title.ends_with("...")) << title;
  for (auto& r : named(ev, "tool_result")) EXPECT_EQ(r["ok"], true) << r;

  auto cards = named(ev, "search_results");
  ASSERT_EQ(cards.size(), 1u);
  Json hits = cards[0]["results"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["title"], "First & best");
  EXPECT_EQ(hits[0]["snippet"], "");  // not the next hit's
  EXPECT_EQ(hits[1]["snippet"], "Second's own words");
  // Each hit carries the host taken from its URL.
  EXPECT_EQ(hits[1]["host"], "b.example");
  EXPECT_EQ(named(ev, "file_written"),
            std::vector<Json>{jsonMap({{"path", "out/a.txt"}, {"ok", true}})});

  // What the model was told of the search, as numbered text.
  Json second = gw.body(1)["messages"];
  std::string told;
  for (auto& m : second)
    if (m["role"] == "tool" && m["tool_call_id"] == "s1") told = m["content"];
  EXPECT_EQ(told,
            "1. First & best\n   https://a.example/one\n2. Second\n   https://b.example/two\n   "
            "Second's own words");
}

TEST_F(AgentTurnTest, DemotedAfterTwoTimeoutsThenDrivenThroughText) {
  // A 0.3 s response limit is set through the environment. Any request that offers tools is
  // answered after 1.5 s and so times out, while a request without tools gets a tool call in the
  // text protocol.
  iso.env().set("TARVIK_AGENT_RESPONSE_TIMEOUT_SECONDS", "0.3");
  // With a tools array the endpoint never answers in time.
  auto answer = [](const Json& body) {
    if (body.contains("tools")) {
      FakeResponse r = sse({text("late")});
      r.delayMs = 1500;
      return r;
    }
    return sse({text(
        "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}</tool_call>")});
  };
  fakes::writeTestFile(ws.file("a.txt"), "alpha");
  // Two timed-out turns, each ending with one error, mark the model in the caps memory.
  for (int i = 0; i < 2; ++i) {
    gw.then(answer);
    auto ev = eventsUntil(start(turn("read a.txt")));
    ASSERT_EQ(named(ev, "error").size(), 1u);
  }
  // The upper-case lookup still finds the model, so the memory matches model names without regard
  // to case.
  EXPECT_TRUE(caps->NoTools("MY-MODEL"));

  // The caps memory lives in model-caps.json in the data folder, so a fresh runner still knows of
  // the demotion.
  restart();  // the memory survives
  gw.then(answer);
  gw.then([](const Json&) { return sse({text("It says alpha.")}); });
  auto ev = eventsUntil(start(turn("read a.txt")));
  auto notes = named(ev, "activity");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0]["text"],
            "my-model does not handle tool calls reliably, so this turn drives tools through the "
            "prompt protocol instead.");
  size_t n = gw.requestCount();
  // Of the last two requests, the text-protocol turn carries no tools and has the protocol heading
  // in its first message. The follow-up carries the file's text.
  Json textTurn = gw.body(n - 2);
  EXPECT_FALSE(textTurn.contains("tools"));
  EXPECT_NE(textTurn["messages"][0]["content"].get<std::string>().find("# Tool use protocol"),
            std::string::npos);
  EXPECT_NE(gw.body(n - 1)["messages"].back()["content"].get<std::string>().find("alpha"),
            std::string::npos);
  // The closing answer, 14 characters long, must sit at the very end of the streamed content.
  EXPECT_EQ(content(ev).find("It says alpha."), content(ev).size() - 14);

  // A reset from the diagnostics brings tools back.
  ApiRequest r;
  // Reading the sessions report with resetCaps clears the demotion, after which the report lists
  // no capability entries and the model is offered tools again.
  r.path = "/api/diag/sessions";
  r.query = {{"resetCaps", "true"}};
  EXPECT_EQ(parseJSON(api->Handler(r).body)->at("modelCaps").size(), 1u);  // only "1" resets
  r.query = {{"resetCaps", "1"}};
  Json report = *parseJSON(api->Handler(r).body);
  EXPECT_TRUE(report["modelCaps"].empty());
  EXPECT_FALSE(caps->NoTools("my-model"));
}

TEST_F(AgentTurnTest, QuestionOptions) {
  struct Case {
    Json input;
    Json options;
  };
  // Each case pairs a question input with the options askOptions must return. An all-string array
  // comes back untouched, blanks included. A mixed array is converted and trimmed, with the null,
  // the object and the empty text dropped and 1e21 printed in full. Marked-up text loses bullet,
  // star and dash marks at both ends. Nine texts give the first eight. A number, a missing key or
  // text with no pieces left all give null.
  std::vector<Case> cases = {
      {{{"options", {"a", " b ", ""}}}, {"a", " b ", ""}},
      {{{"options", Json::array({" x ", 2, 0.5, 1e21, true, nullptr, Json::object(), ""})}},
       {"x", "2", "0.5", "1000000000000000000000", "true"}},
      {{{"options", "A | B\n- C"}}, {"A", "B", "C"}},
      {{{"options", "• one\n* two *\n --three-- \n|  |"}}, {"one", "two", "three"}},
      {{{"options", Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9"})}},
       {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {{{"options", 5}}, nullptr},
      {Json::object(), nullptr},
      {{{"options", "  \n | "}}, nullptr},
  };
  for (auto& c : cases) EXPECT_EQ(askOptions(c.input), c.options) << c.input;
}

TEST_F(AgentTurnTest, DiagnosticsVerdictsAndReport) {
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "tier-key-123456");
  // One behaviour per model of the built-in tiers.
  gw.server.on("/v1/chat/completions", [](const fakes::RecordedRequest& r) {
    Json b = *parseJSON(r.body);
    std::string model = b["model"];
    bool tools = b.contains("tools");
    FakeResponse f;
    Json msg = {{"role", "assistant"}, {"content", "It is sunny."}};
    if (model == "sensenova-6.8-flash-lite" && tools) {
      msg["tool_calls"] =
          Json::array({Json{{"function", {{"name", "GET_WEATHER"}, {"arguments", "{}"}}}}});
    } else if (model == "DeepSeek-V4-Pro" && tools) {
      f.status = 400;
      f.body = R"({"error":{"message":"tools are not supported"}})";
      return f;
    } else if (model == "auto") {
      f.status = 401;
      f.body = R"({"error":{"message":"bad key"}})";
      return f;
    }
    f.body =
        Json{{"model", model + "-echo"}, {"choices", Json::array({Json{{"message", msg}}})}}.dump();
    return f;
  });
  ApiRequest r;
  r.path = "/api/diag/models";
  Json d = *parseJSON(api->Handler(r).body);
  EXPECT_EQ(d["truncated"], false);
  std::map<std::string, Json> byModel;
  for (auto& res : d["results"]) byModel[res["model"]] = res;
  // The verdicts follow those behaviours. The healthy result reports the echoed model name, and
  // the 400 and 401 results give the status with the body's message as their error.
  EXPECT_EQ(byModel["sensenova-6.8-flash-lite"]["verdict"], "healthy");
  EXPECT_EQ(byModel["sensenova-6.8-flash-lite"]["echoedModel"], "sensenova-6.8-flash-lite-echo");
  EXPECT_EQ(byModel["MiMo-V2.6-Flash"]["verdict"],
            "degraded — accepts tools but ignored them; demoting");
  EXPECT_EQ(byModel["DeepSeek-V4-Pro"]["verdict"], "chat-only — cannot run the agent");
  EXPECT_EQ(byModel["DeepSeek-V4-Pro"]["error"], "HTTP 400: tools are not supported");
  EXPECT_EQ(byModel["auto"]["verdict"], "unreachable — remove this model or fix the endpoint");
  EXPECT_EQ(byModel["auto"]["error"], "HTTP 401: bad key");
  EXPECT_EQ(d["results"][0]["id"], "chat");  // tier order
  EXPECT_TRUE(d["caps"].is_object());

  // No credential: no traffic at all.
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "");
  size_t before = gw.server.requests().size();
  d = *parseJSON(api->Handler(r).body);
  EXPECT_EQ(gw.server.requests().size(), before);
  // A tier that cannot work here is explained, not called a broken server.
  EXPECT_EQ(d["results"][0]["error"], "no gateway credential is configured for this tier");
  EXPECT_EQ(d["results"][0]["plainMs"], 0);
  EXPECT_EQ(d["results"][0]["verdict"],
            "not configured — no gateway credential is configured for this tier");
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", "");
  d = *parseJSON(api->Handler(r).body);
  EXPECT_EQ(d["results"][0]["verdict"], "not configured — no gateway is configured for this tier");

  // The user's own model, the one in use, is checked first: a local server
  // without a key, reached without an Authorization header.
  ApiRequest own;
  // A POST with the user's own model puts it first as "custom". Its empty key means neither of its
  // two probes carries an Authorization header.
  own.method = "POST";
  own.path = "/api/diag/models";
  own.body = Json{{"customModel",
                   {{"model", "sensenova-6.8-flash-lite"},
                    {"baseUrl", gw.baseUrl()},
                    {"apiKey", ""},
                    {"label", "Mine"}}}}
                 .dump();
  d = *parseJSON(api->Handler(own).body);
  EXPECT_EQ(d["results"][0]["id"], "custom");
  EXPECT_EQ(d["results"][0]["label"], "Mine");
  EXPECT_EQ(d["results"][0]["verdict"], "healthy") << d["results"][0];
  EXPECT_EQ(gw.server.requests().size(), before + 2);
  for (size_t i = before; i < gw.server.requests().size(); ++i) {
    EXPECT_EQ(gw.server.requests()[i].path, "/v1/chat/completions");
    EXPECT_EQ(gw.server.requests()[i].header("authorization"), "");
  }
  // A custom model given only its name is refused with 400.
  own.body = R"({"customModel": {"model": "m"}})";
  EXPECT_EQ(api->Handler(own).status, 400);

  r.path = "/api/diag/sessions";
  // Every figure in the sessions report must be numeric, and pid must match this process.
  Json s = *parseJSON(api->Handler(r).body);
  for (const char* k :
       {"liveSessions", "cachedAgents", "heapMB", "totalAllocMB", "pid", "threads", "cpus"})
    EXPECT_TRUE(s[k].is_number()) << k;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator keeps no glibc heap figures
  EXPECT_GT(s["heapMB"].get<double>(), 0);
#endif
  EXPECT_GE(s["threads"].get<int>(), 1);
  EXPECT_EQ(s["pid"], static_cast<int64_t>(getpid()));
}

// The expected text takes error.message or detail from a JSON body, else the trimmed body, else
// the reason phrase when the body is empty. A 200-character body is cut to 160 characters followed
// by an ellipsis.
TEST(StatusErrorText, FromTheBodyOrTheReasonPhrase) {
  EXPECT_EQ(statusError(401, R"({"error":{"message":"bad key"}})"), "HTTP 401: bad key");
  EXPECT_EQ(statusError(422, R"({"detail":"no such field"})"), "HTTP 422: no such field");
  EXPECT_EQ(statusError(503, "  down for maintenance \n"), "HTTP 503: down for maintenance");
  EXPECT_EQ(statusError(404, ""), "HTTP 404 Not Found");
  EXPECT_EQ(statusError(500, std::string(200, 'e')), "HTTP 500: " + std::string(160, 'e') + "…");
}

}  // namespace
}  // namespace tarvik
