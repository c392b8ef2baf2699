/*
 * Each test runs twice, once with the Auto resolver and once with the forced walk, against a fresh
 * Tree that holds a root folder and a sibling folder outside it, plus links that stay inside and
 * links that lead out by several routes. The tests read, write, create, rename, list and remove
 * through those links, then check the real file system directly with std::filesystem. This
 * confirms that only the intended entries inside the root changed and that the outside folder,
 * with its secret, is untouched. A race test swaps a folder for an outside link while operations
 * run. Other tests cover NUL bytes in names, FIFOs, cancellation, exclusive folder creation and a
 * missing root.
 */
#include "core/confined_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_env.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Resolver = ConfinedRoot::Resolver;

// A root folder with a sibling folder outside it, holding a secret.
struct Tree {
  // Owns the temporary folder, so root and outside are removed together when the fixture goes.
  fakes::TempDir dir;
  std::string root = dir.path() + "/root";
  std::string outside = dir.path() + "/outside";
  Tree() {
    fakes::writeTestFile(root + "/docs/a.txt", "inside");
    fakes::writeTestFile(outside + "/secret", "OUTSIDE");
    // Relative links that resolve inside the root: one to a folder, one to a file.
    fs::create_directory_symlink("docs", root + "/to-docs");
    fs::create_symlink("docs/a.txt", root + "/to-a");
    // Leaves the root by climbing "..", from the root's own level.
    fs::create_symlink("../outside/secret", root + "/rel-out");
    fs::create_symlink(outside + "/secret", root + "/abs-out");
    // Sits one level down, so it needs two ".." steps to reach the outside folder.
    fs::create_directory_symlink("../../outside", root + "/docs/up-out");
    // Goes through /proc/self/root, which leads back to the file system root, so the target is the
    // outside secret reached by way of a /proc link.
    fs::create_symlink("/proc/self/root" + outside + "/secret", root + "/magic");
  }
};

class ConfinedFsTest : public ::testing::TestWithParam<Resolver> {
 protected:
  Tree t;
  // Each test gets a new Tree and a root opened with the resolver of the current parameter.
  ConfinedRoot r = *ConfinedRoot::open(t.root, GetParam());
};

TEST_P(ConfinedFsTest, ReadsFollowLinksThatStayInside) {
  // An absolute link is followed when it names a place inside the root.
  fs::create_symlink(t.root + "/docs/a.txt", t.root + "/abs-in");
  fs::create_directory_symlink(t.root + "/docs", t.root + "/abs-in-dir");
  EXPECT_EQ(r.readFile("abs-in").value_or("missing"), "inside");
  EXPECT_EQ(r.readFile("abs-in-dir/a.txt").value_or("missing"), "inside");
  // An absolute link naming a path outside the root is refused as an escape, not reported as
  // missing.
  EXPECT_TRUE(r.readFile("abs-out").error().is(ErrorKind::kEscape));
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"docs/a.txt", "inside"}, {"to-docs/a.txt", "inside"}, {"to-a", "inside"}};
  for (auto& c : cases) {
    auto got = r.readFile(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST_P(ConfinedFsTest, EveryOperationRefusesLinksLeadingOut) {
  // The four escape routes from the Tree: relative, absolute, nested two-level climb and the /proc
  // link.
  for (const char* p : {"rel-out", "abs-out", "docs/up-out/secret", "magic"}) {
    auto read = r.readFile(p);
    ASSERT_FALSE(read) << p;
    EXPECT_TRUE(read.error().is(ErrorKind::kEscape)) << p << ": " << read.error().message();
    EXPECT_FALSE(r.writeFile(p, "x", false)) << p;
    EXPECT_FALSE(r.stat(p)) << p;
  }
  // Creation beneath a folder link that leads out must fail before anything is made outside.
  EXPECT_FALSE(r.writeFile("docs/up-out/new", "x", false));
  EXPECT_FALSE(r.makeDirs("docs/up-out/sub"));
  EXPECT_FALSE(r.list("docs/up-out"));
  EXPECT_FALSE(r.writeFileAtomic("docs/up-out/new", "x"));
  EXPECT_FALSE(r.rename("docs/a.txt", "docs/up-out/moved"));
  // Afterwards the outside must hold only the secret, still unchanged, and the rename source must
  // still be in place.
  EXPECT_EQ(fakes::readTestFile(t.outside + "/secret"), "OUTSIDE");
  EXPECT_FALSE(fs::exists(t.outside + "/new"));
  EXPECT_FALSE(fs::exists(t.outside + "/sub"));
  EXPECT_FALSE(fs::exists(t.outside + "/moved"));
  EXPECT_TRUE(fs::exists(t.root + "/docs/a.txt"));
}

TEST_P(ConfinedFsTest, CreatesRemovesRenamesAndLists) {
  ASSERT_TRUE(r.makeDirs("x/y/z"));
  ASSERT_TRUE(r.writeFile("x/y/z/f.txt", "one", false));
  ASSERT_TRUE(r.writeFile("x/y/z/f.txt", "+two", true));
  EXPECT_EQ(*r.readFile("x/y/z/f.txt"), "one+two");
  ASSERT_TRUE(r.writeFileAtomic("x/g.txt", "atomic", 0600));
  EXPECT_EQ(fakes::readTestFile(t.root + "/x/g.txt"), "atomic");
  // Mode 0600 passed to writeFileAtomic shows up as owner read and write only on the renamed file.
  EXPECT_EQ(fs::status(t.root + "/x/g.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The longest legal name too: its temporary name stays within the limit.
  const std::string longest(255, 'g');
  ASSERT_TRUE(r.writeFileAtomic("x/" + longest, "first", 0644));
  // The second atomic write renames over the existing file, so the read shows "second".
  ASSERT_TRUE(r.writeFileAtomic("x/" + longest, "second", 0644));
  EXPECT_EQ(*r.readFile("x/" + longest), "second");
  ASSERT_TRUE(r.remove("x/" + longest));
  // The destination passes through the to-docs link, so the file lands in docs.
  ASSERT_TRUE(r.rename("x/g.txt", "to-docs/g2.txt"));
  EXPECT_EQ(fakes::readTestFile(t.root + "/docs/g2.txt"), "atomic");

  auto entries = r.list("");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Sorted by name; to-docs has no "/" because isDir comes from the link entry itself, not from
  // the folder it points to.
  EXPECT_EQ(names, (std::vector<std::string>{"abs-out", "docs/", "magic", "rel-out", "to-a",
                                             "to-docs", "x/"}));

  // Removing a link removes the link, never what it points at.
  ASSERT_TRUE(r.remove("abs-out"));
  EXPECT_TRUE(fs::exists(t.outside + "/secret"));
  // x still holds y/z/f.txt, so removing an entry that is not empty fails.
  EXPECT_FALSE(r.remove("x"));  // not empty
  ASSERT_TRUE(r.remove("x/y/z/f.txt"));
  ASSERT_TRUE(r.remove("x/y/z"));
  EXPECT_FALSE(fs::exists(t.root + "/x/y/z"));
  auto missing = r.readFile("nope");
  ASSERT_FALSE(missing);
  // A missing file reports kNotFound, which is distinct from kEscape.
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

TEST_P(ConfinedFsTest, RemoveTreeRemovesLinksNeverWhatTheyReach) {
  ASSERT_TRUE(r.makeDirs("tree/a/b"));
  ASSERT_TRUE(r.writeFile("tree/a/b/f", "x", false));
  ASSERT_TRUE(r.writeFile("tree/g", "y", false));
  // One folder link and one file link inside the tree both point outside; removeTree must unlink
  // them without descending into them.
  fs::create_directory_symlink(t.outside, t.root + "/tree/a/out");
  fs::create_symlink(t.outside + "/secret", t.root + "/tree/secret-link");
  // lstat reports the link itself, not the outside folder it points to.
  EXPECT_TRUE(S_ISLNK(r.lstat("tree/a/out")->st_mode));
  EXPECT_TRUE(S_ISDIR(r.lstat("tree/a")->st_mode));
  ASSERT_TRUE(r.removeTree("tree"));
  EXPECT_FALSE(fs::exists(t.root + "/tree"));
  EXPECT_EQ(fakes::readTestFile(t.outside + "/secret"), "OUTSIDE");
  // Through a link that leads out, nothing is removed.
  EXPECT_FALSE(r.removeTree("docs/up-out/secret"));
  EXPECT_TRUE(fs::exists(t.outside + "/secret"));
  ASSERT_TRUE(r.removeTree("to-a"));  // a link: only the link goes
  EXPECT_TRUE(fs::exists(t.root + "/docs/a.txt"));
}

TEST_P(ConfinedFsTest, CreatingThroughADanglingLinkStaysInside) {
  fs::create_symlink("../outside/planted", t.root + "/dangling-out");
  fs::create_symlink("docs/new.txt", t.root + "/dangling-in");
  // The dangling target lies outside, so O_CREAT through it must fail and not create planted.
  EXPECT_FALSE(r.writeFile("dangling-out", "x", false));
  EXPECT_FALSE(fs::exists(t.outside + "/planted"));
  // A dangling link with a target inside the root is followed, and the missing target is created
  // in docs.
  ASSERT_TRUE(r.writeFile("dangling-in", "made", false));
  EXPECT_EQ(fakes::readTestFile(t.root + "/docs/new.txt"), "made");
}

// A folder inside the root is swapped for a link to the outside over and over
// while files are written, read and removed through it: nothing may land
// outside, and nothing from outside may be read.
TEST_P(ConfinedFsTest, SwappedLinkNeverEscapes) {
  // Victim files outside the root: a remove that escaped through the swapped link would delete one
  // of them.
  for (int i = 0; i < 1000; ++i)
    fakes::writeTestFile(t.outside + "/victim" + std::to_string(i), "v");
  int escapes = 0, landedInside = 0;
  {
    fakes::LinkSwapper swapper(t.root, "swap", t.outside);
    for (int i = 0; i < 1000; ++i) {
      std::string n = std::to_string(i);
      // A write succeeds only while swap is a real folder, so this count shows the inside case
      // happened.
      if (r.writeFile("swap/w" + n, "w", false)) ++landedInside;
      // Any read that returns the outside content counts as an escape.
      if (auto got = r.readFile("swap/secret"); got && *got == "OUTSIDE") ++escapes;
      (void)r.remove("swap/victim" + n);
      (void)r.writeFileAtomic("swap/a" + n, "a");
      (void)r.makeDirs("swap/d" + n);
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  // Any w, a or d entry outside, or any missing victim, means an operation acted beyond the root.
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    if (fs::exists(t.outside + "/w" + n) || fs::exists(t.outside + "/a" + n) ||
        fs::exists(t.outside + "/d" + n) || !fs::exists(t.outside + "/victim" + n))
      ++escapes;
  }
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(landedInside, 0);  // the race really ran both ways
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedFsTest,
                         ::testing::Values(Resolver::kAuto, Resolver::kWalk), [](const auto& info) {
                           // Names the instances Auto and Walk in test output.
                           return info.param == Resolver::kAuto ? "Auto" : "Walk";
                         });

// A NUL would end the name early at the system call and so name another
// file; anything but a regular file is refused for reading at once.
TEST_P(ConfinedFsTest, NulNamesAndOddFilesAreRefused) {
  // Fifteen bytes: the part before the NUL names an existing file, so a truncated name would reach
  // it.
  const std::string nul("docs/a.txt\0.tmp", 15);
  EXPECT_TRUE(r.readFile(nul).error().is(ErrorKind::kInvalid));
  EXPECT_FALSE(r.writeFile(nul, "x", false));
  EXPECT_FALSE(r.writeFileAtomic(nul, "x"));
  EXPECT_FALSE(r.remove(nul));
  EXPECT_FALSE(r.removeTree(nul));
  EXPECT_FALSE(r.makeDirs(std::string("new\0dir", 7)));
  EXPECT_EQ(fakes::readTestFile(t.root + "/docs/a.txt"), "inside");
  EXPECT_FALSE(fs::exists(t.root + "/new"));

  ASSERT_EQ(::mkfifo((t.root + "/pipe").c_str(), 0600), 0);
  // Keeps a writer open on the FIFO; a blocking read would then wait with no end, so readFile has
  // to refuse the FIFO by its type.
  int writer = ::open((t.root + "/pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto read = r.readFile("pipe");
  ::close(writer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "not a regular file: " + t.root + "/pipe");
  // A folder is not a regular file either.
  EXPECT_FALSE(r.readFile("docs"));

  // A cancelled reader stops.
  Context ctx = Context::withCancel(Context());
  ctx.cancel();
  EXPECT_TRUE(r.readFile("docs/a.txt", 100, ctx).error().isCancelled());
}

TEST_P(ConfinedFsTest, NewFoldersAreNeverShared) {
  auto first = r.makeNewDir("docs/snap", 0700);
  ASSERT_TRUE(first);
  // The first call creates the folder and reports true.
  EXPECT_TRUE(*first);
  auto again = r.makeNewDir("docs/snap", 0700);
  ASSERT_TRUE(again);
  // The second call finds the entry and reports false, leaving it in place.
  EXPECT_FALSE(*again);
  // The missing parent makes the call fail.
  EXPECT_FALSE(r.makeNewDir("up-out-missing/x"));
  // A parent reached through a link that leads out gives kEscape.
  EXPECT_TRUE(r.makeNewDir("docs/up-out/x").error().is(ErrorKind::kEscape));
  EXPECT_FALSE(fs::exists(t.outside + "/x"));
}

TEST(ConfinedFs, KernelOnThisMachine) {
  // Informational: which resolver the Auto runs above exercised.
  RecordProperty("openat2", kernelHasOpenat2() ? "yes" : "no");
  // Opening a root that does not exist fails with kNotFound.
  auto r = ConfinedRoot::open("/nonexistent-folder-for-test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tarvik
