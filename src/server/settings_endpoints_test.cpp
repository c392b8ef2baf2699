/*
 * Tests /api/settings and /api/folders with a real SettingsService and CredentialStore in the
 * isolated app folder, and HOME pointed at a temporary folder. The settings tests check three
 * things: the model key goes to the credential store and is never echoed back, unknown keys in
 * settings.json survive a merge, and refused requests change nothing. The folder tests check that
 * listing and making folders stay below home, including through symbolic links.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "chat/settings.h"
#include "core/appdir.h"
#include "core/files.h"
#include "server/api.h"
#include "server/custom_model_key.h"
#include "test_env.h"

namespace tarvik {
namespace {

class SettingsEndpointsTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir home;
  SettingsService settings{FilePath("settings.json")};
  CredentialStore secrets{FilePath("credentials.json")};
  std::unique_ptr<API> api;

  void SetUp() override {
    iso.env().set("HOME", home.path());
    // The positional ApiServices puts settings first and secrets fifth; the three services between
    // them are left null.
    api = std::make_unique<API>(ApiServices{&settings, nullptr, nullptr, nullptr, &secrets});
  }
  ApiResponse request(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      std::multimap<std::string, std::string> query = {}) {
    ApiRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.query = std::move(query);
    return api->Handler(r);
  }
  // A wrong status is recorded as a failure but still yields a Json, null when the body does not
  // parse, so the checks after it keep running.
  Json ok(const ApiResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJSON(r.body).value_or(Json());
  }
  // Gives "" when the body is not JSON or has no "error".
  std::string errorOf(const ApiResponse& r) {
    return jsonText(parseJSON(r.body).value_or(Json()), "error");
  }
  // Reads settings.json straight from disk, bypassing the store.
  Json file() { return *parseJSON(*readFile(settings.Path())); }
};

TEST_F(SettingsEndpointsTest, SavedSettingsComeBackWithoutTheKeyAndKeepUnknownKeys) {
  // "theme" and the unknown "laterVersion" are already in the file before the POST. Both must
  // outlive a patch that names neither.
  ASSERT_TRUE(writeFileAtomic(settings.Path(), R"({"theme":"dark","laterVersion":{"x":1}})", 0644));
  // A 19-character key: the answers may show at most its last four characters, "…mnop".
  const std::string key = "sk-abcdefghijklmnop";
  Json body = {
      {"settings", {{"language", "fa"}, {"memorize", true}}},
      {"page",
       {{"memories", {"likes tea"}}, {"customModel", {{"baseUrl", "http://127.0.0.1:9/v1/"}}}}},
      {"customKey", key}};
  auto saved = request("POST", "/api/settings", body.dump());
  EXPECT_EQ(saved.body.find(key), std::string::npos);
  // Both the POST's own answer and a fresh GET must carry the same record.
  for (const Json& j : {ok(saved), ok(request("GET", "/api/settings"))}) {
    EXPECT_EQ(j["settings"]["theme"], "dark");
    EXPECT_EQ(j["settings"]["language"], "fa");
    EXPECT_EQ(j["settings"]["memorize"], true);
    EXPECT_FALSE(j["settings"].contains("models"));
    EXPECT_EQ(j["page"]["memories"][0], "likes tea");
    EXPECT_EQ(j["customKey"],
              Json::parse(R"({"baseUrl":"http://127.0.0.1:9/v1","set":true,"tail":"…mnop"})"));
  }
  EXPECT_EQ(request("GET", "/api/settings").body.find(key), std::string::npos);

  Json f = file();
  EXPECT_EQ(f["laterVersion"]["x"], 1);
  EXPECT_EQ(f["page"]["memories"][0], "likes tea");
  EXPECT_EQ(readFile(settings.Path())->find(key), std::string::npos);
  // The key is filed under the page's base URL, so a different port finds nothing.
  EXPECT_EQ(customModelKeyFor(secrets, "http://127.0.0.1:9/v1"), key);
  EXPECT_EQ(customModelKeyFor(secrets, "http://127.0.0.1:10/v1"), "");
  struct stat st {};
  ASSERT_EQ(::stat(FilePath("credentials.json").c_str(), &st), 0);
  // The credentials file is readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A short key shows nothing of itself; an empty one removes it.
  EXPECT_EQ(ok(request("POST", "/api/settings", R"({"customKey":"short"})"))["customKey"],
            Json::parse(R"({"baseUrl":"http://127.0.0.1:9/v1","set":true,"tail":""})"));
  EXPECT_EQ(ok(request("POST", "/api/settings", R"({"customKey":""})"))["customKey"]["set"], false);
  EXPECT_EQ(customModelKey(secrets).key, "");
  // Other saves leave the page section alone.
  EXPECT_EQ(ok(request("POST", "/api/settings",
                       R"({"settings":{"theme":"ocean"}})"))["page"]["memories"][0],
            "likes tea");
}

// The folder is checked before anything is merged, so "theme":"dark" in the same body must not be
// kept either.
TEST_F(SettingsEndpointsTest, WorkspaceFolderMustExist) {
  fakes::TempDir ws;
  fakes::writeTestFile(ws.file("plain.txt"), "x");
  struct Case {
    std::string folder;
    std::string error;
  } cases[] = {
      {ws.file("missing"), "workspace folder does not exist: " + ws.file("missing")},
      {ws.file("plain.txt"), "workspace folder is not a folder: " + ws.file("plain.txt")},
  };
  for (auto& c : cases) {
    Json body = {{"settings", {{"folderName", c.folder}, {"theme", "dark"}}}};
    auto r = request("POST", "/api/settings", body.dump());
    EXPECT_EQ(r.status, 400) << c.folder;
    EXPECT_EQ(errorOf(r), c.error);
    // "tarvik" is the theme as loaded when nothing has been saved.
    EXPECT_EQ(settings.Load().theme, "tarvik") << "nothing of a refused save is kept";
    EXPECT_FALSE(std::filesystem::exists(ws.file("missing")));
  }
  Json good = {{"settings", {{"folderName", ws.path()}}}};
  EXPECT_EQ(ok(request("POST", "/api/settings", good.dump()))["settings"]["folderName"], ws.path());
  // A blank folder clears the setting instead of being refused.
  Json cleared = {{"settings", {{"folderName", ""}}}};
  EXPECT_EQ(ok(request("POST", "/api/settings", cleared.dump()))["settings"]["folderName"], "");
}

TEST_F(SettingsEndpointsTest, BadRequestsChangeNothing) {
  // The cases are an empty body, an array, "settings" that is not an object, "page" that is not an
  // object, and "customKey" that is not text.
  for (const char* body :
       {"", "[]", R"({"settings":5})", R"({"page":"x"})", R"({"customKey":5})"}) {
    auto r = request("POST", "/api/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(errorOf(r).empty()) << body;
  }
  EXPECT_EQ(request("PUT", "/api/settings", "{}").status, 405);
  // Nothing was ever saved, so the page section is still null.
  EXPECT_TRUE(ok(request("GET", "/api/settings"))["page"].is_null());
}

// Home contains folders a and b, a hidden folder, a plain file, a link to a, and a link to a
// folder outside home.
TEST_F(SettingsEndpointsTest, FolderListingStaysBelowHome) {
  fakes::TempDir outside;
  for (const char* d : {"b", "a/inner", ".hidden"})
    std::filesystem::create_directories(home.file(d));
  fakes::writeTestFile(home.file("notes.txt"), "x");
  std::filesystem::create_directory_symlink(home.file("a"), home.file("link-in"));
  std::filesystem::create_directory_symlink(outside.path(), home.file("link-out"));

  Json top = ok(request("GET", "/api/folders"));
  // The hidden folder, the file and the outside link are left out, and the link that stays inside
  // home counts as a folder.
  EXPECT_EQ(top["folders"], Json::parse(R"(["a","b","link-in"])"));
  EXPECT_EQ(top["path"], home.path());
  // At the home folder itself there is no parent.
  EXPECT_EQ(top["parent"], "");

  // An absolute path and one relative to home reach the same folder.
  for (const std::string& path : {home.file("a"), std::string("a")}) {
    Json a = ok(request("GET", "/api/folders", "", {{"path", path}}));
    EXPECT_EQ(a["folders"], Json::parse(R"(["inner"])")) << path;
    EXPECT_EQ(a["path"], home.file("a"));
    EXPECT_EQ(a["parent"], home.path());
  }

  struct Bad {
    std::string path;
    int status;
    std::string error;
  } bad[] = {
      {outside.path(), 400, "folder is outside the home folder: " + outside.path()},
      {home.file("a/../../"), 400, "folder is outside the home folder: "},
      {home.file("link-out"), 400, "folder is outside the home folder: " + home.file("link-out")},
      {home.file("gone"), 404, "folder not found: " + home.file("gone")},
  };
  for (auto& b : bad) {
    auto r = request("GET", "/api/folders", "", {{"path", b.path}});
    EXPECT_EQ(r.status, b.status) << b.path << " " << r.body;
    EXPECT_TRUE(errorOf(r).starts_with(b.error)) << errorOf(r);
  }
}

// New folders are made with the name trimmed ("New app"), inside a folder given by its full path.
TEST_F(SettingsEndpointsTest, TheFolderBrowserMakesFoldersOnlyBelowHome) {
  fakes::TempDir outside;
  std::filesystem::create_directories(home.file("projects"));
  std::filesystem::create_directory_symlink(outside.path(), home.file("link-out"));
  Json made = ok(request("POST", "/api/folders",
                         Json{{"path", home.file("projects")}, {"name", " New app "}}.dump()));
  EXPECT_EQ(made["path"], home.file("projects/New app"));
  EXPECT_TRUE(std::filesystem::is_directory(home.file("projects/New app")));
  EXPECT_EQ(ok(request("GET", "/api/folders", "", {{"path", home.file("projects")}}))["folders"],
            Json::parse(R"(["New app"])"));

  struct Bad {
    std::string path, name;
    int status;
    std::string error;
  } bad[] = {
      {home.path(), "", 400, "the new folder needs a name"},
      {home.path(), "../escape", 400, "a folder name cannot contain"},
      {home.path(), "..", 400, "a folder name cannot contain"},
      {home.path(), ".secret", 400, "a folder name starting with a dot"},
      {home.path(), "projects", 409, "a file or folder with that name exists"},
      {outside.path(), "x", 400, "folder is outside the home folder"},
      {home.file("link-out"), "x", 400, "cannot make folder"},
  };
  for (auto& b : bad) {
    auto r = request("POST", "/api/folders", Json{{"path", b.path}, {"name", b.name}}.dump());
    EXPECT_EQ(r.status, b.status) << b.name << " " << r.body;
    EXPECT_TRUE(errorOf(r).starts_with(b.error)) << errorOf(r);
  }
  // None of the refused requests left anything outside home, and "../escape" created nothing
  // beside it either.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(home.file("escape")));
}

}  // namespace
}  // namespace tarvik
