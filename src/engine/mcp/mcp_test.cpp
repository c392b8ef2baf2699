/*
 * Tests the MCP client layer end to end: how server lists merge and approvals are kept, the
 * JSON-RPC client over standard streams and streamable HTTP, form answers, protocol version
 * checks, cancellation and timeouts, process cleanup, probing, PATH lookup through the login
 * shell, and OAuth sign-in. Most tests use the McpTest fixture, which isolates the app directory
 * and writes kFakeServer to a temp file before each test. A test then starts a Client with
 * Client::Start and drives it through Tools, Call and Resources, checking results and the fake
 * server's own record of what it saw. Tests that need real servers or the external test client
 * skip themselves when those are absent.
 */
#include "engine/mcp/mcp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "core/appdir.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/mcp/oauth.h"
#include "engine/secrets/secrets.h"
#include "fake_server.h"
#include "loopback.h"
#include "test_env.h"

namespace tarvik::engine::mcp {
namespace {

namespace fs = std::filesystem;
using fakes::readTestFile;
using fakes::TempDir;
using fakes::writeTestFile;

// Builds the folder of installed test servers from TARVIK_SOURCE_DIR, falling back to the working
// directory; with the variable unset this gives "./tests/mcp-peers/node_modules".
std::string peersDir() {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/mcp-peers/node_modules";
}
// The tests that use this path first check that it exists and skip if it does not.
std::string everythingServer() {
  return peersDir() + "/@modelcontextprotocol/server-everything/dist/index.js";
}
std::string filesystemServer() {
  return peersDir() + "/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// A small scripted MCP server: a banner, notifications, error output, a
// ping of its own before each answer, and tools that echo, fail, answer big,
// hang, ask the user, report progress, ask for roots and change the list.
constexpr const char* kFakeServer = R"JS(
const readline = require('readline');
process.stdout.write('fake server starting\n');
process.stderr.write('fake: started pid ' + process.pid + '\n');
const rl = readline.createInterface({ input: process.stdin });
let own = 1000;
const waiting = {};
const seen = { cancelled: [], pings: [], initialize: null };
let extraTool = false;
function send(m) { process.stdout.write(JSON.stringify(m) + '\n'); }
function ask(method, params, then) { const id = own++; waiting[id] = then; send({ jsonrpc: '2.0', id, method, params }); }
function answer(id, result) { send({ jsonrpc: '2.0', id, result }); }
function text(id, t, extra) { answer(id, Object.assign({ content: [ { type: 'text', text: t } ] }, extra || {})); }
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method === undefined) { const w = waiting[m.id]; delete waiting[m.id]; if (w) w(m); return; }
  if (m.method === 'notifications/cancelled') { seen.cancelled.push(m.params); return; }
  if (m.id === undefined) return;
  send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'working' } });
  send({ jsonrpc: '2.0', id: m.id + 500, result: { wrong: true } });
  ask('ping', {}, (r) => { seen.pings.push(r); handle(m); });
});
function handle(m) {
  if (m.method === 'initialize') {
    seen.initialize = m.params;
    const v = process.env.FAKE_VERSION || m.params.protocolVersion;
    answer(m.id, { protocolVersion: v, capabilities: { tools: { listChanged: true } }, serverInfo: { name: 'fake', version: '1' } });
    return;
  }
  if (m.method === 'tools/list') {
    const tools = [ { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' }, annotations: { readOnlyHint: true } },
                    { name: 'hang', description: 'Never answers', inputSchema: {} } ];
    if (extraTool) tools.push({ name: 'added', description: 'New', inputSchema: {} });
    answer(m.id, { tools });
    return;
  }
  if (m.method !== 'tools/call') return;
  const a = m.params.arguments || {};
  const token = m.params._meta && m.params._meta.progressToken;
  switch (m.params.name) {
    case 'hang': return;
    case 'fail': send({ jsonrpc: '2.0', id: m.id, error: { code: -32000, message: 'tool broke' } }); return;
    case 'refuse': text(m.id, 'ENOENT: no such file', { isError: true }); return;
    case 'big': text(m.id, 'x'.repeat(a.size)); return;
    case 'seen': text(m.id, JSON.stringify(seen)); return;
    case 'mixed':
      answer(m.id, { content: [ { type: 'text', text: 'a chart' }, { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
                                { type: 'resource_link', uri: 'file:///r.txt', name: 'r' } ],
                     structuredContent: { total: 3 } });
      return;
    case 'form':
      ask('elicitation/create', { message: 'Who are you?', requestedSchema: { type: 'object', properties: { name: { type: 'string', default: 'Ann' } } } },
          (r) => text(m.id, JSON.stringify(r.result)));
      return;
    case 'roots': ask('roots/list', {}, (r) => text(m.id, JSON.stringify(r.result))); return;
    case 'slow':
      for (let i = 1; i <= 3; i++) send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: i, total: 3, message: 'step ' + i } });
      send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 'not-ours', progress: 9 } });
      text(m.id, 'slow done');
      return;
    case 'grow': extraTool = true; send({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }); text(m.id, 'grown'); return;
    default: text(m.id, 'echo: ' + a.message);
  }
}
)JS";

// Builds a Server that runs as a local command. The fourth field is the URL, left empty here; the
// HTTP tests fill it and leave the command empty instead.
Server local(std::string name, std::string command, std::vector<std::string> args) {
  return Server{std::move(name), std::move(command), std::move(args), ""};
}

// The fake server's pid, from the line it writes to its error output first.
std::vector<pid_t> serverPids(Client& c) {
  // The server writes its pid to error output some time after start, so this polls up to 200
  // times, 10 ms apart (about 2 s), and returns an empty list if no pid shows up.
  for (int i = 0; i < 200; ++i) {
    auto pids = fakes::pidsIn(c.recentStderr());
    if (!pids.empty()) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Each test gets an isolated app directory and environment through iso, and a temp folder through
// dir. script is initialised from dir, so dir must stay declared before script.
class McpTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  TempDir dir;
  std::string script = dir.file("fake-server.js");
  // Writes the scripted server fresh before every test, so each test runs node on its own copy.
  void SetUp() override { writeTestFile(script, kFakeServer); }
};

// Three sources are merged: the workspace file (source "project"), the home file ("cli") and the
// app registry ("app"). Names match without regard to case, and the first source wins, so project
// "Docs" shadows home "docs" and app "DOCS".
TEST_F(McpTest, ListedServersMergeByNameInPriorityOrder) {
  TempDir home;
  iso.env().set("HOME", home.path());
  TempDir ws;
  // The second entry's name is only spaces, and the expected list shows that such an entry is
  // dropped.
  writeTestFile(
      ws.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"Docs","command":"docs-proj"},{"name":"  ","command":"skipped"},{"name":"git","command":"g"}]})");
  writeTestFile(
      home.file(".tarvik/mcp.json"),
      R"({"servers":[{"name":"docs","command":"docs-home"},{"name":"web","url":"http://x/mcp"}]})");
  ASSERT_TRUE(writeRegistry(appRegistryPath(),
                            {{"DOCS", "docs-app", {}, ""}, {"app-only", "a", {"--x"}, ""}}));

  auto listed = ListServers(ws.path());
  std::vector<std::string> got;
  for (auto& s : listed)
    got.push_back(s.server.Name + "/" + s.server.Command + s.server.URL + "/" + s.source);
  // Command and URL are joined with nothing between them because only one of the two is set per
  // entry; "web" has only a URL.
  EXPECT_EQ(got, (std::vector<std::string>{"Docs/docs-proj/project", "git/g/project",
                                           "web/http://x/mcp/cli", "app-only/a/app"}));
  // origin records the file that each entry came from.
  EXPECT_EQ(listed[0].origin, ws.file(".tarvik/mcp.json"));
  EXPECT_EQ(Discover(ws.path()).size(), 4u);

  // A corrupt file contributes nothing; the others still list.
  writeTestFile(home.file(".tarvik/mcp.json"), "{not json");
  // The three left are Docs, git and app-only; the app's DOCS is still shadowed by the project's
  // Docs.
  EXPECT_EQ(ListServers(ws.path()).size(), 3u);
  EXPECT_EQ(ListServers("").size(), 2u);  // no workspace: home (now empty) and app

  // The registry is written as JSON with two-space indents and no trailing newline. Empty args and
  // the empty URL are left out.
  EXPECT_EQ(readTestFile(appRegistryPath()),
            "{\n  \"servers\": [\n    {\n      \"name\": \"DOCS\",\n      \"command\": "
            "\"docs-app\"\n    },\n    {\n"
            "      \"name\": \"app-only\",\n      \"command\": \"a\",\n      \"args\": [\n        "
            "\"--x\"\n      ]\n    }\n"
            "  ]\n}");
  // Only the permission bits are compared, masked with 0777, so the file type bits in st_mode do
  // not matter.
  struct stat st;
  ASSERT_EQ(::stat(appRegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An approval is tied to both the workspace and the exact command line.
TEST_F(McpTest, ProjectServersNeedAnApprovalOfTheirExactCommandLine) {
  TempDir ws;
  Server s{"tools", "node", {"server.js"}, ""};
  EXPECT_FALSE(isApproved(ws.path(), s));
  ASSERT_TRUE(rememberApproval(ws.path(), s));
  EXPECT_TRUE(isApproved(ws.path(), s));
  ASSERT_TRUE(rememberApproval(ws.path(), s));  // asked once, kept once
  Server changed = s;
  // Adding one argument makes a different command line, so the earlier approval no longer counts.
  changed.Args = {"server.js", "--evil"};
  EXPECT_FALSE(isApproved(ws.path(), changed));
  TempDir other;
  // The same server in another workspace is not approved.
  EXPECT_FALSE(isApproved(other.path(), s));
  struct stat st;
  // Approvals live in mcp-approvals.json under the app directory, and the file is private to its
  // owner.
  ASSERT_EQ(::stat(FilePath("mcp-approvals.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Before each answer the fake server writes a log notification, a reply to an id 500 above the
// request's own, and a ping of its own. The client has to ignore the stray reply, answer the ping,
// and still match the real answer by id.
TEST_F(McpTest, ClientSkipsNoiseAnswersServerRequestsAndMatchesIds) {
  Context ctx;
  auto client = Client::Start(ctx, local("fake", "node", {script}));
  ASSERT_TRUE(client) << client.error().message();
  // The fake server echoes back whatever version the client asks for unless FAKE_VERSION is set,
  // so this is the version the client offers.
  EXPECT_EQ((*client)->protocolVersion(), "2025-11-25");
  auto tools = (*client)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  // Only echo and hang are listed, because extraTool stays false until "grow" is called.
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "echo");
  EXPECT_EQ((*tools)[0].InputSchema, Json({{"type", "object"}}));
  // readOnly comes from annotations.readOnlyHint, which echo sets; hang has no annotations.
  EXPECT_TRUE((*tools)[0].readOnly());
  EXPECT_FALSE((*tools)[1].readOnly());

  // The markup in the argument comes back unchanged, so arguments pass through without escaping.
  auto echoed = (*client)->Call(ctx, "echo", {{"message", "hi <b>"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->text, "echo: hi <b>");
  EXPECT_FALSE(echoed->isError);

  // A JSON-RPC error turns into a failed Result whose message is "MCP <code>: <message>".
  auto failed = (*client)->Call(ctx, "fail", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MCP -32000: tool broke");

  // A tool that ran and failed is a result marked as an error.
  auto refused = (*client)->Call(ctx, "refuse", Json::object());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->isError);
  EXPECT_EQ(refused->text, "ENOENT: no such file");

  // Far beyond the old 64 KiB line limit.
  auto big = (*client)->Call(ctx, "big", {{"size", 3 << 20}});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->text.size(), 3u << 20);

  // The server's pings were answered, and the handshake said what we offer.
  auto seen = (*client)->Call(ctx, "seen", Json::object());
  ASSERT_TRUE(seen) << seen.error().message();
  Json got = parseJSON(seen->text).value();
  // Each request with an id gets one ping before it is handled: initialize, tools/list, echo,
  // fail, refuse, big and seen make seven, and the ping for seen is recorded before seen reports.
  ASSERT_GE(got["pings"].size(), 5u);
  for (const auto& p : got["pings"]) EXPECT_EQ(p["result"], Json::object()) << p;
  EXPECT_EQ(got["initialize"]["protocolVersion"], "2025-11-25");
  // This is what the client advertises: form elicitation and roots.
  EXPECT_EQ(got["initialize"]["capabilities"],
            Json::parse(R"({"elicitation":{"form":{}},"roots":{}})"));
  // recentStderr keeps the tail of the server's error output, which here holds the pid line
  // written at start.
  EXPECT_NE((*client)->recentStderr().find("fake: started pid"), std::string::npos);
  EXPECT_TRUE((*client)->Close());
  EXPECT_FALSE((*client)->alive());
}

// Only text parts are copied as they are; other parts become placeholders in the text and are kept
// apart as well.
TEST_F(McpTest, ContentOtherThanTextIsNamedAndStructuredContentGoesBesideIt) {
  Context ctx;
  auto client = Client::Start(ctx, local("fake", "node", {script}));
  ASSERT_TRUE(client) << client.error().message();
  auto mixed = (*client)->Call(ctx, "mixed", Json::object());
  ASSERT_TRUE(mixed) << mixed.error().message();
  // Text parts are joined by newlines. An image becomes "[image <mime>, <size> bytes]" and a
  // resource link becomes "[resource <uri> (<name>)]". Structured content follows after a blank
  // line.
  EXPECT_EQ(mixed->text,
            "a chart\n[image image/png, 8 bytes]\n[resource file:///r.txt (r)]\n\nStructured "
            "content: {\"total\":3}");
  ASSERT_EQ(mixed->images.size(), 1u);
  EXPECT_EQ(mixed->images[0].mimeType, "image/png");
  // The image data is kept in the encoded form in which it arrived.
  EXPECT_EQ(mixed->images[0].data, "iVBORw0KGgo=");
  EXPECT_EQ(mixed->structured, Json({{"total", 3}}));
}

TEST_F(McpTest, TheServerMayAskForFormsRootsAndReportProgressDuringACall) {
  Context ctx;
  StartOptions opts;
  // The root has a space in it, so the roots answer below shows that space percent-encoded in the
  // URI and the last path part used as the name.
  opts.root = "/home/me/my project";
  auto client = Client::Start(ctx, local("fake", "node", {script}), opts);
  ASSERT_TRUE(client) << client.error().message();

  // Without a form handler every form is cancelled.
  auto cancelled = (*client)->Call(ctx, "form", Json::object());
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->text, R"({"action":"cancel"})");

  CallOptions call;
  std::vector<std::string> asked;
  call.elicit = [&](const Elicitation& e) {
    asked.push_back(e.message);
    // withDefaults fills the schema's default into the empty content, so the answer carries name
    // "Ann".
    return ElicitAnswer{"accept", withDefaults(e.schema, Json::object())};
  };
  auto accepted = (*client)->Call(ctx, "form", Json::object(), call);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->text, R"({"action":"accept","content":{"name":"Ann"}})");
  EXPECT_EQ(asked, std::vector<std::string>{"Who are you?"});

  auto roots = (*client)->Call(ctx, "roots", Json::object());
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(roots->text,
            R"({"roots":[{"name":"my project","uri":"file:///home/me/my%20project"}]})");

  std::vector<std::string> progress;
  call.onProgress = [&](const Progress& p) {
    // total is optional; value_or(-1) would show as -1 if a notification left it out.
    progress.push_back(fmt::format("{}/{} {}", p.progress, p.total.value_or(-1), p.message));
  };
  auto slow = (*client)->Call(ctx, "slow", Json::object(), call);
  ASSERT_TRUE(slow) << slow.error().message();
  // The fake server also sends progress under the token "not-ours"; it is absent from the list, so
  // only notifications for this call's own token reach onProgress.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3 step 1", "2/3 step 2", "3/3 step 3"}));

  // The fake server's initialize answer lists only the tools capability.
  auto none = (*client)->Resources(ctx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // not offered: not asked for
  EXPECT_FALSE((*client)->toolsChanged());
  // grow sends list_changed before its answer, so the flag is already set when Call returns.
  ASSERT_TRUE((*client)->Call(ctx, "grow", Json::object()));
  EXPECT_TRUE((*client)->toolsChanged());
  // Listing again returns three tools with "added" last and clears the changed flag.
  auto tools = (*client)->Tools(ctx);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->back().Name, "added");
  EXPECT_FALSE((*client)->toolsChanged());
}

// formAnswer turns a person's free-text reply into an elicitation answer for the given schema.
TEST(McpForms, TypedAnswersBecomeFormValuesWithDefaults) {
  Json schema = Json::parse(R"({"type":"object","properties":{
    "name":{"type":"string","default":"Ann"},"age":{"type":"integer"},"score":{"type":"number","default":9.5},
    "ok":{"type":"boolean"}}})");
  struct Case {
    std::string reply;
    std::string action;
    Json content;
  } cases[] = {
      {"  ", "cancel", Json()},
      {"Decline", "decline", Json()},
      {R"({"age": 41, "ok": "yes", "stray": 1})", "accept",
       Json::parse(R"({"age":41,"ok":true,"name":"Ann","score":9.5})")},
      {"name: Bo\nage: 7\nok: no\nscore: lots", "accept",
       Json::parse(R"({"name":"Bo","age":7,"ok":false,"score":9.5})")},
      {"age: 7.5", "accept", Json::parse(R"({"name":"Ann","score":9.5})")},
      {"just text", "accept", Json::parse(R"({"name":"Ann","score":9.5})")},
  };
  for (const auto& c : cases) {
    ElicitAnswer a = formAnswer(schema, c.reply);
    EXPECT_EQ(a.action, c.action) << c.reply;
    EXPECT_EQ(a.content, c.content) << c.reply;
  }
  // With a single property, the whole reply becomes that property's value.
  Json one = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  EXPECT_EQ(formAnswer(one, "Tabriz").content, Json({{"city", "Tabriz"}}));
}

TEST_F(McpTest, AnOlderServerIsSpokenToInItsVersionAnUnknownOneIsRefused) {
  Context ctx;
  // FAKE_VERSION makes the fake server answer with that version whatever the client asked for.
  iso.env().set("FAKE_VERSION", "2024-11-05");
  auto older = Client::Start(ctx, local("fake", "node", {script}));
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ((*older)->protocolVersion(), "2024-11-05");
  // A version the client does not list makes Start fail with a message naming the server and the
  // version.
  iso.env().set("FAKE_VERSION", "1999-01-01");
  auto unknown = Client::Start(ctx, local("odd", "node", {script}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "MCP server \"odd\" speaks protocol version 1999-01-01, which this app does not know");
}

TEST_F(McpTest, ACancelledOrLateCallTellsTheServerWhichKeepsServing) {
  Context ctx;
  auto client = Client::Start(ctx, local("fake", "node", {script}));
  ASSERT_TRUE(client) << client.error().message();

  // "hang" never answers. Should the cancel not end the call, the far
  // deadline would, and the call would fail as timed out instead.
  Context turn = Context::withCancel(Context::withTimeout(ctx, std::chrono::seconds(30)));
  // Cancels from another thread after 100 ms, while Call is still blocked waiting for "hang".
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    turn.cancel();
  });
  auto r = (*client)->Call(turn, "hang", Json::object());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled()) << r.error().message();

  CallOptions quick;
  // A per-call timeout of 200 ms ends this call long before ctx, which has no deadline, would.
  quick.timeout = std::chrono::milliseconds(200);
  auto late = (*client)->Call(ctx, "hang", Json::object(), quick);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().isTimeout());
  EXPECT_EQ(late.error().message(), "MCP server \"fake\" did not answer within 200ms");

  // Neither the cancel nor the timeout ends the session; the next call on the same client still
  // works.
  EXPECT_TRUE((*client)->alive());
  auto seen = (*client)->Call(ctx, "seen", Json::object());
  ASSERT_TRUE(seen) << seen.error().message();
  Json cancelled = parseJSON(seen->text).value()["cancelled"];
  // Each ended call sent one notifications/cancelled, with a reason that tells a cancel from a
  // timeout.
  ASSERT_EQ(cancelled.size(), 2u) << cancelled;
  // Request 1 was the handshake; the calls were 2 and 3.
  EXPECT_EQ(cancelled[0], Json({{"reason", "cancelled by the user"}, {"requestId", 2}}));
  EXPECT_EQ(cancelled[1], Json({{"reason", "timed out"}, {"requestId", 3}}));
}

TEST_F(McpTest, AServerThatNeverAnswersTheHandshakeFailsWithinTheStartDeadline) {
  Context ctx;
  StartOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  // The shell writes one line of error output, then replaces itself with sleep, so the handshake
  // is never answered.
  auto client = Client::Start(
      ctx, local("mute", "sh", {"-c", "echo 'loading model' >&2; exec sleep 60"}), opts);
  // Start, including stopping the child, has to return in well under 2 s even though the sleep
  // would last 60 s.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().isTimeout());
  EXPECT_EQ(client.error().message(), "MCP server \"mute\" did not finish its start within 300ms");
  // The failure carries a StartFailure holding the server's error output, without the trailing
  // newline.
  auto* f = client.error().as<StartFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->errorOutput, "loading model");
  // The default comes from the deployment settings.
  EXPECT_EQ(startTimeout(), std::chrono::seconds(15));
  // Fractional seconds are accepted: 2.5 becomes 2500 ms.
  iso.env().set("TARVIK_MCP_START_SECONDS", "2.5");
  EXPECT_EQ(startTimeout(), std::chrono::milliseconds(2500));
  iso.env().set("TARVIK_MCP_CALL_SECONDS", "30");
  EXPECT_EQ(callTimeout(), std::chrono::seconds(30));
}

// A server that ignores the end of its input and SIGTERM, and leaves a
// child behind in a session of its own; it writes both pids to argv[2].
constexpr const char* kStubbornServer = R"JS(
const { spawn } = require('child_process');
const child = spawn('sleep', ['300'], { stdio: 'ignore', detached: true });
child.unref();
setInterval(() => {}, 1000);
require('fs').writeFileSync(process.argv[2], process.pid + ' ' + child.pid + '\n');
process.stdin.on('end', () => {});
require('readline').createInterface({ input: process.stdin }).on('line', (l) => {
  const m = JSON.parse(l);
  if (m.method === 'initialize') process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {} } }) + '\n');
});
process.on('SIGTERM', () => {});
)JS";

// Polls up to 300 times, 10 ms apart (about 3 s), until the file holds two pids, since the server
// writes it some time after start.
std::vector<pid_t> waitForPids(const std::string& file) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 300 && pids.size() < 2; ++i) {
    pids = fakes::pidsIn(readTestFile(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

// Runs twice: once ending the client by cancelling its lifetime context and once by calling Close.
TEST_F(McpTest, TheServerAndWhatItStartedEndWithItsLifetime) {
  std::string pidFile = dir.file("pids");
  writeTestFile(dir.file("stubborn.js"), kStubbornServer);
  for (bool byClose : {false, true}) {
    Context lifetime = Context::withCancel(Context());
    auto client =
        Client::Start(lifetime, local("stubborn", "node", {dir.file("stubborn.js"), pidFile}));
    ASSERT_TRUE(client) << client.error().message();
    auto pids = waitForPids(pidFile);
    ASSERT_EQ(pids.size(), 2u);
    if (byClose) {
      (void)(*client)->Close();
    } else {
      lifetime.cancel();
    }
    // The server ignores SIGTERM and the end of its input, and its child is detached into its own
    // session. Stopping only the direct child, or only its process group, would therefore leave a
    // process behind, and this check would fail.
    EXPECT_TRUE(fakes::waitProcessesGone(pids, 3000)) << (byClose ? "Close" : "lifetime");
    ::unlink(pidFile.c_str());
  }
}

// MCP_TEST_CLIENT_BIN names a separate program that starts the stubborn server under --hold and
// prints "ready".
TEST_F(McpTest, ServersEndWithTheProgramHoweverItEnds) {
  const char* clientBin = std::getenv("MCP_TEST_CLIENT_BIN");
  if (!clientBin) GTEST_SKIP() << "run through ctest, which names the test client";
  std::string pidFile = dir.file("pids");
  writeTestFile(dir.file("stubborn.js"), kStubbornServer);
  // SIGKILL cannot be caught, so the program's own handlers never run in that case, yet the server
  // and its detached child are still expected to disappear.
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    fakes::ChildProcess program({clientBin, "--hold", "node", dir.file("stubborn.js"), pidFile},
                                {});
    // Waits up to 10 s for the program to report that its server is up.
    ASSERT_EQ(program.readLine(10000), "ready");
    auto pids = waitForPids(pidFile);
    ASSERT_EQ(pids.size(), 2u);
    ::kill(program.pid(), sig);
    EXPECT_TRUE(fakes::waitProcessesGone(pids, 3000)) << strsignal(sig);
    ::unlink(pidFile.c_str());
  }
}

TEST_F(McpTest, ProbeAnswers) {
  Context ctx;
  Probe ok = ProbeServer(ctx, local("fake", "node", {script}));
  EXPECT_TRUE(ok.Reachable) << ok.Error;
  EXPECT_EQ(ok.Tools, (std::vector<std::string>{"echo", "hang"}));
  // Empty lists and empty error output are left out of the JSON; toolCount, elapsedMs and error
  // are always present here.
  EXPECT_EQ(encodeJSON(toJSON(Probe{"n", false, {}, {}, {}, 0, 12, "e", ""})),
            R"({"name":"n","reachable":false,"toolCount":0,"elapsedMs":12,"error":"e"})");

  // The command exits at once, so the message quotes its last error output, and Stderr keeps that
  // output too.
  Probe exits =
      ProbeServer(ctx, {"quits", "sh", {"-c", "echo 'cannot open config.toml' >&2; exit 1"}, ""});
  EXPECT_FALSE(exits.Reachable);
  EXPECT_EQ(exits.Error,
            "the plugin exited immediately. It probably could not start. Its last error "
            "output:\ncannot open config.toml");
  EXPECT_EQ(exits.Stderr, "cannot open config.toml");

  // With no error output to show, the message suggests running the exact command line in a
  // terminal.
  Probe silent = ProbeServer(ctx, {"silent", "sh", {"-c", "exit 0"}, ""});
  EXPECT_EQ(silent.Error,
            "the plugin exited immediately. It probably could not start. This app discards the "
            "plugin's own error "
            "output; run `sh -c exit 0` in a terminal to see why.");

  Probe missing = ProbeServer(ctx, {"nope", "/nonexistent/mcp-server", {"--flag"}, ""});
  EXPECT_EQ(missing.Error,
            "'/nonexistent/mcp-server' was not found. Check the path, and on Windows that it "
            "includes the file "
            "extension. This app discards the plugin's own error output; run "
            "`/nonexistent/mcp-server --flag` in a "
            "terminal to see why.");

  auto start = Clock::now();
  // The third argument caps the probe at 300 ms; the check allows 3 s for the whole probe,
  // including stopping the sleep.
  Probe hung = ProbeServer(ctx, {"hung", "sleep", {"60"}, ""}, std::chrono::milliseconds(300));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(hung.Error,
            "the plugin did not answer within 300ms. It is probably hung, or waiting for input. "
            "This app discards "
            "the plugin's own error output; run `sleep 60` in a terminal to see why.");

  // A command made only of whitespace counts as no command at all.
  EXPECT_EQ(ProbeServer(ctx, {"blank", " ", {}, ""}).Error, "this plugin has no command set");
}

TEST_F(McpTest, ACommandMissingFromPathIsFoundThroughTheLoginShell) {
  // The login shell knows a folder the program's own PATH lacks.
  TempDir bin;
  // A wrapper in a folder that is not on the test's PATH, which starts the fake server.
  writeTestFile(bin.file("my-mcp-server"), std::string("#!/bin/sh\nexec node ") + script + "\n");
  ::chmod(bin.file("my-mcp-server").c_str(), 0755);
  writeTestFile(bin.file("login-shell"),
                "#!/bin/sh\nprintf '%s' '" + bin.path() + ":/usr/local/bin:/usr/bin:/bin'\n");
  ::chmod(bin.file("login-shell").c_str(), 0755);
  // The client is expected to learn the extra folder from SHELL and find my-mcp-server there.
  iso.env().set("SHELL", bin.file("login-shell"));
  Context ctx;
  auto client = Client::Start(ctx, local("mine", "my-mcp-server", {}));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->Tools(ctx));
}

TEST_F(McpTest, RealServersOverStandardStreams) {
  if (!fs::exists(everythingServer()))
    GTEST_SKIP() << "run scripts/setup to install the MCP test servers";
  Context ctx;
  auto everything = Client::Start(ctx, local("everything", "node", {everythingServer(), "stdio"}));
  ASSERT_TRUE(everything) << everything.error().message();
  EXPECT_EQ((*everything)->protocolVersion(), "2025-11-25");
  auto tools = (*everything)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  bool hasEcho =
      std::any_of(tools->begin(), tools->end(), [](const Tool& t) { return t.Name == "echo"; });
  EXPECT_TRUE(hasEcho);
  auto echoed = (*everything)->Call(ctx, "echo", {{"message", "hello"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_FALSE(echoed->isError);
  EXPECT_NE(echoed->text.find("hello"), std::string::npos) << echoed->text;
  // A 100 KiB message checks that large arguments and answers survive in both directions.
  std::string longText(100 * 1024, 'q');
  auto big = (*everything)->Call(ctx, "echo", {{"message", longText}});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_NE(big->text.find(longText), std::string::npos);
  // The missing "message" argument gives a result marked as an error, not a failed call.
  auto bad = (*everything)->Call(ctx, "echo", Json::object());
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_TRUE(bad->isError);
  EXPECT_NE(bad->text.find("Input validation error"), std::string::npos) << bad->text;
  auto resources = (*everything)->Resources(ctx);
  ASSERT_TRUE(resources) << resources.error().message();
  ASSERT_FALSE(resources->empty());
  // Picks a resource whose URI contains "/document/", expected to read back as text.
  auto text = std::find_if(resources->begin(), resources->end(), [](const Client::Offer& o) {
    return o.uri.find("/document/") != std::string::npos;
  });
  ASSERT_NE(text, resources->end());
  auto doc = (*everything)->ReadResource(ctx, text->uri);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_FALSE(doc->text.empty());
  auto prompts = (*everything)->Prompts(ctx);
  ASSERT_TRUE(prompts) << prompts.error().message();
  EXPECT_FALSE(prompts->empty());
  (void)(*everything)->Close();

  TempDir shared;
  // The filesystem server is given the temp folder as the only place it may touch.
  auto files = Client::Start(ctx, local("fs", "node", {filesystemServer(), shared.path()}));
  ASSERT_TRUE(files) << files.error().message();
  auto fsTools = (*files)->Tools(ctx);
  ASSERT_TRUE(fsTools) << fsTools.error().message();
  // These real tools carry readOnly annotations, and the checks run only for the tool names
  // present.
  for (const auto& t : *fsTools) {
    if (t.Name == "read_text_file") EXPECT_TRUE(t.readOnly());
    if (t.Name == "write_file") EXPECT_FALSE(t.readOnly());
  }
  auto wrote = (*files)->Call(ctx, "write_file",
                              {{"path", shared.file("note.txt")}, {"content", "from mcp"}});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_FALSE(wrote->isError) << wrote->text;
  EXPECT_EQ(readTestFile(shared.file("note.txt")), "from mcp");
  writeTestFile(shared.file("given.txt"), "given content");
  auto read = (*files)->Call(ctx, "read_text_file", {{"path", shared.file("given.txt")}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_NE(read->text.find("given content"), std::string::npos) << read->text;
  auto missing = (*files)->Call(ctx, "read_text_file", {{"path", shared.file("missing.txt")}});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->isError);
  EXPECT_NE(missing->text.find("ENOENT"), std::string::npos) << missing->text;
  // A path outside the allowed folder is refused by the server as a tool error.
  auto outside = (*files)->Call(ctx, "read_text_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_TRUE(outside->isError);
  EXPECT_NE(outside->text.find("Access denied"), std::string::npos) << outside->text;
}

// server-everything over streamable HTTP on a free port, restartable on
// that same port.
class EverythingOverHttp {
 public:
  // Up to three attempts. The first keeps a port already chosen, and each retry takes a new free
  // port in case another process grabbed the last one.
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ == 0 || attempt > 0) port_ = fakes::freeLoopbackPort();
      if (launch()) return true;
    }
    return false;
  }
  // Stops the server and starts a new one on the same port: every session
  // is forgotten.
  bool restart() {
    server_.reset();
    return launch();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  // Starts the server through /usr/bin/env node with PORT set. It then polls up to 100 times, 100
  // ms apart (about 10 s), and gives up early if the process has exited.
  bool launch() {
    server_ = std::make_unique<fakes::ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", everythingServer(), "streamableHttp"},
        std::map<std::string, std::string>{{"PORT", std::to_string(port_)}});
    // A port free when asked can be taken before the server binds it (other
    // tests run beside this one): then the server exits.
    for (int i = 0; i < 100; ++i) {
      // Signal 0 sends nothing and only tests whether the pid still exists.
      if (::kill(server_->pid(), 0) != 0) return false;
      HttpRequest req;
      req.method = "GET";
      req.url = url();
      // Any HTTP status at all, even an error status, shows that the server is listening.
      if (auto r = httpFetch(Context::withTimeout(Context(), std::chrono::seconds(1)), req);
          r && r->status > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Zero means no port has been chosen yet, so start picks one.
  int port_ = 0;
  std::unique_ptr<fakes::ChildProcess> server_;
};

TEST_F(McpTest, RealServerOverStreamableHttp) {
  if (!fs::exists(everythingServer()))
    GTEST_SKIP() << "run scripts/setup to install the MCP test servers";
  EverythingOverHttp server;
  ASSERT_TRUE(server.start());
  Context ctx;
  // A Server with an empty command and a URL is reached over HTTP instead of being started.
  auto client = Client::Start(ctx, Server{"remote", "", {}, server.url()});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->protocolVersion(), "2025-11-25");
  auto tools = (*client)->Tools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_GT(tools->size(), 3u);
  auto echoed = (*client)->Call(ctx, "echo", {{"message", "over http"}});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_NE(echoed->text.find("over http"), std::string::npos);
  auto bad = (*client)->Call(ctx, "echo", Json::object());
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_TRUE(bad->isError);
  EXPECT_NE(bad->text.find("Input validation error"), std::string::npos) << bad->text;

  // The server restarts and forgets the session: a new one is made.
  ASSERT_TRUE(server.restart());
  auto again = (*client)->Call(ctx, "echo", {{"message", "after a restart"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->text.find("after a restart"), std::string::npos);
  EXPECT_TRUE((*client)->Close());

  // A probe over HTTP also collects resources and prompts, and toJSON writes a "resources" array
  // of the same length.
  Probe p = ProbeServer(ctx, {"remote", "", {}, server.url()});
  EXPECT_TRUE(p.Reachable) << p.Error;
  EXPECT_GT(p.ToolCount, 3);
  EXPECT_FALSE(p.Resources.empty());
  EXPECT_FALSE(p.Prompts.empty());
  Json j = toJSON(p);
  EXPECT_EQ(j["resources"].size(), p.Resources.size());
}

TEST(McpHttp, EveryRequestAfterTheHandshakeCarriesTheVersionAndTheSession) {
  fakes::IsolatedAppDir iso;
  fakes::FakeServer server;
  server.on("/mcp", [](const fakes::RecordedRequest& r) {
    // A GET is refused with 405, so the client gets no stream opened by the server.
    if (r.method == "GET") return fakes::FakeResponse{405, "text/plain", "no stream here"};
    if (r.method == "DELETE") return fakes::FakeResponse{200, "application/json", "{}"};
    Json m = Json::parse(r.body);
    // Bodies without both a method and an id, such as notifications and answers to the server's
    // ping, are accepted with an empty 202.
    if (!m.contains("method") || !m.contains("id"))
      return fakes::FakeResponse{202, "application/json", ""};
    if (m["method"] == "initialize") {
      fakes::FakeResponse init{
          200, "application/json",
          Json{{"jsonrpc", "2.0"},
               {"id", m["id"]},
               {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}}
              .dump()};
      // The session id given here must come back on every later request.
      init.headers = {{"Mcp-Session-Id", "sess-42"}};
      return init;
    }
    // The answer comes on a stream, after a ping of the server's own, in
    // pieces cut anywhere.
    std::string events =
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s-1\",\"method\":\"ping\"}\n\n"
        "id: 7\ndata: " +
        Json{{"jsonrpc", "2.0"},
             {"id", m["id"]},
             {"result", {{"content", {{{"type", "text"}, {"text", "pong"}}}}}}}
            .dump() +
        "\n\n";
    fakes::FakeResponse sse{200, "text/event-stream", ""};
    // Cutting the stream into 13-byte pieces splits lines, field names and JSON at arbitrary
    // points, so the client has to reassemble events across chunks.
    for (size_t at = 0; at < events.size(); at += 13) sse.chunks.push_back(events.substr(at, 13));
    return sse;
  });
  Context ctx;
  auto client = Client::Start(ctx, Server{"remote", "", {}, server.baseUrl() + "/mcp"});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->protocolVersion(), "2025-06-18");
  auto r = (*client)->Call(ctx, "echo", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "pong");
  (void)(*client)->Close();

  bool sawReply = false, sawDelete = false;
  for (const auto& req : server.requests()) {
    // Only the initialize request goes out without the version header, since the version is not
    // agreed until it is answered.
    bool initialize = req.method == "POST" && req.body.find("\"initialize\"") != std::string::npos;
    if (initialize) {
      EXPECT_EQ(req.header("mcp-protocol-version"), "");
      continue;
    }
    EXPECT_EQ(req.header("mcp-protocol-version"), "2025-06-18") << req.method << " " << req.body;
    EXPECT_EQ(req.header("mcp-session-id"), "sess-42") << req.method << " " << req.body;
    if (req.body.find("\"s-1\"") != std::string::npos) {
      sawReply = true;
      // The client answers the server's ping with an empty result, posted back with the session
      // headers.
      EXPECT_EQ(Json::parse(req.body), Json::parse(R"({"id":"s-1","jsonrpc":"2.0","result":{}})"));
    }
    // Close is expected to end the session with a DELETE.
    sawDelete |= req.method == "DELETE";
  }
  EXPECT_TRUE(sawReply);
  EXPECT_TRUE(sawDelete);
}

// parseChallenge reads the parameters of a WWW-Authenticate header into a map.
TEST(McpSignIn, ChallengesAreReadWithQuotesEscapesAndBareValues) {
  auto c = parseChallenge(
      R"(Bearer error="insufficient_scope", scope="a b", resource_metadata="https://x/.well-known/p?q=\"1\"", realm=mcp)");
  EXPECT_EQ(c["error"], "insufficient_scope");
  EXPECT_EQ(c["scope"], "a b");
  // Quoted values lose their quotes, and escaped quotes inside them become plain quotes.
  EXPECT_EQ(c["resource_metadata"], R"(https://x/.well-known/p?q="1")");
  EXPECT_EQ(c["realm"], "mcp");
  EXPECT_TRUE(parseChallenge("Bearer").empty());
  // The scheme is matched without regard to case, and parameter names are lowercased: "Scope" is
  // read as "scope".
  EXPECT_EQ(parseChallenge(R"(bearer Scope="s")")["scope"], "s");
}

// A protected MCP server with its own authorization server: tokens are
// "access-token-N"; the first expires at once, a refresh gives the next.
class ProtectedServer {
 public:
  // Serves the MCP endpoint, the resource metadata, the authorization server metadata,
  // registration and the token endpoint, all on one fake server; base is captured by value for the
  // handlers.
  ProtectedServer() {
    std::string base = server.baseUrl();
    server.on("/mcp", [this, base](const fakes::RecordedRequest& r) {
      std::lock_guard lock(mu);
      // Any request whose bearer does not match the current token gets 401 with a challenge that
      // points at /prm.
      if (r.header("authorization") != "Bearer " + valid) {
        fakes::FakeResponse no{401, "application/json", R"({"error":"invalid_token"})"};
        no.headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/prm\""}};
        return no;
      }
      Json m = Json::parse(r.body);
      // Requests without an id are notifications and get an empty 202.
      if (!m.contains("id")) return fakes::FakeResponse{202, "application/json", ""};
      Json result = m["method"] == "initialize"
                        ? Json{{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}}
                        : Json{{"tools", Json::array()}};
      return fakes::FakeResponse{
          200, "application/json",
          Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump()};
    });
    // The resource metadata names this same server as its authorization server.
    server.onJson("/prm", 200,
                  Json{{"resource", base + "/mcp"}, {"authorization_servers", {base}}}.dump());
    // Advertises "none" as the token endpoint auth method, so the registered client has no secret.
    server.onJson("/.well-known/oauth-authorization-server", 200,
                  Json{{"issuer", base},
                       {"authorization_endpoint", base + "/authorize"},
                       {"token_endpoint", base + "/token"},
                       {"registration_endpoint", base + "/register"},
                       {"token_endpoint_auth_methods_supported", {"none"}}}
                      .dump());
    server.onJson("/register", 201, R"({"client_id":"cid-7"})");
    // Every token request, whether by code or by refresh, issues the next numbered token and
    // records the form body in grants.
    server.on("/token", [this](const fakes::RecordedRequest& r) {
      std::lock_guard lock(mu);
      valid = "access-token-" + std::to_string(++issued);
      // The first token is nearly spent; later ones last.
      Json t{{"access_token", valid},
             {"refresh_token", "refresh-token-" + std::to_string(issued)},
             {"expires_in", issued == 1 ? 30 : 3600}};
      grants.push_back(r.body);
      return fakes::FakeResponse{200, "application/json", t.dump()};
    });
  }
  std::string url() { return server.baseUrl() + "/mcp"; }

  fakes::FakeServer server;
  // Guards valid, issued and grants, which the handlers change on the fake server's threads while
  // the test reads them.
  std::mutex mu;
  // No bearer can match this until a token is issued.
  std::string valid = "none yet";
  int issued = 0;
  std::vector<std::string> grants;
};

TEST(McpSignIn, TokensAreKeptRefreshedBeforeTheyExpireAndRedacted) {
  fakes::IsolatedAppDir iso;
  ProtectedServer server;
  std::map<std::string, Json> kept;
  std::mutex keptMu;
  // Keeps tokens in memory, keyed by the MCP server URL, in place of the default store.
  TokenStore store;
  store.load = [&](const std::string& url) -> std::optional<OAuthTokens> {
    std::lock_guard lock(keptMu);
    if (!kept.contains(url)) return std::nullopt;
    return tokensFromJSON(kept[url]);
  };
  store.save = [&](const std::string& url, const OAuthTokens& t) {
    std::lock_guard lock(keptMu);
    kept[url] = toJSON(t);
  };
  // Installs the store for every client that starts afterwards; it is cleared again further down.
  setTokenStore(store);

  int asked = 0;
  auto auth = std::make_shared<AuthOptions>();
  // Nothing listens on this redirect URI; the authorize callback builds the redirect itself.
  auth->redirectUri = "http://127.0.0.1:9/cb";
  auth->authorize = [&](const Context&, const std::string& url) -> Result<std::string> {
    ++asked;
    // Takes the state out of the authorization URL and sends it back with a code, as a browser
    // redirect would. For "...&state=abc&x=1" the state is "abc".
    std::string state = url.substr(url.find("state=") + 6);
    state = state.substr(0, state.find('&'));
    // The authorization URL must use PKCE with S256 and name the MCP server as the resource.
    EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
    EXPECT_NE(url.find("resource=" + queryEscape(server.url())), std::string::npos) << url;
    return "http://127.0.0.1:9/cb?code=c0de&state=" + state;
  };
  StartOptions opts;
  opts.auth = auth;
  Context ctx;
  auto client = Client::Start(ctx, Server{"remote", "", {}, server.url()}, opts);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(asked, 1);
  // The first token was nearly spent: the next request renewed it first.
  ASSERT_TRUE((*client)->Tools(ctx));
  ASSERT_EQ(server.grants.size(), 2u);
  EXPECT_NE(server.grants[0].find("grant_type=authorization_code"), std::string::npos);
  EXPECT_NE(server.grants[0].find("code_verifier="), std::string::npos);
  EXPECT_NE(server.grants[1].find("grant_type=refresh_token"), std::string::npos);
  EXPECT_NE(server.grants[1].find("refresh_token=refresh-token-1"), std::string::npos);
  // The store holds the refreshed token along with the client id from registration.
  EXPECT_EQ(kept[server.url()]["access_token"], "access-token-2");
  EXPECT_EQ(kept[server.url()]["client_id"], "cid-7");
  // Tokens the client has received are hidden by Redact.
  EXPECT_EQ(secrets::Redact("is access-token-2").find("access-token-2"), std::string::npos);
  EXPECT_EQ(secrets::Redact("is refresh-token-2").find("refresh-token-2"), std::string::npos);
  (void)(*client)->Close();

  // The next start uses the kept token: nobody is asked.
  auto again = Client::Start(ctx, Server{"remote", "", {}, server.url()}, opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server.grants.size(), 2u);

  // Without a way to ask the person, a server that wants a sign-in says so.
  {
    std::lock_guard lock(server.mu);
    // Makes every stored token fail, so the server answers 401.
    server.valid = "revoked";
  }
  // With the store cleared and no auth options, Start cannot sign in and reports SignInRequired
  // instead.
  setTokenStore({});
  auto nobody = Client::Start(ctx, Server{"remote", "", {}, server.url()});
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().as<SignInRequired>(), nullptr);
  EXPECT_EQ(nobody.error().message(), "MCP server \"remote\" needs you to sign in");
}

TEST_F(McpTest, AProbeOfAnUnreachableAddressSaysWhatToCheck) {
  Context ctx;
  // A port that was free a moment ago, so connecting to it is expected to fail.
  int port = fakes::freeLoopbackPort();
  Probe p = ProbeServer(ctx, {"gone", "", {}, "http://127.0.0.1:" + std::to_string(port) + "/mcp"});
  EXPECT_FALSE(p.Reachable);
  EXPECT_TRUE(p.Error.ends_with(" Check that the address is right and that the server is running."))
      << p.Error;
  // There is no command to quote for a URL server, so the message must not contain an empty pair
  // of backticks.
  EXPECT_EQ(p.Error.find("``"), std::string::npos) << p.Error;
}

}  // namespace
}  // namespace tarvik::engine::mcp
