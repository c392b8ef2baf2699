// The runner: configuration from a tier, the agent cache, approvals and the
// turn's outcome, against a scripted gateway.
#include "bridge/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <functional>

#include <thread>

#include "bridge/caps.h"
#include "core/appdir.h"
#include "model_stream.h"
#include "test_env.h"

namespace tarvik::bridge {
namespace {

using fakes::callPart;
using fakes::delta;
using fakes::sse;
using fakes::text;

// Modes are trimmed and lowercased first; chat and normal become ask, special becomes research,
// and anything unrecognised, the empty string included, falls through to build.
TEST(BridgeRunner, ModesWindowsAndNames) {
  for (auto [mode, engine] :
       std::vector<std::pair<std::string, std::string>>{{" Chat ", "ask"},
                                                        {"normal", "ask"},
                                                        {"ask", "ask"},
                                                        {"PLAN", "plan"},
                                                        {"special", "research"},
                                                        {"research", "research"},
                                                        {"build", "build"},
                                                        {"advanced", "build"},
                                                        {"custom", "build"},
                                                        {"", "build"}})
    EXPECT_EQ(EngineMode(mode), engine) << mode;
  // Windows are chosen by substring after trim and lowercase, but auto only as the whole name: "
  // AUTO " gets 64000 while autopilot falls to the 32000 default.
  for (auto [model, window] :
       std::vector<std::pair<std::string, int64_t>>{{"DeepSeek-V4-Pro", 128000},
                                                    {"Qwen3.8-27B", 96000},
                                                    {"glm-5.3", 200000},
                                                    {"MiMo-V2.6-Flash", 64000},
                                                    {" AUTO ", 64000},
                                                    {"autopilot", 32000},
                                                    {"llama3", 32000}})
    EXPECT_EQ(contextWindowFor(model), window) << model;
  EXPECT_EQ(LegacyName("Tarvik_Bash"), "run_command");
  EXPECT_EQ(LegacyName("Tarvik_Create_Zip"), "create_zip");
  EXPECT_EQ(LegacyName(" mcp.Docs.Search "), "mcp.docs.search");
  EXPECT_EQ(NormalizeModelKey("  GLM-5.3 "), "glm-5.3");
  EXPECT_TRUE(asksPermission(" Ask "));
  EXPECT_FALSE(asksPermission("auto"));
  EXPECT_FALSE(asksPermission(""));
  // An empty list returns the message unchanged; blank entries are skipped and entries are trimmed
  // before the duplicate check, so " likes tea " and "likes tea" yield one line, in first-seen
  // order.
  EXPECT_EQ(promptWithMemories("hi", {}), "hi");
  EXPECT_EQ(promptWithMemories("hi", {" likes tea ", "", "likes tea", "lives in Shiraz"}),
            "hi\n\n# Things you should know about this user\n- likes tea\n- lives in Shiraz");
}

TEST(BridgeRunner, TheSettingsKeyChangesWithWhatReachesTheEndpoint) {
  ModelConfig m;
  m.model = "llama-local";
  m.apiBaseUrl = "http://127.0.0.1:8080/v1/";
  m.apiKey = "sk-first-key-0001";
  // The key is the first 16 hex characters of a SHA-256 digest, so it cannot contain the dash of
  // "sk-".
  std::string base = ModelSettingsKey(m);
  EXPECT_EQ(base.find("sk-"), std::string::npos);  // a digest, not the key
  ModelConfig same = m;
  // EngineConfig strips the trailing slash and a case-insensitive /v1, so both spellings give the
  // same base URL; the label is not part of the digest.
  same.apiBaseUrl = "http://127.0.0.1:8080/V1";
  same.label = "Renamed";
  EXPECT_EQ(ModelSettingsKey(same), base);
  // Each change alters one input of the digest: the key, the address, the fallback, the backup
  // key, or the features, where "tools" flips the trailing text/tools flag for a model not on the
  // native list.
  std::vector<std::function<void(ModelConfig&)>> changes = {
      [](ModelConfig& c) { c.apiKey = "sk-other-key-0002"; },
      [](ModelConfig& c) { c.apiBaseUrl = "http://127.0.0.1:8081/v1"; },
      [](ModelConfig& c) { c.fallbackModel = "llama-small"; },
      [](ModelConfig& c) { c.backupApiKey = "sk-backup-0003"; },
      [](ModelConfig& c) { c.features = std::vector<std::string>{"tools"}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Every variant starts from a fresh copy of m, so exactly one field differs from the base
    // settings.
    ModelConfig c = m;
    changes[i](c);
    EXPECT_NE(ModelSettingsKey(c), base) << i;
  }
}

TEST(BridgeRunner, NativeToolsAndEngineConfig) {
  // The native list is matched through NormalizeModelKey, so the mixed-case DeepSeek-V4-Flash
  // still matches; features are trimmed and lowercased, and canWriteFiles is the last fallback.
  ModelConfig m;
  m.model = "DeepSeek-V4-Flash";
  EXPECT_TRUE(supportsNativeTools(m));  // on the list, no feature needed
  m.model = "llama3";
  EXPECT_FALSE(supportsNativeTools(m));
  m.features = std::vector<std::string>{"chat", " Tools "};
  EXPECT_TRUE(supportsNativeTools(m));
  m.features = std::vector<std::string>{"chat"};
  m.canWriteFiles = true;
  EXPECT_TRUE(supportsNativeTools(m));

  m.model = "qwen3.8-27b";
  m.fallbackModel = " qwen3.8-27b ";
  m.apiBaseUrl = " https://gw.example/V1/ ";
  m.apiKey = "k";
  auto c = EngineConfig(m);
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.CurrentProvider, "tarvik");
  EXPECT_EQ(c.CurrentModel, "qwen3.8-27b");
  EXPECT_EQ(c.MaxTokens, 8192);
  EXPECT_EQ(c.ContextWindow, 96000);
  EXPECT_EQ(c.MaxIterations, 24);
  auto& p = c.Providers.at("tarvik");
  EXPECT_EQ(p.BaseURL, "https://gw.example");
  EXPECT_EQ(p.Label, "Tarvik Ai");
  EXPECT_EQ(p.Type, "openai");
  EXPECT_EQ(p.APIKey, "k");
  EXPECT_EQ(p.Models, std::vector<std::string>{"qwen3.8-27b"});  // the same fallback adds nothing
  // EngineConfig leaves NativeTools unset; Run sets it to false or resets it at the start of every
  // turn.
  EXPECT_FALSE(p.NativeTools.has_value());
  m.fallbackModel = "glm-5.3";
  EXPECT_EQ(EngineConfig(m).Providers.at("tarvik").Models,
            (std::vector<std::string>{"qwen3.8-27b", "glm-5.3"}));
}

// reply queues one streamed text answer ending with stop. Requests default to the tools feature
// and the ask policy; run records each tool the approve callback sees and answers with allow, and
// no answerer is passed.
class RunnerTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir home, ws, ws2;
  fakes::ScriptedGateway gw{"/v1/chat/completions"};
  CapMemory caps{FilePath("model-caps.json")};
  Runner runner{caps};
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> asked;  // tools the approve callback saw
  bool allow = true;

  // HOME points at a temporary folder, so user-level files such as .tarvik/mcp.json come only from
  // what a test writes there.
  void SetUp() override { iso.env().set("HOME", home.path()); }

  Request request(std::string conversation, std::string workspace,
                  std::string model = "llama-local") {
    Request r;
    r.Model.model = std::move(model);
    r.Model.apiKey = "sk-runner-test-123";
    r.Model.apiBaseUrl = gw.baseUrl() + "/v1";
    r.Model.features = std::vector<std::string>{"tools"};
    r.ConversationID = std::move(conversation);
    r.Mode = "build";
    r.Message = "hello";
    r.Workspace = std::move(workspace);
    r.Permission = "ask";
    return r;
  }
  Result run(const Request& r, const Context& ctx = Context::background()) {
    return runner.Run(
        ctx, [this](std::string_view n, const Json& d) { events.emplace_back(std::string(n), d); },
        [this](const Context&, const std::string& tool, const Json&) {
          asked.push_back(tool);
          return allow;
        },
        nullptr, r);
  }
  void reply(std::string s) { gw.then(sse({text(std::move(s)), delta(Json::object(), "stop")})); }
};

TEST_F(RunnerTest, OneAgentPerConversationReplacedWhenWorkspaceOrModelChanges) {
  reply("first");
  reply("second");
  ASSERT_TRUE(run(request("conv", ws.path())).OK);
  ASSERT_TRUE(run(request("conv", ws.path())).OK);
  EXPECT_EQ(runner.CachedCount(), 1u);
  // The cached agent kept the first turn: the second request carries it.
  Json msgs = gw.body(1)["messages"];
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "first");

  // Changing the workspace, then the model, replaces the agent under the same conversation key:
  // the count stays 1 and each new agent sends only two messages.
  for (auto [workspace, model] : std::vector<std::pair<std::string, std::string>>{
           {ws2.path(), "llama-local"}, {ws2.path(), "other-model"}}) {
    reply("fresh");
    size_t before = gw.requestCount();
    ASSERT_TRUE(run(request("conv", workspace, model)).OK);
    EXPECT_EQ(runner.CachedCount(), 1u);
    EXPECT_EQ(gw.body(before)["messages"].size(), 2u)
        << "a new agent starts with system and user only";
  }

  // No conversation: shared per workspace.
  reply("a");
  // Both an empty and a whitespace-only conversation fall back to "root:" plus the workspace and
  // share one agent, beside the one for conv.
  reply("b");
  ASSERT_TRUE(run(request("", ws.path())).OK);
  ASSERT_TRUE(run(request("  ", ws.path())).OK);
  EXPECT_EQ(runner.CachedCount(), 2u);
  EXPECT_EQ(cacheKey(request(" ", ws.path())), "root:" + ws.path());
}

TEST_F(RunnerTest, ACorrectedKeyOrAddressReachesTheNextTurn) {
  fakes::FakeResponse refused;
  refused.status = 401;
  refused.body = R"({"error":{"message":"invalid api key"}})";
  gw.then(refused);
  // The wrong and the corrected key give different settings digests, so agentFor replaces the
  // agent and the next request carries the new bearer key.
  Request r = request("conv", ws.path());
  r.Model.apiKey = "sk-wrong-key-000";
  EXPECT_FALSE(run(r).OK);
  EXPECT_EQ(gw.headers.back()["authorization"], "Bearer sk-wrong-key-000");

  reply("with the right key");
  r.Model.apiKey = "sk-right-key-111";
  ASSERT_TRUE(run(r).OK);
  EXPECT_EQ(gw.headers.back()["authorization"], "Bearer sk-right-key-111");

  // The same settings written another way keep the agent and its history.
  reply("same agent");
  // Upper-case /V1/ with a slash normalises to the same base, the digest is unchanged and the
  // agent keeps its history, hence more than two messages.
  r.Model.apiBaseUrl = gw.baseUrl() + "/V1/";
  size_t before = gw.requestCount();
  ASSERT_TRUE(run(r).OK);
  EXPECT_GT(gw.body(before)["messages"].size(), 2u);

  // A corrected address: the turn goes to the new server.
  fakes::ScriptedGateway moved{"/v1/chat/completions"};
  moved.then(sse({text("from the right server"), delta(Json::object(), "stop")}));
  // A new address changes the digest: the turn goes only to the moved server, gw receives nothing
  // more, and the replacement keeps the count at 1.
  r.Model.apiBaseUrl = moved.baseUrl() + "/v1";
  ASSERT_TRUE(run(r).OK);
  EXPECT_EQ(moved.requestCount(), 1u);
  EXPECT_EQ(gw.requestCount(), before + 1);
  EXPECT_EQ(runner.CachedCount(), 1u);
}

TEST_F(RunnerTest, AWrongAddressOrALongPromptNeverDemotesAndNewSettingsForgive) {
  fakes::FakeResponse notFound;
  notFound.status = 404;
  notFound.body = "404 page not found";
  fakes::FakeResponse tooLong;
  tooLong.status = 400;
  tooLong.body =
      R"({"error":{"message":"maximum context length is 4096 tokens; tools and messages use 5000"}})";
  // A 404 and a context-length 400, each twice, fail their turns, yet the test expects nothing in
  // the capability report: these errors must not count against tools.
  for (auto* f : {&notFound, &notFound, &tooLong, &tooLong}) {
    gw.then(*f);
    EXPECT_FALSE(run(request("w", ws.path())).OK);
  }
  EXPECT_TRUE(caps.CapReport().empty());

  // Demoted by refusals of its tools; then the user changes its key.
  fakes::FakeResponse rejected;
  rejected.status = 400;
  rejected.body = R"({"error":{"message":"tools not supported"}})";
  // Two refusals of tools demote this model under its current settings key; the new key makes a
  // new digest, so the next turn sends tools again and the report is empty afterwards.
  gw.then(rejected);
  gw.then(rejected);
  Request r = request("d", ws.path());
  EXPECT_FALSE(run(r).OK);
  EXPECT_FALSE(run(r).OK);
  EXPECT_TRUE(caps.NoTools(r.Model.model, ModelSettingsKey(r.Model)));
  r.Model.apiKey = "sk-another-key-222";
  reply("tools again");
  size_t before = gw.requestCount();
  ASSERT_TRUE(run(r).OK);
  EXPECT_TRUE(gw.body(before).contains("tools"));
  EXPECT_TRUE(caps.CapReport().empty());
}

TEST_F(RunnerTest, EvictionByCountAndIdleTime) {
  // With a limit of two, the third conversation forces out a, the entry with the oldest lastUse,
  // in agentFor's room-making loop.
  runner.maxAgents = 2;
  for (std::string c : {"a", "b", "c"}) {
    reply("ok");
    ASSERT_TRUE(run(request(c, ws.path())).OK);
  }
  EXPECT_EQ(runner.CachedCount(), 2u);
  // "a" was the least recently used: a new turn for it starts afresh.
  reply("again");
  size_t before = gw.requestCount();
  ASSERT_TRUE(run(request("a", ws.path())).OK);
  EXPECT_EQ(gw.body(before)["messages"].size(), 2u);

  // A zero idle limit plus a short sleep makes every cached agent's idle time strictly positive,
  // so evictLocked drops them all before z's agent is made, leaving one.
  runner.maxIdle = std::chrono::milliseconds(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reply("alone");
  ASSERT_TRUE(run(request("z", ws.path())).OK);
  EXPECT_EQ(runner.CachedCount(), 1u);
}

TEST_F(RunnerTest, ApprovalsFollowThePolicy) {
  auto write = [&](std::string file) {
    gw.then(sse(
        {callPart(0, "w1", "Tarvik_Write_File", Json{{"path", file}, {"content", "x"}}.dump())}));
    reply("done");
  };
  // Under the ask policy with allow false, the approver passes the page name write_file to the
  // callback and is refused; the turn still succeeds because the model then replies done.
  write("a.txt");
  allow = false;
  auto r = run(request("p", ws.path()));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(asked, std::vector<std::string>{"write_file"});
  EXPECT_FALSE(fakes::readTestFile(ws.file("a.txt")) == "x");

  // Any other policy approves the model's calls without asking.
  write("b.txt");
  auto req = request("p", ws.path());
  // With the auto policy the approver returns true without calling the callback, so asked keeps
  // its single entry and b.txt is written.
  req.Permission = "auto";
  ASSERT_TRUE(run(req).OK);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(fakes::readTestFile(ws.file("b.txt")), "x");
  EXPECT_EQ(r.Iterations, 1);
}

TEST_F(RunnerTest, AWorkspacesOwnServerIsAskedForEvenWhenCallsAreApprovedAutomatically) {
  // A server declared in the workspace's own mcp.json goes to the callback as mcp_server even
  // under auto; allow is false, so it is refused and the turn still succeeds.
  fakes::writeTestFile(ws.file(".tarvik/mcp.json"),
                       R"({"servers":[{"name":"proj","command":"/nonexistent/server"}]})");
  allow = false;
  reply("hi");
  auto req = request("m", ws.path());
  req.Permission = "auto";
  ASSERT_TRUE(run(req).OK);
  EXPECT_EQ(asked, std::vector<std::string>{"mcp_server"});
}

TEST_F(RunnerTest, FailuresStoppedTurnsAndTheCapabilityMemory) {
  fakes::FakeResponse rejected;
  rejected.status = 400;
  rejected.body = R"({"error":{"message":"tools not supported"}})";
  gw.then(rejected);
  // The report is keyed by the normalised name, so Picky-Model appears as picky-model; one refusal
  // records a failure and the second demotes the model.
  auto r = run(request("f", ws.path(), "Picky-Model"));
  EXPECT_FALSE(r.OK);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(caps.CapReport()["picky-model"].Failures, 1);
  gw.then(rejected);
  EXPECT_FALSE(run(request("f", ws.path(), "Picky-Model")).OK);
  EXPECT_TRUE(caps.NoTools("picky-model"));

  // The cached agent now drives tools through the text protocol.
  reply("plain");
  size_t before = gw.requestCount();
  ASSERT_TRUE(run(request("f", ws.path(), "Picky-Model")).OK);
  EXPECT_FALSE(gw.body(before).contains("tools"));

  // The context is cancelled before Run: the onCancel hook fires at once, the wait sees done, and
  // Run returns Stopped. without sending anything.
  Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto stopped = run(request("f", ws.path(), "Picky-Model"), cancelled);
  EXPECT_FALSE(stopped.OK);
  EXPECT_EQ(stopped.Error, "Stopped.");
}

// A node script that serves MCP over its standard streams and writes its
// process id to `pidFile`.
void writeMcpServer(const std::string& script, const std::string& pidFile) {
  // The script writes its pid first, then answers initialize and tools/list with one JSON-RPC line
  // each, ignoring messages without an id.
  fakes::writeTestFile(
      script, "require('fs').writeFileSync(" + Json(pidFile).dump() + R"JS(, String(process.pid));
const rl = require('readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  const send = (result) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }) + '\n');
  if (m.method === 'initialize') send({ protocolVersion: '2024-11-05', capabilities: {} });
  else if (m.method === 'tools/list') send({ tools: [] });
});
)JS");
}

// Polls up to 200 times, 10 ms apart; returns false as soon as kill with signal 0 fails or the
// file is empty, true only if the process outlasts every check.
bool processAlive(const std::string& pidFile) {
  std::string pid = fakes::readTestFile(pidFile);
  if (pid.empty()) return false;
  for (int i = 0; i < 200; ++i) {
    if (kill(std::stoi(pid), 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(RunnerTest, ReplacedAndEvictedAgentsEndTheirServers) {
  std::string script = home.file("mcp.js"), pidFile = home.file("pid");
  writeMcpServer(script, pidFile);
  // This user-level config makes each new agent start the node server, which rewrites the pid
  // file.
  fakes::writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"s","command":"node","args":[)" + Json(script).dump() + "]}]}");
  reply("one");
  ASSERT_TRUE(run(request("mcp", ws.path())).OK);
  std::string first = fakes::readTestFile(pidFile);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(kill(std::stoi(first), 0) == 0);

  reply("two");
  // The workspace change retires the old agent while no turn is running, so it is closed at once
  // and its server must end.
  ASSERT_TRUE(run(request("mcp", ws2.path())).OK);  // replaced: the old server ends
  std::string second = fakes::readTestFile(pidFile);
  EXPECT_NE(second, first);
  // processAlive reads the pid from the file, so the old pid is written back before checking it.
  fakes::writeTestFile(pidFile, first);
  EXPECT_FALSE(processAlive(pidFile));

  runner.maxIdle = std::chrono::milliseconds(0);
  reply("three");
  // With a zero idle limit, the new conversation's eviction pass retires the ws2 agent, whose
  // server must then end too.
  ASSERT_TRUE(run(request("other", ws.path())).OK);  // the idle one is evicted
  fakes::writeTestFile(pidFile, second);
  EXPECT_FALSE(processAlive(pidFile));
}

}  // namespace
}  // namespace tarvik::bridge
