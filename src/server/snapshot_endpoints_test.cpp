// Putting back what an agent changed, from the copies its own tools keep.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "engine/tools/runner.h"
#include "server/api.h"
#include "test_env.h"

namespace tarvik {
namespace {

// Returns wall-clock milliseconds, the scale that since and the restore endpoint's time checks
// use.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SnapshotEndpointsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir ws, outside;
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  std::unique_ptr<API> api = std::make_unique<API>(ApiServices{&settings, &catalog});
  // The runner works on the same workspace, so its writes leave copies under ws's
  // .tarvik/snapshots.
  engine::tools::Runner tools{ws.path()};
  int64_t turnStart = 0;

  // The start is set a few milliseconds back so that copies made right after setup are not cut off
  // by the since filter.
  void SetUp() override { turnStart = nowMs() - 5; }
  // A tool of the agent, as a turn runs it: it keeps its own copies.
  void agent(std::string_view tool, const Json& input) {
    // A tool error fails the test and shows its text.
    auto out = tools.Run(Context::background(), tool, input);
    ASSERT_FALSE(out.isError) << out.text;
    // The copies of two changes are told apart by their order.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Every restore names this workspace; the caller supplies path, since, nth, created and force.
  ApiResponse restore(Json body) {
    body["workspace"] = ws.path();
    ApiRequest r;
    r.method = "POST";
    r.path = "/api/snapshots/restore";
    r.body = body.dump();
    return api->Handler(r);
  }
  Json versions(const std::string& path) {
    ApiRequest r;
    r.path = "/api/snapshots";
    // Because since is the turn start, only copies from this test's tool calls are listed.
    r.query = {{"workspace", ws.path()}, {"path", path}, {"since", std::to_string(turnStart)}};
    auto resp = api->Handler(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return *parseJSON(resp.body);
  }
  std::string file(const std::string& rel) { return fakes::readTestFile(ws.file(rel)); }
};

TEST_F(SnapshotEndpointsTest, EachStepOfATurnGoesBackToWhatItReplaced) {
  fakes::writeTestFile(ws.file("notes.txt"), "first\n");
  agent("Tarvik_Write_File", {{"path", "notes.txt"}, {"content", "second\n"}});
  agent("Tarvik_Edit_File",
        {{"path", ws.file("notes.txt")}, {"old_str", "second"}, {"new_str", "third"}});
  // There are two copies, oldest first: "first", taken before the write, and "second", taken
  // before the edit.
  Json listed = versions("notes.txt");
  ASSERT_EQ(listed["versions"].size(), 2u) << listed;
  EXPECT_EQ(listed["current"]["exists"], true);

  // The first step's previous version: the file was changed again after it.
  auto r = restore({{"path", "notes.txt"}, {"since", turnStart}, {"nth", 0}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(parseJSON(r.body)->at("newer"), true);
  EXPECT_EQ(file("notes.txt"), "third\n");
  // The last step's goes back at once; asked for by its absolute path too.
  r = restore({{"path", ws.file("notes.txt")}, {"since", turnStart}, {"nth", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(file("notes.txt"), "second\n");
  // The user agreed to the first step's after all.
  r = restore({{"path", "notes.txt"}, {"since", turnStart}, {"nth", 0}, {"force", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(file("notes.txt"), "first\n");
}

TEST_F(SnapshotEndpointsTest, ADeletedFileComesBackAndAMadeOneGoesAway) {
  fakes::writeTestFile(ws.file("docs/plan.md"), "# Plan\n");
  agent("Tarvik_Delete_File", {{"path", "docs/plan.md"}});
  // Removing the emptied docs folder makes the restore recreate the parent folders before it
  // writes.
  std::filesystem::remove(ws.file("docs"));
  ASSERT_FALSE(std::filesystem::exists(ws.file("docs")));
  auto r = restore({{"path", "docs/plan.md"}, {"since", turnStart}, {"nth", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(file("docs/plan.md"), "# Plan\n");

  // Made by the agent: going back removes it, only once the user agreed.
  agent("Tarvik_Write_File", {{"path", "fresh.txt"}, {"content", "new"}});
  // A created file that still exists always gets 409 until force is given, whatever nth says.
  r = restore({{"path", "fresh.txt"}, {"since", turnStart}, {"nth", 0}, {"created", true}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_TRUE(std::filesystem::exists(ws.file("fresh.txt")));
  // nth is left out here and defaults to 0; it does not matter for a forced removal.
  r = restore({{"path", "fresh.txt"}, {"since", turnStart}, {"created", true}, {"force", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(std::filesystem::exists(ws.file("fresh.txt")));
}

TEST_F(SnapshotEndpointsTest, AUserEditAfterTheAgentsIsNotOverwrittenUnasked) {
  fakes::writeTestFile(ws.file("a.txt"), "mine\n");
  agent("Tarvik_Write_File", {{"path", "a.txt"}, {"content", "agent's\n"}});
  fakes::writeTestFile(ws.file("a.txt"), "edited by me later\n");
  // Moving the mtime 5 s ahead puts it past the 2000 ms same-change window, so even the only copy
  // counts as changed since.
  auto later = std::filesystem::last_write_time(ws.file("a.txt")) + std::chrono::seconds(5);
  std::filesystem::last_write_time(ws.file("a.txt"), later);
  auto r = restore({{"path", "a.txt"}, {"since", turnStart}, {"nth", 0}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(file("a.txt"), "edited by me later\n");
}

TEST_F(SnapshotEndpointsTest, NothingOutsideTheWorkspaceIsReadOrWritten) {
  fakes::writeTestFile(outside.file("secret.txt"), "outside\n");
  fakes::writeTestFile(ws.file("a.txt"), "one\n");
  agent("Tarvik_Write_File", {{"path", "a.txt"}, {"content", "two\n"}});
  std::filesystem::create_directory_symlink(outside.path(), ws.file("out"));
  // A copy planted where a link leads out, under the same stamp.
  std::string stamp = versions("a.txt")["versions"][0]["id"];
  // The planted copy sits under the real stamp at out/secret.txt, so a restore of that path has
  // data to read, and only the link through out lies between it and the outside file.
  std::filesystem::create_directories(ws.file(".tarvik/snapshots/" + stamp + "/out"));
  fakes::writeTestFile(ws.file(".tarvik/snapshots/" + stamp + "/out/secret.txt"), "planted\n");

  struct Case {
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"path", outside.file("secret.txt")}}, 400, "file is outside the workspace"},
      {{{"path", "../secret.txt"}}, 400, "file is outside the workspace"},
      {{{"path", "out/secret.txt"}, {"force", true}}, 400, ""},
      {{{"path", ".tarvik/snapshots/x"}}, 400, "the agent's own files have no versions"},
      {{{"path", "a.txt"}, {"nth", 5}}, 404, "no earlier version of a.txt was kept"},
      {{{"path", ""}}, 400, "no file named"},
  };
  // Each case uses the turn's start; an empty expected error matches any message.
  for (auto& c : cases) {
    c.body["since"] = turnStart;
    auto r = restore(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_NE(parseJSON(r.body)->value("error", "").find(c.error), std::string::npos) << r.body;
  }
  // The outside file keeps its text after every case, including the forced restore through the
  // link.
  EXPECT_EQ(fakes::readTestFile(outside.file("secret.txt")), "outside\n");

  ApiRequest noWorkspace;
  noWorkspace.method = "POST";
  noWorkspace.path = "/api/snapshots/restore";
  // A workspace folder that does not exist is refused with 400 before the path is looked at.
  noWorkspace.body = Json{{"workspace", ws.file("gone")}, {"path", "a.txt"}}.dump();
  EXPECT_EQ(api->Handler(noWorkspace).status, 400);
}

}  // namespace
}  // namespace tarvik
