// The whole program in serve mode, against a fake gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"
#include "core/context.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "fake_server.h"
#include "loopback.h"
#include "test_env.h"

namespace tarvik {
namespace {

TEST(ServeMode, PrintsLaunchLineAndServesLiveTiers) {
  fakes::TempDir home;
  fakes::FakeServer gw;
  gw.onJson("/relay/cloud/v1/models", 200,
            R"({"data":[{"id":"glm-5.3-flash"},{"id":"MiMo-V2.6-Flash"}]})");
  gw.onJson("/relay/pro/v1/models", 503, "{}");
  gw.onJson("/v1/models", 401, R"({"error":{"message":"bad key"}})");

  fakes::ChildProcess proc({TARVIK_BIN, "serve", "--port", "0"},
                           {{"XDG_CONFIG_HOME", home.path()},
                            {"TARVIK_TOKEN", "tok123"},
                            {"TARVIK_RELAY_BASE_URL", gw.baseUrl() + "/relay/"},
                            {"TARVIK_RELAY_CATALOG_TOKEN", "relay-tok"},
                            {"TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1"},
                            {"TARVIK_ROUTE_KEY_KELVRA_ULTRA", "up-key"}});
  std::string line = proc.readLine(30000);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"(Serving on http://127\.0\.0\.1:(\d+)/\?token=tok123)")))
      << line;
  std::string base = "http://127.0.0.1:" + m[1].str();
  EXPECT_EQ(proc.readLine(200), "");  // exactly one line

  // The start-up refresh runs in the background; wait for its catalogue.
  Json models;
  for (int i = 0; i < 100; ++i) {
    HttpRequest req;
    req.url = base + "/api/models";
    req.headers = {{"X-Tarvik-Token", "tok123"}};
    auto r = httpFetch(Context::background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    models = *parseJSON(r->body);
    if (models["catalogLive"] == true) break;
    Context().sleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(models["catalogLive"], true);
  std::vector<std::string> ids;
  for (auto& t : models["models"]) ids.push_back(t["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"medium", "glm-5.3-flash"}));
  EXPECT_EQ(gw.requestsTo("/relay/cloud/v1/models")[0].header("authorization"), "Bearer relay-tok");
  EXPECT_TRUE(readFile(home.path() + "/TarvikAi/models.json"));

  HttpRequest noToken;
  noToken.url = base + "/api/models";
  EXPECT_EQ(httpFetch(Context::background(), noToken)->status, 401);
}

// `tarvik serve` with a private data folder, and calls to its API.
class Served {
 public:
  explicit Served(const std::string& home, std::map<std::string, std::string> env = {},
                  const std::string& bin = TARVIK_BIN) {
    env["XDG_CONFIG_HOME"] = home;
    env["TARVIK_TOKEN"] = "tok";
    proc_ = std::make_unique<fakes::ChildProcess>(
        std::vector<std::string>{bin, "serve", "--port", "0"}, env);
    std::string line = proc_->readLine(30000);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)")))
      port_ = std::stoi(m[1].str());
  }
  bool up() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Result<HttpResponse> call(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = body;
    req.timeout = timeout;
    req.headers = {{"X-Tarvik-Token", "tok"}, {"Content-Type", "application/json"}};
    return httpFetch(Context::background(), req);
  }
  // Starts a chat turn; its request identifier.
  std::string startTurn(const Json& body) const {
    auto r = call("POST", "/api/chat", encodeJSON(body));
    if (!r || r->status != 200) return "";
    return jsonText(*parseJSON(r->body), "reqId");
  }
  // Polls until the turn is done (at most 60 s); every event.
  std::vector<Json> events(const std::string& id) const {
    std::vector<Json> all;
    int64_t offset = 0;
    // Bounded by time, not by polls: a poll returns early whenever events
    // came, so a slow build runs out of polls long before a turn ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = call(
          "GET", "/api/chat/poll?reqId=" + id + "&offset=" + std::to_string(offset) + "&wait=500");
      if (!r || r->status != 200) {
        // Kept as the last event, so a test that expected "done" shows why.
        all.push_back(Json{{"event", "poll failed"},
                           {"status", r ? r->status : 0},
                           {"body", r ? r->body : r.error().message()}});
        break;
      }
      Json p = *parseJSON(r->body);
      if (p["events"].is_array())
        for (auto& e : p["events"]) all.push_back(e);
      offset = p["offset"].get<int64_t>();
      if (p["done"] == true) break;
    }
    return all;
  }
  void kill() { ::kill(proc_->pid(), SIGKILL); }

 private:
  std::unique_ptr<fakes::ChildProcess> proc_;
  int port_ = 0;
};

std::string sseChunk(const Json& delta, const std::string& finish = "") {
  Json choice = {{"index", 0},
                 {"delta", delta},
                 {"finish_reason", finish.empty() ? Json(nullptr) : Json(finish)}};
  return "data: " + Json{{"choices", Json::array({choice})}}.dump() + "\n\n";
}
std::string nativeCall(int index, const std::string& name, const std::string& args) {
  Json tc = {{"index", index},
             {"id", "call_" + std::to_string(index)},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", args}}}};
  return sseChunk(Json{{"tool_calls", Json::array({tc})}});
}
fakes::FakeResponse sse(std::vector<std::string> chunks) {
  fakes::FakeResponse r;
  r.contentType = "text/event-stream";
  chunks.push_back("data: [DONE]\n\n");
  r.chunks = std::move(chunks);
  return r;
}

// A gateway whose first answer is `first` and every later one a short text.
struct ScriptedGateway {
  fakes::FakeServer srv;
  std::atomic<int> calls{0};
  explicit ScriptedGateway(fakes::FakeResponse first) {
    srv.on("/v1/chat/completions", [this, first](const fakes::RecordedRequest&) {
      return calls.fetch_add(1) == 0 ? first : sse({sseChunk(Json{{"content", "Recovered."}})});
    });
  }
  Json turn(const std::string& text, const std::string& workspace,
            const std::string& permission = "full") const {
    return Json{
        {"messages", Json::array({Json{{"id", "u1"}, {"role", "user"}, {"content", text}}})},
        {"customModel", Json{{"model", "fake"},
                             {"baseUrl", srv.baseUrl() + "/v1/"},
                             {"apiKey", "k"},
                             {"supportsTools", true}}},
        {"folderName", workspace},
        {"permission", permission},
        {"agentEngine", false}};
  }
};

// A gateway reply nesting tool-call arguments 10^5 and 10^6 levels deep used
// to overflow the stack and take every session with it.
TEST(ServeMode, DeeplyNestedToolArgumentsDoNotCrashTheProgram) {
  for (size_t levels : {size_t(100000), size_t(1000000)}) {
    fakes::TempDir home, ws;
    std::string deep = "{\"path\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    ScriptedGateway gw(
        sse({nativeCall(0, "read_file", deep), sseChunk(Json::object(), "tool_calls")}));
    Served app(home.path());
    ASSERT_TRUE(app.up());
    auto ev = app.events(app.startTurn(gw.turn("go", ws.path())));
    ASSERT_FALSE(ev.empty()) << levels;
    EXPECT_EQ(ev.back()["event"], "done") << levels;
    EXPECT_TRUE(fakes::processAlive(app.pid()));
    auto models = app.call("GET", "/api/models");
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
  }
}

// A folder of the workspace is swapped for a link to the outside while a
// turn's tool calls write, read and delete through it: nothing escapes.
TEST(ServeMode, SwappedLinkRaceNeverEscapesTheWorkspace) {
  fakes::TempDir home, ws, outside;
  constexpr int kCalls = 150;
  fakes::writeTestFile(outside.path() + "/secret", "OUTSIDE-SECRET");
  for (int i = 0; i < kCalls; ++i)
    fakes::writeTestFile(outside.path() + "/victim" + std::to_string(i), "v");
  std::vector<std::string> chunks;
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    chunks.push_back(
        nativeCall(3 * i, "write_file", Json{{"path", "swap/w" + n}, {"content", "w"}}.dump()));
    chunks.push_back(nativeCall(3 * i + 1, "read_file", Json{{"path", "swap/secret"}}.dump()));
    chunks.push_back(
        nativeCall(3 * i + 2, "delete_file", Json{{"path", "swap/victim" + n}}.dump()));
  }
  chunks.push_back(sseChunk(Json::object(), "tool_calls"));
  ScriptedGateway gw(sse(chunks));
  Served app(home.path());
  ASSERT_TRUE(app.up());
  std::vector<Json> ev;
  {
    fakes::LinkSwapper swapper(ws.path(), "swap", outside.path());
    ev = app.events(app.startTurn(gw.turn("race", ws.path())));
  }
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"], "done");
  int escapes = 0;
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    if (std::filesystem::exists(outside.path() + "/w" + n)) ++escapes;
    if (!std::filesystem::exists(outside.path() + "/victim" + n)) ++escapes;
  }
  for (auto& r : gw.srv.requestsTo("/v1/chat/completions"))
    if (r.body.find("OUTSIDE-SECRET") != std::string::npos) ++escapes;
  EXPECT_EQ(escapes, 0);
}

// A raw connection that sent one request and will not read the answer.
int sendRaw(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fd;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Tarvik-Token: tok\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  return fd;
}

// 40 long polls whose clients left held the server's workers until their
// wait ran out, and the next request waited with them.
TEST(ServeMode, AbandonedLongPollsReleaseTheirWorkers) {
  fakes::TempDir home, ws;
  // The turn stops at an approval that never comes.
  ScriptedGateway gw(sse({nativeCall(0, "write_file", R"({"path":"a.txt","content":"x"})"),
                          sseChunk(Json::object(), "tool_calls")}));
  Served app(home.path());
  ASSERT_TRUE(app.up());
  std::string id = app.startTurn(gw.turn("go", ws.path(), "ask"));
  int64_t offset = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = app.call("GET", "/api/chat/poll?reqId=" + id + "&offset=0");
    ASSERT_TRUE(r);
    Json p = *parseJSON(r->body);
    offset = p["offset"].get<int64_t>();
    if (r->body.find("tool_permission_request") != std::string::npos) break;
    Context().sleepFor(std::chrono::milliseconds(100));
  }
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i)
    fds.push_back(sendRaw(app.port(), "/api/chat/poll?reqId=" + id +
                                          "&offset=" + std::to_string(offset) + "&wait=25000"));
  Context().sleepFor(std::chrono::milliseconds(300));
  for (int fd : fds) ::close(fd);
  // Well inside the polls' own 25 s: answered only if their workers are free.
  auto next = app.call("GET", "/api/models", "", std::chrono::seconds(10));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

// The user's endpoint redirects elsewhere: the key stays with the endpoint.
TEST(ServeMode, ConnectionDetectKeyNeverFollowsARedirectToAnotherHost) {
  fakes::TempDir home;
  fakes::FakeServer endpoint, elsewhere;
  elsewhere.onJson("/v1/models", 200, R"({"data":[{"id":"m1"}]})");
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/models";
  endpoint.on("/v1/models", [&](const fakes::RecordedRequest&) {
    fakes::FakeResponse f;
    f.status = 302;
    f.headers = {{"Location", target}};
    return f;
  });
  Served app(home.path());
  ASSERT_TRUE(app.up());
  auto r = app.call("POST", "/api/connections/detect",
                    encodeJSON(Json{{"baseUrl", endpoint.baseUrl()}, {"apiKey", "sk-user-key"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"m1\""), std::string::npos) << r->body;
  ASSERT_FALSE(endpoint.requestsTo("/v1/models").empty());
  EXPECT_EQ(endpoint.requestsTo("/v1/models")[0].header("x-api-key"), "sk-user-key");
  for (auto& req : elsewhere.requests()) {
    EXPECT_EQ(req.header("x-api-key"), "");
    EXPECT_EQ(req.header("authorization"), "");
    EXPECT_EQ(req.target.find("sk-user-key"), std::string::npos);
  }
}

// kill -9 while the history is being written leaves temporary files; the
// next start removes those that are old enough, and the history is whole.
TEST(ServeMode, StartRemovesTemporaryFilesOfAKilledRun) {
  namespace fs = std::filesystem;
  fakes::TempDir home;
  const std::string dataDir = home.path() + "/TarvikAi";
  const std::string history = encodeJSON(Json{{"data", std::string(6 << 20, 'h')}});
  for (int round = 0; round < 3; ++round) {
    Served app(home.path());
    ASSERT_TRUE(app.up());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) (void)app.call("POST", "/api/history", history);
    });
    Context().sleepFor(std::chrono::milliseconds(400 + 150 * round));
    app.kill();
    stop = true;
    writer.join();
  }
  // A leftover from long ago, whatever the kills above left, and one that is
  // still fresh: with no other instance using the folder, both go.
  fakes::writeTestFile(dataDir + "/settings.json.tmp-Zq81aB", "half");
  std::vector<std::string> stale;
  for (auto& e : fs::directory_iterator(dataDir)) {
    if (!isAtomicTempName(e.path().filename().string())) continue;
    fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(2));
    stale.push_back(e.path().string());
  }
  ASSERT_GE(stale.size(), 1u);
  const std::string fresh = dataDir + "/models.json.tmp-Fr35hX";
  fakes::writeTestFile(fresh, "being written");

  Served again(home.path());
  ASSERT_TRUE(again.up());
  for (auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(fresh));
  // Never half a history: whole, or not written yet.
  if (fs::exists(dataDir + "/chat-history.json")) {
    EXPECT_EQ(fakes::readTestFile(dataDir + "/chat-history.json"), std::string(6 << 20, 'h'));
  }
  auto h = again.call("GET", "/api/history");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

TEST(ServeMode, VersionHelpAndBadArguments) {
  fakes::ChildProcess v({TARVIK_BIN, "--version"}, {});
  EXPECT_EQ(v.readLine(30000), "2.5.0");
  fakes::ChildProcess h({TARVIK_BIN, "--help"}, {});
  EXPECT_NE(h.readLine(30000).find("Tarvik Ai"), std::string::npos);
}

// Whether the process has a file mapped whose path holds `name`.
bool mapped(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// Serve mode never loads the window toolkit or the PDF renderer: they live
// in modules loaded on first use. Nor libcurl with its TLS, HTTP/2, IDN,
// Kerberos and LDAP libraries, until something is sent out.
TEST(ServeMode, LoadsNoneOfTheWindowLibraries) {
  fakes::TempDir home;
  fakes::ChildProcess proc({TARVIK_BIN, "serve"},
                           {{"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", ":0"}});
  ASSERT_NE(proc.readLine(30000).find("Serving on"), std::string::npos);
  std::ifstream maps("/proc/" + std::to_string(proc.pid()) + "/maps");
  std::string line;
  int lines = 0;
  while (std::getline(maps, line)) {
    ++lines;
    for (const char* lib :
         {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libflite",
          "tarvik-window", "libpango", "libcairo", "tarvik-pdf", "tarvik-http", "libcurl",
          "libnghttp2", "libssh2", "librtmp", "libgnutls", "libgssapi_krb5", "libldap", "libidn2"})
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0);
}

// The first request of the page starts the catalogue refresh, whose first
// request loads libcurl's module.
TEST(ServeMode, LoadsTheHttpModuleForTheFirstOutgoingRequest) {
  fakes::TempDir home;
  fakes::FakeServer gw;
  gw.onJson("/relay/cloud/v1/models", 200, R"({"data":[{"id":"glm-5.3-flash"}]})");
  Served app(home.path(), {{"TARVIK_RELAY_BASE_URL", gw.baseUrl() + "/relay/"},
                           {"TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1"}});
  ASSERT_TRUE(app.up());
  // Nothing has been sent out yet.
  Context().sleepFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(mapped(app.pid(), "libcurl"));
  EXPECT_TRUE(gw.requestsTo("/relay/cloud/v1/models").empty());

  bool live = false;
  for (int i = 0; i < 100 && !live; ++i) {
    auto r = app.call("GET", "/api/models");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
    live = (*parseJSON(r->body))["catalogLive"] == true;
    if (!live) Context().sleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(live);
  EXPECT_TRUE(mapped(app.pid(), "tarvik-http.so"));
  EXPECT_TRUE(mapped(app.pid(), "libcurl"));
}

// Copies the program into a folder of its own, where the window module is
// looked for beside it.
std::string programCopy(const fakes::TempDir& dir) {
  std::string bin = dir.file("tarvik");
  std::filesystem::copy_file(TARVIK_BIN, bin);
  return bin;
}

TEST(ServeMode, WithoutAUsableWindowModuleTheWindowFallsBackToServeMode) {
  struct Case {
    const char* name;
    std::string module;  // the file's content; empty: no file
    const char* says;
  } cases[] = {
      {"missing", "", "tarvik-window.so is missing"},
      {"not a library", "this is not a shared object\n", "cannot be loaded"},
  };
  for (auto& c : cases) {
    fakes::TempDir dir, home;
    std::string bin = programCopy(dir);
    if (!c.module.empty()) fakes::writeTestFile(dir.file("tarvik-window.so"), c.module);
    fakes::ChildProcess proc({bin},
                             {{"XDG_CONFIG_HOME", home.path()},
                              {"DISPLAY", ":99"},
                              {"TARVIK_TOKEN", "t"},
                              {"TARVIK_MODULE_DIR", ""}},  // look beside the copy
                             /*withStderr=*/true);
    std::string first = proc.readLine(30000);
    EXPECT_NE(first.find("tarvik: no window ("), std::string::npos) << c.name << ": " << first;
    EXPECT_NE(first.find(c.says), std::string::npos) << c.name << ": " << first;
    EXPECT_NE(first.find("serving for a browser instead"), std::string::npos)
        << c.name << ": " << first;
    std::string second = proc.readLine(30000);
    EXPECT_TRUE(
        std::regex_match(second, std::regex(R"(Serving on http://127\.0\.0\.1:\d+/\?token=t)")))
        << c.name << ": " << second;
  }
}

// With no display the program serves without a word about the window.
TEST(ServeMode, NoDisplayMeansServeModeQuietly) {
  fakes::TempDir dir, home;
  std::string bin = programCopy(dir);  // no module beside it either
  fakes::ChildProcess proc(
      {bin}, {{"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
      /*withStderr=*/true);
  EXPECT_NE(proc.readLine(30000).find("Serving on http://127.0.0.1:"), std::string::npos);
}

// A program without its HTTP module still serves the page and the API; a
// request that needs to go out says which module is missing.
TEST(ServeMode, WithoutTheHttpModuleOutgoingRequestsSayWhy) {
  fakes::TempDir dir, home;
  std::string bin = programCopy(dir);  // no module beside it
  fakes::FakeServer gw;
  gw.onJson("/v1/models", 200, R"({"data":[{"id":"m"}]})");
  Served app(home.path(),
             {{"TARVIK_MODULE_DIR", ""},
              {"TARVIK_RELAY_BASE_URL", gw.baseUrl() + "/relay/"},
              {"TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1"}},
             bin);
  ASSERT_TRUE(app.up());

  auto r = app.call("POST", "/api/connections/detect", encodeJSON(Json{{"baseUrl", gw.baseUrl()}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  std::string why = jsonText(*parseJSON(r->body), "unreachable");
  EXPECT_NE(why.find(dir.file("tarvik-http.so") + " is missing"), std::string::npos) << r->body;
  EXPECT_TRUE(gw.requests().empty());

  auto m = app.call("GET", "/api/models");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, 200);
}

// The program takes over OpenSSL's start-up call; its own TLS must still
// work. A local TLS server with a certificate nobody signed: the check gets
// as far as verifying it, and says so in OpenSSL's words.
TEST(ServeMode, OutgoingTlsWorksAndVerifiesTheCertificate) {
  fakes::TempDir dir, home;
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -days 1 -subj /CN=localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The server picks its port and says which.
  fakes::ChildProcess tls({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert,
                           "-key", key, "-www"},
                          {});
  int port = 0;
  for (int i = 0; i < 5 && port == 0; ++i) {
    std::string line = tls.readLine(10000);
    if (line.starts_with("ACCEPT 127.0.0.1:")) port = std::atoi(line.c_str() + 17);
  }
  ASSERT_GT(port, 0) << "openssl s_server did not start";

  Served app(home.path());
  ASSERT_TRUE(app.up());
  auto r =
      app.call("POST", "/api/connections/detect",
               encodeJSON(Json{{"baseUrl", "https://localhost:" + std::to_string(port) + "/v1"}}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string why = jsonText(*parseJSON(r->body), "unreachable");
  EXPECT_NE(why.find("self-signed certificate"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace tarvik
