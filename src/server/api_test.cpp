/*
 * Drives the API through Handler with an isolated app directory, a real settings service and
 * catalog, and no chat service, so the chat session routes are never registered. The fixture's
 * call helper builds a request from method, path, body and query, and json parses a reply, failing
 * the expectation when the body is not JSON. Other tests check the body, JSON, SSE, workspace,
 * blurb and title helpers directly. Fake servers stand in for model gateways so the requests sent
 * to them can be inspected.
 */
#include "server/api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/files.h"
#include "engine/secrets/secrets.h"
#include "fake_server.h"
#include "server/endpoints.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Members initialise in declaration order, so iso exists before FilePath("settings.json") is
// evaluated for settings.
class ApiTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  // Only settings and catalog are set, so chat is null and no chat session endpoints exist, and
  // runner is null so the API makes its own.
  API api{ApiServices{&settings, &catalog}};

  ApiResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::multimap<std::string, std::string> query = {}) {
    ApiRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.query = std::move(query);
    return api.Handler(r);
  }
  // On a non-JSON body the test records a failure that shows the body, and an empty Json is
  // returned so the test can go on.
  static Json json(const ApiResponse& r) {
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }
};

// Trailing slashes and sub-paths of known routes do not match. Each 404 body quotes the requested
// path and ends in a line feed.
TEST_F(ApiTest, UnknownPathsGetJson404WithLineFeed) {
  for (const char* p : {"/api/unknown", "/api/chat/", "/api/", "/api/models/", "/api/history/x"}) {
    auto r = call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, std::string(R"({"error":"not found: )") + p + "\"}\n");
  }
}

TEST(ApiPrimitives, ReadBodyLimitsAndErrors) {
  ApiRequest r;
  auto e = readBody(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "empty body");

  // Exactly 8 MiB of valid JSON parses.
  std::string big = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  // The two quotes bring the body to exactly kMaxBodyBytes bytes.
  r.body = big;
  EXPECT_TRUE(readBody(r));
  // One byte more is cut and no longer parses.
  r.body = "\"" + std::string(kMaxBodyBytes - 1, 'a') + "\"";
  EXPECT_FALSE(readBody(r));
  // Unless what was read is complete JSON by itself.
  r.body = "{}" + std::string(kMaxBodyBytes, ' ') + "x";
  // The body is kMaxBodyBytes + 3 bytes. The cut keeps "{}" and kMaxBodyBytes - 2 spaces, which
  // parses, while the trailing x lies past the limit.
  EXPECT_TRUE(readBody(r));
}

TEST(ApiPrimitives, WriteJsonEscapesAndSse) {
  auto r = writeJSON(200, jsonMap({{"b", "a<b"}, {"a", 1}}));
  EXPECT_EQ(r.body, "{\"a\":1,\"b\":\"a\\u003cb\"}\n");
  struct Sink : StreamSink {
    std::string out;
    bool write(std::string_view d) override {
      out += d;
      return true;
    }
  } sink;
  // One SSE frame is an event line, a data line with compact JSON, and a blank line.
  writeSSE(sink, "token", jsonMap({{"text", "hi"}}));
  EXPECT_EQ(sink.out, "event: token\ndata: {\"text\":\"hi\"}\n\n");
}

TEST(ApiPrimitives, VerifyWorkspace) {
  fakes::TempDir d;
  // Surrounding spaces are trimmed before the path is checked.
  EXPECT_EQ(verifyWorkspace("  " + d.path() + "  "), d.path());
  for (const char* tail : {"/", "/.", "//", "/sub/.."}) {
    // sub must exist for "/sub/.." to resolve, so it is made just before that case.
    if (std::string(tail) == "/sub/..") std::filesystem::create_directory(d.file("sub"));
    EXPECT_EQ(verifyWorkspace(d.path() + tail), d.path()) << tail;
  }
  // The root stays "/" rather than losing its slash.
  EXPECT_EQ(verifyWorkspace("/"), "/");
  // A missing path, a blank string and a regular file each give an empty result.
  EXPECT_EQ(verifyWorkspace(d.path() + "/missing"), "");
  EXPECT_EQ(verifyWorkspace("   "), "");
  ASSERT_TRUE(writeFileAtomic(d.file("f"), "x", 0644));
  EXPECT_EQ(verifyWorkspace(d.file("f")), "");
}

TEST_F(ApiTest, ModelsListsAllTiersWithBlurbs) {
  auto r = call("GET", "/api/models");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"catalogLive\":false,\"models\":["));
  auto j = json(r);
  // Index 1 is the low tier and index 5 carries a plain label as its blurb.
  ASSERT_EQ(j["models"].size(), 7u);
  auto& low = j["models"][1];
  EXPECT_EQ(low["id"], "low");
  EXPECT_EQ(low["blurb"], "Fast and efficient — great for everyday tasks.");
  EXPECT_EQ(low["supportsThinking"], true);
  EXPECT_EQ(low["flatCharge"], 0);
  EXPECT_EQ(j["models"][5]["blurb"], "Qwen3.8 27B");
  // No entry exposes a key field.
  EXPECT_EQ(r.body.find("apiKey"), std::string::npos);
}

// Tiers without a gateway credential say so, without the credential itself.
TEST_F(ApiTest, ModelsSayWhetherTheGatewayCredentialIsThere) {
  // Unsetting and then setting this one variable flips usable on every listed tier. The variable's
  // value never appears in the reply.
  iso.env().unset("TARVIK_ROUTE_KEY_KELVRA_ULTRA");
  auto none = json(call("GET", "/api/models"));
  for (auto& m : none["models"]) EXPECT_EQ(m["usable"], false) << m["id"];
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "sk-route-secret");
  auto r = call("GET", "/api/models");
  auto all = json(r);
  for (auto& m : all["models"]) EXPECT_EQ(m["usable"], true) << m["id"];
  EXPECT_EQ(r.body.find("sk-route-secret"), std::string::npos);
}

TEST(ModelBlurb, ExperimentalAndPlainLabels) {
  ModelConfig m{.tier = "x", .label = "X"};
  // With no features the blurb is the label alone, and an "Experimental" feature appends the
  // pro-route warning.
  EXPECT_EQ(modelBlurb(m), "X");
  m.features = std::vector<std::string>{"Experimental"};
  EXPECT_EQ(modelBlurb(m), "X — pro route: rate-limited, may answer as a different model.");
}

TEST_F(ApiTest, ConnectionDetection) {
  FakeServer gw;
  // The first address answers only entries without "id", so the next wins.
  gw.onJson("/v1/models", 200, R"({"data":[{"owned_by":"x"}]})");
  gw.onJson("/models", 200, R"({"data":[{"id":"m1","owned_by":"acme"},{"id":"m2"}]})");
  // The spaces, trailing slash and /v1/chat/completions tail are removed before probing, as the
  // requests that land on /v1/models and /models show.
  Json body = {{"baseUrl", " " + gw.baseUrl() + "/v1/chat/completions/ "}, {"apiKey", " k "}};
  auto r = call("POST", "/api/connections/detect", encodeJSON(body));
  ASSERT_EQ(r.status, 200);
  // The label repeats the id, and the description comes from owned_by, left out when absent. The
  // provider is the gateway base address without /v1.
  EXPECT_EQ(r.body,
            "{\"models\":[{\"id\":\"m1\",\"label\":\"m1\",\"description\":\"acme\"},{\"id\":\"m2\","
            "\"label\":\"m2\"}],\"provider\":\"" +
                gw.baseUrl() + "\"}\n");
  auto sent = gw.requestsTo("/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  // The trimmed key is sent both as a Bearer authorization and as x-api-key.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer k");
  EXPECT_EQ(sent[0].header("x-api-key"), "k");
  EXPECT_EQ(sent[0].header("user-agent"), "TarvikAi/2.5");

  // Now /v1/models still lists only entries without an id and /models answers 500. No address
  // yields models, so models is null and provider is empty.
  gw.onJson("/models", 500, R"({"data":[{"id":"m1"}]})");
  // GET takes baseUrl from the query instead of the body.
  r = call("GET", "/api/connections/detect", "", {{"baseUrl", gw.baseUrl()}});
  EXPECT_EQ(r.body, "{\"models\":null,\"provider\":\"\"}\n");
  EXPECT_EQ(call("GET", "/api/connections/detect").body, "{\"error\":\"baseUrl is required\"}\n");
  // The key never travels in the address.
  auto inUrl =
      call("GET", "/api/connections/detect", "", {{"baseUrl", gw.baseUrl()}, {"apiKey", "k"}});
  // An apiKey in the query is refused with 400 rather than used.
  EXPECT_EQ(inUrl.status, 400);
  EXPECT_EQ(call("POST", "/api/connections/detect", "{").status, 400);
}

// The addresses are asked together; the earliest one in order that lists
// models wins, and an address where nothing listens is reported as such.
TEST_F(ApiTest, ConnectionDetectionOrderAndUnreachable) {
  FakeServer gw;
  // /v1/models answers 300 ms after /models yet still wins, since it comes first in order.
  gw.on("/v1/models", [](const RecordedRequest&) {
    FakeResponse f;
    f.body = R"({"data":[{"id":"first"}]})";
    f.delayMs = 300;  // answers last
    return f;
  });
  gw.onJson("/models", 200, R"({"data":[{"id":"second"}]})");
  auto r =
      json(call("POST", "/api/connections/detect", encodeJSON(Json{{"baseUrl", gw.baseUrl()}})));
  EXPECT_EQ(r["models"][0]["id"], "first");
  EXPECT_FALSE(r.contains("unreachable"));

  int closedPort = 0;
  {
    FakeServer gone;
    // The server stops at the end of the block, leaving a port with nothing listening, which
    // yields models null and a non-empty unreachable message.
    closedPort = gone.port();
  }
  r = json(call(
      "POST", "/api/connections/detect",
      encodeJSON(Json{{"baseUrl", "http://127.0.0.1:" + std::to_string(closedPort) + "/v1"}})));
  EXPECT_TRUE(r["models"].is_null());
  EXPECT_FALSE(r["unreachable"].get<std::string>().empty()) << r.dump();

  // A server that answers without models is reachable, just empty.
  FakeServer empty;
  // A fake with no routes still answers, so unreachable is absent even though models is null.
  r = json(call("POST", "/api/connections/detect", encodeJSON(Json{{"baseUrl", empty.baseUrl()}})));
  EXPECT_TRUE(r["models"].is_null());
  EXPECT_FALSE(r.contains("unreachable"));
}

// A user's endpoint that redirects elsewhere must not receive the key there.
TEST_F(ApiTest, ConnectionDetectionKeepsTheKeyOffRedirectedHosts) {
  FakeServer gw, elsewhere;
  elsewhere.onJson("/v1/models", 200, R"({"data":[{"id":"m1"}]})");
  const std::string foreign = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/models";
  gw.on("/v1/models", [&](const RecordedRequest&) {
    FakeResponse f;
    f.status = 302;
    f.headers = {{"Location", foreign}};
    return f;
  });
  // The redirect is followed, so m1 is found on the other server.
  auto r = call("POST", "/api/connections/detect",
                encodeJSON(Json{{"baseUrl", gw.baseUrl()}, {"apiKey", "sk-user"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"m1\""), std::string::npos);
  ASSERT_EQ(gw.requestsTo("/v1/models").size(), 1u);
  EXPECT_EQ(gw.requestsTo("/v1/models")[0].header("x-api-key"), "sk-user");
  auto landed = elsewhere.requestsTo("/v1/models");
  ASSERT_EQ(landed.size(), 1u);
  // The redirected request reaches the other server with neither key header.
  EXPECT_EQ(landed[0].header("x-api-key"), "");
  EXPECT_EQ(landed[0].header("authorization"), "");
}

TEST(Title, Rules) {
  // With a space at position 30 the title is cut at that word break: the first 30 characters plus
  // an ellipsis. An unbroken 60-character run is cut at 47.
  std::string sixty =
      "abcdefghijklmnopqrstuvwxyzabcd efghijklmnopqrstuvwxyzabcdefghi";  // space at 30
  struct Case {
    std::string user, ai, want;
  } cases[] = {
      {"hello", "<think>hmm</think>Hi there! How can I help you today?",
       "Hi there! How can I help you today?"},
      {"hello", "<THINK>never closed", "Greeting"},
      {"hey", "short one", "Greeting"},
      {"history of Rome", "The Roman Empire. It was big.", "The Roman Empire"},
      {"history of Rome please tell", "x", "history of Rome please tell"},
      {sixty, "", sixty.substr(0, 30) + "…"},
      {std::string(60, 'a'), "", std::string(47, 'a') + "…"},
      {"`code`", "", "New chat"},
      {"# **Bold** _x_ > quote\n\n```js\nx\n```  tail", "", "Bold x quote tail"},
      {"hi", "Okay.", "Greeting"},
  };
  // A think block is stripped, and the first sentence of a substantial reply is used. Short
  // replies such as "Okay." or "short one" fall back to "Greeting", and an unclosed think block
  // does the same. When the reply is too short, a longer user text is kept. Markdown marks and
  // code are removed, and text that is only code gives "New chat".
  for (auto& c : cases) EXPECT_EQ(makeTitle(c.user, c.ai), c.want) << c.user;
  // Size counts bytes, so 47 characters plus the three-byte UTF-8 ellipsis reach exactly 50.
  EXPECT_LE(makeTitle(std::string(200, 'x'), "").size(), 50u);
}

TEST_F(ApiTest, TitleEndpoint) {
  // The emphasis asterisks are stripped from the user text.
  EXPECT_EQ(call("POST", "/api/title", R"({"userText":"Explain *closures* in JS"})").body,
            "{\"title\":\"Explain closures in JS\"}\n");
  auto bad = call("POST", "/api/title", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid body\"}\n");
}

TEST_F(ApiTest, HistoryRoundTripAndMethods) {
  // Before anything is saved, data is null.
  EXPECT_EQ(call("GET", "/api/history").body, "{\"data\":null}\n");
  // The data string is stored verbatim as the file's content, not as JSON.
  auto r = call("POST", "/api/history", R"({"data":"[{\"id\":1}] <raw>"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(*readFile(FilePath("chat-history.json")), "[{\"id\":1}] <raw>");
  EXPECT_EQ(json(call("GET", "/api/history"))["data"], "[{\"id\":1}] <raw>");
  auto put = call("PUT", "/api/history", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(call("POST", "/api/history", "{oops").status, 400);
}

// The conversations are the user's own: owner only, and an error text that
// quoted a registered secret is stored without it.
TEST_F(ApiTest, HistoryIsPrivateAndHoldsNoSecret) {
  // A registered secret inside the data is replaced by [redacted] before the file is written, and
  // the file gets owner read and write only.
  engine::secrets::Register("sk-history-leak-0123");
  Json body{{"data", "[{\"error\":\"401: bad key sk-history-leak-0123\"}]"}};
  ASSERT_EQ(call("POST", "/api/history", body.dump()).status, 200);
  EXPECT_EQ(*readFile(FilePath("chat-history.json")), "[{\"error\":\"401: bad key [redacted]\"}]");
  EXPECT_EQ(std::filesystem::status(FilePath("chat-history.json")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ApiTest, DownloadSavesIntoDownloadsKeepingOnlyTheLastNameElement) {
  fakes::TempDir home;
  // With XDG_DOWNLOAD_DIR unset, the downloads folder resolves to HOME/Downloads, which does not
  // exist yet.
  iso.env().set("HOME", home.path());
  iso.env().unset("XDG_DOWNLOAD_DIR");
  const std::string dir = home.path() + "/Downloads";

  // A data URI with parameters before ";base64," decodes; the folder is made on demand.
  auto r = call(
      "POST", "/api/download",
      R"({"filename":"people.csv","content":"data:text/csv; charset=utf-8;base64,QWRhLDM2DQo=","mime":"text/csv","isDataUri":true})");
  // A "charset=utf-8" parameter with a space before ";base64," is accepted.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["path"], dir + "/people.csv");
  EXPECT_EQ(*readFile(dir + "/people.csv"), "Ada,36\r\n");

  // Folder parts of either kind are dropped; plain text is saved as is, and
  // a file already there is never replaced: the next free name is used.
  int n = 0;
  // Every name reduces to evil.txt whatever its backslashes, slashes, leading dots or trailing
  // separators. isDataUri is set, but content without a data: prefix is saved as is.
  for (const char* name : {R"(..\evil.txt)", "../../evil.txt", "/etc/evil.txt", "sub/evil.txt/",
                           R"(sub\evil.txt\\)"}) {
    Json body = jsonMap(
        {{"filename", name}, {"content", std::string("plain ") + name}, {"isDataUri", true}});
    auto w = call("POST", "/api/download", encodeJSON(body));
    ASSERT_EQ(w.status, 200) << name << w.body;
    // Collisions take the next free number: the fifth name, with n = 4, lands in "evil (4).txt".
    std::string want = dir + (n == 0 ? "/evil.txt" : "/evil (" + std::to_string(n) + ").txt");
    EXPECT_EQ(json(w)["path"], want);
    EXPECT_EQ(*readFile(want), std::string("plain ") + name);
    ++n;
  }
  EXPECT_EQ(*readFile(dir + "/evil.txt"), R"(plain ..\evil.txt)");
  // Nothing lands outside the downloads folder.
  EXPECT_FALSE(readFile(home.path() + "/evil.txt"));

  // The longest legal name is saved (the temporary name does not grow with
  // it), and a second one still finds a free name.
  const std::string longName = std::string(246, 'l') + ".pdf";
  // The name is 246 + 4 = 250 characters. The second pass must find a numbered free name without
  // growing too long.
  for (int i = 0; i < 2; ++i) {
    auto w = call("POST", "/api/download",
                  encodeJSON(jsonMap({{"filename", longName}, {"content", "x"}})));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(*readFile(json(w)["path"].get<std::string>()), "x");
  }
  auto nul = call("POST", "/api/download", R"({"filename":"a\u0000.sh","content":"x"})");
  EXPECT_EQ(nul.status, 400);
  // The error quotes the name with the NUL shown as \x00.
  EXPECT_EQ(json(nul)["error"], "invalid path (holds a NUL byte): \"a\\x00.sh\"");

  struct Bad {
    std::string body;
    int status;
    std::string error;
  };
  // An empty name or content, or a name that reduces to nothing (dir/.., dir/../, //), gives the
  // same required-fields error. A data URI without a comma or with bad base64 is rejected as
  // invalid content.
  for (const Bad& b : std::vector<Bad>{
           {R"({"filename":"a.txt","content":""})", 400, "filename and content required"},
           {R"({"filename":"","content":"x"})", 400, "filename and content required"},
           {R"({"filename":"dir/..","content":"x"})", 400, "filename and content required"},
           {R"({"filename":"dir/../","content":"x"})", 400, "filename and content required"},
           {R"({"filename":"//","content":"x"})", 400, "filename and content required"},
           {R"({"filename":"a.bin","content":"data:text/plain;base64","isDataUri":true})", 400,
            "invalid data URI content"},
           {R"({"filename":"a.bin","content":"data:text/plain;base64,@@@","isDataUri":true})", 400,
            "invalid data URI content"},
       }) {
    auto e = call("POST", "/api/download", b.body);
    EXPECT_EQ(e.status, b.status) << b.body;
    EXPECT_EQ(json(e)["error"], b.error) << b.body;
  }
}

}  // namespace
}  // namespace tarvik
