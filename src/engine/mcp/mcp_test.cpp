#include "engine/mcp/mcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "child_process.h"
#include "core/appdir.h"
#include "core/text.h"
#include "loopback.h"
#include "test_env.h"

namespace tarvik::engine::mcp {
namespace {

namespace fs = std::filesystem;
using fakes::readTestFile;
using fakes::TempDir;
using fakes::writeTestFile;

std::string peersDir() {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/mcp-peers/node_modules";
}
std::string everythingServer() { return peersDir() + "/@modelcontextprotocol/server-everything/dist/index.js"; }
std::string filesystemServer() { return peersDir() + "/@modelcontextprotocol/server-filesystem/dist/index.js"; }

// A small scripted MCP server: a banner, notifications and a request of its
// own before each answer, error output, and tools that echo, answer big,
// hang or exit.
constexpr const char* kFakeServer = R"JS(
const readline = require('readline');
process.stdout.write('fake server starting\n');
process.stderr.write('fake: started pid ' + process.pid + '\n');
const rl = readline.createInterface({ input: process.stdin });
let own = 1000;
function send(m) { process.stdout.write(JSON.stringify(m) + '\n'); }
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === undefined) { send({ jsonrpc: '2.0', method: 'notifications/message', params: { got: m } }); return; }
  if (m.id === undefined) return;
  send({ jsonrpc: '2.0', method: 'notifications/progress', params: {} });
  send({ jsonrpc: '2.0', id: m.id + 500, result: { wrong: true } });
  if (m.method === 'initialize') { send({ jsonrpc: '2.0', id: own++, method: 'roots/list' }); send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2024-11-05', capabilities: {} } }); return; }
  if (m.method === 'tools/list') { send({ jsonrpc: '2.0', id: m.id, result: { tools: [ { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }, { name: 'hang', description: 'Never answers', inputSchema: {} } ] } }); return; }
  if (m.method === 'tools/call') {
    const a = m.params.arguments || {};
    if (m.params.name === 'hang') return;
    if (m.params.name === 'fail') { send({ jsonrpc: '2.0', id: m.id, error: { code: -32000, message: 'tool broke' } }); return; }
    if (m.params.name === 'big') { send({ jsonrpc: '2.0', id: m.id, result: { content: [ { type: 'text', text: 'x'.repeat(a.size) } ] } }); return; }
    send({ jsonrpc: '2.0', id: m.id, result: { content: [ { type: 'text', text: 'echo: ' + a.message } ] } });
  }
});
)JS";

// The fake server's pid, from the line it writes to its error output first.
std::vector<pid_t> serverPids(Client& c) {
  for (int i = 0; i < 200; ++i) {
    auto pids = fakes::pidsIn(c.recentStderr());
    if (!pids.empty()) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class McpTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  TempDir dir;
  std::string script = dir.file("fake-server.js");
  void SetUp() override { writeTestFile(script, kFakeServer); }
};

TEST_F(McpTest, ListedServersMergeByNameInPriorityOrder) {
  TempDir home;
  iso.env().set("HOME", home.path());
  TempDir ws;
  writeTestFile(ws.file(".tarvik/mcp.json"),
                R"({"servers":[{"name":"Docs","command":"docs-proj"},{"name":"  ","command":"skipped"},{"name":"git","command":"g"}]})");
  writeTestFile(home.file(".tarvik/mcp.json"), R"({"servers":[{"name":"docs","command":"docs-home"},{"name":"web","url":"http://x/mcp"}]})");
  ASSERT_TRUE(writeRegistry(appRegistryPath(), {{"DOCS", "docs-app", {}, ""}, {"app-only", "a", {"--x"}, ""}}));

  auto listed = ListServers(ws.path());
  std::vector<std::string> got;
  for (auto& s : listed) got.push_back(s.server.Name + "/" + s.server.Command + s.server.URL + "/" + s.source);
  EXPECT_EQ(got, (std::vector<std::string>{"Docs/docs-proj/project", "git/g/project", "web/http://x/mcp/cli",
                                           "app-only/a/app"}));
  EXPECT_EQ(listed[0].origin, ws.file(".tarvik/mcp.json"));
  EXPECT_EQ(Discover(ws.path()).size(), 4u);

  // A corrupt file contributes nothing; the others still list.
  writeTestFile(home.file(".tarvik/mcp.json"), "{not json");
  EXPECT_EQ(ListServers(ws.path()).size(), 3u);
  EXPECT_EQ(ListServers("").size(), 2u);  // no workspace: home (now empty) and app

  EXPECT_EQ(readTestFile(appRegistryPath()),
            "{\n  \"servers\": [\n    {\n      \"name\": \"DOCS\",\n      \"command\": \"docs-app\"\n    },\n    {\n"
            "      \"name\": \"app-only\",\n      \"command\": \"a\",\n      \"args\": [\n        \"--x\"\n      ]\n    }\n"
            "  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(appRegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpTest, ProjectServersNeedAnApprovalOfTheirExactCommandLine) {
  TempDir ws;
  Server s{"tools", "node", {"server.js"}, ""};
  EXPECT_FALSE(isApproved(ws.path(), s));
  ASSERT_TRUE(rememberApproval(ws.path(), s));
  EXPECT_TRUE(isApproved(ws.path(), s));
  ASSERT_TRUE(rememberApproval(ws.path(), s));  // asked once, kept once
  Server changed = s;
  changed.Args = {"server.js", "--evil"};
  EXPECT_FALSE(isApproved(ws.path(), changed));
  TempDir other;
  EXPECT_FALSE(isApproved(other.path(), s));
  struct stat st;
  ASSERT_EQ(::stat(FilePath("mcp-approvals.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpTest, ClientSkipsNoiseAnswersServerRequestsAndMatchesIds) {
  Context ctx;
  auto client = Client::Start(ctx, "fake", "node", {script}, "");
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "echo");
  EXPECT_EQ((*tools)[0].InputSchema, Json({{"type", "object"}}));

  auto echoed = (*client)->Call(ctx, "echo", {{"message", "hi <b>"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, R"([{"text":"echo: hi \u003cb\u003e","type":"text"}])");

  auto failed = (*client)->Call(ctx, "fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MCP -32000: tool broke");

  // Far beyond the old 64 KiB line limit.
  auto big = (*client)->Call(ctx, "big", {{"size", 3 << 20}});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), (3u << 20) + 27);  // [{"text":"…","type":"text"}]
  EXPECT_NE((*client)->recentStderr().find("fake: started pid"), std::string::npos);
  EXPECT_TRUE((*client)->Close());
  EXPECT_FALSE((*client)->alive());
}

TEST_F(McpTest, ACancelledCallEndsWithinAMomentAndTakesTheServerWithIt) {
  Context ctx;
  auto client = Client::Start(ctx, "fake", "node", {script}, "");
  ASSERT_TRUE(client) << client.error().message();
  auto pids = serverPids(**client);
  ASSERT_EQ(pids.size(), 1u);

  Context turn = Context::withCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    turn.cancel();
  });
  auto start = Clock::now();
  auto r = (*client)->Call(turn, "hang", Json::object());
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled()) << r.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(300));
  EXPECT_TRUE(fakes::waitProcessesGone(pids, 2000));
  EXPECT_FALSE((*client)->alive());
  auto after = (*client)->Call(ctx, "echo", {{"message", "x"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "MCP server closed its output");
}

TEST_F(McpTest, TheServerEndsWithItsLifetime) {
  Context lifetime = Context::withCancel(Context());
  auto client = Client::Start(lifetime, "fake", "node", {script}, "");
  ASSERT_TRUE(client) << client.error().message();
  auto pids = serverPids(**client);
  ASSERT_EQ(pids.size(), 1u);
  lifetime.cancel();
  EXPECT_TRUE(fakes::waitProcessesGone(pids, 2000));
}

TEST_F(McpTest, ProbeAnswers) {
  Context ctx;
  Probe ok = ProbeServer(ctx, {"fake", "node", {script}, ""});
  EXPECT_TRUE(ok.Reachable) << ok.Error;
  EXPECT_EQ(ok.Tools, (std::vector<std::string>{"echo", "hang"}));
  EXPECT_EQ(encodeJSON(toJSON(Probe{"n", false, {}, 0, 12, "e", ""})),
            R"({"name":"n","reachable":false,"toolCount":0,"elapsedMs":12,"error":"e"})");

  Probe exits = ProbeServer(ctx, {"quits", "sh", {"-c", "echo 'cannot open config.toml' >&2; exit 1"}, ""});
  EXPECT_FALSE(exits.Reachable);
  EXPECT_EQ(exits.Error,
            "the plugin exited immediately. It probably could not start. Its last error output:\ncannot open config.toml");
  EXPECT_EQ(exits.Stderr, "cannot open config.toml");

  Probe silent = ProbeServer(ctx, {"silent", "sh", {"-c", "exit 0"}, ""});
  EXPECT_EQ(silent.Error,
            "the plugin exited immediately. It probably could not start. This app discards the plugin's own error "
            "output; run `sh -c exit 0` in a terminal to see why.");

  Probe missing = ProbeServer(ctx, {"nope", "/nonexistent/mcp-server", {"--flag"}, ""});
  EXPECT_EQ(missing.Error,
            "'/nonexistent/mcp-server' was not found. Check the path, and on Windows that it includes the file "
            "extension. This app discards the plugin's own error output; run `/nonexistent/mcp-server --flag` in a "
            "terminal to see why.");

  auto start = Clock::now();
  Probe hung = ProbeServer(ctx, {"hung", "sleep", {"60"}, ""}, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(hung.Error,
            "the plugin did not answer within 300ms. It is probably hung, or waiting for input. This app discards "
            "the plugin's own error output; run `sleep 60` in a terminal to see why.");

  EXPECT_EQ(ProbeServer(ctx, {"blank", " ", {}, ""}).Error, "this plugin has no command set");
}

TEST_F(McpTest, ACommandMissingFromPathIsFoundThroughTheLoginShell) {
  // The login shell knows a folder the program's own PATH lacks.
  TempDir bin;
  writeTestFile(bin.file("my-mcp-server"), std::string("#!/bin/sh\nexec node ") + script + "\n");
  ::chmod(bin.file("my-mcp-server").c_str(), 0755);
  writeTestFile(bin.file("login-shell"), "#!/bin/sh\nprintf '%s' '" + bin.path() + ":/usr/local/bin:/usr/bin:/bin'\n");
  ::chmod(bin.file("login-shell").c_str(), 0755);
  iso.env().set("SHELL", bin.file("login-shell"));
  Context ctx;
  auto client = Client::Start(ctx, "mine", "my-mcp-server", {}, "");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->Tools(ctx));
}

TEST_F(McpTest, RealServersOverStandardStreams) {
  if (!fs::exists(everythingServer())) GTEST_SKIP() << "run scripts/setup to install the MCP test servers";
  Context ctx;
  auto everything = Client::Start(ctx, "everything", "node", {everythingServer(), "stdio"}, "");
  ASSERT_TRUE(everything) << everything.error().message();
  auto tools = (*everything)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  bool hasEcho = std::any_of(tools->begin(), tools->end(), [](const Tool& t) { return t.Name == "echo"; });
  EXPECT_TRUE(hasEcho);
  auto echoed = (*everything)->Call(ctx, "echo", {{"message", "hello"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_NE(echoed->find("hello"), std::string::npos) << *echoed;
  std::string longText(100 * 1024, 'q');
  auto big = (*everything)->Call(ctx, "echo", {{"message", longText}});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_NE(big->find(longText), std::string::npos);
  (void)(*everything)->Close();

  TempDir shared;
  auto files = Client::Start(ctx, "fs", "node", {filesystemServer(), shared.path()}, "");
  ASSERT_TRUE(files) << files.error().message();
  auto wrote = (*files)->Call(ctx, "write_file", {{"path", shared.file("note.txt")}, {"content", "from mcp"}});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(readTestFile(shared.file("note.txt")), "from mcp");
  writeTestFile(shared.file("given.txt"), "given content");
  auto read = (*files)->Call(ctx, "read_text_file", {{"path", shared.file("given.txt")}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_NE(read->find("given content"), std::string::npos) << *read;
}

TEST_F(McpTest, RealServerOverStreamableHttp) {
  if (!fs::exists(everythingServer())) GTEST_SKIP() << "run scripts/setup to install the MCP test servers";
  // A port free when asked can be taken before the server binds it (other
  // tests run beside this one): then the server exits, and another port is
  // tried.
  std::unique_ptr<fakes::ChildProcess> server;
  std::string url;
  Context ctx;
  Result<std::unique_ptr<Client>> client = fail("not started");
  for (int attempt = 0; attempt < 3 && !client; ++attempt) {
    int port = fakes::freeLoopbackPort();
    server = std::make_unique<fakes::ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", everythingServer(), "streamableHttp"},
        std::map<std::string, std::string>{{"PORT", std::to_string(port)}});
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    for (int i = 0; i < 100 && !client; ++i) {
      client = Client::Start(ctx, "remote", "", {}, url);
      if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_GT(tools->size(), 3u);
  auto echoed = (*client)->Call(ctx, "echo", {{"message", "over http"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_NE(echoed->find("over http"), std::string::npos);
  EXPECT_TRUE((*client)->Close());

  Probe p = ProbeServer(ctx, {"remote", "", {}, url});
  EXPECT_TRUE(p.Reachable) << p.Error;
  EXPECT_GT(p.ToolCount, 3);
}

}  // namespace
}  // namespace tarvik::engine::mcp
