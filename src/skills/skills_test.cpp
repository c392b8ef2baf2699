/*
 * Tests the skills library from end to end. ParseDescription takes a description from SKILL.md
 * front matter, or falls back to the body. Listing merges project, user and bundled folders, and a
 * skill with the same slug in another letter case is hidden. Saving and deleting user skills
 * reject escaping slugs and keep the lock file in step. A folder digest drives installing the
 * built-in skills with markers, once per process. The engine's Discover reads workspace and home
 * folders. The fixture isolates the app directory, points HOME at a temporary folder and resets
 * the bundle latch around each test, so the once-per-process install can run again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "core/appdir.h"
#include "core/files.h"
#include "skills/discover.h"
#include "skills/internal.h"
#include "skills/library.h"
#include "test_env.h"

namespace tarvik::skills {
namespace {

namespace fs = std::filesystem;
using fakes::readTestFile;
using fakes::writeTestFile;

// Builds SKILL.md text with a front-matter block holding name and description, then the body;
// skillFile("A", "B") gives "---\nname: A\ndescription: B\n---\nBody.\n".
std::string skillFile(const std::string& name, const std::string& description,
                      const std::string& rest = "Body.\n") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + rest;
}

// Flattens a listing into "source:slug" strings, so order and origin can be checked in one
// comparison.
std::vector<std::string> slugsOf(const std::vector<SkillInfo>& list) {
  std::vector<std::string> out;
  for (auto& s : list) out.push_back(s.source + ":" + s.slug);
  return out;
}

// Returns the first skill whose slug matches exactly, letter case included, or nullptr; the
// pointer points into list, so the list must outlive it.
const SkillInfo* find(const std::vector<SkillInfo>& list, const std::string& slug) {
  for (auto& s : list)
    if (s.slug == slug) return &s;
  return nullptr;
}

// Each row pairs an input with the expected description: front-matter keys in any letter case,
// quoted values, folded and literal block scalars, and then the fallbacks to the first heading or
// body line.
TEST(ParseDescription, FrontMatterAndFallbacks) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain key", "---\nname: X\ndescription: Reviews code.\n---\n# Title\n", "Reviews code."},
      {"leading blank lines", "\n  \n---\ndescription:  spaced  out \n---\n", "spaced out"},
      {"capital key", "---\nDescription: Upper case key\n---\n", "Upper case key"},
      {"double quotes", "---\ndescription: \"Quoted: yes\"\n---\n", "Quoted: yes"},
      {"single quotes", "---\ndescription: 'single'\n---\n", "single"},
      {"unmatched quote kept", "---\ndescription: \"half\n---\n", "\"half"},
      {"folded block", "---\ndescription: >\n  first line\n  second line\n---\nbody\n",
       "first line second line"},
      {"literal block", "---\ndescription: |-\n  one\n  two\n---\n", "one two"},
      {"block swallows later keys", "---\ndescription: |\n  text\nlicense: MIT\n---\n",
       "text license: MIT"},
      {"later key wins", "---\ndescription: first\ndescription: second\n---\n", "second"},
      {"unclosed front matter", "---\ndescription: open ended\n", "open ended"},
      {"no front matter: heading", "\n\n## Deploy the site  \nSteps.\n", "Deploy the site"},
      {"only hashes skipped", "#\n###\nReal line\n", "Real line"},
      {"front matter without description: body line",
       "---\nname: Thing\nlicense: MIT\n---\n\n# What it does\n", "What it does"},
      {"empty description falls back", "---\ndescription:\n---\nFirst words\n", "First words"},
      {"nothing", "\n  \n---\n", ""},
      {"tabs and newlines collapse", "Some\ttabbed   text\r\n", "Some tabbed text"},
  };
  // The row's label goes into the failure message, so a failing case can be told apart from the
  // others.
  for (auto& c : cases) EXPECT_EQ(ParseDescription(c.text), c.want) << c.what;
}

// Descriptions longer than 300 characters are cut to 300 and get an ellipsis.
TEST(ParseDescription, CapsAtThreeHundredCharacters) {
  std::string long400(400, 'a');
  EXPECT_EQ(ParseDescription("---\ndescription: " + long400 + "\n---\n"),
            std::string(300, 'a') + "…");
  // Characters, not bytes: 300 two-byte letters stay whole.
  std::string umlauts;
  for (int i = 0; i < 301; ++i) umlauts += "ü";
  std::string got = ParseDescription(umlauts);
  // 301 letters "ü" take 602 bytes, and the first 300 letters take 600 bytes, so the cut keeps
  // bytes 0 to 599 and appends "…".
  EXPECT_EQ(got, umlauts.substr(0, 600) + "…");
  // Exactly 300 characters gets no ellipsis, so the limit is inclusive.
  EXPECT_EQ(ParseDescription(std::string(300, 'b')), std::string(300, 'b'));
}

// Each fixture gets its own isolated app directory (iso), a HOME folder (home) and a workspace
// (ws).
class SkillsTest : public ::testing::Test {
 protected:
  // Resetting the latch lets this test's first listing install the built-in skills again, even if
  // an earlier test already did so in this process.
  void SetUp() override {
    resetBundleLatchForTesting();
    iso.env().set("HOME", home.path());
  }
  // Reset again, so the next test also starts with the latch open.
  void TearDown() override { resetBundleLatchForTesting(); }

  // Path inside the app's user skills folder; user("") names the folder itself.
  std::string user(const std::string& rel) const { return iso.appDir() + "/skills/" + rel; }

  fakes::IsolatedAppDir iso;
  fakes::TempDir home;
  fakes::TempDir ws;
};

TEST_F(SkillsTest, ListingOrderSourcesNamesAndShadowing) {
  writeTestFile(ws.file(".tarvik/skills/zeta/SKILL.md"), skillFile("\"Zeta Tool\"", "Z."));
  writeTestFile(ws.file(".tarvik/skills/Deploy/SKILL.md"), "# Ship it\nsteps\n");
  writeTestFile(ws.file(".agents/skills/alpha/SKILL.md"), skillFile("`Alpha`", "A."));
  // Same slug as a project skill in other letter case: hidden.
  writeTestFile(ws.file(".agents/skills/ZETA/SKILL.md"), skillFile("Other", "hidden"));
  writeTestFile(user("deploy/SKILL.md"), skillFile("Hidden", "hidden"));
  // A project folder without SKILL.md does not hide the user skill.
  fs::create_directories(ws.file(".tarvik/skills/notes"));
  writeTestFile(user("notes/SKILL.md"), "---\nname:\n---\nNote taking\n");
  writeTestFile(user("loose.md"), "not a skill");
  writeTestFile(iso.appDir() + "/skillbundle/extra-tool/SKILL.md", "Bundled by hand\n");

  // Listing also installs the built-in skills into the user folder, which is why code-review and
  // the other built-ins show up as user skills here.
  auto list = ListSkills(ws.path());
  // Project skills come first, then user, then bundled. Skills from .agents are listed as
  // "project" too. Upper case sorts before lower, so "Deploy" comes ahead of "alpha". The user
  // "deploy" and the .agents "ZETA" are hidden, and the loose .md file is not a skill.
  std::vector<std::string> want = {"project:Deploy",    "project:alpha",    "project:zeta",
                                   "user:code-review",  "user:debugging",   "user:git-safety",
                                   "user:notes",        "user:refactoring", "user:writing-tests",
                                   "bundled:extra-tool"};
  EXPECT_EQ(slugsOf(list), want);

  auto* zeta = find(list, "zeta");
  ASSERT_TRUE(zeta);
  // The double quotes around the name value are dropped.
  EXPECT_EQ(zeta->name, "Zeta Tool");
  EXPECT_EQ(zeta->description, "Z.");
  EXPECT_EQ(zeta->path, ws.file(".tarvik/skills/zeta/SKILL.md"));
  EXPECT_TRUE(zeta->editable);
  // Backticks around a name are dropped the same way.
  EXPECT_EQ(find(list, "alpha")->name, "Alpha");
  // Without front matter, the slug serves as the name and the first heading as the description.
  EXPECT_EQ(find(list, "Deploy")->name, "Deploy");
  EXPECT_EQ(find(list, "Deploy")->description, "Ship it");
  // Empty name value: the slug stands in, dashes as blanks.
  EXPECT_EQ(find(list, "notes")->name, "notes");
  auto* extra = find(list, "extra-tool");
  // Dashes in the slug become blanks when the slug serves as the name.
  EXPECT_EQ(extra->name, "extra tool");
  // Bundled skills are not editable.
  EXPECT_FALSE(extra->editable);
  EXPECT_EQ(find(list, "code-review")->name, "Code Review");
  // The body is the whole file text, front matter included.
  EXPECT_EQ(find(list, "notes")->body, "---\nname:\n---\nNote taking\n");
}

TEST_F(SkillsTest, NoWorkspaceListsOnlyUserAndBundledFolders) {
  writeTestFile(ws.file(".tarvik/skills/proj/SKILL.md"), "x\n");
  // An empty or blank workspace string both count as no workspace.
  for (std::string w : {"", "   "}) {
    auto paths = SearchPaths(w);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].folder, iso.appDir() + "/skills");
    EXPECT_EQ(paths[0].source, "user");
    EXPECT_EQ(paths[1].folder, iso.appDir() + "/skillbundle");
    EXPECT_EQ(paths[1].source, "bundled");
    for (auto& s : ListSkills(w)) EXPECT_NE(s.source, "project") << s.slug;
  }
  // With a workspace, its two folders come before the user and bundled ones.
  auto paths = SearchPaths(ws.path());
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0].folder, ws.path() + "/.tarvik/skills");
  EXPECT_EQ(paths[1].folder, ws.path() + "/.agents/skills");
}

TEST_F(SkillsTest, BodyCutVersionAndInstallTimeFromLock) {
  // "---\nname: Big\n---\n" is 18 bytes long, so the file is exactly 10000 bytes.
  std::string big = "---\nname: Big\n---\n" + std::string(10000 - 18, 'x');
  ASSERT_EQ(big.size(), 10000u);
  writeTestFile(user("big/SKILL.md"), big);
  // The lock file maps each slug to its version and install time.
  writeTestFile(iso.appDir() + "/skills.lock.json",
                R"({"big": {"version": "1.2.0", "installedAt": "2026-01-02T03:04:05Z"}})");
  auto list = ListSkills("");
  auto* s = find(list, "big");
  ASSERT_TRUE(s);
  // A body over the limit keeps its first 8192 bytes and gets "\n…" appended.
  EXPECT_EQ(s->body, big.substr(0, 8192) + "\n…");
  EXPECT_EQ(s->version, "1.2.0");
  EXPECT_EQ(s->installedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(s->name, "Big");
  auto j = toJson(*s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys come out in this fixed order, not sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "description", "source", "path",
                                            "version", "editable", "installedAt", "body"}));
  // Left out when empty.
  auto plain = toJson(SkillInfo{.slug = "p"});
  EXPECT_FALSE(plain.contains("version"));
  EXPECT_FALSE(plain.contains("installedAt"));
  EXPECT_FALSE(plain.contains("body"));

  // An invalid lock counts as empty.
  writeTestFile(iso.appDir() + "/skills.lock.json", "{broken");
  // With a broken lock the listing still works, and the version is simply empty.
  EXPECT_EQ(find(ListSkills(""), "big")->version, "");
}

TEST_F(SkillsTest, SlugsThatCouldEscapeAreRefused) {
  writeTestFile(user("keep/SKILL.md"), "keep\n");
  for (const std::string& slug : std::vector<std::string>{
           "../x", "a/b", "a\\b", "", "   ", ".", "..", " .. ", "/abs", std::string("a\0b", 3)}) {
    auto s = SaveSkill("", slug, "body");
    ASSERT_FALSE(s) << slug;
    EXPECT_EQ(s.error().message(), "invalid skill name") << slug;
    auto d = DeleteSkill("", slug);
    ASSERT_FALSE(d) << slug;
    EXPECT_EQ(d.error().message(), "invalid skill name") << slug;
  }
  // Nothing was written beside or above the skills folder, nothing removed.
  EXPECT_EQ(readTestFile(user("keep/SKILL.md")), "keep\n");
  EXPECT_FALSE(fs::exists(user("SKILL.md")));
  EXPECT_FALSE(fs::exists(iso.appDir() + "/SKILL.md"));
}

TEST_F(SkillsTest, SaveAndDelete) {
  // The blanks around the slug are trimmed before the path is built.
  ASSERT_TRUE(SaveSkill("", "  my-skill ", "---\nname: Mine\n---\nDo it.\n"));
  EXPECT_EQ(readTestFile(user("my-skill/SKILL.md")), "---\nname: Mine\n---\nDo it.\n");
  struct stat st {};
  ASSERT_EQ(::stat(user("my-skill/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's own text
  // Overwrites in place; no temporary file stays behind.
  ASSERT_TRUE(SaveSkill("", "my-skill", "v2"));
  EXPECT_EQ(readTestFile(user("my-skill/SKILL.md")), "v2");
  for (auto& e : fs::directory_iterator(user("my-skill")))
    EXPECT_EQ(e.path().filename(), "SKILL.md");
  auto listed = ListSkills("");
  auto* mine = find(listed, "my-skill");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->source, "user");

  // Deleting removes only this skill's lock entry and rewrites the rest with two-space
  // indentation.
  writeTestFile(iso.appDir() + "/skills.lock.json",
                R"({"my-skill": {"version": "1"}, "other": {"version": "2"}})");
  // The built-in marker beside the folder goes along with the folder.
  writeTestFile(user("my-skill.builtin.sha256"), "abc");
  ASSERT_TRUE(DeleteSkill("", "my-skill"));
  EXPECT_FALSE(fs::exists(user("my-skill")));
  EXPECT_FALSE(fs::exists(user("my-skill.builtin.sha256")));
  EXPECT_EQ(readTestFile(iso.appDir() + "/skills.lock.json"),
            "{\n  \"other\": {\n    \"version\": \"2\"\n  }\n}");
  ASSERT_EQ(::stat((iso.appDir() + "/skills.lock.json").c_str(), &st), 0);
  // The rewritten lock keeps mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second delete finds no folder and reports it as not installed.
  auto again = DeleteSkill("", "my-skill");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that skill is not installed in your skills folder");
}

TEST_F(SkillsTest, ProjectSkillIsNotDeletedAndHidesItsSavedCopy) {
  writeTestFile(ws.file(".tarvik/skills/proj/SKILL.md"), "project text\n");
  // Only user skills can be deleted; a project skill is reported as not installed and stays
  // untouched.
  auto d = DeleteSkill(ws.path(), "proj");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "that skill is not installed in your skills folder");
  EXPECT_TRUE(fs::exists(ws.file(".tarvik/skills/proj/SKILL.md")));

  // Saving always writes to the user folder, even when a workspace is given.
  ASSERT_TRUE(SaveSkill(ws.path(), "proj", "user copy\n"));
  EXPECT_EQ(readTestFile(user("proj/SKILL.md")), "user copy\n");
  auto list = ListSkills(ws.path());
  auto* p = find(list, "proj");
  ASSERT_TRUE(p);
  // The project skill still shadows the user copy in the listing.
  EXPECT_EQ(p->source, "project");
  EXPECT_EQ(p->body, "project text\n");
}

TEST_F(SkillsTest, DeleteLeavesAnUnreadableLockAsItWas) {
  writeTestFile(user("x/SKILL.md"), "x");
  writeTestFile(iso.appDir() + "/skills.lock.json", "{not json");
  // Deleting succeeds, and the lock that cannot be parsed is left byte for byte as it was.
  ASSERT_TRUE(DeleteSkill("", "x"));
  EXPECT_EQ(readTestFile(iso.appDir() + "/skills.lock.json"), "{not json");
}

// Links in the workspace that lead out, a FIFO and a device: neither the
// engine's discovery nor the page's list reads them, and neither waits.
TEST_F(SkillsTest, WorkspaceSkillsAreReadBeneathTheWorkspace) {
  fakes::TempDir outside;
  writeTestFile(outside.file("stolen/SKILL.md"), skillFile("Stolen", "OUTSIDE SECRET"));
  writeTestFile(outside.file("secret.md"), skillFile("Secret", "OUTSIDE FILE"));
  writeTestFile(ws.file(".tarvik/skills/fine/SKILL.md"), skillFile("Fine", "inside"));
  writeTestFile(ws.file(".tarvik/skills/shared/SKILL.md"), skillFile("Shared", "inside too"));
  // A folder link that leads out of the workspace must not be listed.
  fs::create_directory_symlink(outside.file("stolen"), ws.file(".tarvik/skills/linked-folder"));
  fs::create_directories(ws.file(".tarvik/skills/linked-file"));
  // A file link inside a real folder that leads outside must not be read either.
  fs::create_symlink(outside.file("secret.md"), ws.file(".tarvik/skills/linked-file/SKILL.md"));
  // A link to a folder inside the workspace still counts.
  fs::create_directory_symlink(ws.file(".tarvik/skills/shared"), ws.file(".agents-shared"));
  fs::create_directories(ws.file(".agents/skills"));
  // A chain of links that stays inside the workspace is followed and listed as inner-link.
  fs::create_directory_symlink(ws.file(".agents-shared"), ws.file(".agents/skills/inner-link"));
  fs::create_directories(ws.file(".tarvik/skills/fifo"));
  // A FIFO in place of SKILL.md: a reader that tried to read it could wait for data forever.
  ASSERT_EQ(::mkfifo(ws.file(".tarvik/skills/fifo/SKILL.md").c_str(), 0600), 0);
  // Holding the FIFO open read-write lets a reader's open go through without waiting; closing it
  // later gives such a reader end of file.
  int writer = ::open(ws.file(".tarvik/skills/fifo/SKILL.md").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Making a character device may need privileges the test lacks, so mknod's result is ignored.
  fs::create_directories(ws.file(".tarvik/skills/device"));
  (void)::mknod(ws.file(".tarvik/skills/device/SKILL.md").c_str(), S_IFCHR | 0600, ::makedev(1, 5));

  // Both readers run on their own threads with a 10-second wait, so a reader that blocks fails the
  // test instead of hanging it.
  auto listed = std::async(std::launch::async, [&] { return ListSkills(ws.path()); });
  auto found = std::async(std::launch::async, [&] { return Discover(ws.path()); });
  bool done = listed.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
              found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(writer);  // lets a blocked reader go, so a failure does not hang
  ASSERT_TRUE(done);
  std::vector<std::string> project;
  for (auto& s : listed.get()) {
    EXPECT_EQ(s.body.find("OUTSIDE"), std::string::npos) << s.slug;
    if (s.source == "project") project.push_back(s.slug);
  }
  // Only real files beneath the workspace count: fine, inner-link and shared. The FIFO, the device
  // and both outward links are absent.
  EXPECT_EQ(project, (std::vector<std::string>{"fine", "inner-link", "shared"}));
  std::vector<std::string> engine;
  for (auto& s : found.get()) engine.push_back(s.name + ":" + s.description);
  // Discover keeps folder order instead: .tarvik entries first (fine, shared), then .agents
  // (inner-link), and the slug serves as the name.
  EXPECT_EQ(engine, (std::vector<std::string>{"fine:inside", "shared:inside too",
                                              "inner-link:inside too"}));
}

TEST(FolderDigest, HashesPathsSizesAndBytesInOrder) {
  fakes::TempDir d;
  writeTestFile(d.file("sub/b.md"), "x\n");
  writeTestFile(d.file("a.txt"), "hi");
  fs::create_directories(d.file("empty"));
  // The empty folder adds nothing; files are hashed in order of their relative paths.
  auto got = folderDigest(d.path());
  ASSERT_TRUE(got) << got.error().message();
  // Independently computed: sha256("a.txt\0" "2\0" "hi" "sub/b.md\0" "2\0" "x\n").
  EXPECT_EQ(*got, "29e00a313d1090d70d963d03a68a0a1a051c58d049ee6c62f5c193ea4359797b");
  writeTestFile(d.file("a.txt"), "ho");
  // Changing a single byte changes the digest.
  EXPECT_NE(*folderDigest(d.path()), *got);

  // A folder that does not exist makes the digest fail.
  EXPECT_FALSE(folderDigest(d.file("missing")));
  // A file that cannot be read makes the digest fail.
  fs::create_symlink(d.file("nowhere"), d.file("dangling"));
  EXPECT_FALSE(folderDigest(d.path()));
}

// Sorted names of a folder's direct entries; it does not recurse.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SkillsTest, BuiltInsInstallWithMarkers) {
  // Each built-in is installed as a folder, beside a "<slug>.builtin.sha256" marker that holds the
  // folder's digest.
  ASSERT_TRUE(MaterializeBundledSkills());
  EXPECT_EQ(
      entriesOf(user("")),
      (std::vector<std::string>{
          "code-review", "code-review.builtin.sha256", "debugging", "debugging.builtin.sha256",
          "git-safety", "git-safety.builtin.sha256", "refactoring", "refactoring.builtin.sha256",
          "writing-tests", "writing-tests.builtin.sha256"}));
  for (const auto& f : bundledSkillFiles()) {
    EXPECT_EQ(readTestFile(user(f.path)), std::string(f.data)) << f.path;
    // The slug is the part of the path before the first slash.
    std::string slug = f.path.substr(0, f.path.find('/'));
    std::string marker = readTestFile(user(slug + ".builtin.sha256"));
    EXPECT_EQ(marker.size(), 64u);
    EXPECT_EQ(marker, *folderDigest(user(slug)));
  }
}

TEST_F(SkillsTest, BuiltInSkillsAreWellFormedGuides) {
  // There are five built-ins, each at "<slug>/SKILL.md". Each opens with front matter naming its
  // exact title, is between 1700 and 2400 bytes, and yields a description longer than 60 bytes
  // with no "name:" key leaking into it.
  ASSERT_EQ(bundledSkillFiles().size(), 5u);
  std::map<std::string, std::string> names = {{"code-review", "Code Review"},
                                              {"debugging", "Debugging"},
                                              {"git-safety", "Git Safety"},
                                              {"refactoring", "Refactoring"},
                                              {"writing-tests", "Writing Tests"}};
  for (const auto& f : bundledSkillFiles()) {
    std::string slug = f.path.substr(0, f.path.find('/'));
    EXPECT_EQ(f.path, slug + "/SKILL.md");
    ASSERT_TRUE(names.contains(slug)) << slug;
    EXPECT_TRUE(std::string(f.data).starts_with("---\nname: " + names[slug] + "\ndescription: "))
        << slug;
    EXPECT_GE(f.data.size(), 1700u) << slug;
    EXPECT_LE(f.data.size(), 2400u) << slug;
    std::string d = ParseDescription(f.data);
    EXPECT_GT(d.size(), 60u) << slug;
    EXPECT_EQ(d.find("name:"), std::string::npos) << slug;
  }
}

TEST_F(SkillsTest, UserEditsRemovalsAndOwnFoldersAreRespected) {
  ASSERT_TRUE(MaterializeBundledSkills());
  // Edited by the user: never overwritten.
  writeTestFile(user("debugging/SKILL.md"), "my own way of debugging\n");
  // Removed by hand while its marker stays: not installed again.
  fs::remove_all(user("git-safety"));
  // Deleted through the library: marker goes too, so it comes back.
  ASSERT_TRUE(DeleteSkill("", "refactoring"));
  EXPECT_FALSE(fs::exists(user("refactoring.builtin.sha256")));
  // The user's own folder of a built-in's name without a marker.
  fs::remove_all(user("writing-tests"));
  fs::remove(user("writing-tests.builtin.sha256"));
  writeTestFile(user("writing-tests/SKILL.md"), "mine\n");

  // The second run sees each case by its marker and the folder's digest.
  ASSERT_TRUE(MaterializeBundledSkills());
  EXPECT_EQ(readTestFile(user("debugging/SKILL.md")), "my own way of debugging\n");
  EXPECT_FALSE(fs::exists(user("git-safety")));
  // The marker stays behind, and that alone keeps the removed skill from being installed again.
  EXPECT_TRUE(fs::exists(user("git-safety.builtin.sha256")));
  EXPECT_TRUE(fs::exists(user("refactoring/SKILL.md")));
  // The skill deleted through the library comes back with a fresh marker.
  EXPECT_EQ(readTestFile(user("refactoring.builtin.sha256")), *folderDigest(user("refactoring")));
  EXPECT_EQ(readTestFile(user("writing-tests/SKILL.md")), "mine\n");
  // No marker is written for the user's own folder.
  EXPECT_FALSE(fs::exists(user("writing-tests.builtin.sha256")));
  // No temporary folders stay behind.
  for (auto& e : entriesOf(user(""))) EXPECT_FALSE(e.starts_with(".skill-")) << e;
}

TEST_F(SkillsTest, UnchangedCopiesFollowTheBundleEditedOnesDoNot) {
  std::string dir = user("");
  std::vector<BundledFile> v1 = {{"a/SKILL.md", "one"}, {"b/SKILL.md", "bee"}};
  ASSERT_TRUE(materializeSkills(v1, dir));
  // Editing b makes its digest differ from its marker.
  writeTestFile(user("b/SKILL.md"), "edited bee");
  std::vector<BundledFile> v2 = {
      {"a/SKILL.md", "two"}, {"a/extra.md", "more"}, {"b/SKILL.md", "bee 2"}};
  // Skill a still matches its marker, so it follows the new bundle, new file included. Skill b was
  // edited, so it keeps the user's text.
  ASSERT_TRUE(materializeSkills(v2, dir));
  EXPECT_EQ(readTestFile(user("a/SKILL.md")), "two");
  EXPECT_EQ(readTestFile(user("a/extra.md")), "more");
  EXPECT_EQ(readTestFile(user("a.builtin.sha256")), *folderDigest(user("a")));
  EXPECT_EQ(readTestFile(user("b/SKILL.md")), "edited bee");
  // Running again with the same bundle changes nothing.
  auto marker = readTestFile(user("a.builtin.sha256"));
  // A run with an unchanged bundle leaves the marker as it was.
  ASSERT_TRUE(materializeSkills(v2, dir));
  EXPECT_EQ(readTestFile(user("a.builtin.sha256")), marker);
  for (auto& e : entriesOf(dir)) EXPECT_FALSE(e.starts_with(".skill-")) << e;
}

TEST_F(SkillsTest, OnlyDirectFilesInstallAndEscapingNamesAreRefused) {
  std::string dir = user("");
  // Only files directly inside a slug folder are installed. An entry naming ".." makes the whole
  // "bad" slug be skipped, and a file with no folder is dropped.
  std::vector<BundledFile> bundle = {{"good/SKILL.md", "ok"},
                                     {"good/nested/deep.md", "not copied"},
                                     {"bad/..", "escape"},
                                     {"bad/SKILL.md", "never installed"},
                                     {"loose.md", "not a folder"}};
  ASSERT_TRUE(materializeSkills(bundle, dir));
  EXPECT_EQ(entriesOf(dir), (std::vector<std::string>{"good", "good.builtin.sha256"}));
  EXPECT_EQ(entriesOf(user("good")), (std::vector<std::string>{"SKILL.md"}));
  EXPECT_FALSE(fs::exists(iso.appDir() + "/escape"));
}

TEST_F(SkillsTest, InstallationRunsOncePerProcess) {
  // The first call installs, because the fixture reset the latch.
  EXPECT_TRUE(bundleMaterializedOnce());
  EXPECT_TRUE(fs::exists(user("debugging/SKILL.md")));
  fs::remove_all(user("debugging"));
  fs::remove(user("debugging.builtin.sha256"));
  // Later calls in the same process only report the remembered result, so the removed skill is not
  // reinstalled; listing does not reinstall it either.
  EXPECT_TRUE(bundleMaterializedOnce());
  ListSkills("");
  EXPECT_FALSE(fs::exists(user("debugging")));
}

TEST_F(SkillsTest, FailedInstallationIsRemembered) {
  // The skills folder cannot be made: a file stands in its place.
  writeTestFile(iso.appDir() + "/skills", "in the way");
  // A file stands where the skills folder should be, so installing fails.
  EXPECT_FALSE(bundleMaterializedOnce());
  fs::remove(iso.appDir() + "/skills");
  // The failure stays latched even after the file is removed.
  EXPECT_FALSE(bundleMaterializedOnce());
}

TEST_F(SkillsTest, EngineDiscoveryReadsWorkspaceThenHome) {
  writeTestFile(ws.file(".tarvik/skills/b-skill/SKILL.md"), skillFile("B", "Workspace B"));
  writeTestFile(ws.file(".tarvik/skills/a-skill/SKILL.md"), "# Heading A\n");
  writeTestFile(ws.file(".agents/skills/B-SKILL/SKILL.md"), "hidden\n");
  writeTestFile(ws.file(".agents/skills/c-skill/SKILL.md"), "C text\n");
  fs::create_directories(ws.file(".agents/skills/empty"));
  writeTestFile(home.file(".tarvik/skills/a-skill/SKILL.md"), "hidden by workspace\n");
  writeTestFile(home.file(".agents/skills/d-skill/SKILL.md"), "D text\n");
  // User skills of the app are not the engine's.
  writeTestFile(user("e-skill/SKILL.md"), "E\n");

  // Folders are read in this order: workspace .tarvik, workspace .agents, home .tarvik, home
  // .agents. A slug seen earlier hides later ones in any letter case. The empty folder and the
  // app's own user skills are skipped.
  auto found = Discover(ws.path());
  std::vector<std::string> got;
  for (auto& s : found) got.push_back(s.name + "|" + s.description + "|" + s.path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a-skill|Heading A|" + ws.file(".tarvik/skills/a-skill/SKILL.md"),
                     "b-skill|Workspace B|" + ws.file(".tarvik/skills/b-skill/SKILL.md"),
                     "c-skill|C text|" + ws.file(".agents/skills/c-skill/SKILL.md"),
                     "d-skill|D text|" + home.file(".agents/skills/d-skill/SKILL.md")}));

  // With no workspace, the home a-skill is no longer hidden, and its text becomes the description.
  auto homeOnly = Discover("");
  ASSERT_EQ(homeOnly.size(), 2u);
  EXPECT_EQ(homeOnly[0].name, "a-skill");
  EXPECT_EQ(homeOnly[0].description, "hidden by workspace");

  // Without HOME only the three workspace skills remain.
  iso.env().unset("HOME");
  EXPECT_EQ(Discover(ws.path()).size(), 3u);
}

}  // namespace
}  // namespace tarvik::skills
