/*
 * Tests the plugin endpoints (/api/plugins, /api/plugins/save, /api/plugins/probe and
 * /api/plugins/headers) by sending requests straight to API::Handler. The fixture points HOME at a
 * temporary folder and supplies a separate workspace folder, so three registries can be written:
 * the project's .tarvik/mcp.json in the workspace, the home folder's .tarvik/mcp.json (reported as
 * "cli") and the app's own mcp.json. Listing merges all three, while saves and removals rewrite
 * only the app file. Headers of remote servers go through a second API that has a credential
 * store, and are read back from the MCP client's side.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/appdir.h"
#include "core/credential_store.h"
#include "core/files.h"
#include "engine/mcp/mcp.h"
#include "engine/secrets/secrets.h"
#include "server/api.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::readTestFile;
using fakes::TempDir;
using fakes::writeTestFile;

// Each test gets a fresh isolated app folder, home folder and workspace, so the registries one
// test writes never reach another.
class PluginEndpointsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  TempDir home;
  TempDir ws;
  // Built with no services at all, so no credential store is present. The header tests below add
  // their own API that has one.
  API api{ApiServices{}};

  // The home registry is looked up under HOME, so this has to run before any request.
  void SetUp() override { iso.env().set("HOME", home.path()); }

  // The app registry's path. Every list and save answer reports it as "path", and save writes only
  // to this file.
  std::string appFile() const { return FilePath("mcp.json"); }

  // An empty body makes the request a GET and any other body a POST. The workspace goes in as a
  // query value only when one is given.
  ApiResponse call(const std::string& path, const std::string& body,
                   const std::string& workspace = "") {
    ApiRequest r;
    r.method = body.empty() ? "GET" : "POST";
    r.path = path;
    r.body = body;
    if (!workspace.empty()) r.query.emplace("workspace", workspace);
    return api.Handler(r);
  }
  // Dereferences the parse result without checking it, so it is only used on bodies expected to be
  // JSON.
  Json answer(const ApiResponse& r) { return *parseJSON(r.body); }
};

// Entries are matched by name without regard to case, and the earlier registry wins: the project's
// "Docs" hides the app's "docs".
TEST_F(PluginEndpointsTest, ListMergesTheThreeRegistries) {
  writeTestFile(ws.file(".tarvik/mcp.json"),
                R"({"servers":[{"name":"Docs","command":"proj-docs","args":["a"]}]})");
  writeTestFile(home.file(".tarvik/mcp.json"),
                R"({"servers":[{"name":"web","url":"http://h/mcp"}]})");
  writeTestFile(
      appFile(),
      R"({"servers":[{"name":"docs","command":"app-docs"},{"name":"mine","command":"m"}]})");

  auto r = call("/api/plugins", "", ws.path());
  ASSERT_EQ(r.status, 200);
  // The order is project, then cli, then app. A URL entry still carries "command":"", and each
  // entry names its source and the file it came from.
  EXPECT_EQ(
      r.body,
      R"({"plugins":[{"name":"Docs","command":"proj-docs","args":["a"],"source":"project","origin":")" +
          ws.file(".tarvik/mcp.json") +
          R"("},{"name":"web","command":"","url":"http://h/mcp","source":"cli","origin":")" +
          home.file(".tarvik/mcp.json") +
          R"("},{"name":"mine","command":"m","source":"app","origin":")" + appFile() +
          R"("}],"path":")" + appFile() + "\"}\n");

  // Not an existing folder: only the home and app registries.
  auto noWs = answer(call("/api/plugins", "", ws.file("missing")));
  // Without a workspace there is no project "Docs", so the app's "docs" is no longer hidden: the
  // list is web, docs, mine, and index 1 is "docs".
  ASSERT_EQ(noWs["plugins"].size(), 3u);
  EXPECT_EQ(noWs["plugins"][1]["name"], "docs");

  // A corrupt app file and an empty home file both contribute nothing. No workspace is passed, so
  // "plugins" comes out null while "path" still names the app file.
  writeTestFile(appFile(), "{corrupt");
  writeTestFile(home.file(".tarvik/mcp.json"), "");
  EXPECT_EQ(call("/api/plugins", "").body, R"({"plugins":null,"path":")" + appFile() + "\"}\n");
}

// The steps run in order against one app file, so each step sees the registry the steps before it
// left behind.
TEST_F(PluginEndpointsTest, SaveRules) {
  struct Step {
    std::string body;
    int status;
    std::string answer;    // the error, or "" for success
    // Entries are written as name=command followed by the URL, joined by commas; "Git=" means an
    // empty command and no URL.
    std::string registry;  // names and commands after the step
  };
  const Step steps[] = {
      {R"({"name":"  "})", 400, "a plugin needs a name", ""},
      {"not json", 400, "invalid body", ""},
      {R"({"name":"new","command":" ","url":""})", 400, "a plugin needs a command or a URL", ""},
      {R"({"name":" Git ","command":" git-mcp ","args":["--x"]})", 200, "", "Git=git-mcp"},
      {R"({"name":"GIT","command":"","url":""})", 200, "",
       "Git="},  // an existing entry may become blank
      {R"({"name":"web","url":" http://h/mcp "})", 200, "", "Git=,web=http://h/mcp"},
      {R"({"name":"nobody","remove":true})", 200, "", "Git=,web=http://h/mcp"},
      {R"({"name":"git","remove":true})", 200, "", "web=http://h/mcp"},
  };
  // Each save rewrites only the app registry. Error steps stop after checking the message;
  // successful steps re-read the file.
  for (const auto& s : steps) {
    auto r = call("/api/plugins/save", s.body);
    EXPECT_EQ(r.status, s.status) << s.body << " " << r.body;
    if (!s.answer.empty()) {
      EXPECT_EQ(answer(r)["error"], s.answer) << s.body;
      continue;
    }
    EXPECT_EQ(answer(r)["ok"], true);
    EXPECT_EQ(answer(r)["path"], appFile());
    // Success is judged by the file on disk, not by the answer, so the trimming and case handling
    // of the name are seen as they are stored.
    auto reg = parseJSON(readTestFile(appFile()));
    ASSERT_TRUE(reg);
    std::string got;
    for (const auto& e : (*reg)["servers"]) {
      if (!got.empty()) got += ",";
      // e.value("url", "") adds nothing for entries without a URL, so "Git=git-mcp" has no URL
      // part.
      got +=
          e["name"].get<std::string>() + "=" + e["command"].get<std::string>() + e.value("url", "");
    }
    EXPECT_EQ(got, s.registry) << s.body;
  }
}

// "TOOL" matches both "Tool" and "tool". Both entries get the new command, and each keeps its own
// stored name.
TEST_F(PluginEndpointsTest, OneSaveChangesEveryEntryOfTheNameAndACorruptRegistryIsLeftAlone) {
  writeTestFile(
      appFile(),
      R"({"servers":[{"name":"Tool","command":"a"},{"name":"tool","command":"b"},{"name":"x","command":"c"}]})");
  ASSERT_EQ(call("/api/plugins/save", R"({"name":"TOOL","command":"z"})").status, 200);
  auto reg = *parseJSON(readTestFile(appFile()));
  EXPECT_EQ(reg["servers"][0], Json({{"name", "Tool"}, {"command", "z"}}));
  EXPECT_EQ(reg["servers"][1], Json({{"name", "tool"}, {"command", "z"}}));
  // Removing by name also takes out every entry that differs only in case, leaving just "x".
  ASSERT_EQ(call("/api/plugins/save", R"({"name":"tool","remove":true})").status, 200);
  EXPECT_EQ((*parseJSON(readTestFile(appFile())))["servers"].size(), 1u);

  // A registry that cannot be parsed is refused with 400, and the file is left byte for byte as it
  // was.
  writeTestFile(appFile(), "{corrupt");
  auto r = call("/api/plugins/save", R"({"name":"n","command":"c"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(
      answer(r)["error"].get<std::string>().starts_with("your mcp.json could not be read: "))
      << r.body;
  EXPECT_EQ(readTestFile(appFile()), "{corrupt");
}

// A blank name, a body that is not an object, and an unknown name each fail before anything is
// started.
TEST_F(PluginEndpointsTest, ProbeFindsThePluginByName) {
  EXPECT_EQ(answer(call("/api/plugins/probe", R"({"name":" "})"))["error"], "name required");
  EXPECT_EQ(call("/api/plugins/probe", "[").status, 400);
  auto missing = call("/api/plugins/probe", R"({"name":"ghost"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(answer(missing)["error"], "no such plugin");

  // The command writes to stderr and exits with status 2 at once, so the probe sees a process that
  // never speaks the protocol.
  writeTestFile(
      appFile(),
      R"({"servers":[{"name":"Quits","command":"sh","args":["-c","echo bad flag >&2; exit 2"]}]})");
  // The lookup ignores case: "quits" finds "Quits", and the answer gives back the stored name.
  auto r = call("/api/plugins/probe", R"({"name":"quits"})");
  ASSERT_EQ(r.status, 200);
  auto p = answer(r);
  EXPECT_EQ(p["name"], "Quits");
  EXPECT_EQ(p["reachable"], false);
  // echo's trailing newline is gone from the reported stderr, and the same text ends the error
  // message.
  EXPECT_EQ(p["stderr"], "bad flag");
  EXPECT_EQ(p["error"],
            "the plugin exited immediately. It probably could not start. Its last error "
            "output:\nbad flag");
  EXPECT_FALSE(p.contains("tools"));
}

// Headers of a remote server: kept in the credential store under the
// server's address, never in the registry, shown to the page by name only,
// and handed to the MCP client with their values registered for redaction.
class PluginHeadersTest : public PluginEndpointsTest {
 protected:
  // Outlives every API of the process: the MCP client's token store keeps
  // pointing at it.
  static CredentialStore& store() {
    // Function-local statics, so the folder and store are made on first use and stay for the rest
    // of the process, shared by both header tests.
    static TempDir dir;
    static CredentialStore s{dir.file("credentials.json")};
    return s;
  }
  // A second API that does have a credential store. The inherited api, which has none, stays in
  // place and is simply not used here.
  API withStore{ApiServices{.secrets = &store()}};

  // Every header request goes to withStore, because the fixture's api has nowhere to keep the
  // values.
  ApiResponse save(const std::string& body) {
    ApiRequest r;
    r.method = "POST";
    r.path = "/api/plugins/headers";
    r.body = body;
    return withStore.Handler(r);
  }
};

// The request names "Remote" while the registry says "remote", so the header endpoint also matches
// names without regard to case.
TEST_F(PluginHeadersTest, StoredByAddressAndShownByName) {
  writeTestFile(
      appFile(),
      R"({"servers":[{"name":"remote","url":"http://127.0.0.1:1/mcp"},{"name":"local","command":"srv"}]})");
  auto r = save(
      R"({"name":"Remote","headers":{"X-Team":" blue ","Authorization":"Bearer hdr-secret-4711"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer gives the header names sorted ("Authorization" before "X-Team"), never their
  // values.
  EXPECT_EQ(r.body, "{\"headers\":[\"Authorization\",\"X-Team\"],\"ok\":true}\n");
  // The secret value must not reach the registry file.
  EXPECT_EQ(readTestFile(appFile()).find("hdr-secret"), std::string::npos);

  // No method is set, only a path. The list goes through withStore so that it can report header
  // names and the sign-in state.
  ApiRequest list;
  list.path = "/api/plugins";
  auto listed = withStore.Handler(list);
  EXPECT_EQ(listed.body.find("hdr-secret"), std::string::npos);
  auto plugins = answer(listed)["plugins"];
  EXPECT_EQ(plugins[0]["headers"], Json::array({"Authorization", "X-Team"}));
  EXPECT_EQ(plugins[0]["signedIn"], false);
  // The command-based plugin has no address, so it gets no "headers" key at all.
  EXPECT_FALSE(plugins[1].contains("headers"));

  // Values are looked up by the server's URL, not by its name. They are sorted here because the
  // order is not part of what is checked.
  auto sent = engine::mcp::storedHeaders("http://127.0.0.1:1/mcp");
  std::sort(sent.begin(), sent.end());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            (std::pair<std::string, std::string>{"Authorization", "Bearer hdr-secret-4711"}));
  // " blue " was stored trimmed.
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"X-Team", "blue"}));
  // After the save, the value is known to the redactor and is masked in any text passed through
  // it.
  EXPECT_EQ(engine::secrets::Redact("saw Bearer hdr-secret-4711").find("hdr-secret-4711"),
            std::string::npos);
  // Another address gets none of them.
  EXPECT_TRUE(engine::mcp::storedHeaders("http://127.0.0.1:2/mcp").empty());

  // An empty object forgets them.
  ASSERT_EQ(save(R"({"name":"remote","headers":{}})").status, 200);
  // After the empty object, neither the MCP client nor the listing sees any header.
  EXPECT_TRUE(engine::mcp::storedHeaders("http://127.0.0.1:1/mcp").empty());
  EXPECT_FALSE(answer(withStore.Handler(list))["plugins"][0].contains("headers"));
}

// Every case is refused, and its error is checked by a fragment of the message rather than the
// whole text.
TEST_F(PluginHeadersTest, RefusesWhatCannotBeSent) {
  writeTestFile(
      appFile(),
      R"({"servers":[{"name":"remote","url":"http://127.0.0.1:1/mcp"},{"name":"local","command":"srv"}]})");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"remote","headers":{"Bad Name":"x"}})", 400, "not a header name"},
           {R"({"name":"remote","headers":{"X-A":"one\r\nX-B: two"}})", 400, "line break"},
           {R"({"name":"remote","headers":{"Mcp-Session-Id":"x"}})", 400, "set by the program"},
           {R"({"name":"remote","headers":{"X-A":1}})", 400, "object of texts"},
           {R"({"name":"remote","headers":["X-A"]})", 400, "object of texts"},
           {R"({"name":"local","headers":{"X-A":"1"}})", 400, "reached by its address"},
           {R"({"name":"nobody","headers":{"X-A":"1"}})", 404, "no such plugin"},
           {R"({"name":" ","headers":{}})", 400, "name required"},
       }) {
    // Malformed names, values with line breaks, headers the program sets itself, values that are
    // not text, command plugins, unknown plugins and blank names are each refused.
    auto r = save(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.body << " -> " << r.body;
  }
  // The store is static and shared with the test above, which ends by clearing this address, so
  // anything found here would have come from one of the refused saves.
  EXPECT_TRUE(engine::mcp::storedHeaders("http://127.0.0.1:1/mcp").empty());
}

}  // namespace
}  // namespace tarvik
