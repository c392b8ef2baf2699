/*
 * Tests the HTTP client end to end, mostly against in-process FakeServer instances. A handler
 * registered per path builds a FakeResponse, often echoing parts of the RecordedRequest into the
 * body. The request then goes through httpFetch or HttpStream, and the test checks both the
 * client's result and what the server recorded. Redaction and escaping are checked as plain
 * functions, and the last test loads the HTTP module directly from paths.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http_module.h"
#include "core/module.h"
#include "fake_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Status 401 makes the test check the reason phrase as well as the code. The echoed body proves
// method, body, a custom header and the default kUserAgent all reached the server, since the
// request sets no User-Agent.
TEST(HttpClient, SendsHeadersBodyAndReadsStatusLine) {
  FakeServer srv;
  srv.on("/echo", [](const RecordedRequest& r) {
    FakeResponse f;
    f.status = 401;
    f.body = r.method + "|" + r.body + "|" + r.header("x-test") + "|" + r.header("user-agent");
    return f;
  });
  HttpRequest req;
  req.method = "POST";
  req.url = srv.baseUrl() + "/echo";
  req.headers = {{"X-Test", "yes"}};
  req.body = "{\"a\":1}";
  auto resp = httpFetch(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->statusLine, "401 Unauthorized");
  EXPECT_EQ(resp->body, "POST|{\"a\":1}|yes|TarvikAi/2.5.0");
  EXPECT_EQ(resp->header("content-type"), "application/json");
}

// Builds a bare redirect whose Location the client follows; 302 unless a status is given.
FakeResponse redirectTo(const std::string& location, int status = 302) {
  FakeResponse f;
  f.status = status;
  f.headers = {{"Location", location}};
  return f;
}

// 127.0.0.1 and localhost are different hosts to the client, though both
// reach the same fakes.
TEST(HttpClient, RedirectToAnotherHostDropsEveryCredentialHeader) {
  // Both servers serve /land so the redirect lands on whichever the case names; the other port
  // makes them different origins.
  FakeServer origin, other;
  other.onJson("/land", 200, "{}");
  origin.onJson("/land", 200, "{}");
  const std::string foreign = "http://localhost:" + std::to_string(other.port()) + "/land";
  struct Case {
    const char* name;
    std::string location;
    bool keepsCredentials;
  } cases[] = {
      {"same host", origin.baseUrl() + "/land", true},
      {"same host, relative", "/land", true},
      {"other host name", foreign, false},
      {"other port", other.baseUrl() + "/land", false},
  };
  for (auto& c : cases) {
    origin.clearRequests();
    other.clearRequests();
    // Re-registered each iteration with `c` captured by reference, which is valid because the
    // request finishes inside the same iteration.
    origin.on("/start", [&](const RecordedRequest&) { return redirectTo(c.location); });
    HttpRequest req;
    req.url = origin.baseUrl() + "/start";
    // X-Client-Id has none of the credential words in its name, so it must survive every redirect,
    // while the other four must vanish on a cross-origin hop.
    req.headers = {{"Authorization", "Bearer k1"},
                   {"X-API-Key", "k2"},
                   {"X-Relay-Token", "k3"},
                   {"Cookie", "s=k4"},
                   {"X-Client-Id", "install"}};
    auto resp = httpFetch(Context::background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << c.name;
    // Requests from both servers are merged so exactly one landing request is found, whichever
    // origin the case sent it to.
    auto landed = origin.requestsTo("/land");
    auto foreignHits = other.requestsTo("/land");
    landed.insert(landed.end(), foreignHits.begin(), foreignHits.end());
    ASSERT_EQ(landed.size(), 1u) << c.name;
    const auto& r = landed[0];
    // A kept credential shows as a non-empty header and a dropped one as empty, so one comparison
    // covers both kinds of case.
    for (const char* h : {"authorization", "x-api-key", "x-relay-token", "cookie"})
      EXPECT_EQ(r.header(h).empty(), !c.keepsCredentials) << c.name << " " << h;
    EXPECT_EQ(r.header("x-client-id"), "install") << c.name;
    EXPECT_EQ(resp->finalUrl.ends_with("/land"), true) << c.name;
  }
}

TEST(HttpClient, RedirectMethodsAndLimits) {
  FakeServer srv;
  // 303 turns the POST into a GET with no body, 307 repeats method and body, and /loop redirects
  // to itself until the cap gives an error. With followRedirects off the 303 itself is returned.
  srv.on("/see-other", [](const RecordedRequest&) { return redirectTo("/echo", 303); });
  srv.on("/temporary", [](const RecordedRequest&) { return redirectTo("/echo", 307); });
  srv.on("/loop", [](const RecordedRequest&) { return redirectTo("/loop"); });
  srv.on("/echo", [](const RecordedRequest& r) {
    FakeResponse f;
    f.body = r.method + "|" + r.body;
    return f;
  });
  HttpRequest req;
  req.method = "POST";
  req.body = "payload";
  req.url = srv.baseUrl() + "/see-other";
  EXPECT_EQ(httpFetch(Context::background(), req)->body, "GET|");
  req.url = srv.baseUrl() + "/temporary";
  EXPECT_EQ(httpFetch(Context::background(), req)->body, "POST|payload");
  req.url = srv.baseUrl() + "/loop";
  auto looped = httpFetch(Context::background(), req);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("stopped after 10 redirects"), std::string::npos);
  req.followRedirects = false;
  req.url = srv.baseUrl() + "/see-other";
  EXPECT_EQ(httpFetch(Context::background(), req)->status, 303);
}

TEST(HttpClient, BodyLimitCutsAndFlags) {
  FakeServer srv;
  // A 100000-byte body against a 1000-byte cap must come back as exactly 1000 bytes with truncated
  // set.
  srv.onJson("/big", 200, std::string(100000, 'x'));
  HttpRequest req;
  req.url = srv.baseUrl() + "/big";
  req.maxBodyBytes = 1000;
  auto resp = httpFetch(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_TRUE(resp->truncated);
}

TEST(HttpClient, StreamsLinesAcrossChunkBoundaries) {
  FakeServer srv;
  srv.on("/sse", [](const RecordedRequest&) {
    FakeResponse f;
    f.contentType = "text/event-stream";
    // The pieces split a line across three chunks: "da" + "ta: tw" + "o\n" gives "data: two", and
    // the extra "\n" gives an empty line. The "\r" of the first line is dropped, and the
    // unterminated tail is still returned before the end.
    f.chunks = {"data: one\r\n", "da", "ta: tw", "o\n\n", "tail-without-newline"};
    return f;
  });
  HttpRequest req;
  req.url = srv.baseUrl() + "/sse";
  auto s = HttpStream::open(Context::background(), req);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> lines;
  for (;;) {
    auto l = (*s)->readLine();
    ASSERT_TRUE(l) << l.error().message();
    if (!*l) break;
    lines.push_back(**l);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"data: one", "data: two", "", "tail-without-newline"}));
}

TEST(HttpClient, OverlongLineIsAnError) {
  FakeServer srv;
  // 5000 bytes before the newline against a 4096 limit must fail as kTooLarge rather than return a
  // partial line.
  srv.onJson("/long", 200, std::string(5000, 'y') + "\n");
  HttpRequest req;
  req.url = srv.baseUrl() + "/long";
  auto s = HttpStream::open(Context::background(), req);
  ASSERT_TRUE(s);
  auto l = (*s)->readLine(4096);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), ErrorKind::kTooLarge);
}

TEST(HttpClient, CancelEndsAQuietStreamQuickly) {
  FakeServer srv;
  srv.on("/slow", [](const RecordedRequest&) {
    FakeResponse f;
    f.chunks = {"first\n", "second\n"};
    // With 3000 ms between chunks, the second readLine blocks; only cancellation at about 50 ms
    // can end it inside the 2000 ms bound.
    f.chunkDelayMs = 3000;
    return f;
  });
  Context ctx = Context::withCancel(Context::background());
  HttpRequest req;
  req.url = srv.baseUrl() + "/slow";
  auto s = HttpStream::open(ctx, req);
  ASSERT_TRUE(s);
  auto first = (*s)->readLine();
  ASSERT_TRUE(first && *first);
  // The context is captured by copy, and the test relies on cancelling that copy ending the stream
  // opened with the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto start = Clock::now();
  auto l = (*s)->readLine();
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(l) << (*l ? **l : "eof") << " after "
                  << std::chrono::duration_cast<Millis>(took).count();
  EXPECT_TRUE(l.error().isCancelled());
  // Functional bound, far above the expected few milliseconds.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(HttpClient, DeadlinesBecomeTimeoutErrors) {
  FakeServer srv;
  srv.on("/late", [](const RecordedRequest&) {
    FakeResponse f;
    // The server stays silent for 1500 ms. A 100 ms headersTimeout must give a timeout error
    // marked as a headers timeout, still found after Error::wrap.
    f.delayMs = 1500;
    return f;
  });
  HttpRequest req;
  req.url = srv.baseUrl() + "/late";
  req.headersTimeout = std::chrono::milliseconds(100);
  auto r = httpFetch(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_TRUE(isHeadersTimeout(r.error()));
  EXPECT_TRUE(isHeadersTimeout(Error::wrap("couldn't reach", r.error())));
  EXPECT_NE(r.error().message().find("Get \"" + req.url + "\": "), std::string::npos);

  // With no headersTimeout, the 100 ms context deadline ends the wait instead, so the error is a
  // timeout but not a headers timeout.
  req.headersTimeout = {};
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(100));
  r = httpFetch(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_FALSE(isHeadersTimeout(r.error()));  // the caller's deadline, not the server's silence
}

TEST(HttpClient, ConnectionRefusedIsTransportError) {
  // The server is destroyed at the end of the block, leaving a port that was just listened on but
  // no longer is; the connection attempt must fail as kTransport.
  int port;
  {
    FakeServer srv;
    port = srv.port();
  }
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = httpFetch(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTransport);
}

TEST(HttpClient, CredentialsEchoedInABodyAreRedacted) {
  // "short" is under 8 bytes, so it stays in the text. The Bearer value is replaced both alone and
  // together with its scheme, while the Content-Type value is kept because that header carries no
  // credential.
  HttpHeaders sent = {{"Authorization", "Bearer sk-echo-0123456789"},
                      {"X-Api-Key", "key-abcdefgh"},
                      {"Content-Type", "application/json"},
                      {"X-Token", "short"}};
  EXPECT_EQ(redactCredentials(
                "{\"error\": \"bad key sk-echo-0123456789 (Bearer sk-echo-0123456789)\", "
                "\"also\": \"key-abcdefgh\", \"type\": \"application/json\", \"t\": \"short\"}",
                sent),
            "{\"error\": \"bad key [redacted] ([redacted])\", \"also\": \"[redacted]\", "
            "\"type\": \"application/json\", \"t\": \"short\"}");
}

TEST(HttpClient, Escaping) {
  // queryEscape writes a space as "+" and escapes "&", "=", "/" and each UTF-8 byte of "é".
  // pathEscape writes a space as %20, escapes "/", ",", ";" and "?", and keeps "$&+:=@".
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(pathEscape("a b/c,d;e?f$&+:=@"), "a%20b%2Fc%2Cd%3Be%3Ff$&+:=@");
}

// libcurl is loaded from a module on the first request; one that cannot be
// used is named in the error, which the first request reports.
TEST(HttpClient, ModuleThatCannotBeUsedIsNamedInTheError) {
  // One case names a file that was never written (missing); the other names a text file that is no
  // shared object (cannot be loaded).
  fakes::TempDir dir;
  fakes::writeTestFile(dir.file("text.so"), "this is not a shared object\n");
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {dir.file("tarvik-http.so"), "is missing"},
      {dir.file("text.so"), "cannot be loaded"},
  };
  for (auto& c : cases) {
    auto api = loadHttpModuleAt(c.path);
    ASSERT_FALSE(api) << c.path;
    EXPECT_NE(api.error().message().find("the HTTP module"), std::string::npos)
        << api.error().message();
    EXPECT_NE(api.error().message().find(c.says), std::string::npos) << api.error().message();
  }
  // The module of this build is the one every request uses.
  auto built = loadHttpModuleAt(moduleDirectory() + "/" + kHttpModuleName);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->version, kHttpModuleVersion);
  auto used = httpModule();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, *built);
}

}  // namespace
}  // namespace tarvik
