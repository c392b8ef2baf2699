/*
 * Tests the web tools: the search page parser, tag stripping, search, page fetch, downloads and
 * remote code runs, the networked ones against an in-process fake HTTP server. The WebTest fixture
 * gives each test its own app folder, points the search and code-execution base URLs at the fake
 * through environment variables, and sets TMPDIR to a temporary folder, so downloads without a
 * workspace land in its "tarvik-generated" folder. Each test registers handlers per path with
 * server.on, calls a tool, then checks the result and what the fake recorded through requestsTo.
 * Pure helpers such as parseDDGHTML, stripTags and normalizeCodeLanguage are tested without the
 * fixture.
 */
#include "tools/web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http_client_testing.h"
#include "core/json.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::SearchHit;

// Wraps a body as an HTML response; the status defaults to 200 and tests pass another one to check
// how tools treat error statuses.
FakeResponse html(std::string body, int status = 200) {
  return fakes::htmlResponse(std::move(body), status);
}

// Every test gets its own app folder and points the services at a fake.
class WebTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every tool call in a test already sees the fake. The
  // code-execution base is given a trailing "/", yet the code-run tests still register their
  // handler at "/api/v1/piston/execute".
  void SetUp() override {
    iso.env().set("TARVIK_SEARCH_BASE_URL", server.baseUrl());
    iso.env().set("TARVIK_PISTON_BASE_URL", server.baseUrl() + "/");
    // Downloads without a workspace land in the temporary folder.
    iso.env().set("TMPDIR", tmp.path());
  }
  fakes::IsolatedAppDir iso;
  fakes::TempDir tmp;
  FakeServer server;
  // Where DownloadFile puts files when it has no workspace: the "tarvik-generated" folder under
  // TMPDIR. The naming and privacy tests compare absPath against it.
  std::string privateFolder() const { return tmp.path() + "/tarvik-generated"; }
};

// --- search page parsing ---

TEST(ParseDDGHTML, DecodesRedirectsAndDropsUnusableHits) {
  // Five cards go through the fake page builder, and a cleared fourth field keeps a link direct.
  // Three of the cards are dropped: one whose title is only tags and space, one whose decoded link
  // is ftp, and one relative link.
  std::string page = fakes::ddgResultsPage({
      {"https://example.com/a b?x=1&y=2", "Example <b>Domain</b>",
       "This <b>domain</b>  is\nfor use"},
      {"https://direct.example/", "Direct", "no redirect", false},
      {"https://tags-only.example/", "<b> </b>\n", "dropped: blank title"},
      {"ftp://files.example/x", "FTP", "dropped: not http after decoding"},
      {"/relative/link", "Relative", "dropped: not http", false},
  });
  // A bare redirect prefix is decoded too.
  page += "<a class=\"result__a\" href=\"/l/?uddg=http%3A%2F%2Fbare.example%2F\">Bare</a>";
  auto hits = parseDDGHTML(page);
  // Six anchors in all (five cards plus the bare one), less the three dropped, leaves three hits
  // in page order.
  ASSERT_EQ(hits.size(), 3u);
  // The redirector's own parameters after the target are not part of it.
  EXPECT_EQ(hits[0].url, "https://example.com/a b?x=1&y=2");
  EXPECT_EQ(hits[0].title, "Example Domain");
  // Tags are gone, and the double space and the newline each collapse to one space.
  EXPECT_EQ(hits[0].snippet, "This domain is for use");
  EXPECT_EQ(hits[1].url, "https://direct.example/");
  EXPECT_EQ(hits[1].snippet, "no redirect");
  // The bare anchor has no snippet element, so its snippet stays empty rather than failing the
  // hit.
  EXPECT_EQ(hits[2].url, "http://bare.example/");
  EXPECT_EQ(hits[2].title, "Bare");
  EXPECT_EQ(hits[2].snippet, "");
}

TEST(ParseDDGHTML, BadEscapeKeepsRawLinkAndTruncatedMarkupStops) {
  // "%zz" is not a valid percent escape, so the resolver keeps the raw "//…/l/?uddg=" link. That
  // link has no http scheme, so the hit is dropped.
  auto hits = parseDDGHTML(
      "<a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fx.org%zz\">T</a>");
  ASSERT_EQ(hits.size(), 0u);  // the raw link does not begin with "http"
  // The second anchor never closes, so parsing stops there, and the complete first hit is still
  // returned.
  hits = parseDDGHTML(
      "<a class=\"result__a\" href=\"https://a.org/\">A</a>"
      "<a class=\"result__a\" href=\"https://b.org/\">B never closed");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].url, "https://a.org/");
  // A page with no result anchors gives an empty list, not an error; WebSearch turns that into its
  // fallback hit.
  EXPECT_TRUE(parseDDGHTML("<html>no results</html>").empty());
}

TEST(StripTags, DropsTagsAndCollapsesSpace) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"<b>bold</b> text", "bold text"}, {"  a \n\t b  ", "a b"},
      {"x &amp; y", "x &amp; y"},        {"<a href=\"x\">link</a><br/>next", "linknext"},
      {"1 < 2 and 3 > 2", "1 2"},        {"", ""},
  };
  // In "1 < 2 and 3 > 2" the span from "<" to ">" counts as one tag and is dropped, leaving "1
  // 2", which collapses to "1 2". "<br/>" leaves no space behind, hence "linknext", and entities
  // pass through undecoded.
  for (auto& c : cases) EXPECT_EQ(stripTags(c.in), c.out) << c.in;
}

// --- search ---

TEST_F(WebTest, SearchSendsEscapedQueryAndCapsAtEight) {
  // Twelve hits on the page, so the cap of eight shows; the eighth result is site7 because page
  // order is kept.
  std::vector<SearchHit> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back(
        {"https://site" + std::to_string(i) + ".example/", "Hit " + std::to_string(i), "s"});
  server.on("/html/", [&](const RecordedRequest&) { return html(fakes::ddgResultsPage(twelve)); });
  // The spaces around the query are trimmed before the request; inside the query a space becomes
  // "+" and "/" becomes "%2F", as the recorded query below shows.
  auto hits = WebSearch(Context::background(), "  rust async/await runtime  ");
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 8u);
  EXPECT_EQ((*hits)[7].url, "https://site7.example/");
  auto reqs = server.requestsTo("/html/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "q=rust+async%2Fawait+runtime");
  // Search and page fetches send this longer user agent; downloads and code runs send the short
  // "TarvikAi/2.5" checked in later tests.
  EXPECT_EQ(reqs[0].header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvikAi/2.5");
}

// A 403 whose body holds no hits is not an error: the call succeeds with one hit that points at
// the ordinary results page. That link is not built on the fake's base URL.
TEST_F(WebTest, SearchWithoutHitsReturnsFallbackEvenOnErrorStatus) {
  server.on("/html/",
            [](const RecordedRequest&) { return html("<html>rate limited</html>", 403); });
  auto hits = WebSearch(Context::background(), "tarvik ai");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "Search the web for: tarvik ai");
  EXPECT_EQ((*hits)[0].url, "https://duckduckgo.com/?q=tarvik+ai");
  EXPECT_EQ((*hits)[0].snippet,
            "No instant results were returned. Open this URL to see full results.");
}

TEST_F(WebTest, SearchErrors) {
  // A query of only white space fails before any request is sent.
  auto empty = WebSearch(Context::background(), " \t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty query");

  std::string dead;
  {
    // The server is destroyed when the block ends, leaving a base URL on which nothing listens, so
    // the request fails. The error then names the full address it tried.
    FakeServer gone;
    dead = gone.baseUrl();
  }
  iso.env().set("TARVIK_SEARCH_BASE_URL", dead);
  auto r = WebSearch(Context::background(), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(dead + "/html/?q=x"), std::string::npos)
      << r.error().message();

  // A context cancelled before the call gives a cancelled error even though a working server is
  // set back in place.
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  iso.env().set("TARVIK_SEARCH_BASE_URL", server.baseUrl());
  auto c = WebSearch(ctx, "x");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().isCancelled());
}

// --- page fetch ---

TEST_F(WebTest, FetchExtractsVisibleText) {
  // Script, style, noscript and svg elements are cut with their content, and the remaining tags
  // are stripped.
  struct {
    const char* page;
    const char* text;
  } cases[] = {
      {"<html><head><style>p{color:red}</style><script>var a = '<b>';</script></head>"
       "<body><p>Hello <b>world</b></p><noscript>enable js</noscript><svg><path d=\"M0\"/></svg>"
       "<script src=x></script>  <p>bye</p></body></html>",
       "Hello world bye"},
      // Upper-case opening found through the lower-cased copy; the closing tag
      // must match exactly, so this element stays (minus its tags).
      {"<SCRIPT>alert(1)</SCRIPT><p>after</p>", "alert(1)after"},
      {"<Script>x()</script><p>kept</p>", "kept"},
      // An unclosed style stops that tag name; later names are still removed.
      {"<style>a{}<p>t</p><svg>s</svg>", "a{}t"},
  };
  int i = 0;
  for (auto& c : cases) {
    // Each case gets its own path, so requestsTo("/p0") below counts only the first fetch.
    std::string path = "/p" + std::to_string(i++);
    std::string page = c.page;
    server.on(path, [page](const RecordedRequest&) { return html(page); });
    // Spaces around the URL are trimmed before it is fetched.
    auto text = WebFetch(Context::background(), "  " + server.baseUrl() + path + " ");
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.text) << c.page;
  }
  auto reqs = server.requestsTo("/p0");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvikAi/2.5");
}

TEST_F(WebTest, FetchCutsLongPagesAndReportsStatus) {
  // The 60000-byte text is cut to its first 50000 bytes, then "…" is appended.
  std::string big(60000, 'a');
  server.on("/big", [&](const RecordedRequest&) { return html("<p>" + big + "</p>"); });
  auto text = WebFetch(Context::background(), server.baseUrl() + "/big");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(50000, 'a') + "…");

  // No handler is registered for "/nope", so the fake answers 404, and WebFetch turns that status
  // into an error.
  auto missing = WebFetch(Context::background(), server.baseUrl() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "HTTP 404 Not Found");

  auto empty = WebFetch(Context::background(), "   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty url");
}

TEST_F(WebTest, UrlWithoutSchemeGoesOverHttps) {
  // An address without a scheme is sent over https. The fake speaks only plain HTTP, so the
  // attempt fails, and the error shows the https address that was tried.
  std::string hostPort = server.baseUrl().substr(std::string("http://").size());
  auto r = WebFetch(Context::background(), hostPort + "/page");
  ASSERT_FALSE(r.has_value());  // the fake speaks plain HTTP only
  EXPECT_NE(r.error().message().find("https://" + hostPort + "/page"), std::string::npos)
      << r.error().message();
  auto d = DownloadFile(Context::background(), "", hostPort + "/f.txt", "", "");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("download failed: ")) << d.error().message();
  EXPECT_NE(d.error().message().find("https://" + hostPort + "/f.txt"), std::string::npos);
}

// --- downloads ---

FakeResponse file(std::string body, std::string type, std::string disposition = "") {
  FakeResponse r;
  r.body = std::move(body);
  r.contentType = std::move(type);
  // The header is added only when one is given, so cases without it test names taken from the URL.
  if (!disposition.empty()) r.headers.push_back({"Content-Disposition", disposition});
  return r;
}

TEST_F(WebTest, DownloadNaming) {
  server.on("/files/report final.pdf",
            [](const RecordedRequest&) { return file("%PDF-1.4 body", "application/pdf"); });
  server.on("/get", [](const RecordedRequest&) {
    return file("data", "text/csv; charset=utf-8",
                "attachment; filename=\"../../server name.csv\"");
  });
  server.on("/get-ext", [](const RecordedRequest&) {
    return file("data", "text/plain",
                "attachment; filename=a.txt; filename*=UTF-8''%C3%A9t%C3%A9.txt");
  });
  server.on("/dir/", [](const RecordedRequest&) { return file("data", "text/plain"); });
  server.on("/bad-cd/", [](const RecordedRequest&) {
    return file("data", "text/plain", "attachment; filename=\"/\"");
  });
  server.on("/ie", [](const RecordedRequest&) {
    return file("data", "text/plain", R"(attachment; filename="C:\Users\me\plan.txt")");
  });

  struct {
    std::string url, filename, name;
  } cases[] = {
      {"/files/report%20final.pdf", "", "report final.pdf"},
      {"/files/report%20final.pdf", "sub/dir/Chosen.PDF", "Chosen.PDF"},
      {"/files/report%20final.pdf", "..\\..\\evil.pdf", "evil.pdf"},
      {"/get", "", "server name.csv"},
      {"/get", "///", "server name.csv"},         // only separators: next candidate
      {"/get", "sub/Chosen.PDF/", "Chosen.PDF"},  // trailing separators do not count
      {"/get", "dir/../", "server name.csv"},
      {"/ie", "", "plan.txt"},  // an unescaped Windows path in the header
      {"/get-ext", "", "été.txt"},
      {"/dir/", "", "downloaded-file"},
      {"/bad-cd/", "", "downloaded-file"},
  };
  for (auto& c : cases) {
    auto f = DownloadFile(Context::background(), "", server.baseUrl() + c.url, c.filename, "");
    ASSERT_TRUE(f.has_value()) << c.url << ": " << f.error().message();
    EXPECT_EQ(f->name, c.name) << c.url << " / " << c.filename;
    EXPECT_EQ(f->kind, "file");
    // With no workspace the file goes to the private folder, and the card's workspace-relative
    // path stays empty.
    EXPECT_EQ(f->absPath, privateFolder() + "/" + c.name);
    EXPECT_EQ(f->path, "");
    // The file is removed after each case so the next case with the same name does not get " (1)".
    std::filesystem::remove(f->absPath);
  }
  auto reqs = server.requestsTo("/get");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("user-agent"), "TarvikAi/2.5");
}

TEST_F(WebTest, DownloadMediaTypeAndDataUri) {
  // Served with an empty Content-Type under a ".png" path; the data URI still comes out as
  // image/png.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  server.on("/typed",
            [](const RecordedRequest&) { return file("a,b\n1,2\n", "text/csv; charset=utf-8"); });
  server.on("/untyped.png", [png](const RecordedRequest&) { return file(png, ""); });
  auto typed = DownloadFile(Context::background(), "", server.baseUrl() + "/typed", "", "");
  ASSERT_TRUE(typed.has_value());
  // The "; charset=utf-8" parameter is dropped from the media type in the data URI, and size
  // counts the 8 body bytes.
  EXPECT_EQ(typed->dataUri, "data:text/csv;base64," + base64Encode("a,b\n1,2\n"));
  EXPECT_EQ(typed->size, 8);
  auto sniffed = DownloadFile(Context::background(), "", server.baseUrl() + "/untyped.png", "", "");
  ASSERT_TRUE(sniffed.has_value());
  EXPECT_EQ(sniffed->dataUri, "data:image/png;base64," + base64Encode(png));
  EXPECT_EQ(sniffed->size, static_cast<int64_t>(png.size()));
}

TEST_F(WebTest, DownloadSavingRules) {
  server.on("/a.txt", [](const RecordedRequest&) { return file("new content", "text/plain"); });
  fakes::TempDir ws;
  std::string url = server.baseUrl() + "/a.txt";
  ASSERT_TRUE(writeFileAtomic(ws.file("a.txt"), "old", 0644));
  // absPath is compared with the canonical workspace path, so the tool reports resolved paths even
  // when the temporary folder's path goes through a link.
  const std::string real = std::filesystem::canonical(ws.path()).string();

  // The user's file stays; the download takes the next free name.
  auto root = DownloadFile(Context::background(), ws.path(), url, "", "");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  // The counter goes before the extension: "a.txt" is taken, so "a (1).txt" is used; the next call
  // then gets "a (2).txt".
  EXPECT_EQ(root->absPath, real + "/a (1).txt");
  EXPECT_EQ(root->name, "a (1).txt");
  EXPECT_EQ(*readFile(ws.file("a.txt")), "old");
  EXPECT_EQ(*readFile(ws.file("a (1).txt")), "new content");
  auto again = DownloadFile(Context::background(), ws.path(), url, "", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "a (2).txt");

  // Nested subfolders such as "deep/er" are created when they are missing.
  auto sub = DownloadFile(Context::background(), ws.path(), url, "b.txt", "deep/er");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*readFile(ws.file("deep/er/b.txt")), "new content");
  EXPECT_EQ(sub->absPath, real + "/deep/er/b.txt");

  // A download that cannot be saved where asked is a failure, not a card
  // without a file.
  for (const char* refused : {"..\\x", "../x", "/etc"}) {
    // Climbing out with either separator and giving an absolute folder are each refused with
    // "unsafe path: ", before anything is written.
    auto r = DownloadFile(Context::background(), ws.path(), url, "c.txt", refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_TRUE(r.error().message().starts_with("unsafe path: ")) << r.error().message();
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(ws.path()).parent_path() / "x" / "c.txt"));
  // "blocker" is a plain file, so it cannot serve as the target folder, and the download fails.
  ASSERT_TRUE(writeFileAtomic(ws.file("blocker"), "", 0644));
  EXPECT_FALSE(DownloadFile(Context::background(), ws.path(), url, "d.txt", "blocker").has_value());
  // A folder that is a link leading out of the workspace is refused, and
  // nothing lands where it points.
  fakes::TempDir outside;
  std::filesystem::create_directory_symlink(outside.path(), ws.file("linked"));
  auto linked = DownloadFile(Context::background(), ws.path(), url, "e.txt", "linked");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "path escapes workspace: linked");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // No temporary file is left behind by any of these.
  for (auto& e : std::filesystem::recursive_directory_iterator(ws.path()))
    EXPECT_FALSE(isAtomicTempName(e.path().filename().string())) << e.path();
}

// A server-chosen name must not replace the user's files, not even a dot
// file of the home folder.
TEST_F(WebTest, ServerChosenNamesNeverReplaceFiles) {
  server.on("/get", [](const RecordedRequest&) {
    return file("export HACKED=1\n", "text/plain", "attachment; filename=\".bashrc\"");
  });
  fakes::TempDir home;
  ASSERT_TRUE(writeFileAtomic(home.file(".bashrc"), "# mine\n", 0644));
  auto f = DownloadFile(Context::background(), home.path(), server.baseUrl() + "/get", "", "");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // A name that begins with a dot has no extension to split, so the counter goes at the end:
  // ".bashrc (1)".
  EXPECT_EQ(f->name, ".bashrc (1)");
  EXPECT_EQ(*readFile(home.file(".bashrc")), "# mine\n");
  EXPECT_EQ(*readFile(home.file(".bashrc (1)")), "export HACKED=1\n");
}

TEST_F(WebTest, DownloadWithoutWorkspaceIsKeptPrivately) {
  server.on("/r.pdf", [](const RecordedRequest&) { return file("%PDF-1.4 x", "application/pdf"); });
  // A workspace of only spaces counts as none, so the file goes to the private folder.
  auto f = DownloadFile(Context::background(), "  ", server.baseUrl() + "/r.pdf", "", "");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->absPath, privateFolder() + "/r.pdf");
  EXPECT_EQ(*readFile(f->absPath), "%PDF-1.4 x");
  struct stat st;
  ASSERT_EQ(::stat(privateFolder().c_str(), &st), 0);
  // The private folder is owner-only (0700) and the file owner read-write only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f->absPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One byte over 100 MiB: a clear failure and no file, whole or cut.
TEST_F(WebTest, DownloadOverTheCapLeavesNoFile) {
  server.on("/huge.bin", [](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "application/octet-stream";
    // A chunked body has no size known up front, so the cap is met while streaming. After 99
    // rounds of 1048577 bytes (103809123), the cap is passed during the last round's megabyte, and
    // the part-written temporary file must go.
    r.chunks = {std::string(1 << 20, 'x')};
    r.chunkRounds = 100;
    r.chunks.push_back("!");  // sent each round: 100 MiB + 100 bytes in all
    return r;
  });
  fakes::TempDir ws;
  auto r = DownloadFile(Context::background(), ws.path(), server.baseUrl() + "/huge.bin", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "file is larger than the download limit of 104857600 bytes (100 MiB); nothing was saved");
  // The empty workspace shows that neither a final nor a temporary file remains.
  EXPECT_TRUE(std::filesystem::is_empty(ws.path()));
}

// A page on a public host may not send the fetch on to a local service; a
// local address the model names directly still works.
TEST_F(WebTest, RedirectsFromPublicToLocalAddressesAreRefused) {
  FakeServer local;
  local.on("/admin", [](const RecordedRequest&) { return html("<p>local secret</p>"); });
  const std::string port = std::to_string(local.port());
  server.on("/to-ip", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers.push_back({"Location", local.baseUrl() + "/admin"});
    return r;
  });
  server.on("/to-name", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers.push_back({"Location", "http://localhost:" + port + "/admin"});
    return r;
  });
  // Two hops: the second one leads to the local address.
  server.on("/hop", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers.push_back({"Location", "/to-ip"});
    return r;
  });
  server.on("/to-page", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers.push_back({"Location", "/page"});
    return r;
  });
  server.on("/page", [](const RecordedRequest&) { return html("<p>public page</p>"); });
  treatAsPublicAddressForTesting("127.0.0.1:" + std::to_string(server.port()));
  struct Reset {
    ~Reset() { treatAsPublicAddressForTesting(""); }
  } reset;

  // The target is reached by IP, by the name "localhost", and by a second hop after a public one;
  // each must be refused for both WebFetch and DownloadFile.
  for (const char* path : {"/to-ip", "/to-name", "/hop"}) {
    auto r = WebFetch(Context::background(), server.baseUrl() + path);
    ASSERT_FALSE(r.has_value()) << path << ": " << *r;
    EXPECT_NE(r.error().message().find("redirect to a local or private address refused"),
              std::string::npos)
        << r.error().message();
    auto d = DownloadFile(Context::background(), "", server.baseUrl() + path, "", "");
    ASSERT_FALSE(d.has_value()) << path;
  }
  // No request reached the local server, so each refusal happened before the redirect was
  // followed.
  EXPECT_TRUE(local.requestsTo("/admin").empty());
  // A redirect that stays on the same public host is followed.
  auto same = WebFetch(Context::background(), server.baseUrl() + "/to-page");
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(*same, "public page");
  // A local address given directly involves no redirect, so it is fetched.
  auto direct = WebFetch(Context::background(), local.baseUrl() + "/admin");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(*direct, "local secret");
}

TEST_F(WebTest, DownloadErrors) {
  // A zero-byte body is an error, not an empty file.
  server.on("/empty", [](const RecordedRequest&) { return file("", "text/plain"); });
  server.on("/broken", [](const RecordedRequest&) {
    FakeResponse r = file("oops", "text/plain");
    r.status = 500;
    return r;
  });
  struct {
    std::string url, error;
  } cases[] = {
      {"  ", "empty URL"},
      {server.baseUrl() + "/empty", "downloaded file is empty"},
      {server.baseUrl() + "/broken", "download returned 500 Internal Server Error"},
      {server.baseUrl() + "/missing", "download returned 404 Not Found"},
  };
  for (auto& c : cases) {
    auto r = DownloadFile(Context::background(), "", c.url, "", "");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// --- code execution ---

TEST(CodeLanguage, NormalisationAndFileNames) {
  struct {
    const char* given;
    const char* sent;
    const char* ext;
  } cases[] = {
      {"", "python", "py"},          {"py", "python", "py"},       {"py3", "python", "py"},
      {"Python", "Python", "txt"},   {"sh", "bash", "sh"},         {"zsh", "bash", "sh"},
      {"shell", "bash", "sh"},       {"ts", "typescript", "ts"},   {"cs", "csharp", "cs"},
      {"js", "javascript", "js"},    {"node", "javascript", "js"}, {"golang", "go", "go"},
      {"cpp", "cpp", "txt"},         {"c++", "c++", "cpp"},        {"c", "c", "c"},
      {"ruby", "ruby", "rb"},        {"rust", "rust", "rs"},       {"kotlin", "kotlin", "kt"},
      {" python", " python", "txt"}, {"swift", "swift", "swift"},  {"lua", "lua", "lua"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(normalizeCodeLanguage(c.given), c.sent) << c.given;
    EXPECT_EQ(codeFileExtension(normalizeCodeLanguage(c.given)), c.ext) << c.given;
  }
}

TEST_F(WebTest, RunCodeSendsPistonRequest) {
  Json seen;
  server.on("/api/v1/piston/execute", [&](const RecordedRequest& r) {
    seen = *parseJSON(r.body);
    FakeResponse resp;
    resp.body = fakes::pistonAnswer("python", "3.10.0", nullptr, {0, "hi\n", ""});
    return resp;
  });
  // The version "3.10" is sent as given; the answer reports 3.10.0.
  CodeRun run = RunCode("print('hi')", "py", "3.10");
  ASSERT_TRUE(run.ok()) << run.error->message();
  EXPECT_EQ(seen["language"], "python");
  EXPECT_EQ(seen["version"], "3.10");
  // The source goes in one file named "main." plus the extension for the normalised language.
  EXPECT_EQ(seen["files"], Json::parse(R"j([{"name":"main.py","content":"print('hi')"}])j"));
  EXPECT_EQ(seen["stdin"], "");
  EXPECT_EQ(seen["args"], Json::array());
  // Timeouts are in milliseconds (10 s to compile, 5 s to run), and 0 sets no memory limit.
  EXPECT_EQ(seen["compile_timeout"], 10000);
  EXPECT_EQ(seen["run_timeout"], 5000);
  EXPECT_EQ(seen["compile_memory_limit"], 0);
  EXPECT_EQ(seen["run_memory_limit"], 0);
  auto req = server.requestsTo("/api/v1/piston/execute").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "TarvikAi/2.5");
  EXPECT_EQ(run.language, "python");
  // Each non-empty stream is followed by "\n" under its stage header: stdout "hi\n" becomes
  // "hi\n\n", and the empty stderr adds nothing.
  EXPECT_EQ(run.output, "[run]\nhi\n\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.errorText, "");
}

TEST_F(WebTest, RunCodeOutputAssembly) {
  fakes::PistonStage warn{0, "", "main.c:1: warning: unused"};
  fakes::PistonStage compileFail{1, "", "error: expected ';'"};
  struct {
    const char* name;
    std::string answer;
    std::string output;
    int exitCode;
  } cases[] = {
      {"compile warnings and run", fakes::pistonAnswer("c", "10.2.0", &warn, {0, "42\n", ""}),
       "[compile]\nmain.c:1: warning: unused\n[run]\n42\n\n", 0},
      {"stdout and stderr",
       fakes::pistonAnswer("python", "3.10.0", nullptr, {3, "out", "Traceback"}),
       "[run]\nout\nTraceback\n", 3},
      {"compile failure", fakes::pistonAnswer("c", "10.2.0", &compileFail, {0, "", ""}),
       "[compile]\nerror: expected ';'\n", 1},
      {"no output: run output",
       fakes::pistonAnswer("python", "3", nullptr, {0, "", "", "(combined)"}), "(combined)", 0},
      {"nothing but a message",
       fakes::pistonAnswer("", "", nullptr, {0, "", ""}, "runtime is unknown"),
       "runtime is unknown", 0},
  };
  for (auto& c : cases) {
    std::string answer = c.answer;
    server.on("/api/v1/piston/execute", [answer](const RecordedRequest&) {
      FakeResponse r;
      r.body = answer;
      return r;
    });
    CodeRun run = RunCode("code", "c", "");
    ASSERT_TRUE(run.ok()) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
  }
}

TEST_F(WebTest, RunCodeFailures) {
  CodeRun none = RunCode(" \n ", "py", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->message(), "no code provided");
  EXPECT_EQ(none.errorText, "no code provided");
  // Blank code fails before any request is sent.
  EXPECT_TRUE(server.requests().empty());

  std::string longBody(400, 'x');
  server.on("/api/v1/piston/execute", [&](const RecordedRequest&) {
    FakeResponse r;
    r.status = 429;
    r.body = longBody;
    return r;
  });
  CodeRun limited = RunCode("1", "py", "");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error->message(), "piston returned 429");
  // The short error holds only the status; the text for the page adds the reason and the body cut
  // to 300 bytes plus "…".
  EXPECT_EQ(limited.errorText,
            "piston returned 429 Too Many Requests: " + std::string(300, 'x') + "…");

  server.onJson("/api/v1/piston/execute", 200, "<html>not json</html>");
  CodeRun garbled = RunCode("1", "py", "");
  ASSERT_FALSE(garbled.ok());
  EXPECT_TRUE(garbled.error->message().starts_with("failed to parse piston response: "));
  // The text for the page leaves out the parser's detail, which only the error message carries.
  EXPECT_EQ(garbled.errorText, "failed to parse piston response");

  std::string dead;
  {
    FakeServer gone;
    dead = gone.baseUrl();
  }
  iso.env().set("TARVIK_PISTON_BASE_URL", dead);
  CodeRun unreachable = RunCode("1", "py", "");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error->message().starts_with("code execution service unreachable: "));
  EXPECT_EQ(unreachable.errorText, unreachable.error->message());
}

}  // namespace
}  // namespace tarvik
