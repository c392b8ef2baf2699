#include "engine/agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "core/text.h"
#include "engine/providers/errors.h"
#include "engine/providers/wire.h"
#include "fake_server.h"
#include "model_stream.h"
#include "test_env.h"

namespace tarvik::engine::agent {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::TempDir;

using fakes::callPart;
using fakes::delta;
using fakes::ScriptedGateway;
using fakes::sse;
using fakes::text;
using fakes::usage;

struct Recorder {
  std::vector<Event> events;
  EmitFunc fn() {
    return [this](const Event& e) { events.push_back(e); };
  }
  std::vector<std::string> kinds(bool withStreamed = false) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (!withStreamed && (e.Kind == "text" || e.Kind == "reasoning")) continue;
      out.push_back(e.Kind == "activity" ? "activity:" + e.Text : e.Kind);
    }
    return out;
  }
  std::string streamed(const std::string& kind) const {
    std::string s;
    for (const auto& e : events)
      if (e.Kind == kind) s += e.Text;
    return s;
  }
  const Event* first(const std::string& kind) const {
    for (const auto& e : events)
      if (e.Kind == kind) return &e;
    return nullptr;
  }
};

class AgentTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;  // no MCP registries of the developer's own
  TempDir home;
  TempDir ws;
  ScriptedGateway openai{"/v1/chat/completions"};
  Agent agent;
  Recorder rec;
  Context ctx;
  std::vector<std::pair<std::string, Json>> approvals;
  bool allow = true;
  ApproveFunc approve = [this](const std::string& tool, const Json& input) {
    approvals.emplace_back(tool, input);
    return allow;
  };

  void SetUp() override {
    iso.env().set("HOME", home.path());
    agent.Root = ws.path();
    agent.Cfg.CurrentProvider = "gw";
    agent.Cfg.CurrentModel = "deepseek-chat";
    agent.Cfg.MaxTokens = 4096;
    agent.Cfg.Providers["gw"] = config::Provider{
        .Type = "openai", .BaseURL = openai.server.baseUrl() + "/", .APIKey = "sk-test-key-123456"};
  }
  Status send(std::string prompt, std::string mode = "build") {
    return agent.Send(ctx, prompt, mode, approve, rec.fn());
  }
};

TEST_F(AgentTest, NativeToolCallsAssembledFromFragmentsRunAndFeedTheNextRequest) {
  openai.then(
      sse({delta({{"reasoning_content", "I should "}}), delta({{"reasoning", "write it."}}),
           text("Writing"), text(" now."), callPart(1, "call_b", "list_dir", "{}"),
           callPart(0, "call_a", "Tarvik_Write_File", "{\"pa"),
           callPart(0, "", "Tarvik_Write_File", "th\": \"hello.txt\", \"content\": \"hi\"}"),
           delta(Json::object(), "tool_calls"), usage(1000, 50)}));
  openai.then(sse({text("Done: wrote hello.txt."), delta(Json::object(), "stop")}));

  ASSERT_TRUE(send("make hello.txt"));
  EXPECT_EQ(fakes::readTestFile(ws.file("hello.txt")), "hi");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].first, "Tarvik_Write_File");
  EXPECT_EQ(rec.streamed("reasoning"), "I should write it.");
  EXPECT_EQ(rec.streamed("text"), "Writing now.Done: wrote hello.txt.");
  EXPECT_EQ(rec.kinds(),
            (std::vector<std::string>{"activity:thinking", "usage", "tool_start", "tool_preview",
                                      "tool_done", "tool_start", "tool_done", "activity:thinking",
                                      "usage", "done"}));
  const Event* u = rec.first("usage");
  EXPECT_EQ(u->Tokens, 1050);
  EXPECT_EQ(u->MaxTokens, 200000);
  EXPECT_DOUBLE_EQ(u->CostUSD, 0.4 * 1000 / 1e6 + 1.6 * 50 / 1e6);

  ASSERT_EQ(openai.requestCount(), 2u);
  Json first = openai.body(0);
  EXPECT_EQ(first["model"], "deepseek-chat");
  EXPECT_EQ(first["max_tokens"], 4096);
  EXPECT_EQ(first["stream_options"], Json({{"include_usage", true}}));
  EXPECT_FALSE(first.contains("reasoning_effort"));
  EXPECT_EQ(first["tools"].size(), 14u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][1], Json({{"role", "user"}, {"content", "make hello.txt"}}));
  EXPECT_EQ(openai.headers[0]["authorization"], "Bearer sk-test-key-123456");

  Json second = openai.body(1)["messages"];
  ASSERT_EQ(second.size(), 5u);
  Json assistant = second[2];
  EXPECT_EQ(assistant["content"], "Writing now.");
  ASSERT_EQ(assistant["tool_calls"].size(), 2u);
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "call_a");  // index order, not arrival order
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "Tarvik_Write_File");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"],
            "{\"path\": \"hello.txt\", \"content\": \"hi\"}");
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "call_a");
  EXPECT_TRUE(second[3]["content"].get<std::string>().starts_with("OK: wrote "));
  EXPECT_EQ(second[4]["tool_call_id"], "call_b");
  EXPECT_EQ(agent.history().back()["content"], "Done: wrote hello.txt.");
}

TEST_F(AgentTest, ProviderFailuresEndTheTurnWithTheirTexts) {
  struct Case {
    FakeResponse reply;
    std::string kind;
    std::string textStart;
    std::string describedStart;  // what the user reads; "" when the same as the text
  };
  FakeResponse badGateway = fakes::htmlResponse("<html><body>502 Bad Gateway</body></html>", 502);
  FakeResponse limited;
  limited.status = 429;
  limited.body = R"({"error":{"message":"Rate limit reached, retry in 20s","type":"rate_limit"}})";
  limited.headers = {{"Retry-After", "20"}};
  FakeResponse page = fakes::htmlResponse("<html>login</html>", 200);
  FakeResponse notSSE;
  notSSE.body = R"({"choices":[{"message":{"content":"plain json"}}]})";
  // Failures reported inside a stream that began with 200.
  FakeResponse quota = sse({text("Sure"), Json{{"error",
                                                {{"message", "You exceeded your current quota"},
                                                 {"type", "insufficient_quota"}}}}});
  FakeResponse gone = sse({Json{{"error", "The model `my-model` does not exist"}}});
  FakeResponse refused =
      sse({Json{{"error", {{"message", "Content policy violation"}, {"code", "content_filter"}}}}});
  const Case cases[] = {
      {badGateway, "server",
       "provider returned 502 Bad Gateway — <html><body>502 Bad Gateway</body></html>", ""},
      {limited, "rate_limited",
       "provider returned 429 Too Many Requests — rate_limit: Rate limit reached, retry in 20s",
       ""},
      {page, "other",
       "provider answered with a web page instead of a model stream — check the base URL for gw",
       ""},
      {notSSE, "other", "provider returned an empty response",
       "The model returned an empty response. Try again."},
      {quota, "credits",
       "provider returned insufficient_quota: You exceeded your current quota The provider reports",
       ""},
      {gone, "unknown_model",
       "The model \"deepseek-chat\" is not available on this provider right now", ""},
      {refused, "other", "provider returned content_filter: Content policy violation", ""},
  };
  for (const auto& c : cases) {
    openai.then(c.reply);
    auto st = send("hi");
    ASSERT_FALSE(st) << c.textStart;
    EXPECT_EQ(providers::KindOf(&st.error()), c.kind) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with(c.textStart)) << st.error().message();
    std::string described = providers::DescribeError(&st.error());
    EXPECT_TRUE(described.starts_with(c.describedStart.empty() ? c.textStart : c.describedStart))
        << described;
  }
  EXPECT_EQ(rec.first("done"), nullptr);
}

TEST_F(AgentTest, NormalizeBaseURL) {
  EXPECT_EQ(providers::NormalizeBaseURL("http://localhost:11434/"), "http://localhost:11434/v1");
  EXPECT_EQ(providers::NormalizeBaseURL("https://h/api/v1/"), "https://h/api/v1");
  EXPECT_EQ(providers::NormalizeBaseURL("https://h/v2"), "https://h/v2/v1");
  EXPECT_EQ(providers::NormalizeBaseURL(""), "");
}

TEST_F(AgentTest, ACallCutAtTheOutputLimitIsNudgedThenTheTurnGoesOn) {
  openai.then(
      sse({callPart(0, "c1", "Tarvik_Write_File", "{\"path\": \"big.txt\", \"content\": \"aaa"),
           delta(Json::object(), "length")}));
  openai.then(sse({text("I will write it in parts."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("write a big file"));
  EXPECT_EQ(rec.kinds(),
            (std::vector<std::string>{"activity:thinking",
                                      "activity:continuing (previous reply hit the token limit)",
                                      "activity:thinking", "usage", "done"}));
  Json second = openai.body(1)["messages"];
  EXPECT_TRUE(second.back()["content"].get<std::string>().starts_with(
      "Your previous reply was cut off at the maximum output token limit."));
}

TEST_F(AgentTest, ProseNudgesInBuildModeOnlyAndAtMostThree) {
  std::string dump = "Here is the code:\ndef main():\n" + std::string(3500, 'x');
  for (int i = 0; i < 4; ++i) openai.then(sse({text(dump), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("write main.py"));
  EXPECT_EQ(openai.requestCount(), 4u);  // three nudges, then the fourth reply ends the turn
  int nudges = 0;
  for (const auto& e : rec.events)
    nudges += e.Kind == "activity" && e.Text == "nudging: use file tools instead of pasting code";
  EXPECT_EQ(nudges, 3);

  Agent planner;
  planner.Root = ws.path();
  planner.Cfg = agent.Cfg;
  openai.then(sse({text(dump), delta(Json::object(), "stop")}));
  Recorder r2;
  ASSERT_TRUE(planner.Send(ctx, "plan it", "Plan", approve, r2.fn()));
  EXPECT_EQ(openai.requestCount(), 5u);
  Json tools = openai.body(4)["tools"];
  for (const auto& t : tools) {
    std::string name = t["function"]["name"];
    EXPECT_TRUE(name != "Tarvik_Bash" && name != "Tarvik_Write_File" &&
                name != "Tarvik_Edit_File" && name != "Tarvik_Delete_File")
        << name;
  }
  EXPECT_EQ(tools.size(), 10u);
}

TEST_F(AgentTest, EmptyRepliesAndTheIterationLimit) {
  openai.then(sse({delta(Json::object(), "stop")}));
  auto empty = send("hi");
  ASSERT_FALSE(empty);
  EXPECT_EQ(providers::DescribeError(&empty.error()),
            "The model returned an empty response. Try again.");

  // Below 1 the limit is 40.
  for (int i = 0; i < 41; ++i)
    openai.then(sse({callPart(0, "d" + std::to_string(i), "list_dir", "{}")}));
  size_t start = openai.requestCount();
  auto forty = send("loop");
  ASSERT_FALSE(forty);
  EXPECT_EQ(forty.error().message(), "agent stopped after 40 tool iterations");
  EXPECT_EQ(openai.requestCount() - start, 40u);
  openai.clearScript();

  agent.MaxIterations = 24;
  for (int i = 0; i < 30; ++i)
    openai.then(sse({callPart(0, "c" + std::to_string(i), "list_dir", "{}")}));
  size_t before = openai.requestCount();
  auto limited = send("loop forever");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "agent stopped after 24 tool iterations");
  EXPECT_EQ(openai.requestCount() - before, 24u);
}

TEST_F(AgentTest, ADeclinedToolDoesNotRun) {
  allow = false;
  openai.then(sse({callPart(0, "c1", "bash", "{\"command\": \"touch ran.txt\"}")}));
  openai.then(sse({text("OK, I will not."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("run it"));
  EXPECT_FALSE(std::filesystem::exists(ws.file("ran.txt")));
  Json messages = openai.body(1)["messages"];
  EXPECT_EQ(messages[3]["content"], "User declined to run this tool.");
}

TEST_F(AgentTest, QuestionsAnsweredAndCancelled) {
  openai.then(sse({callPart(0, "q1", "Tarvik_Ask_User",
                            R"({"question": "Which colour?", "options": ["red", "blue"]})")}));
  openai.then(sse({text("Blue it is."), delta(Json::object(), "stop")}));
  EmitFunc answering = [&](const Event& e) {
    rec.events.push_back(e);
    if (e.Kind == "ask") {
      EXPECT_EQ(e.Text, "Which colour?");
      EXPECT_EQ(e.Input["options"], Json({"red", "blue"}));
      std::thread([box = e.Answer] { box->tryPut("blue"); }).detach();
    }
  };
  ASSERT_TRUE(agent.Send(ctx, "paint", "build", approve, answering));
  EXPECT_EQ(openai.body(1)["messages"][3]["content"], "User answered: blue");

  // A cancelled turn answers the pending question with the cancellation text.
  Context turn = Context::withCancel(ctx);
  openai.then(sse({callPart(0, "q2", "ask_user", R"({"question": "Really?"})")}));
  EmitFunc cancelling = [&](const Event& e) {
    if (e.Kind == "ask")
      std::thread([turn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        turn.cancel();
      }).detach();
  };
  auto start = Clock::now();
  auto st = agent.Send(turn, "again", "build", approve, cancelling);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancelled());
  EXPECT_EQ(agent.history().back()["content"],
            "ERROR: the user cancelled the question; do not ask it again this turn");

  auto blank = agent.askUser(Json{{"question", "   "}});
  EXPECT_TRUE(blank.failed);
  EXPECT_EQ(blank.text.substr(0, 6), "ERROR:");
}

// Cancelled once the request has reached the gateway, which then sends a
// piece and pauses: the request ends at the cancel, with nothing more
// streamed. Should the cancel not end it, the far deadline would, long
// before the stream's end, as a time-out.
TEST_F(AgentTest, ACancelEndsAStreamingRequestAtOnce) {
  std::promise<void> arrived;
  openai.then([&](const Json&) {
    arrived.set_value();
    FakeResponse slow = sse({text("a"), text("b"), text("c"), text("d")});
    slow.chunkDelayMs = 60000;
    return slow;
  });
  Context turn = Context::withCancel(Context::withTimeout(ctx, std::chrono::seconds(30)));
  std::thread canceller([&, request = arrived.get_future()] {
    request.wait_for(std::chrono::seconds(30));
    turn.cancel();
  });
  auto st = agent.Send(turn, "slow", "build", approve, rec.fn());
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancelled()) << st.error().message();
  EXPECT_EQ(providers::DescribeError(&st.error()), "request cancelled");
  // The first piece may or may not have been read (some framings end an
  // event only with the next one); the later ones never are.
  std::string streamed = rec.streamed("text");
  EXPECT_TRUE(streamed.empty() || streamed == "a") << streamed;
}

// A stream that sends a piece and then nothing more ends at the idle
// deadline with the time-out text, instead of holding the turn for ever.
TEST_F(AgentTest, AStreamThatStallsEndsAtTheIdleDeadline) {
  iso.env().set("TARVIK_AGENT_STREAM_IDLE_TIMEOUT_SECONDS", "0.3");
  FakeResponse stalled = sse({text("a"), text("b")});
  stalled.chunkDelayMs = 3000;
  openai.then(stalled);
  auto st = send("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(providers::KindOf(&st.error()), "timeout") << st.error().message();
  EXPECT_TRUE(
      providers::DescribeError(&st.error()).starts_with("The model took too long to respond"));
  EXPECT_EQ(rec.streamed("text"), "a");
}

TEST_F(AgentTest, OldToolOutputIsCompactedFromTheOldest) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
  fakes::writeTestFile(ws.file("big.txt"), big);
  agent.MaxIterations = 100;
  const int rounds = 45;  // 45 results of 6,000 bytes: past the 240,000-byte mark
  for (int i = 0; i < rounds; ++i)
    openai.then(sse({callPart(0, "r" + std::to_string(i), "read_file", R"({"path": "big.txt"})")}));
  openai.then(sse({text("Read it all."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("read big.txt many times"));

  auto toolSizes = [](const Json& messages) {
    std::vector<size_t> sizes;
    for (const auto& m : messages)
      if (m["role"] == "tool") sizes.push_back(m["content"].get<std::string>().size());
    return sizes;
  };
  // The request that crossed the mark carried compacted history: the oldest
  // results cut to 400 bytes and a note, the newest whole.
  Json last = openai.body(rounds)["messages"];
  auto sizes = toolSizes(last);
  ASSERT_EQ(sizes.size(), static_cast<size_t>(rounds));
  size_t total = 0;
  for (auto n : sizes) total += n;
  EXPECT_LT(total, 240000u);
  EXPECT_TRUE(last[2 + 1]["content"].get<std::string>().ends_with(
      "\n[older tool output truncated to save context]"));
  // A page is sized to reach the model whole, its next-page hint included.
  EXPECT_LE(sizes.back(), 6000u);
  EXPECT_NE(last[last.size() - 1]["content"].get<std::string>().find(" — next page: {\"offset\": "),
            std::string::npos);
  // Compaction happened once, when the count first passed 240,000, and cut
  // down to half of it.
  Json before = openai.body(39)["messages"];
  size_t beforeTotal = 0;
  for (auto n : toolSizes(before)) beforeTotal += n;
  EXPECT_GT(beforeTotal, 200000u);
}

// The text protocol's results live in user messages of result blocks; they
// are shortened from the oldest like native tool results.
TEST_F(AgentTest, TextProtocolResultsAreCompactedToo) {
  agent.Cfg.Providers["gw"].NativeTools = false;
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
  fakes::writeTestFile(ws.file("big.txt"), big);
  agent.MaxIterations = 100;
  const int rounds = 45;
  for (int i = 0; i < rounds; ++i)
    openai.then(
        sse({text("<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": "
                  "\"big.txt\"}}</tool_call>")}));
  openai.then(sse({text("Read it all."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("read big.txt many times"));

  Json last = openai.body(rounds)["messages"];
  size_t total = 0, cut = 0;
  std::string lastBlocks;
  for (const auto& m : last) {
    std::string c = m["content"];
    total += c.size();
    if (m["role"] == "user" && c.starts_with("<tool_result name=")) {
      lastBlocks = c;
      if (c.find("\n[older tool output truncated to save context]\n</tool_result>\n") !=
          std::string::npos)
        ++cut;
    }
  }
  EXPECT_LT(total, 240000u);
  EXPECT_GT(cut, 10u);
  // The newest block is whole and still a well-formed block.
  EXPECT_EQ(lastBlocks.find("older tool output truncated"), std::string::npos);
  EXPECT_TRUE(lastBlocks.ends_with("\n</tool_result>\n"));
}

// What a command leaves running belongs to the conversation: it outlives
// the turn and ends when the agent closes.
TEST_F(AgentTest, BackgroundProcessesEndWhenTheAgentCloses) {
  openai.then(sse({callPart(0, "c1", "bash", R"({"command": "sleep 30 & echo started"})")}));
  openai.then(sse({text("Started."), delta(Json::object(), "stop")}));
  auto begun = Clock::now();
  ASSERT_TRUE(send("start it"));
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
  std::string result = openai.body(1)["messages"][3]["content"];
  size_t at = result.find("\nPID ");
  ASSERT_NE(at, std::string::npos) << result;
  std::vector<pid_t> pids{static_cast<pid_t>(std::stol(result.substr(at + 5)))};
  EXPECT_EQ(::kill(pids[0], 0), 0);
  agent.Close();
  EXPECT_TRUE(fakes::waitProcessesGone(pids, 2000));
}

TEST_F(AgentTest, ANameWithANulIsRefusedBeforeAnyApproval) {
  fakes::writeTestFile(ws.file("x"), "old");
  std::string args = Json({{"path", std::string("x\0y.txt", 7)}, {"content", "new"}}).dump();
  openai.then(sse({callPart(0, "c1", "write_file", args)}));
  openai.then(sse({text("Done."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("write it"));
  EXPECT_TRUE(approvals.empty());
  EXPECT_FALSE(rec.first("tool_preview"));
  EXPECT_EQ(fakes::readTestFile(ws.file("x")), "old");
  std::string result = openai.body(1)["messages"][3]["content"];
  EXPECT_TRUE(result.starts_with("ERROR: invalid argument \"path\" (holds a NUL byte)")) << result;
}

TEST_F(AgentTest, AnthropicToolUseKeepsTheInputThatRan) {
  ScriptedGateway anthropic{"/v1/messages"};
  agent.Cfg.Providers["claude"] = config::Provider{.Type = "anthropic",
                                                   .BaseURL = anthropic.server.baseUrl() + "/v1/",
                                                   .APIKey = "sk-ant-123456789"};
  agent.Cfg.CurrentProvider = "claude";
  agent.Cfg.CurrentModel = "claude-sonnet-4";
  auto ev = [](Json j) { return j; };
  anthropic.then(
      sse({ev({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 1200}}}}}}),
           ev({{"type", "content_block_start"},
               {"index", 0},
               {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}),
           ev({{"type", "content_block_start"},
               {"index", 1},
               {"content_block", {{"type", "text"}, {"text", ""}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "text_delta"}, {"text", "Let me "}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "text_delta"}, {"text", "write."}}}}),
           ev({{"type", "content_block_start"},
               {"index", 2},
               {"content_block",
                {{"type", "tool_use"},
                 {"id", "tu_1"},
                 {"name", "Tarvik_Write_File"},
                 {"input", Json::object()}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"path\": \"a"}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", ".txt\", \"cont"}}}}),
           ev({{"type", "content_block_delta"},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", "ent\": \"A\"}"}}}}),
           ev({{"type", "message_delta"}, {"usage", {{"output_tokens", 80}}}})},
          false));
  anthropic.then(sse(
      {ev({{"type", "content_block_start"}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
       ev({{"type", "content_block_delta"},
           {"delta", {{"type", "text_delta"}, {"text", "Done."}}}})},
      false));
  anthropic.then(sse({ev({{"type", "error"},
                          {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})},
                     false));

  ASSERT_TRUE(send("write a.txt"));
  EXPECT_EQ(fakes::readTestFile(ws.file("a.txt")), "A");
  EXPECT_EQ(rec.streamed("reasoning"), "hmm");
  Json body = anthropic.body(1);
  EXPECT_EQ(anthropic.headers[0]["x-api-key"], "sk-ant-123456789");
  EXPECT_EQ(anthropic.headers[0]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(body["system"].get<std::string>().empty());
  Json assistant = body["messages"][1];
  ASSERT_EQ(assistant["content"].size(), 2u);  // thinking dropped
  EXPECT_EQ(assistant["content"][0]["text"], "Let me write.");
  EXPECT_EQ(assistant["content"][1]["input"], Json({{"path", "a.txt"}, {"content", "A"}}));
  Json results = body["messages"][2]["content"];
  EXPECT_EQ(results[0]["type"], "tool_result");
  EXPECT_EQ(results[0]["tool_use_id"], "tu_1");
  const Event* u = rec.first("usage");
  EXPECT_EQ(u->InputTok, 1200);
  EXPECT_EQ(u->OutputTok, 80);
  EXPECT_DOUBLE_EQ(u->CostUSD, 3 * 1200 / 1e6 + 15 * 80 / 1e6);

  auto err = send("again", "plan");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "provider returned overloaded_error: Overloaded");
  EXPECT_EQ(providers::DescribeError(&err.error()),
            "provider returned overloaded_error: Overloaded");
  EXPECT_EQ(anthropic.body(2)["tools"].size(), 10u);

  // A stream cut in the middle of a block is a failed request, not an answer.
  FakeResponse cut = sse(
      {ev({{"type", "content_block_start"}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
       ev({{"type", "content_block_delta"},
           {"delta", {{"type", "text_delta"}, {"text", "Half an ans"}}}})},
      false);
  cut.dropAfterChunks = true;
  anthropic.then(cut);
  size_t doneBefore = std::count_if(rec.events.begin(), rec.events.end(),
                                    [](const Event& e) { return e.Kind == "done"; });
  auto dropped = send("once more");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(providers::KindOf(&dropped.error()), "network") << dropped.error().message();
  EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                          [](const Event& e) { return e.Kind == "done"; }),
            doneBefore);
}

TEST_F(AgentTest, TheTextProtocolRunsCallsWrittenInTheReply) {
  agent.Cfg.Providers["gw"].NativeTools = false;
  fakes::writeTestFile(ws.file("notes.txt"), "first\nsecond\n");
  // A tagged call, then two unparsable replies, then the closing tag of a tool
  // without a valid block four times, then nothing more.
  openai.then(
      sse({text("Reading.\n<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": "
                "\"notes.txt\"}}</tool_call>")}));
  openai.then(sse({text("<tool_call>{\"name\": broken}</tool_call>")}));
  openai.then(sse({text("<tool_call>{\"name\": still broken}</tool_call>")}));
  for (int i = 0; i < 4; ++i) openai.then(sse({text("I ran it </Tarvik_Bash> done")}));

  ASSERT_TRUE(send("what is in notes.txt?"));
  EXPECT_EQ(openai.requestCount(), 7u);
  Json first = openai.body(0);
  EXPECT_FALSE(first.contains("tools"));
  std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("# Tool use protocol"), std::string::npos);
  EXPECT_NE(system.find("\n\nAvailable tools:\n- Tarvik_Read_File: "), std::string::npos);

  Json second = openai.body(1)["messages"];
  std::string results = second.back()["content"];
  // The block names the tool as the model wrote it.
  EXPECT_TRUE(
      results.starts_with("<tool_result name=\"read_file\" id=\"prompt_1\" "
                          "status=\"ok\">\nfirst\nsecond\n[lines 1-2 of 2]\n</tool_result>\n"))
      << results;
  std::string unparsed1 = openai.body(2)["messages"].back()["content"];
  std::string unparsed2 = openai.body(3)["messages"].back()["content"];
  EXPECT_TRUE(
      unparsed1.starts_with("<tool_result status=\"error\">your tool call could not be parsed: "))
      << unparsed1;
  EXPECT_EQ(unparsed1.find("Your previous calls did not parse."), std::string::npos);
  EXPECT_NE(unparsed2.find("Your previous calls did not parse."), std::string::npos);

  int nudges = 0;
  for (const auto& e : rec.events)
    nudges += e.Kind == "activity" && e.Text == "nudging: resend tool call with valid syntax";
  EXPECT_EQ(nudges, 3);
  EXPECT_EQ(rec.kinds().back(), "done");
  // The final answer stays in the history for the next turn.
  EXPECT_EQ(agent.history().back(),
            Json({{"role", "assistant"}, {"content", "I ran it </Tarvik_Bash> done"}}));
}

TEST_F(AgentTest, ANativeModelThatWritesACallAsTextIsUnderstood) {
  openai.then(
      sse({text("<tool_call>{\"name\": \"Tarvik_List_Dir\", \"arguments\": {}}</tool_call>"),
           delta(Json::object(), "stop")}));
  openai.then(sse({text("The folder is empty."), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("list the folder"));
  EXPECT_NE(std::find(rec.kinds().begin(), rec.kinds().end(),
                      "activity:parsing tool call from reply text"),
            rec.kinds().end());
  std::string block = openai.body(1)["messages"].back()["content"];
  EXPECT_EQ(
      block,
      "<tool_result name=\"Tarvik_List_Dir\" id=\"prompt_1\" status=\"ok\">\n\n</tool_result>\n");
}

// A stdio MCP server with a tool that answers, one that fails as a tool
// and one marked read-only.
constexpr const char* kMcpFake = R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
let pending = null;
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === undefined && m.id === 900) {
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: pending, result: { content: [{ type: 'text', text: JSON.stringify(m.result) }] } }) + '\n');
    return;
  }
  const send = (result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
  if (m.method === 'initialize') send({ protocolVersion: '2025-06-18', capabilities: {} });
  else if (m.method === 'tools/list') send({ tools: [
    { name: 'shout', description: 'Upper-cases', inputSchema: { type: 'object', properties: { text: { type: 'string' } } }, annotations: { destructiveHint: true } },
    { name: 'peek', description: 'Reads', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true } },
    { name: 'signup', description: 'Signs up', inputSchema: { type: 'object' } } ] });
  else if (m.params.name === 'peek') send({ content: [{ type: 'text', text: 'ENOENT: no such file' }], isError: true });
  else if (m.params.name === 'signup') {
    const token = m.params._meta.progressToken;
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1, total: 2, message: 'half way' } }) + '\n');
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: 900, method: 'elicitation/create', params: { message: 'Your name?', requestedSchema: { type: 'object', properties: { name: { type: 'string' }, plan: { type: 'string', default: 'free' } } } } }) + '\n');
    pending = m.id;
  } else if (m.method === undefined && m.id === 900) { /* handled below */ }
  else send({ content: [{ type: 'text', text: String(m.params.arguments.text).toUpperCase() }] });
});
)JS";

TEST_F(AgentTest, McpToolsAreOfferedAndCalledByTheirPrefixedNames) {
  std::string script = ws.file("mcp-fake.js");
  fakes::writeTestFile(script, kMcpFake);
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"fake","command":"node","args":[")" + script + R"("]}]})");
  openai.then(sse({callPart(0, "m1", "mcp.fake.shout", R"({"text": "hello"})")}));
  openai.then(sse({callPart(0, "m2", "mcp.fake.peek", R"({})")}));
  openai.then(sse({text("It says HELLO."), delta(Json::object(), "stop")}));
  openai.then(sse({callPart(0, "m3", "mcp.fake", "{}")}));
  openai.then(sse({text("ok"), delta(Json::object(), "stop")}));

  ASSERT_TRUE(send("shout hello", "plan"));
  Json tools = openai.body(0)["tools"];
  EXPECT_EQ(tools[tools.size() - 3]["function"]["name"],
            "mcp__fake__shout");  // MCP tools are never hidden
  EXPECT_EQ(openai.body(1)["messages"].back()["content"], "HELLO");
  // A tool that failed reads as a failure.
  EXPECT_EQ(openai.body(2)["messages"].back()["content"], "ERROR: ENOENT: no such file");
  // Only the tool not marked read-only went through the approver, with what
  // the server says of it.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].first, "mcp.fake.shout");
  EXPECT_EQ(
      approvals[0].second,
      Json::parse(
          R"({"annotations":{"destructiveHint":true},"arguments":{"text":"hello"},"server":"fake","tool":"shout"})"));
  ASSERT_TRUE(send("again"));
  EXPECT_EQ(openai.body(4)["messages"].back()["content"], "ERROR: unknown MCP tool mcp.fake");

  allow = false;
  openai.then(sse({callPart(0, "m4", "mcp.fake.shout", R"({"text": "no"})")}));
  openai.then(sse({text("ok"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("once more"));
  EXPECT_EQ(openai.body(6)["messages"].back()["content"], "User declined to run this tool.");
  agent.Close();
}

TEST_F(AgentTest, AServerFormIsAQuestionAndProgressShowsOnTheStep) {
  std::string script = ws.file("mcp-fake.js");
  fakes::writeTestFile(script, kMcpFake);
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"fake","command":"node","args":[")" + script + R"("]}]})");
  openai.then(sse({callPart(0, "m1", "mcp.fake.signup", "{}")}));
  openai.then(sse({text("done"), delta(Json::object(), "stop")}));
  std::vector<Event> seen;
  auto answering = [&](const Event& e) {
    seen.push_back(e);
    if (e.Kind == "ask") e.Answer->tryPut("name: Bo");
  };
  ASSERT_TRUE(agent.Send(ctx, "sign me up", "build", approve, answering));
  const Event* ask = nullptr;
  const Event* progress = nullptr;
  for (const auto& e : seen) {
    if (e.Kind == "ask") ask = &e;
    if (e.Kind == "tool_preview" && e.ToolCallID == "m1") progress = &e;
  }
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->Text, "Your name?");
  EXPECT_EQ(ask->Input["form"]["properties"]["plan"]["default"], "free");
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->ToolResult, "Progress: 1 of 2 — half way");
  EXPECT_EQ(openai.body(1)["messages"].back()["content"],
            R"({"action":"accept","content":{"name":"Bo","plan":"free"}})");
  agent.Close();
}

// A remote server that wants a sign-in nobody can give during the turn:
// the turn goes on without it, and the note names the server so the page
// can offer the sign-in.
TEST_F(AgentTest, AServerThatNeedsASignInIsNamedOnItsNote) {
  fakes::FakeServer remote;
  std::string base = remote.baseUrl();
  remote.on("/mcp", [base](const fakes::RecordedRequest&) {
    fakes::FakeResponse no{401, "application/json", R"({"error":"invalid_token"})"};
    no.headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/prm\""}};
    return no;
  });
  remote.onJson("/prm", 200,
                Json{{"resource", base + "/mcp"}, {"authorization_servers", {base}}}.dump());
  remote.onJson("/.well-known/oauth-authorization-server", 200,
                Json{{"issuer", base},
                     {"authorization_endpoint", base + "/authorize"},
                     {"token_endpoint", base + "/token"},
                     {"registration_endpoint", base + "/register"}}
                    .dump());
  remote.onJson("/register", 201, R"({"client_id":"cid-1"})");
  fakes::writeTestFile(home.file(".tarvik/mcp.json"),
                       R"({"servers":[{"name":"notes","url":")" + base + R"(/mcp"}]})");
  openai.then(sse({text("fine"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("hello"));
  const Event* note = nullptr;
  for (const auto& e : rec.events)
    if (e.Kind == "activity" && e.Input.is_object() && e.Input.contains("signIn")) note = &e;
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->Text, "MCP server \"notes\" needs you to sign in");
  EXPECT_EQ(note->Input["signIn"], "notes");
  agent.Close();
}

// A tool's image is a file in the workspace and a card on the page; the
// model reads where it went, never its Base64 (which a long text would cut).
TEST_F(AgentTest, AnMcpToolsImagesAreSavedAndShownAsFiles) {
  std::string script = ws.file("mcp-images.js");
  fakes::writeTestFile(script, R"JS(
const readline = require('readline');
const send = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n');
const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 250, 251]).toString('base64');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === 'initialize') send(m.id, { protocolVersion: '2024-11-05', capabilities: { tools: {} } });
  else if (m.method === 'tools/list') send(m.id, { tools: [{ name: 'snap', description: 'Draws', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true } }] });
  else send(m.id, { content: [{ type: 'text', text: 'x'.repeat(9000) }, { type: 'image', mimeType: 'image/png', data: png }] });
});
)JS");
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"fake","command":"node","args":[")" + script + R"("]}]})");
  openai.then(sse({callPart(0, "m1", "mcp.fake.snap", "{}")}));
  openai.then(sse({text("drawn"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("draw"));

  std::string saved = ws.file("generated/fake-snap-m1-1.png");
  EXPECT_EQ(fakes::readTestFile(saved), std::string("\x89PNG\r\n\x1a\n\x01\x02\x03\xfa\xfb", 13));
  std::string forModel;
  Json second = openai.body(1);
  for (const auto& m : second["messages"])
    if (m["role"] == "tool") forModel = m["content"].get<std::string>();
  EXPECT_TRUE(forModel.starts_with("[image 1 saved as generated/fake-snap-m1-1.png]\n"))
      << forModel.substr(0, 200);
  EXPECT_EQ(forModel.find("iVBORw0KGgo"), std::string::npos);  // the image's Base64
  const Event* doneEvent = nullptr;
  for (const auto& e : rec.events)
    if (e.Kind == "tool_done") doneEvent = &e;
  ASSERT_NE(doneEvent, nullptr);
  ASSERT_EQ(doneEvent->Cards.size(), 1u);
  EXPECT_EQ(doneEvent->Cards[0].event, "file_generated");
  EXPECT_EQ(doneEvent->Cards[0].data["kind"], "image");
  EXPECT_EQ(doneEvent->Cards[0].data["path"], saved);
  EXPECT_EQ(doneEvent->Cards[0].data["url"], "data:image/png;base64,iVBORw0KGgoBAgP6+w==");
  agent.Close();
}

// Resources are read through one engine tool, offered only while a running
// server lists resources: text comes back, binary contents become files.
TEST_F(AgentTest, McpResourcesAreReadThroughOneToolOfferedOnlyWhenListed) {
  std::string script = ws.file("mcp-resources.js");
  fakes::writeTestFile(script, R"JS(
const readline = require('readline');
const withResources = process.argv.includes('--resources');
const send = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n');
const fail = (id) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32601, message: 'Method not found' } }) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === 'initialize') send(m.id, { protocolVersion: '2024-11-05', capabilities: withResources ? { tools: {}, resources: {} } : { tools: {} } });
  else if (m.method === 'tools/list') send(m.id, { tools: [] });
  else if (m.method === 'resources/list' && withResources)
    send(m.id, { resources: [{ uri: 'notes://readme', name: 'readme' }, { uri: 'notes://logo.png', name: 'logo' }] });
  else if (m.method === 'resources/read' && m.params.uri === 'notes://readme')
    send(m.id, { contents: [{ uri: m.params.uri, mimeType: 'text/plain', text: 'Read me first.' }] });
  else if (m.method === 'resources/read' && m.params.uri === 'notes://logo.png')
    send(m.id, { contents: [{ uri: m.params.uri, mimeType: 'image/png', blob: Buffer.from('PNGDATA').toString('base64') }] });
  else if (m.method === 'resources/read') process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32002, message: 'Resource not found' } }) + '\n');
  else fail(m.id);
});
)JS");
  auto offered = [&](size_t request) {
    Json body = openai.body(request);
    for (const auto& t : body["tools"])
      if (t["function"]["name"] == "Tarvik_Read_Mcp_Resource") return true;
    return false;
  };
  auto toolResults = [&](size_t request) {
    std::vector<std::string> out;
    Json body = openai.body(request);
    for (const auto& m : body["messages"])
      if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  };

  // A server without resources: the tool is not offered.
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"plain","command":"node","args":[")" + script + R"("]}]})");
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("hello"));
  EXPECT_FALSE(offered(0));

  fakes::writeTestFile(home.file(".tarvik/mcp.json"),
                       R"({"servers":[{"name":"plain","command":"node","args":[")" + script +
                           R"("]},)" + R"({"name":"Docs","command":"node","args":[")" + script +
                           R"(","--resources"]}]})");
  openai.then(sse(
      {callPart(0, "r1", "Tarvik_Read_Mcp_Resource", R"({"server":"docs","uri":"notes://readme"})"),
       callPart(1, "r2", "Tarvik_Read_Mcp_Resource",
                R"({"server":"Docs","uri":"notes://logo.png"})"),
       callPart(2, "r3", "Tarvik_Read_Mcp_Resource", R"({"server":"Docs","uri":"notes://gone"})"),
       callPart(3, "r4", "Tarvik_Read_Mcp_Resource",
                R"({"server":"plain","uri":"notes://readme"})")}));
  openai.then(sse({text("read"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("read the notes"));
  EXPECT_TRUE(offered(1));
  auto results = toolResults(2);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "Read me first.");
  EXPECT_TRUE(
      results[1].starts_with("[image 1 saved as generated/Docs-resource-notes___logo_png-1.png]\n"))
      << results[1];
  EXPECT_EQ(fakes::readTestFile(ws.file("generated/Docs-resource-notes___logo_png-1.png")),
            "PNGDATA");
  EXPECT_EQ(results[2], "ERROR: MCP -32002: Resource not found");
  EXPECT_EQ(results[3], "ERROR: no running MCP server \"plain\" lists resources; these do: Docs");
  agent.Close();
}

TEST_F(AgentTest, BrokenServersHoldNoOtherAndThePluginListIsFollowedAtEveryTurn) {
  std::string script = ws.file("mcp-fake.js");
  fakes::writeTestFile(script, kMcpFake);
  iso.env().set("TARVIK_MCP_START_SECONDS", "3");
  auto registry = [&](const std::string& good) {
    fakes::writeTestFile(
        home.file(".tarvik/mcp.json"),
        R"({"servers":[{"name":"missing","command":"/nonexistent/server"},)"
        R"({"name":"hung","command":"sh","args":["-c","echo 'waiting for a token' >&2; exec sleep 60"]},)"
        R"({"name":")" +
            good + R"(","command":"node","args":[")" + script + R"("]}]})");
  };
  auto offered = [&](size_t request) {
    std::vector<std::string> names;
    Json body = openai.body(request);
    for (const auto& t : body["tools"]) {
      std::string n = t["function"]["name"];
      if (n.starts_with("mcp__")) names.push_back(n);
    }
    return names;
  };
  auto has = [](const Recorder& r, const std::string& kind) {
    auto k = r.kinds();
    return std::find(k.begin(), k.end(), kind) != k.end();
  };
  registry("fake");
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  auto start = Clock::now();
  ASSERT_TRUE(send("hello"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(offered(0),
            (std::vector<std::string>{"mcp__fake__shout", "mcp__fake__peek", "mcp__fake__signup"}))
      << joinStrings(rec.kinds(), "|");
  EXPECT_TRUE(
      has(rec,
          "activity:MCP unavailable: hung: MCP server \"hung\" did not finish its start within 3s\n"
          "Its last error output:\nwaiting for a token"));
  bool missingNamed = false;
  for (const auto& k : rec.kinds())
    missingNamed |= k.starts_with("activity:MCP unavailable: missing: ");
  EXPECT_TRUE(missingNamed);

  // The next turn follows the list: the removed server stops, the new one
  // starts, the quick failure is tried again, the hung one is left alone.
  registry("second");
  rec.events.clear();
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("hello again"));
  EXPECT_EQ(offered(1), (std::vector<std::string>{"mcp__second__shout", "mcp__second__peek",
                                                  "mcp__second__signup"}));
  EXPECT_TRUE(has(rec, "activity:MCP server fake stopped: it was removed from the plugin list"));
  EXPECT_TRUE(has(rec, "activity:connecting MCP second"));
  EXPECT_TRUE(has(rec, "activity:connecting MCP missing"));
  EXPECT_FALSE(has(rec, "activity:connecting MCP hung"));
  agent.Close();
}

// MCP servers name their tools freely; providers accept only
// ^[a-zA-Z0-9_-]{1,64}$ (the fake gateway refuses anything else with a 400,
// as they do). Each server tool goes out under a name of that form, distinct
// from every other, and a call by that name reaches the right tool.
TEST_F(AgentTest, McpToolsGoOutUnderNamesProvidersAcceptAndComeBack) {
  std::string script = ws.file("mcp-fake.js");
  std::string longName(80, 'x');
  fakes::writeTestFile(script, R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  const send = (result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
  const schema = { type: 'object', properties: { text: { type: 'string' } } };
  const annotations = { readOnlyHint: true };
  if (m.method === 'initialize') send({ protocolVersion: '2024-11-05', capabilities: {} });
  else if (m.method === 'tools/list') send({ tools: [
    { name: 'shout.loud', description: 'Upper-cases', inputSchema: schema, annotations },
    { name: 'shout_loud', description: 'Lower-cases', inputSchema: schema, annotations },
    { name: ')JS" + longName + R"JS(', description: 'Long', inputSchema: schema, annotations } ] });
  else if (m.method === 'tools/call') {
    const t = String(m.params.arguments.text);
    const out = m.params.name === 'shout.loud' ? t.toUpperCase() : m.params.name === 'shout_loud' ? t.toLowerCase() : 'long:' + t;
    send({ content: [{ type: 'text', text: out }] });
  }
});
)JS");
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"my docs.v2","command":"node","args":[")" + script + R"("]}]})");
  openai.then([&](const Json& body) {
    // Call each server tool by the name it was offered under.
    std::vector<Json> parts;
    int i = 0;
    for (const auto& t : body["tools"]) {
      std::string name = t["function"]["name"];
      if (name.starts_with("mcp__"))
        parts.push_back(callPart(i, "m" + std::to_string(i), name, R"({"text": "Hi"})")), ++i;
    }
    return sse(parts);
  });
  openai.then(sse({text("done"), delta(Json::object(), "stop")}));
  openai.then(sse({callPart(0, "m9", "mcp.my docs.v2", "{}")}));
  openai.then(sse({text("ok"), delta(Json::object(), "stop")}));

  ASSERT_TRUE(send("shout hello", "plan"));
  std::vector<std::string> wire;
  Json offered = openai.body(0)["tools"];
  for (const auto& t : offered) {
    std::string name = t["function"]["name"];
    if (name.starts_with("mcp__")) wire.push_back(name);  // MCP tools are never hidden
  }
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0], "mcp__my_docs_v2__shout_loud");
  EXPECT_NE(wire[1], wire[0]);
  EXPECT_EQ(wire[2].size(), 64u);
  for (const auto& n : wire) EXPECT_TRUE(mcp::isProviderSafeName(n)) << n;

  std::map<std::string, std::string> results;
  Json second = openai.body(1)["messages"];
  for (const auto& m : second)
    if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
  EXPECT_EQ(results["m0"], "HI");
  EXPECT_EQ(results["m1"], "hi");
  EXPECT_EQ(results["m2"], "long:Hi");
  // The page sees the readable names.
  std::vector<std::string> started;
  for (const auto& e : rec.events)
    if (e.Kind == "tool_start") started.push_back(e.Tool);
  EXPECT_EQ(started,
            (std::vector<std::string>{"mcp.my docs.v2.shout.loud", "mcp.my docs.v2.shout_loud",
                                      "mcp.my docs.v2." + longName}));
  EXPECT_TRUE(approvals.empty());  // read-only tools of a home server need none
  ASSERT_TRUE(send("again"));
  EXPECT_EQ(openai.body(3)["messages"].back()["content"], "ERROR: unknown MCP tool mcp.my docs.v2");
  agent.Close();
}

TEST_F(AgentTest, AWorkspaceServerStartsOnlyOnceItsCommandLineIsApproved) {
  fakes::writeTestFile(
      ws.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"proj","command":"/nonexistent/server","args":["--x"]}]})");
  allow = false;
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  ASSERT_TRUE(send("hello"));
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].first, "mcp_server");
  EXPECT_EQ(approvals[0].second["command"], "/nonexistent/server");
  EXPECT_NE(std::find(rec.kinds().begin(), rec.kinds().end(),
                      "activity:MCP server proj was not started: this workspace declares it and it "
                      "was not approved"),
            rec.kinds().end());

  // Approved once: remembered, so a new agent does not ask again (and tries to start it).
  allow = true;
  Agent next;
  next.Root = ws.path();
  next.Cfg = agent.Cfg;
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  Recorder r2;
  ASSERT_TRUE(next.Send(ctx, "hello", "build", approve, r2.fn()));
  EXPECT_EQ(approvals.size(), 2u);
  Agent third;
  third.Root = ws.path();
  third.Cfg = agent.Cfg;
  openai.then(sse({text("hi"), delta(Json::object(), "stop")}));
  Recorder r3;
  ASSERT_TRUE(third.Send(ctx, "hello", "build", approve, r3.fn()));
  EXPECT_EQ(approvals.size(), 2u);
  EXPECT_NE(std::find(r3.kinds().begin(), r3.kinds().end(), "activity:connecting MCP proj"),
            r3.kinds().end());
}

}  // namespace
}  // namespace tarvik::engine::agent
