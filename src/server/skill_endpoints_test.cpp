/*
 * Exercises the three skill routes through the full API handler, using an isolated app folder and
 * a temporary workspace. Each test resets the bundle latch before and after itself. As a result,
 * the first listing in a test writes the built-in skills into the user folder, and later listings
 * in the same test do not; the deletion test depends on that. Requests are built by call, which
 * picks GET or POST by whether a body is given. Answers are checked both as raw text and as parsed
 * JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "server/api.h"
#include "skills/internal.h"
#include "test_env.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fakes::readTestFile;
using fakes::writeTestFile;

class SkillEndpointsTest : public ::testing::Test {
 protected:
  // Installation happens once per process behind this latch; resetting it lets the first listing
  // of each test install again, as a new start would.
  void SetUp() override { skills::resetBundleLatchForTesting(); }
  void TearDown() override { skills::resetBundleLatchForTesting(); }

  ApiResponse call(const std::string& path, const std::string& body = "",
                   std::multimap<std::string, std::string> query = {}) {
    ApiRequest r;
    // An empty body means GET, so a save or delete sent without a body goes out as GET and still
    // reaches its handler.
    r.method = body.empty() ? "GET" : "POST";
    r.path = path;
    r.body = body;
    r.query = std::move(query);
    return api.Handler(r);
  }
  static Json json(const ApiResponse& r) {
    auto j = parseJSON(r.body);
    // A parse failure is recorded with the raw body, and an empty Json is returned so the test can
    // go on.
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }
  std::string user(const std::string& rel) const { return iso.appDir() + "/skills/" + rel; }

  fakes::IsolatedAppDir iso;
  fakes::TempDir ws;
  // Members are built in declaration order, so iso and ws exist before settings and api are
  // constructed.
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  API api{ApiServices{&settings, &catalog}};
};

TEST_F(SkillEndpointsTest, ListInstallsBuiltInsAndAnswersTheFolders) {
  writeTestFile(ws.file(".agents/skills/proj/SKILL.md"),
                "---\nname: Project Thing\ndescription: For <this> & that\n---\nbody\n");
  // The workspace is padded with spaces and has a trailing slash; the answer must give it back as
  // plain ws.path().
  auto r = call("/api/skills", "", {{"workspace", " " + ws.path() + "/ "}});
  ASSERT_EQ(r.status, 200);
  // Raw text must start with bundledInstalled then searchPaths, so keys are written in sorted
  // order.
  EXPECT_TRUE(r.body.starts_with("{\"bundledInstalled\":true,\"searchPaths\":[")) << r.body;
  EXPECT_NE(r.body.find("For \\u003cthis\\u003e \\u0026 that"), std::string::npos);
  auto j = json(r);
  EXPECT_EQ(j["workspace"], ws.path());
  // Search order is the workspace's .tarvik and .agents folders, then the user folder, then the
  // bundle folder.
  EXPECT_EQ(j["searchPaths"], Json({ws.path() + "/.tarvik/skills", ws.path() + "/.agents/skills",
                                    iso.appDir() + "/skills", iso.appDir() + "/skillbundle"}));
  auto& list = j["skills"];
  // The count is one project skill plus five built-ins, with the project skill sorted first.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["slug"], "proj");
  EXPECT_EQ(list[0]["source"], "project");
  EXPECT_EQ(list[0]["name"], "Project Thing");
  EXPECT_EQ(list[0]["editable"], true);
  EXPECT_EQ(list[0]["path"], ws.path() + "/.agents/skills/proj/SKILL.md");
  EXPECT_EQ(list[1]["slug"], "code-review");
  EXPECT_EQ(list[1]["source"], "user");
  EXPECT_EQ(list[1]["name"], "Code Review");
  for (auto& s : list) EXPECT_FALSE(s.contains("body")) << s["slug"];

  auto withBody = json(call("/api/skills", "", {{"body", "1"}, {"workspace", ws.path()}}));
  EXPECT_EQ(withBody["skills"][0]["body"],
            "---\nname: Project Thing\ndescription: For <this> & that\n---\nbody\n");
}

// A workspace that does not exist is answered as "", its two folders drop out of the search paths,
// and only the five built-ins remain.
TEST_F(SkillEndpointsTest, MissingWorkspaceListsOnlyUserAndBundled) {
  auto j = json(call("/api/skills", "", {{"workspace", ws.path() + "/nope"}}));
  EXPECT_EQ(j["workspace"], "");
  EXPECT_EQ(j["searchPaths"], Json({iso.appDir() + "/skills", iso.appDir() + "/skillbundle"}));
  EXPECT_EQ(j["skills"].size(), 5u);
}

TEST_F(SkillEndpointsTest, SaveAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, R"({"error":"invalid body"})"},
      {"not json", 400, R"({"error":"invalid body"})"},
      {R"({"slug": 5, "body": "x"})", 400, R"({"error":"invalid body"})"},
      {R"({"slug": "x", "body": "  \n "})", 400, R"({"error":"a skill needs content"})"},
      {R"({"slug": "x"})", 400, R"({"error":"a skill needs content"})"},
      {R"({"slug": "../x", "body": "text"})", 400, R"({"error":"invalid skill name"})"},
      {R"({"slug": "a/b", "body": "text"})", 400, R"({"error":"invalid skill name"})"},
      {R"({"slug": "a\\b", "body": "text"})", 400, R"({"error":"invalid skill name"})"},
      {R"({"slug": " ", "body": "text"})", 400, R"({"error":"invalid skill name"})"},
      {R"({"slug": "notes", "body": "# Notes\n"})", 200, R"({"ok":true})"},
  };
  // Every rejected case fails before anything is written, so only "notes" lands in the user
  // folder.
  for (auto& c : cases) {
    auto r = call("/api/skills/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(readTestFile(user("notes/SKILL.md")), "# Notes\n");
  // This checks that the "../x" slug did not reach the app folder.
  EXPECT_FALSE(fs::exists(iso.appDir() + "/x"));
}

TEST_F(SkillEndpointsTest, SaveListDeleteRoundTrip) {
  ASSERT_EQ(call("/api/skills/save",
                 R"({"slug": "my-notes", "body": "---\nname: Notes\n---\nKeep notes.\n"})")
                .status,
            200);
  // Listing without a workspace still shows user skills; the name comes from the front matter and
  // the description from the body text.
  auto list = json(call("/api/skills"))["skills"];
  auto it = std::find_if(list.begin(), list.end(), [](auto& s) { return s["slug"] == "my-notes"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ((*it)["name"], "Notes");
  EXPECT_EQ((*it)["description"], "Keep notes.");

  auto del = call("/api/skills/delete", R"({"slug": "my-notes"})");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(user("my-notes")));

  // A second delete of the same skill gives 400 with the library's message, not 404.
  auto again = call("/api/skills/delete", R"({"slug": "my-notes"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "{\"error\":\"that skill is not installed in your skills folder\"}\n");
  EXPECT_EQ(call("/api/skills/delete", "").body, "{\"error\":\"invalid body\"}\n");
  EXPECT_EQ(call("/api/skills/delete", R"({"slug": ".."})").body,
            "{\"error\":\"invalid skill name\"}\n");
}

TEST_F(SkillEndpointsTest, BuiltInDeletedThroughThePageReturnsAtNextStart) {
  // This first listing installs the built-ins into the user folder.
  json(call("/api/skills"));
  ASSERT_TRUE(fs::exists(user("git-safety/SKILL.md")));
  writeTestFile(user("debugging/SKILL.md"), "edited by me\n");
  ASSERT_EQ(call("/api/skills/delete", R"({"slug": "git-safety"})").status, 200);
  EXPECT_FALSE(fs::exists(user("git-safety")));
  // Deleting a built-in also removes the .builtin.sha256 record kept beside it.
  EXPECT_FALSE(fs::exists(user("git-safety.builtin.sha256")));
  // Not again in this process.
  json(call("/api/skills"));
  EXPECT_FALSE(fs::exists(user("git-safety")));
  // The next start installs it again and keeps the user's edit.
  skills::resetBundleLatchForTesting();
  auto j = json(call("/api/skills"));
  EXPECT_EQ(j["bundledInstalled"], true);
  EXPECT_TRUE(fs::exists(user("git-safety/SKILL.md")));
  EXPECT_EQ(readTestFile(user("debugging/SKILL.md")), "edited by me\n");
}

TEST_F(SkillEndpointsTest, FailedInstallationIsReported) {
  // A plain file at the user skills path blocks installation, and the listing then shows no skills
  // at all, bundled ones included.
  writeTestFile(iso.appDir() + "/skills", "a file in the way");
  auto j = json(call("/api/skills"));
  EXPECT_EQ(j["bundledInstalled"], false);
  EXPECT_EQ(j["skills"], Json::array());
}

}  // namespace
}  // namespace tarvik
