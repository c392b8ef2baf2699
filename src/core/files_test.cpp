/*
 * Exercises the file helpers on real temporary folders: atomic writes and their temporary names,
 * publishing without replacing, clean-up after a killed writer, the folder claim, and refusal of
 * FIFOs and NUL bytes in paths. Later tests cover the app folder, the client id and deployment
 * settings, each under an IsolatedAppDir that supplies the folder and environment they use. Two
 * tests fork, one to kill a writer mid-write and one to act as a second running instance.
 */
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/appdir.h"
#include "core/confined_fs.h"
#include "core/deployment.h"
#include "test_env.h"

namespace tarvik {
namespace {

// Permission bits only; a failed stat leaves the zeroed struct, so a missing file reads as mode 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWithMode) {
  fakes::TempDir dir;
  std::string p = dir.file("state.json");
  // The second write must change both content and mode, since writeFileAtomic sets the mode on
  // each new temporary file.
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "two", 0644));
  EXPECT_EQ(*readFile(p), "two");
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // ENOENT maps to kNotFound, and a limit of 2 cuts the read to two bytes.
  EXPECT_EQ(readFile(dir.file("missing")).error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(*readFile(p, 2), "tw");
}

TEST(Files, AtomicTempNamePattern) {
  // The false cases sit at the edges of the pattern: one character short, a character outside
  // letters and digits, nothing before the mark, and text after the six characters.
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"settings.json.tmp-a1B2c3", true},
      {"x.tmp-ZZZZZZ", true},
      {"settings.json", false},
      {"settings.json.tmp-a1B2c", false},
      {"notes.tmp-a1b2c!", false},
      {".tmp-abcdef", false},
      {"settings.json.tmp-a1B2c3.bak", false},
  };
  for (auto& c : cases) EXPECT_EQ(isAtomicTempName(c.name), c.temp) << c.name;
}

// Temporary names stay within the 255-byte limit of a name, keep the
// pattern the clean-up knows, and shorten a long name on a character
// boundary.
TEST(Files, AtomicTempNamesOfLongNames) {
  const std::string e = "\xc3\xa9";  // two bytes
  // The suffix takes 11 bytes, so 244 bytes of name fit; the last case has 245 bytes whose last
  // two form one character, dropped whole rather than split.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"state.json", "state.json.tmp-a1b2c3"},
      {std::string(244, 'n'), std::string(244, 'n') + ".tmp-a1b2c3"},
      {std::string(255, 'n'), std::string(244, 'n') + ".tmp-a1b2c3"},
      {std::string(243, 'n') + e, std::string(243, 'n') + ".tmp-a1b2c3"},
  };
  for (auto& c : cases) {
    std::string got = atomicTempName(c.name, "a1b2c3");
    EXPECT_EQ(got, c.want) << c.name.size();
    EXPECT_LE(got.size(), 255u);
    // Each result must fit a name and still be found by the clean-up.
    EXPECT_TRUE(isAtomicTempName(got));
  }
  // The longest legal name is written, atomically, and replaced.
  fakes::TempDir dir;
  // A 255-byte name only works if its temporary name is shortened.
  const std::string longest = dir.file(std::string(255, 'n'));
  ASSERT_TRUE(writeFileAtomic(longest, "one", 0644));
  ASSERT_TRUE(writeFileAtomic(longest, "two", 0644));
  EXPECT_EQ(*readFile(longest), "two");
  // Only the target remains, so the shortened temporary file was renamed and not left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A finished temporary file takes its name, or the next free one; the
// file already there is never touched.
TEST(Files, PublishingNeverReplaces) {
  fakes::TempDir dir;
  // Two names are taken beforehand, so publishing "report.pdf" must step past both.
  fakes::writeTestFile(dir.file("report.pdf"), "mine");
  fakes::writeTestFile(dir.file("report (1).pdf"), "mine too");
  auto folder = openFolder(dir.path());
  ASSERT_TRUE(folder) << folder.error().message();
  UniqueFd closer(*folder);
  std::vector<std::string> used;
  for (const std::string& name :
       {std::string("report.pdf"), std::string("report.pdf"), std::string(255, 'r')}) {
    // Each round writes "new" in two appends and reads it back before publishing.
    auto file = PendingFile::create(*folder, dir.path(), ".download");
    ASSERT_TRUE(file) << file.error().message();
    std::string tmpName = std::filesystem::path(file->shownPath()).filename();
    EXPECT_TRUE(isAtomicTempName(tmpName)) << tmpName;
    ASSERT_TRUE(file->append("ne"));
    ASSERT_TRUE(file->append("w"));
    EXPECT_EQ(file->readBack(3).value_or(""), "new");
    auto name2 = file->publish(name, 0640);
    ASSERT_TRUE(name2) << name2.error().message();
    used.push_back(*name2);
    EXPECT_EQ(fakes::readTestFile(dir.file(*name2)), "new");
    EXPECT_EQ(modeOf(dir.file(*name2)), 0640u);
    // Publishing leaves no temporary name behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file(tmpName)));
  }
  // The two report.pdf rounds take the first two free numbers.
  EXPECT_EQ(used,
            (std::vector<std::string>{"report (2).pdf", "report (3).pdf", std::string(255, 'r')}));
  EXPECT_EQ(fakes::readTestFile(dir.file("report.pdf")), "mine");
  EXPECT_EQ(fakes::readTestFile(dir.file("report (1).pdf")), "mine too");
  // A folder that is a link is not opened.
  std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
  EXPECT_FALSE(openFolder(dir.file("link")));
}

// A download that fails half-way leaves nothing behind in the folder.
TEST(Files, AFileNeverPublishedIsRemoved) {
  fakes::TempDir dir;
  auto folder = openFolder(dir.path());
  ASSERT_TRUE(folder) << folder.error().message();
  UniqueFd closer(*folder);
  std::string tmpName;
  {
    // The block ends the PendingFile before the checks below, so they observe its destructor's
    // removal.
    auto file = PendingFile::create(*folder, dir.path(), "report.pdf");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->append("half"));
    tmpName = std::filesystem::path(file->shownPath()).filename();
    ASSERT_TRUE(std::filesystem::exists(dir.file(tmpName)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file(tmpName)));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Moves the modification time back by `by`, so removeStaleTempFiles sees the file as older.
void age(const std::string& path, std::chrono::seconds by) {
  auto t = std::filesystem::last_write_time(path) - by;
  std::filesystem::last_write_time(path, t);
}

// A writer killed with SIGKILL in the middle of its writes leaves at most its
// temporary file, never half a target; the clean-up removes the leftovers
// once they are old enough and nothing else.
TEST(Files, StaleTempFilesOfAKilledWriterAreRemoved) {
  fakes::TempDir dir;
  std::string target = dir.file("chat-history.json");
  ASSERT_TRUE(writeFileAtomic(target, "old", 0600));
  // 8 MiB makes each write long enough that a kill often lands in the middle of one.
  std::string big(8 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child rewrites the file forever; only the parent's SIGKILL stops it, so it never returns
    // into the test.
    if (pid == 0) {
      for (;;) (void)writeFileAtomic(target, big, 0600);
    }
    ::usleep(30000 + round * 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::string content = fakes::readTestFile(target);
  // Each write lands through a rename, so the target holds one whole version, never part of one.
  EXPECT_TRUE(content == "old" || content == big) << content.size();

  // Planted leftovers, old and fresh, beside files that only look alike.
  fakes::writeTestFile(dir.file("settings.json.tmp-Ab12Cd"), "half");
  fakes::writeTestFile(dir.file("skills/x/SKILL.md.tmp-zz99zz"), "half");
  fakes::writeTestFile(dir.file("fresh.json.tmp-Qw12Er"), "being written");
  // "notes.tmp-old" does not fit the pattern and must survive.
  fakes::writeTestFile(dir.file("notes.tmp-old"), "not ours");
  std::vector<std::string> leftovers;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    std::string p = e.path().string();
    // Every regular file except the fresh one is aged an hour, including any temporary files the
    // killed children left.
    if (e.is_regular_file() && !p.ends_with("fresh.json.tmp-Qw12Er")) age(p, std::chrono::hours(1));
    if (isAtomicTempName(e.path().filename().string())) leftovers.push_back(p);
  }
  int removed = removeStaleTempFiles(dir.path(), std::chrono::minutes(10));
  // Every leftover except the fresh one is older than ten minutes, hence one fewer than the count
  // collected.
  EXPECT_EQ(removed, static_cast<int>(leftovers.size()) - 1);
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (isAtomicTempName(name)) {
      EXPECT_EQ(name, "fresh.json.tmp-Qw12Er");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("notes.tmp-old")));
  EXPECT_TRUE(std::filesystem::exists(target));
}

// Right after a kill there is no old leftover yet: when no other instance
// uses the folder, every leftover goes (an old credential among them).
TEST(Files, AloneInTheFolderEveryLeftoverGoes) {
  fakes::TempDir dir;
  fakes::writeTestFile(dir.file("credentials.json.tmp-Ab12Cd"), "{\"key\": \"old\"}");
  fakes::writeTestFile(dir.file("skills/x/SKILL.md.tmp-Zz99Yy"), "half");
  fakes::writeTestFile(dir.file("settings.json"), "{}");
  // Nothing else holds the folder, so this process is alone and keeps a shared lock.
  EXPECT_TRUE(claimFolder(dir.path()));
  // A second instance finds the folder in use.
  pid_t child = ::fork();
  // The child opens the marker anew; its exclusive try meets the parent's shared lock, so
  // claimFolder answers false and the child exits with 0.
  if (child == 0) ::_exit(claimFolder(dir.path()) ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With a ten-minute age, the just-written leftovers are too young to go.
  EXPECT_EQ(removeStaleTempFiles(dir.path(), std::chrono::minutes(10)), 0);
  // A zero age removes both leftovers, one in a subfolder, while settings.json stays.
  EXPECT_EQ(removeStaleTempFiles(dir.path(), std::chrono::minutes(0)), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("credentials.json.tmp-Ab12Cd")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("skills/x/SKILL.md.tmp-Zz99Yy")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("settings.json")));
}

TEST(Files, StateFilesAreReadWithoutBlockingOrNulNames) {
  fakes::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("mcp.json").c_str(), 0600), 0);
  // With the FIFO open for writing, a blocking read could wait on it; readFile must still return
  // at once with an error.
  int writer = ::open(dir.file("mcp.json").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto read = readFile(dir.file("mcp.json"));
  ::close(writer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "not a regular file: " + dir.file("mcp.json"));
  fakes::writeTestFile(dir.file("keep"), "keep");
  // The string holds a NUL after "keep"; passed on unchecked it would name the existing keep file,
  // which must stay untouched.
  EXPECT_FALSE(writeFileAtomic(dir.file(std::string("keep\0.json", 10)), "x", 0600));
  EXPECT_FALSE(writeFile(dir.file(std::string("keep\0.json", 10)), "x"));
  EXPECT_EQ(fakes::readTestFile(dir.file("keep")), "keep");
}

TEST(AppDir, FollowsXdgConfigHome) {
  fakes::IsolatedAppDir iso;
  EXPECT_EQ(AppDir(), iso.appDir());
  EXPECT_TRUE(std::filesystem::is_directory(iso.appDir()));
  EXPECT_EQ(FilePath("x.json"), iso.appDir() + "/x.json");
  // Removed while the program runs, with its parent: made again.
  std::filesystem::remove_all(std::filesystem::path(iso.appDir()).parent_path());
  EXPECT_EQ(FilePath("x.json"), iso.appDir() + "/x.json");
  EXPECT_TRUE(std::filesystem::is_directory(iso.appDir()));

  // A relative or empty XDG_CONFIG_HOME is ignored for ~/.config.
  fakes::TempDir home;
  iso.env().set("HOME", home.path());
  // A relative value and an empty one both fall back to ~/.config under the temporary HOME.
  for (const char* xdg : {"relative/config", ""}) {
    iso.env().set("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(AppDir(), home.path() + "/.config/TarvikAi") << xdg;
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.config/TarvikAi"));
}

TEST(ClientID, CreatesKeepsAndReplacesShortIds) {
  fakes::IsolatedAppDir iso;
  // A new id is 32 lowercase hex digits, stored without a line end at mode 0600, and the next call
  // answers the same id.
  std::string id = ClientID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ClientID(), id);
  EXPECT_EQ(*readFile(FilePath("client-id")), id);  // no line end
  EXPECT_EQ(modeOf(FilePath("client-id")), 0600u);

  struct Case {
    std::string content;
    bool kept;
  } cases[] = {{"  not-hex-but-16-bytes!  ", true}, {"123456789012345", false}, {"   \n", false}};
  for (auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(FilePath("client-id"), c.content, 0600));
    std::string got = ClientID();
    if (c.kept)
      EXPECT_EQ(got, "not-hex-but-16-bytes!");
    else
      EXPECT_EQ(got.size(), 32u) << c.content;
  }
}

TEST(Deployment, EnvironmentOverridesFileAndNamesAreDerived) {
  fakes::IsolatedAppDir iso;
  // Names are upper-cased with a TARVIK_ prefix; a route name also turns '-' into '_'.
  EXPECT_EQ(deploymentEnvName("relay_catalog_token"), "TARVIK_RELAY_CATALOG_TOKEN");
  EXPECT_EQ(routeCredentialEnvName("kelvra-ultra"), "TARVIK_ROUTE_KEY_KELVRA_ULTRA");
  EXPECT_EQ(deploymentSetting("upstream_base_url", "dflt"), "dflt");
  ASSERT_TRUE(writeFileAtomic(
      FilePath("deployment.json"),
      R"({"upstream_base_url":"http://file/v1","route_keys":{"dorvane":"k1"}})", 0600));
  // Values come from deployment.json until an environment variable of the derived name is set,
  // which then wins.
  EXPECT_EQ(deploymentSetting("upstream_base_url"), "http://file/v1");
  EXPECT_EQ(routeCredential("dorvane"), "k1");
  EXPECT_EQ(routeCredential("other"), "");
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", "http://env/v1");
  iso.env().set("TARVIK_ROUTE_KEY_DORVANE", "k2");
  EXPECT_EQ(deploymentSetting("upstream_base_url"), "http://env/v1");
  EXPECT_EQ(routeCredential("dorvane"), "k2");
}

TEST(Deployment, SecondsSettingsFallBackOnAnythingButAPositiveNumber) {
  fakes::IsolatedAppDir iso;
  using std::chrono::milliseconds;
  EXPECT_EQ(deploymentSeconds("reply_wait_seconds", 120), milliseconds(120000));  // unset
  struct Case {
    const char* value;
    milliseconds want;
  } cases[] = {
      {"4", milliseconds(4000)},       {"0.25", milliseconds(250)},  {" 90 ", milliseconds(90000)},
      {"0", milliseconds(120000)},     {"-3", milliseconds(120000)}, {"soon", milliseconds(120000)},
      {"1e9", milliseconds(86400000)},  // at most a day
  };
  for (auto& c : cases) {
    iso.env().set("TARVIK_REPLY_WAIT_SECONDS", c.value);
    EXPECT_EQ(deploymentSeconds("reply_wait_seconds", 120), c.want) << c.value;
  }
}

}  // namespace
}  // namespace tarvik
