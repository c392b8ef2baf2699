/*
 * GoogleTest cases that drive the tool runner mostly through Runner::Run, inside a fresh temporary
 * workspace per test. The RunnerTest fixture holds that workspace's resolved root, a Runner bound
 * to it and a plain Context. Its run helper returns what the model would read, so failures carry
 * the "ERROR: " mark, and snapshots lists the files saved under .tarvik/snapshots.
 * secrets::Register, Extend and the side-effect sink change process-wide state that stays for
 * every later test in the binary, so assertions on the table index only the built-in part.
 */
#include "engine/tools/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "test_env.h"

namespace tarvik::engine::tools {
namespace {

namespace fs = std::filesystem;
using fakes::readTestFile;
using fakes::TempDir;
using fakes::writeTestFile;

std::string numberedLines(int n, const char* eol = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + eol;
  return s;
}

class RunnerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The resolved location, so the absolute paths that tools print compare equal to strings built
  // from root.
  std::string root = *realLocation(dir.path());
  Runner runner{root};
  Context ctx;

  std::string run(std::string_view tool, const Json& input) {
    return runner.Run(ctx, tool, input).forModel();
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Paths relative to the snapshots folder, such as "<stamp>/src/a.txt"; empty while no snapshot
  // has been taken.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> out;
    if (!fs::exists(path(".tarvik/snapshots"))) return out;
    for (auto& e : fs::recursive_directory_iterator(path(".tarvik/snapshots"))) {
      if (e.is_regular_file())
        out.push_back(fs::relative(e.path(), path(".tarvik/snapshots")).string());
    }
    return out;
  }
};

// Whether a tool failed is told by the tool, never by the words of its
// result: a file may well say "ERROR" or "declined".
TEST_F(RunnerTest, ResultsSayWhetherTheyFailedAndWhatThePageShows) {
  // The file's text starts with "ERROR:", yet the read is a success: only isError marks a failure,
  // and the mark is added by forModel, never stored in text.
  writeTestFile(path("notes.txt"), "ERROR: the request was declined\n");
  auto read = runner.Run(ctx, "Tarvik_Read_File", {{"path", "notes.txt"}});
  EXPECT_FALSE(read.isError);
  EXPECT_TRUE(read.text.starts_with("ERROR: the request was declined")) << read.text;
  EXPECT_TRUE(read.cards.empty());

  auto missing = runner.Run(ctx, "Tarvik_Read_File", {{"path", "none.txt"}});
  EXPECT_TRUE(missing.isError);
  EXPECT_TRUE(missing.forModel().starts_with("ERROR: ")) << missing.forModel();
  EXPECT_FALSE(missing.text.starts_with("ERROR")) << missing.text;

  struct Case {
    const char* tool;
    Json input;
  };
  // Both the write and the edit answer one "file_written" card holding the path as given, not the
  // absolute one.
  for (const auto& c : std::vector<Case>{
           {"Tarvik_Write_File", {{"path", "src/a.txt"}, {"content", "one"}}},
           {"Tarvik_Edit_File", {{"path", "src/a.txt"}, {"old_str", "one"}, {"new_str", "two"}}}}) {
    auto out = runner.Run(ctx, c.tool, c.input);
    EXPECT_FALSE(out.isError) << c.tool << ": " << out.text;
    ASSERT_EQ(out.cards.size(), 1u) << c.tool;
    EXPECT_EQ(out.cards[0].event, "file_written");
    EXPECT_EQ(out.cards[0].data, Json({{"ok", true}, {"path", "src/a.txt"}})) << c.tool;
  }
  EXPECT_EQ(readTestFile(path("src/a.txt")), "two");
  auto failedEdit = runner.Run(ctx, "Tarvik_Edit_File",
                               {{"path", "src/a.txt"}, {"old_str", "zzz"}, {"new_str", "y"}});
  EXPECT_TRUE(failedEdit.isError);
  EXPECT_TRUE(failedEdit.cards.empty());
}

TEST_F(RunnerTest, ReadPagesThroughAFile) {
  // With the default limit of 400, the first page of 1000 lines ends with a hint for the next
  // offset and, on the first page only, the half point 1000/2 = 500.
  writeTestFile(path("big.txt"), numberedLines(1000));
  std::string first = run("Tarvik_Read_File", {{"path", "big.txt"}});
  EXPECT_TRUE(first.starts_with("line 1\nline 2\n")) << first.substr(0, 40);
  EXPECT_TRUE(first.ends_with(
      "line 400\n[lines 1-400 of 1000] — next page: {\"offset\": 401, \"limit\": 400} (half "
      "point: offset 500)"))
      << first.substr(first.size() - 120);

  // The limit is also accepted as the string "400", and the alias read_file reaches the same tool.
  std::string second = run("read_file", {{"path", "big.txt"}, {"offset", 401}, {"limit", "400"}});
  EXPECT_TRUE(second.starts_with("line 401\n"));
  EXPECT_TRUE(second.ends_with(
      "line 800\n[lines 401-800 of 1000] — next page: {\"offset\": 801, \"limit\": 400}"));

  EXPECT_EQ(run("read_file", {{"path", "big.txt"}, {"offset", 1001}}),
            "(file has 1000 lines; offset 1001 is past the end)");
  std::string last = run("read_file", {{"path", "big.txt"}, {"offset", 990.7}, {"limit", -3}});
  EXPECT_TRUE(last.ends_with("line 1000\n[lines 990-1000 of 1000]")) << last;
}

TEST_F(RunnerTest, ReadCountsCRLFAndEmptyFiles) {
  writeTestFile(path("crlf.txt"), "a\r\nb\r\n\r\n");
  // Carriage returns are dropped and the trailing empty line is not counted, so "a\r\nb\r\n\r\n"
  // has 2 lines. An empty file has 0, so offset 1 is already past its end.
  EXPECT_EQ(run("read_file", {{"path", "crlf.txt"}}), "a\nb\n[lines 1-2 of 2]");
  writeTestFile(path("empty.txt"), "");
  EXPECT_EQ(run("read_file", {{"path", "empty.txt"}}),
            "(file has 0 lines; offset 1 is past the end)");
  EXPECT_TRUE(run("read_file", {{"path", "missing.txt"}})
                  .starts_with("ERROR: open " + path("missing.txt")));
}

TEST_F(RunnerTest, ListDirMarksFolders) {
  writeTestFile(path("b.txt"), "");
  writeTestFile(path("a/inner.txt"), "");
  fs::create_directory(path("c"));
  // With no path the root is listed; entries come out sorted and folders end in "/". An empty
  // folder answers empty text.
  EXPECT_EQ(run("list_dir", Json::object()), "a/\nb.txt\nc/");
  EXPECT_EQ(run("list_dir", {{"path", "c"}}), "");
  EXPECT_TRUE(run("list_dir", {{"path", "nope"}}).starts_with("ERROR: "));
}

TEST_F(RunnerTest, WriteCreatesParentsAndSnapshotsWhatItReplaces) {
  // The first write creates the missing parents and saves no snapshot, since nothing was replaced;
  // the second saves the old "one".
  EXPECT_EQ(run("write_file", {{"path", "new/dir/f.txt"}, {"content", "one"}}),
            "OK: wrote " + path("new/dir/f.txt"));
  EXPECT_TRUE(snapshots().empty());  // nothing existed
  EXPECT_EQ(run("write_file", {{"path", "new/dir/f.txt"}, {"content", "two"}}),
            "OK: wrote " + path("new/dir/f.txt"));
  EXPECT_EQ(readTestFile(path("new/dir/f.txt")), "two");
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(readTestFile(path(".tarvik/snapshots/" + snaps[0])), "one");
  // Missing content is refused, but empty content is a valid write.
  EXPECT_EQ(run("write_file", {{"path", "x.txt"}}), "ERROR: missing content");
  EXPECT_EQ(run("write_file", {{"path", "empty.txt"}, {"content", ""}}),
            "OK: wrote " + path("empty.txt"));
}

// A folder of the workspace is swapped for a link to the outside while the
// file tools (and their snapshots) work through it: nothing lands outside,
// nothing outside is read, changed or removed.
TEST_F(RunnerTest, SwappedLinkRaceNeverEscapesTheWorkspace) {
  TempDir outsideDir;
  std::string outside = *realLocation(outsideDir.path());
  // 300 rounds give the swapper many chances to replace the folder between a tool's checks and its
  // use. Every read of outside text, listing of outside names, or change outside counts as an
  // escape.
  constexpr int kRounds = 300;
  writeTestFile(outside + "/secret", "OUTSIDE");
  for (int i = 0; i < kRounds; ++i) writeTestFile(outside + "/victim" + std::to_string(i), "v");
  int escapes = 0;
  {
    fakes::LinkSwapper swapper(root, "swap", outside);
    for (int i = 0; i < kRounds; ++i) {
      std::string n = std::to_string(i);
      run("write_file", {{"path", "swap/w" + n}, {"content", "w"}});
      if (run("read_file", {{"path", "swap/secret"}}).find("OUTSIDE") != std::string::npos)
        ++escapes;
      run("edit_file", {{"path", "swap/secret"}, {"old_str", "OUTSIDE"}, {"new_str", "CHANGED"}});
      run("delete_file", {{"path", "swap/victim" + n}});
      if (run("list_dir", {{"path", "swap"}}).find("victim") != std::string::npos) ++escapes;
      // The search tools walk the folder too: no outside name or line in their results.
      if (run("grep", {{"pattern", "OUTSIDE"}}).find("swap/secret") != std::string::npos) ++escapes;
      if (run("search_files", {{"pattern", "OUTSIDE"}}).find("secret") != std::string::npos)
        ++escapes;
      if (!run("glob", {{"pattern", "**/victim*"}}).starts_with("No files match")) ++escapes;
    }
    // Makes sure the race really happened, so a zero escape count means something.
    EXPECT_GT(swapper.swaps(), 0);
  }
  // Checked after the swapper stops: no write landed outside, and no outside victim was deleted.
  for (int i = 0; i < kRounds; ++i) {
    std::string n = std::to_string(i);
    if (fs::exists(outside + "/w" + n) || !fs::exists(outside + "/victim" + n)) ++escapes;
  }
  if (readTestFile(outside + "/secret") != "OUTSIDE") ++escapes;
  // Snapshots never copied anything from outside into the workspace.
  for (auto& snap : snapshots())
    if (readTestFile(path(".tarvik/snapshots/" + snap)) == "OUTSIDE") ++escapes;
  EXPECT_EQ(escapes, 0);
}

TEST_F(RunnerTest, SnapshotStampLayoutAndPermissions) {
  writeTestFile(path("src/a.txt"), "A");
  ASSERT_TRUE(run("write_file", {{"path", "src/a.txt"}, {"content", "B"}}).starts_with("OK: "));
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // 20261214-083512.123/src/a.txt
  std::string stamp = snaps[0].substr(0, snaps[0].find('/'));
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8)
      EXPECT_EQ(stamp[i], '-');
    else if (i == 15)
      EXPECT_EQ(stamp[i], '.');
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
  }
  EXPECT_EQ(snaps[0].substr(stamp.size()), "/src/a.txt");
  struct stat st;
  ASSERT_EQ(::stat(path(".tarvik/snapshots/" + snaps[0]).c_str(), &st), 0);
  // Saved copies are readable only by the owner, and each folder level on the way is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& folder :
       std::vector<std::string>{".tarvik", ".tarvik/snapshots", ".tarvik/snapshots/" + stamp,
                                ".tarvik/snapshots/" + stamp + "/src"}) {
    ASSERT_EQ(::stat(path(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(RunnerTest, EditReplacesExactlyOnce) {
  writeTestFile(path("f.txt"), "alpha beta alpha\n");
  // Two matches are refused just as none are, and the file is left untouched without a snapshot.
  EXPECT_EQ(run("edit_file", {{"path", "f.txt"}, {"old_str", "alpha"}, {"new_str", "x"}}),
            "ERROR: old_str must match exactly once (found 2 matches)");
  EXPECT_EQ(run("edit_file", {{"path", "f.txt"}, {"old_str", "gamma"}, {"new_str", "x"}}),
            "ERROR: old_str not found in file");
  EXPECT_TRUE(snapshots().empty());  // failed edits take no snapshot
  EXPECT_EQ(readTestFile(path("f.txt")), "alpha beta alpha\n");

  EXPECT_EQ(run("edit_file", {{"path", "f.txt"}, {"old_str", "beta"}, {"new_str", "BETA"}}),
            "OK: edited " + path("f.txt") + " (1 replacement)");
  EXPECT_EQ(readTestFile(path("f.txt")), "alpha BETA alpha\n");
  EXPECT_EQ(snapshots().size(), 1u);
  // A missing new_str is refused; it does not mean an empty replacement.
  EXPECT_EQ(run("edit_file", {{"path", "f.txt"}, {"old_str", "BETA"}}), "ERROR: missing new_str");
}

TEST_F(RunnerTest, EditOfACRLFFileWritesCRLFBack) {
  writeTestFile(path("win.txt"), "one\r\ntwo\r\nthree\r\n");
  // old_str written with LF matches the file's CRLF lines, and the replacement is written back
  // with CRLF.
  EXPECT_TRUE(run("edit_file", {{"path", "win.txt"}, {"old_str", "one\ntwo"}, {"new_str", "1\n2"}})
                  .starts_with("OK: "));
  EXPECT_EQ(readTestFile(path("win.txt")), "1\r\n2\r\nthree\r\n");
  writeTestFile(path("twice.txt"), "a\r\nb\r\na\r\nb\r\n");
  // The match count is taken after normalization, so two CRLF blocks are two matches.
  EXPECT_EQ(run("edit_file", {{"path", "twice.txt"}, {"old_str", "a\nb"}, {"new_str", "c"}}),
            "ERROR: old_str must match exactly once (found 2 matches after newline normalization)");
  // An empty old text only fits an empty file.
  writeTestFile(path("blank.txt"), "");
  EXPECT_TRUE(run("edit_file", {{"path", "blank.txt"}, {"old_str", ""}, {"new_str", "filled"}})
                  .starts_with("OK: "));
  EXPECT_EQ(readTestFile(path("blank.txt")), "filled");
}

TEST_F(RunnerTest, DeleteSnapshotsFilesAndFolders) {
  // The root itself may never be deleted, even though "." lies inside the workspace.
  EXPECT_EQ(run("delete_file", {{"path", "."}}), "ERROR: refusing to delete the workspace root");
  writeTestFile(path("d/one.txt"), "1");
  writeTestFile(path("d/sub/two.txt"), "2");
  writeTestFile(path("f.txt"), "f");
  EXPECT_EQ(run("delete_file", {{"path", "f.txt"}}), "OK: deleted " + path("f.txt"));
  EXPECT_EQ(run("delete_file", {{"path", "d"}}), "OK: deleted directory " + path("d"));
  EXPECT_FALSE(fs::exists(path("d")));
  auto snaps = snapshots();
  std::vector<std::string> tails;
  // The stamp part is cut off: a folder delete saves every file inside, nested ones included.
  for (auto& s : snaps) tails.push_back(s.substr(s.find('/') + 1));
  std::sort(tails.begin(), tails.end());
  EXPECT_EQ(tails, (std::vector<std::string>{"d/one.txt", "d/sub/two.txt", "f.txt"}));
  // A missing path fails at lstat, with the absolute path in the message.
  EXPECT_TRUE(run("delete_file", {{"path", "gone"}}).starts_with("ERROR: lstat " + path("gone")));
}

TEST_F(RunnerTest, ConfinementIncludingSymbolicLinks) {
  TempDir outside;
  writeTestFile(outside.file("secret.txt"), "outside");
  fs::create_directory_symlink(outside.path(), path("link"));
  fs::create_symlink(outside.file("nothing-yet.txt"), path("dangling"));
  writeTestFile(path("..hidden"), "inside");

  struct Case {
    std::string path;
    bool allowed;
  };
  // ".." counts as escaping only as a whole path part, so "..hidden" is an ordinary name. Links
  // are followed, so a directory link and a dangling link to the outside are refused.
  const Case cases[] = {
      {"../escape.txt", false},
      {"a/../../escape.txt", false},
      {outside.file("secret.txt"), false},
      {"link/secret.txt", false},
      {"dangling", false},
      {"..hidden", true},
      {root + "/sub/file.txt", true},
      {"./x/../y.txt", true},
  };
  for (const auto& c : cases) {
    auto p = runner.Path(c.path);
    EXPECT_EQ(p.has_value(), c.allowed) << c.path;
    if (!c.allowed) {
      // The refusal echoes the path as the caller gave it, not a resolved one.
      EXPECT_EQ(p.error().message(), "path is outside workspace: " + c.path);
    }
  }
  EXPECT_EQ(run("read_file", {{"path", "link/secret.txt"}}),
            "ERROR: path is outside workspace: link/secret.txt");
  EXPECT_TRUE(run("write_file", {{"path", "dangling"}, {"content", "x"}})
                  .starts_with("ERROR: path is outside"));
  // The write through the dangling link must not create its outside target.
  EXPECT_FALSE(fs::exists(outside.file("nothing-yet.txt")));
  EXPECT_TRUE(
      run("delete_file", {{"path", "link/secret.txt"}}).starts_with("ERROR: path is outside"));
  EXPECT_EQ(readTestFile(outside.file("secret.txt")), "outside");

  // A snapshot folder that leads out of the workspace is refused too.
  fs::create_directory_symlink(outside.path(), path(".tarvik"));
  writeTestFile(path("keep.txt"), "v1");
  EXPECT_TRUE(run("write_file", {{"path", "keep.txt"}, {"content", "v2"}})
                  .starts_with("ERROR: snapshot failed: "));
  EXPECT_EQ(readTestFile(path("keep.txt")), "v1");
  EXPECT_FALSE(fs::exists(outside.file("snapshots")));

  // A Runner with a blank Root refuses file tools with advice for the model.
  Runner none;
  EXPECT_EQ(none.Run(ctx, "read_file", {{"path", "a.txt"}}).forModel(),
            "ERROR: no workspace folder is open, so files cannot be read or written; ask the user "
            "to choose a folder "
            "rather than retrying with a different path");
}

TEST_F(RunnerTest, PreviewShowsTheSetDifference) {
  writeTestFile(path("p.txt"), "keep\nold line\nmoved\n");
  // Only lines missing from the other side are shown, so "keep" and "moved" vanish despite their
  // new order.
  EXPECT_EQ(Preview("Tarvik_Write_File",
                    {{"path", "p.txt"}, {"content", "moved\nkeep\nnew line\n"}}, root),
            "--- " + path("p.txt") + "\n+++ " + path("p.txt") + "\n- old line\n+ new line");
  EXPECT_EQ(Preview("edit_file",
                    {{"path", "p.txt"}, {"old_str", "old line"}, {"new_str", "old line"}}, root),
            "no changes detected for " + path("p.txt"));
  // A deleted file's new text is empty, which counts as one empty line.
  EXPECT_EQ(
      Preview("delete_file", {{"path", "p.txt"}}, root),
      "--- " + path("p.txt") + "\n+++ " + path("p.txt") + "\n- keep\n- old line\n- moved\n+ ");
  // Tools that change no file have no preview.
  EXPECT_EQ(Preview("Tarvik_Bash", {{"command", "ls"}}, root), "");

  std::string longText;
  for (int i = 0; i < 45; ++i) longText += "added " + std::to_string(i) + "\n";
  // A missing file counts as one empty line. Of 45 added lines, only "added 0" through "added 39"
  // are listed, and the rest are summed up as 5 more.
  std::string preview = Preview("write_file", {{"path", "fresh.txt"}, {"content", longText}}, root);
  EXPECT_NE(preview.find("\n+ added 39\n+ … 5 more changed line(s)"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("added 40"), std::string::npos);
  EXPECT_NE(preview.find("\n- \n"), std::string::npos);  // the missing file's one empty line
}

TEST_F(RunnerTest, TodoListsParseAndFormat) {
  // "DONE" is lower-cased to done, "later" becomes pending, and the string item is skipped, so
  // three items remain.
  Json todos = Json::array({Json{{"content", " write tests "}, {"status", "DONE"}},
                            Json{{"content", "fix bug"}, {"status", "in_progress"}}, "ignored",
                            Json{{"content", "ship"}, {"status", "later"}}});
  EXPECT_EQ(run("todo_write", {{"todos", todos}}),
            "OK: 1/3 done\n✓ write tests\n◐ fix bug\n○ ship");
  EXPECT_EQ(run("todo_write",
                {{"todos", Json::array({Json{{"content", "a"}}, Json{{"status", "done"}}})}}),
            "ERROR: todo 2 is missing content");
  EXPECT_EQ(run("todo_write",
                {{"todos", Json::array({Json{{"content", "a"}}, Json{{"content", "  "}}})}}),
            "ERROR: todo 2 is missing content");
  EXPECT_EQ(run("todo_write", {{"todos", "not a list"}}), "ERROR: todos must be a non-empty array");
  EXPECT_EQ(run("todo_write", {{"todos", Json::array({1, 2})}}),
            "ERROR: todos must be a non-empty array");
}

TEST_F(RunnerTest, BashOutputExitAndTimeout) {
  // What the command writes to stderr appears in the same text as stdout.
  EXPECT_EQ(run("bash", {{"command", "printf hello; printf ' err' >&2"}}), "hello err");
  EXPECT_EQ(run("Tarvik_Bash", {{"command", "echo out; exit 3"}}), "out\n\n(exit: exit status 3)");
  EXPECT_EQ(run("bash", {{"command", "pwd"}}), root + "\n");
  // 20000 bytes are cut to 10000 with a "...(truncated)" note after a newline.
  std::string big = run("bash", {{"command", "head -c 20000 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(big, std::string(10000, 'a') + "\n...(truncated)");
}

TEST_F(RunnerTest, BashTimeOutLeavesNoProcessBehind) {
  // Two background sleeps echo their PIDs; after the 1-second timeout, the whole tree must be
  // gone.
  std::string out = run(
      "bash",
      {{"command", "sleep 30 & echo $!; sh -c 'sleep 30' & echo $!; sleep 30"}, {"timeout", 1}});
  EXPECT_TRUE(out.starts_with("ERROR: command timed out after 1s\n")) << out;
  // Parsing starts after the first line, so only the echoed PIDs are read and not the "1" of "1s".
  auto pids = fakes::pidsIn(out.substr(out.find('\n')));
  ASSERT_EQ(pids.size(), 2u) << out;
  EXPECT_TRUE(fakes::waitProcessesGone(pids, 2000));
}

TEST_F(RunnerTest, BashCancelEndsTheCommand) {
  // The cancel lands 200 ms in; finishing well under 5 seconds shows the 30-second sleep was ended
  // rather than awaited.
  Context turn = Context::withCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    turn.cancel();
  });
  auto start = Clock::now();
  std::string out = runner.Run(turn, "bash", {{"command", "sleep 30"}}).forModel();
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(out.starts_with("ERROR: ")) << out;
}

TEST_F(RunnerTest, SecretsNeverAppearInResultsOrPreviews) {
  // Registered for the rest of the binary; every later result redacts it too.
  secrets::Register("sk-test-secret-0123456789");
  writeTestFile(path("env.txt"), "KEY=sk-test-secret-0123456789\n");
  EXPECT_EQ(run("read_file", {{"path", "env.txt"}}), "KEY=[redacted]\n[lines 1-1 of 1]");
  EXPECT_EQ(run("bash", {{"command", "cat env.txt"}}), "KEY=[redacted]\n");
  // The preview redacts the old side, which still holds the secret.
  std::string preview = Preview("write_file", {{"path", "env.txt"}, {"content", "KEY=none"}}, root);
  EXPECT_EQ(preview.find("sk-test-secret"), std::string::npos) << preview;
  EXPECT_NE(preview.find("[redacted]"), std::string::npos);
}

// Entries a user's real folder may hold: each tool answers with a clear
// error at once, and nothing but the named file is ever touched.
TEST_F(RunnerTest, HostileWorkspaceEntries) {
  writeTestFile(path("keep.txt"), "keep");
  writeTestFile(path("x"), "old");
  // Opening the FIFO read-write and non-blocking does not block and keeps a writer that never
  // writes.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // A writer that never writes: a blocking read would wait for ever.
  int writer = ::open(path("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Creating a device node usually needs privileges, so the device cases run only when it worked.
  bool haveDevice = ::mknod(path("zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  // Sparse: large on paper, nothing on disk.
  {
    int fd = ::open(path("huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 64 << 30 is 68719476736 bytes, the size quoted in the expected edit error.
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  // The lengths are given explicitly so the embedded NUL stays in the std::string.
  const std::string nulKeep("keep.txt\0.tmp", 13), nulWrite("x\0y.txt", 7);
  struct Case {
    std::string name, tool;
    Json input;
    std::string expectStart;
  };
  std::vector<Case> cases = {
      {"delete through a NUL",
       "delete_file",
       {{"path", nulKeep}},
       "ERROR: invalid path (holds a NUL byte)"},
      {"write through a NUL",
       "write_file",
       {{"path", nulWrite}, {"content", "new"}},
       "ERROR: invalid path (holds a NUL byte)"},
      {"read through a NUL",
       "read_file",
       {{"path", nulKeep}},
       "ERROR: invalid path (holds a NUL byte)"},
      {"edit through a NUL",
       "edit_file",
       {{"path", nulKeep}, {"old_str", "keep"}, {"new_str", "k"}},
       "ERROR: invalid path (holds a NUL byte)"},
      {"read a FIFO",
       "read_file",
       {{"path", "pipe"}},
       "ERROR: not a regular file: " + path("pipe")},
      {"edit a FIFO",
       "edit_file",
       {{"path", "pipe"}, {"old_str", "a"}, {"new_str", "b"}},
       "ERROR: not a regular file: " + path("pipe")},
      {"edit a huge file",
       "edit_file",
       {{"path", "huge.bin"}, {"old_str", "a"}, {"new_str", "b"}},
       "ERROR: " + path("huge.bin") +
           " is too large to edit (68719476736 bytes; the limit is 16 MiB)"},
  };
  if (haveDevice) {
    cases.push_back({"read a device",
                     "read_file",
                     {{"path", "zero"}},
                     "ERROR: not a regular file: " + path("zero")});
    cases.push_back({"edit a device",
                     "edit_file",
                     {{"path", "zero"}, {"old_str", "a"}, {"new_str", "b"}},
                     "ERROR: not a regular file: " + path("zero")});
  }
  for (const auto& c : cases) {
    auto start = Clock::now();
    std::string out = run(c.tool, c.input);
    EXPECT_TRUE(out.starts_with(c.expectStart)) << c.name << ": " << out;
    // Each case must answer quickly instead of blocking on the FIFO or device or reading the huge
    // file.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  ::close(writer);
  EXPECT_EQ(readTestFile(path("keep.txt")), "keep");
  EXPECT_EQ(readTestFile(path("x")), "old");
  // Nothing changed, so nothing was saved either.
  EXPECT_TRUE(snapshots().empty());

  // A read of the huge file ends with the turn.
  Context turn = Context::withCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    turn.cancel();
  });
  auto start = Clock::now();
  // A read of 64 GiB of sparse zeros must stop once the turn is cancelled 100 ms in.
  std::string out = runner.Run(turn, "read_file", {{"path", "huge.bin"}}).forModel();
  canceller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(out.starts_with("ERROR: ")) << out.substr(0, 200);
}

// Every page fits in what the model receives and names the next offset, so
// following the hints reads every line exactly once.
TEST_F(RunnerTest, PagesFitTheModelsResultAndChainToTheEnd) {
  // 3000 lines of varying length, every fifth ending in CRLF. lines keeps each one without its
  // ending.
  std::string text;
  std::vector<std::string> lines;
  for (int i = 1; i <= 3000; ++i) {
    std::string l = fmt::format("{:05} {}", i, std::string(static_cast<size_t>(i % 97 + 20), 'x'));
    if (i % 5 == 0) l += "\r";  // CRLF lines mixed in
    lines.push_back(l.ends_with('\r') ? l.substr(0, l.size() - 1) : l);
    text += l + "\n";
  }
  // One very long line in the middle.
  lines[1500] = std::string(50000, 'L');
  text.clear();
  // text is rebuilt so the 50000-byte line at index 1500 is written too, with the same CRLF
  // pattern.
  for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i % 5 == 4 ? "\r\n" : "\n");
  text += "\n\n";  // trailing empty lines do not count
  writeTestFile(path("long.txt"), text);

  std::vector<std::string> seen;
  int64_t offset = 1;
  // The 1000-page bound keeps a hint that never advances from looping forever.
  for (int page = 0; page < 1000; ++page) {
    std::string out = run("read_file", {{"path", "long.txt"}, {"offset", offset}});
    // No page may exceed what the model receives, even the one holding the 50000-byte line.
    ASSERT_LE(out.size(), kModelResultBytes) << "page at " << offset;
    size_t footer = out.rfind("\n[lines ");
    ASSERT_NE(footer, std::string::npos) << out;
    int64_t first = 0, last = 0, total = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + footer, "\n[lines %ld-%ld of %ld]", &first, &last, &total),
              3);
    EXPECT_EQ(first, offset);
    EXPECT_EQ(total, 3000);
    auto got = splitString(out.substr(0, footer), "\n");
    // The footer's range must match the lines actually returned, so following the hints neither
    // skips nor repeats a line.
    ASSERT_EQ(static_cast<int64_t>(got.size()), last - first + 1);
    for (auto& g : got) seen.push_back(g);
    if (last == total) {
      EXPECT_EQ(out.find("next page"), std::string::npos);
      break;
    }
    std::string hint = fmt::format(" — next page: {{\"offset\": {}, \"limit\": 400}}", last + 1);
    ASSERT_NE(out.find(hint), std::string::npos) << out.substr(footer);
    offset = last + 1;
  }
  ASSERT_EQ(seen.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // The over-long line is cut and marked instead of breaking the page size.
    if (i == 1500) {
      EXPECT_TRUE(seen[i].starts_with("LLLL")) << seen[i].substr(0, 20);
      EXPECT_TRUE(seen[i].ends_with(" …[line cut]"));
    } else {
      EXPECT_EQ(seen[i], lines[i]) << "line " << i + 1;
    }
  }
  // The same file changed in place is counted anew.
  writeTestFile(path("long.txt"), "only\n");
  // The count comes from the file as it is now, not from the earlier read.
  EXPECT_EQ(run("read_file", {{"path", "long.txt"}}), "only\n[lines 1-1 of 1]");
}

TEST_F(RunnerTest, QuickChangesEachKeepTheirOwnSnapshot) {
  writeTestFile(path("f.txt"), "v0");
  // 120 overwrites land close together in time, yet each must get its own folder.
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(run("write_file", {{"path", "f.txt"}, {"content", "v" + std::to_string(i)}})
                    .starts_with("OK: "));
  }
  std::vector<std::string> folders;
  for (auto& e : fs::directory_iterator(path(".tarvik/snapshots")))
    folders.push_back(e.path().filename());
  std::sort(folders.begin(), folders.end());
  ASSERT_EQ(folders.size(), 120u);
  // Sorted by name is sorted by time: the versions in the order they were replaced.
  for (size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(readTestFile(path(".tarvik/snapshots/" + folders[i] + "/f.txt")),
              "v" + std::to_string(i))
        << folders[i];
  }
  // A folder's files land in one snapshot.
  writeTestFile(path("d/a.txt"), "a");
  writeTestFile(path("d/b.txt"), "b");
  // Deleting a folder saves all its files in one new snapshot folder, the newest.
  ASSERT_TRUE(run("delete_file", {{"path", "d"}}).starts_with("OK: "));
  std::vector<std::string> after;
  for (auto& e : fs::directory_iterator(path(".tarvik/snapshots")))
    after.push_back(e.path().filename());
  std::sort(after.begin(), after.end());
  ASSERT_EQ(after.size(), 121u);
  EXPECT_EQ(readTestFile(path(".tarvik/snapshots/" + after.back() + "/d/a.txt")), "a");
  EXPECT_EQ(readTestFile(path(".tarvik/snapshots/" + after.back() + "/d/b.txt")), "b");
}

TEST_F(RunnerTest, EditKeepsTheLineEndingsItDoesNotTouch) {
  struct Case {
    std::string file, oldStr, newStr, want;
  };
  std::vector<Case> cases = {
      // The match spans a CRLF: the replacement takes CRLF; the LF line stays.
      {"one\r\ntwo\nthree\r\nfour\n", "three\nfour", "3\n4", "one\r\ntwo\n3\r\n4\n"},
      // The match spans an LF line of a mixed file.
      {"a\r\nb\nc\nd\r\n", "b\nc", "B\nC\nX", "a\r\nB\nC\nX\nd\r\n"},
      // No line ending inside the match: the line's own ending is used.
      {"a\r\nb\nc\r\n", "a\nb", "A\nB", "A\r\nB\nc\r\n"},
      {"x\r\ny\n", "y", "y1\ny2", "x\r\ny1\ny2\n"},
  };
  for (const auto& c : cases) {
    writeTestFile(path("m.txt"), c.file);
    std::string out =
        run("edit_file", {{"path", "m.txt"}, {"old_str", c.oldStr}, {"new_str", c.newStr}});
    EXPECT_TRUE(out.starts_with("OK: ")) << out;
    EXPECT_EQ(readTestFile(path("m.txt")), c.want) << quote(c.file);
  }
}

TEST_F(RunnerTest, WritingBackARedactedFileKeepsItsSecrets) {
  const std::string key = "sk-live-restore-0123456789";
  const std::string other = "tok-other-9876543210";
  secrets::Register(key);
  secrets::Register(other);
  writeTestFile(path(".env"), "A=1\nKEY=" + key + "\n");
  std::string shown = run("read_file", {{"path", ".env"}});
  // The content sent back holds the "[redacted]" marker the read showed, plus a new line.
  std::string content = shown.substr(0, shown.rfind("\n[lines")) + "\nB=2\n";
  ASSERT_EQ(content, "A=1\nKEY=[redacted]\nB=2\n");
  ASSERT_TRUE(run("write_file", {{"path", ".env"}, {"content", content}}).starts_with("OK: "));
  // The marker is turned back into the secret that stood on that line.
  EXPECT_EQ(readTestFile(path(".env")), "A=1\nKEY=" + key + "\nB=2\n");

  ASSERT_TRUE(
      run("edit_file",
          {{"path", ".env"}, {"old_str", "KEY=[redacted]\n"}, {"new_str", "KEY=[redacted]\nC=3\n"}})
          .starts_with("OK: "));
  EXPECT_EQ(readTestFile(path(".env")), "A=1\nKEY=" + key + "\nC=3\nB=2\n");

  // Two secrets: each marker goes back by the line it came from.
  writeTestFile(path("two.env"), "X=" + other + "\nY=" + key + " and " + other + "\n");
  shown = run("read_file", {{"path", "two.env"}});
  content = "# top\n" + shown.substr(0, shown.rfind("\n[lines")) + "\n";
  ASSERT_TRUE(run("write_file", {{"path", "two.env"}, {"content", content}}).starts_with("OK: "));
  EXPECT_EQ(readTestFile(path("two.env")),
            "# top\nX=" + other + "\nY=" + key + " and " + other + "\n");
  // A marker on a line the file never had cannot be told: refused, file kept.
  std::string before = readTestFile(path("two.env"));
  // A marker on a line the file never had cannot be matched to a secret, so the write is refused
  // and the file kept.
  std::string out = run("write_file", {{"path", "two.env"}, {"content", "Z=[redacted]\n"}});
  EXPECT_TRUE(out.starts_with("ERROR: the text holds the marker [redacted]")) << out;
  EXPECT_EQ(readTestFile(path("two.env")), before);
}

TEST_F(RunnerTest, BackgroundCommandsReturnAtOnceAndEndWithTheirOwner) {
  Runner owned{root};
  owned.Owner = 4242;
  auto start = Clock::now();
  // With timeout 20 the call must still return at once, because the shell ends even though its
  // child keeps running.
  std::string out =
      owned.Run(ctx, "bash", {{"command", "sleep 30 & echo started"}, {"timeout", 20}}).forModel();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << out;
  EXPECT_TRUE(out.starts_with("started\n")) << out;
  EXPECT_NE(out.find("still running in the background"), std::string::npos) << out;
  size_t at = out.find("\nPID ");
  ASSERT_NE(at, std::string::npos) << out;
  std::vector<pid_t> pids{static_cast<pid_t>(std::stol(out.substr(at + 5)))};
  EXPECT_NE(out.find(fmt::format("PID {}: sleep 30", pids[0])), std::string::npos) << out;
  // kill with signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(pids[0], 0), 0);
  EndBackground(4242);
  EXPECT_TRUE(fakes::waitProcessesGone(pids, 2000));

  // A child in a session of its own ends at the time-out too.
  out = run("bash", {{"command", "setsid sh -c 'echo $$ > leader.txt; exec sleep 30' & sleep 30"},
                     {"timeout", 1}});
  EXPECT_TRUE(out.starts_with("ERROR: command timed out after 1s")) << out;
  auto leader = fakes::pidsIn(readTestFile(path("leader.txt")));
  ASSERT_EQ(leader.size(), 1u);
  EXPECT_TRUE(fakes::waitProcessesGone(leader, 2000));

  // Nothing left behind: no note.
  EXPECT_EQ(run("bash", {{"command", "sh -c 'sleep 0.1' & wait; echo done"}}), "done\n");
}

TEST(ToolNames, AliasesAndLookup) {
  struct Case {
    std::string in, want;
  };
  // Aliases only match the lowered names of built-ins, after trimming; mcp. names and unknown
  // names come back untouched.
  const Case cases[] = {
      {"GREP", "Tarvik_Grep"},
      {" read_file ", "Tarvik_Read_File"},
      {"tarvik_bash", "Tarvik_Bash"},
      {"Tarvik_Glob", "Tarvik_Glob"},
      {"image_reader", "Tarvik_Image_Reader"},
      {"mcp.GREP", "mcp.GREP"},
      {"mcp.fs.read_file", "mcp.fs.read_file"},
      {" unknown ", " unknown "},
      {"tarvik_ask_user", "Tarvik_Ask_User"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;

  ASSERT_GE(Table().size(), 14u);
  EXPECT_EQ(Table()[0].Name, "Tarvik_Read_File");
  EXPECT_EQ(Table()[13].Name, "Tarvik_Image_Reader");
  Tool write = Lookup("WRITE_FILE");
  EXPECT_EQ(write.Name, "Tarvik_Write_File");
  EXPECT_TRUE(write.Dangerous);
  EXPECT_FALSE(Lookup("glob").Dangerous);
  Tool unknown = Lookup("frobnicate");
  EXPECT_EQ(unknown.Description, "Unknown tool");
  EXPECT_TRUE(unknown.Schema.is_null());
  int dangerous = 0;
  // Only the first 14 entries are counted, so tools registered elsewhere in the binary do not
  // change the count.
  for (size_t i = 0; i < 14; ++i) dangerous += Table()[i].Dangerous;
  EXPECT_EQ(dangerous, 4);

  Context ctx;
  EXPECT_EQ(Runner("/tmp").Run(ctx, "frobnicate", Json::object()).forModel(),
            "ERROR: unknown tool frobnicate");
}

TEST(ToolSchemas, KeysAscendAndRequiredListsFollowTheTable) {
  // Object keys come out in ascending order at every level, and the required list keeps its table
  // order.
  std::string read = encodeJSON(Lookup("read_file").Schema);
  EXPECT_EQ(
      read,
      R"J({"properties":{"limit":{"description":"Maximum number of lines to read (optional, default 400)","type":"integer"},)J"
      R"J("offset":{"description":"1-based line number to start reading from (optional)","type":"integer"},)J"
      R"J("path":{"description":"Path to the file","type":"string"}},"required":["path"],"type":"object"})J");
  EXPECT_FALSE(Lookup("list_dir").Schema.contains("required"));
  EXPECT_EQ(Lookup("edit_file").Schema["required"], Json::array({"path", "old_str", "new_str"}));
  std::string todo = encodeJSON(Lookup("todo_write").Schema);
  EXPECT_NE(todo.find(R"("enum":["pending","in_progress","done"])"), std::string::npos) << todo;
  EXPECT_NE(todo.find(R"("required":["content"])"), std::string::npos) << todo;
}

TEST(Extensions, RegisteredToolsRunAfterTheBuiltInsAndEmitSideEffects) {
  std::vector<SideEffect> seen;
  auto restore = SetSideEffectSink([&](const SideEffect& e) { seen.push_back(e); });
  // Extend stays in force for the rest of the binary; the tool goes after every entry already in
  // the table.
  Extend(Extension{
      {Tool{"Make_Picture", "Draws", false, Json()}},
      [](const Context&, const Runner&, const std::string& name,
         const Json& input) -> std::optional<ToolOutput> {
        if (name != "Make_Picture") return std::nullopt;
        EmitSideEffect(name, "image_generated", Json{{"prompt", jsonText(input, "prompt")}});
        if (jsonText(input, "prompt").empty()) return toolError("nothing to draw");
        return ToolOutput(std::string("OK: drew ") + jsonText(input, "prompt"));
      }});
  EXPECT_EQ(Table().back().Name, "Make_Picture");
  EXPECT_EQ(Normalize("make_picture"), "make_picture");  // registered tools have no aliases
  Context ctx;
  auto drawn = Runner("/tmp").Run(ctx, "Make_Picture", {{"prompt", "cat"}});
  EXPECT_EQ(drawn.forModel(), "OK: drew cat");
  EXPECT_FALSE(drawn.isError);
  auto refused = Runner("/tmp").Run(ctx, "Make_Picture", Json::object());
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.forModel(), "ERROR: nothing to draw");
  // Two effects: the refused call emits before returning its error.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Kind, "image_generated");
  EXPECT_EQ(seen[0].Payload["prompt"], "cat");
  // After restore, the lambda no longer receives effects, since the earlier sink is back.
  restore();
  EmitSideEffect("x", "file_generated", Json::object());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Truncate, NeverSplitsACharacter) {
  // é takes two bytes, so a 2-byte cut stops before it and a 3-byte cut includes it.
  EXPECT_EQ(Truncate("héllo", 2), "h");
  EXPECT_EQ(Truncate("héllo", 3), "hé");
  EXPECT_EQ(Truncate("abc", 10), "abc");
}

}  // namespace
}  // namespace tarvik::engine::tools
