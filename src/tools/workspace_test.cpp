/*
 * Exercises the workspace tools against real temporary folders: path confinement through safeJoin
 * and the file tools, a race that swaps a folder for an outside link, read limits, listing order,
 * the summary walk, the JSON cut-off check, duration text, and RunCommand's exit codes, output
 * caps, time-outs and cancellation. Each test makes its own Workspace, so no files are shared
 * between tests. The command tests print the pids of every descendant and then check that none is
 * still alive.
 */
#include "tools/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "core/files.h"
#include "test_env.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resolves links, because safeJoin joins onto the absolute but unresolved root; a temporary folder
// reached through a link would otherwise make expected paths differ byte for byte.
std::string realPath(const std::string& p) {
  return fs::canonical(p).string();
}

void put(const std::string& path, std::string_view data) {
  fakes::writeTestFile(path, data);
}

std::string slurp(const std::string& path) {
  return fakes::readTestFile(path);
}

// A workspace whose path has no symbolic links in it, so that expected
// absolute paths compare byte for byte.
struct Workspace {
  fakes::TempDir dir;
  // Relies on member order: dir is declared first, so it exists before root is computed from it.
  std::string root = realPath(dir.path());
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

// Rows give either the expected relative path or the exact error text. "a/../../x" cleans to
// "../x" and is refused by the ".." prefix test; that same prefix test also refuses the legal name
// "..hidden", while "x..y" passes; "C:\\Windows\\x" becomes "C:/Windows/x" and is caught by
// isDriveAbsolute.
TEST(SafeJoinTest, ConfinementTable) {
  Workspace ws;
  struct Case {
    std::string path;
    std::string want;  // relative to the root ("" = the root), or the error
    bool ok;
  } cases[] = {
      {"src/app.js", "src/app.js", true},
      {"src\\app.js", "src/app.js", true},
      {"./src/../src/app.js", "src/app.js", true},
      {"  a//b/./c  ", "a/b/c", true},
      {"", "", true},
      {".", "", true},
      {"sub/..", "", true},
      {"x..y", "x..y", true},
      {"../x", "unsafe path: ../x", false},
      {"..\\x", "unsafe path: ..\\x", false},
      {"a/../../x", "unsafe path: a/../../x", false},
      {"..", "unsafe path: ..", false},
      {"..hidden", "unsafe path: ..hidden", false},
      {"C:\\Windows\\x", "unsafe path: C:\\Windows\\x", false},
      {"/etc/passwd", "unsafe path: /etc/passwd", false},
      {"\\\\server\\share\\x", "unsafe path: \\\\server\\share\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = safeJoin(ws.root, c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      // An empty expectation means the root itself, which lexicalJoin reports as rel "" and
      // safeJoin returns unchanged.
      EXPECT_EQ(*r, c.want.empty() ? ws.root : ws.at(c.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(SafeJoinTest, RootForms) {
  Workspace ws;
  EXPECT_EQ(safeJoin("  ", "x").error().message(), "no workspace folder selected");
  // Surrounding blanks and a trailing slash on the root are dropped, and "./sub/.." in the root
  // cleans away.
  EXPECT_EQ(*safeJoin("  " + ws.root + "/  ", "x"), ws.at("x"));
  EXPECT_EQ(*safeJoin(ws.root + "/./sub/..", "x"), ws.at("x"));
  // A relative root resolves against the current folder.
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative root need not exist for the join to succeed.
  EXPECT_EQ(*safeJoin("some/rel", "x"), std::string(cwd) + "/some/rel/x");
}

// Links inside the workspace that lead out of it must not be followed by any
// operation; links that stay inside are fine.
TEST(SafeJoinTest, SymbolicLinksCannotLeaveTheWorkspace) {
  fakes::TempDir outsideDir;
  std::string outside = realPath(outsideDir.path());
  put(outside + "/secret.txt", "secret");
  Workspace ws;
  put(ws.at("sub/f.txt"), "inside");
  fs::create_symlink(outside, ws.at("out"));
  fs::create_symlink(outside + "/secret.txt", ws.at("outfile"));
  // Its target does not exist yet, so a write through it would create a file outside; the check
  // below shows none was made.
  fs::create_symlink(outside + "/created.txt", ws.at("dangling"));
  // The link text passes through the workspace's own name before it ends outside, so only
  // resolving the whole link shows where it leads.
  fs::create_symlink("sub/../../" + fs::path(ws.root).filename().string() + "/../" +
                         fs::path(outside).filename().string(),
                     ws.at("relative"));
  fs::create_symlink("out", ws.at("chain"));
  fs::create_symlink("sub", ws.at("in"));
  // An absolute target is allowed as long as it stays inside.
  fs::create_symlink(ws.root + "/sub/f.txt", ws.at("sub/abs-inside"));

  auto escapes = [](const std::string& p) { return "path escapes workspace: " + p; };
  struct Case {
    std::string op, path;
  } refused[] = {
      {"read", "out/secret.txt"},
      {"read", "outfile"},
      {"read", "relative/secret.txt"},
      {"read", "chain/secret.txt"},
      {"write", "out/new.txt"},
      {"write", "dangling"},
      {"write", "out/deep/x.txt"},
      {"append", "outfile"},
      {"append", "dangling"},
      {"delete", "out/secret.txt"},
      {"delete", "outfile"},
      {"delete", "out"},
      {"list", "out"},
      {"list", "relative"},
      {"list", "chain"},
  };
  // Every refused operation must report the escape message, whether it came from safeJoin or from
  // a confined operation mapped by toolError.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.op + " " + c.path);
    std::string err;
    if (c.op == "read") {
      auto r = ReadFile(ws.root, c.path);
      ASSERT_FALSE(r);
      err = r.error().message();
    } else if (c.op == "write" || c.op == "append") {
      auto r = WriteFile(ws.root, c.path, "pwned", c.op == "append");
      ASSERT_FALSE(r);
      err = r.error().message();
    } else if (c.op == "delete") {
      auto r = DeleteFile(ws.root, c.path);
      ASSERT_FALSE(r);
      err = r.error().message();
    } else {
      auto r = ListFiles(ws.root, c.path);
      ASSERT_FALSE(r);
      err = r.error().message();
    }
    EXPECT_EQ(err, escapes(c.path));
  }
  // Nothing outside changed, and the links themselves are still there.
  EXPECT_EQ(slurp(outside + "/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside + "/created.txt"));
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_FALSE(fs::exists(outside + "/deep"));
  // Deleting "outfile" and "out" is refused rather than unlinking the links, because safeJoin
  // rejects any link that leads out, even where only the link itself would be touched.
  EXPECT_TRUE(fs::is_symlink(ws.at("outfile")));
  EXPECT_TRUE(fs::is_symlink(ws.at("out")));

  // Links that stay inside.
  EXPECT_EQ(*ReadFile(ws.root, "in/f.txt"), "inside");
  EXPECT_EQ(*ReadFile(ws.root, "sub/abs-inside"), "inside");
  // Listing through "in" shows sub's entries in ascending byte order.
  EXPECT_EQ(*ListFiles(ws.root, "in"), (std::vector<std::string>{"abs-inside", "f.txt"}));
  EXPECT_TRUE(WriteFile(ws.root, "in/g.txt", "g", false));
  EXPECT_EQ(slurp(ws.at("sub/g.txt")), "g");

  // A workspace that is itself reached through a link works as usual.
  fs::create_symlink(ws.root, outside + "/ws-link");
  // Real root and real target are both resolved before comparison, so a workspace reached through
  // a link still confines.
  EXPECT_EQ(*ReadFile(outside + "/ws-link", "in/f.txt"), "inside");
  EXPECT_EQ(ReadFile(outside + "/ws-link", "out/secret.txt").error().message(),
            escapes("out/secret.txt"));
}

// A folder of the workspace is swapped for a link to the outside over and
// over while the tools write, read, delete and list through it. The check of
// the path and its use must be one step: nothing may land outside, be read
// from outside, or be removed there.
TEST(ConfinementRaceTest, SwappedLinkNeverEscapes) {
  Workspace ws;
  fakes::TempDir outsideDir;
  std::string outside = realPath(outsideDir.path());
  constexpr int kRounds = 1000;
  put(outside + "/secret", "OUTSIDE");
  for (int i = 0; i < kRounds; ++i) put(outside + "/victim" + std::to_string(i), "v");
  // Counts every sign of a leak, whether a read, a write or a removal.
  int escapes = 0, wroteInside = 0;
  {
    fakes::LinkSwapper swapper(ws.root, "swap", outside);
    for (int i = 0; i < kRounds; ++i) {
      std::string n = std::to_string(i);
      // A nonzero count of inside writes proves the loop did real work while the link was being
      // swapped.
      if (WriteFile(ws.root, "swap/w" + n, "w", false)) ++wroteInside;
      if (auto got = ReadFile(ws.root, "swap/secret"); got && *got == "OUTSIDE") ++escapes;
      if (auto names = ListFiles(ws.root, "swap");
          names && !names->empty() && names->front() == "secret")
        ++escapes;
      (void)DeleteFile(ws.root, "swap/victim" + n);
      (void)SaveIntoWorkspace(ws.root, "swap/saved", "s" + n, "s");
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  for (int i = 0; i < kRounds; ++i) {
    std::string n = std::to_string(i);
    // A write that leaked would leave w<n> outside; a delete that leaked would remove victim<n>.
    if (fs::exists(outside + "/w" + n) || !fs::exists(outside + "/victim" + n)) ++escapes;
  }
  if (fs::exists(outside + "/saved")) ++escapes;
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(wroteInside, 0);
}

TEST(SaveIntoWorkspaceTest, WritesAtomicallyInsideOnly) {
  Workspace ws;
  auto saved = SaveIntoWorkspace(ws.root, "dl/sub", "file.bin", "bytes");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, ws.at("dl/sub/file.bin"));
  EXPECT_EQ(slurp(ws.at("dl/sub/file.bin")), "bytes");
  // A folder of "../x" fails the lexical check, while the names "../f" and ".." fail the
  // single-element name check before any folder is touched.
  EXPECT_FALSE(SaveIntoWorkspace(ws.root, "../x", "f", "b"));
  EXPECT_FALSE(SaveIntoWorkspace(ws.root, "dl", "../f", "b"));
  EXPECT_FALSE(SaveIntoWorkspace(ws.root, "dl", "..", "b"));
  fakes::TempDir out;
  fs::create_directory_symlink(out.path(), ws.at("link-out"));
  // safeJoin inside confine refuses the link before makeDirs runs, so nothing is created outside,
  // and the message names the folder.
  auto escaped = SaveIntoWorkspace(ws.root, "link-out", "f", "b");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "path escapes workspace: link-out");
  EXPECT_FALSE(fs::exists(out.path() + "/f"));
}

TEST(ReadFileTest, LimitsAndErrors) {
  Workspace ws;
  // Exactly kMaxReadBytes passes because only sizes above it are refused; one byte more fails at
  // the stat check.
  put(ws.at("exact.bin"), std::string(kMaxReadBytes, 'x'));
  put(ws.at("big.bin"), std::string(kMaxReadBytes + 1, 'x'));
  fs::create_directories(ws.at("sub"));
  auto exact = ReadFile(ws.root, "exact.bin");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxReadBytes);
  EXPECT_EQ(ReadFile(ws.root, "big.bin").error().message(), "file too large (>1 MiB): big.bin");
  // The backslash becomes a slash and cleans away, yet the message repeats the model's original
  // text.
  EXPECT_EQ(ReadFile(ws.root, "sub\\").error().message(), "not a file: sub\\");
  EXPECT_EQ(ReadFile(ws.root, "missing.txt").error().message(),
            "stat " + ws.at("missing.txt") + ": No such file or directory");
  EXPECT_EQ(ReadFile("", "x").error().message(), "no workspace folder selected");
}

TEST(WriteFileTest, CreatesReplacesAndAppends) {
  Workspace ws;
  // A backslash acts as a separator, and the missing parents a and a/b are created first.
  ASSERT_TRUE(WriteFile(ws.root, "a\\b/c.txt", "one", false));
  EXPECT_EQ(slurp(ws.at("a/b/c.txt")), "one");
  ASSERT_TRUE(WriteFile(ws.root, "a/b/c.txt", "two", false));
  EXPECT_EQ(slurp(ws.at("a/b/c.txt")), "two");
  ASSERT_TRUE(WriteFile(ws.root, "a/b/c.txt", "+three", true));
  EXPECT_EQ(slurp(ws.at("a/b/c.txt")), "two+three");
  // Append on a missing file (and missing folders) creates it.
  ASSERT_TRUE(WriteFile(ws.root, "new/dir/log.txt", "first", true));
  EXPECT_EQ(slurp(ws.at("new/dir/log.txt")), "first");
  ASSERT_TRUE(WriteFile(ws.root, "empty.txt", "", false));
  EXPECT_TRUE(fs::exists(ws.at("empty.txt")));
  EXPECT_EQ(fs::file_size(ws.at("empty.txt")), 0u);

  auto perms = fs::status(ws.at("new/dir/log.txt")).permissions();
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
  // The file is written with mode 0644, so no execute bit is set.
  EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none);

  EXPECT_EQ(WriteFile(ws.root, "../x", "x", false).error().message(), "unsafe path: ../x");
  EXPECT_EQ(WriteFile(" ", "x", "x", false).error().message(), "no workspace folder selected");
  put(ws.at("file"), "f");
  // An existing file where a parent folder should be makes the write fail.
  EXPECT_FALSE(WriteFile(ws.root, "file/under.txt", "x", false));
}

TEST(DeleteFileTest, FilesAndFolders) {
  Workspace ws;
  put(ws.at("f.txt"), "x");
  put(ws.at("full/x.txt"), "x");
  fs::create_directories(ws.at("empty"));
  EXPECT_TRUE(DeleteFile(ws.root, "f.txt"));
  EXPECT_FALSE(fs::exists(ws.at("f.txt")));
  EXPECT_TRUE(DeleteFile(ws.root, "empty"));
  EXPECT_FALSE(fs::exists(ws.at("empty")));
  auto full = DeleteFile(ws.root, "full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "remove " + ws.at("full") + ": Directory not empty");
  EXPECT_FALSE(DeleteFile(ws.root, "missing"));
  // The root itself: refused while it holds anything, removed once empty.
  EXPECT_FALSE(DeleteFile(ws.root, ""));
  std::string inner = ws.at("inner");
  fs::create_directories(inner);
  // "." cleans to the root, which is removed once empty.
  EXPECT_TRUE(DeleteFile(inner, "."));
  EXPECT_FALSE(fs::exists(inner));
}

TEST(ListFilesTest, OrderMarksAndErrors) {
  Workspace ws;
  for (auto f : {"b.txt", "B", "a", ".hidden", "z/x.txt", "dir/inner.txt"}) put(ws.at(f), "x");
  fs::create_directories(ws.at("emptydir"));
  fs::create_symlink("dir", ws.at("link-to-dir"));
  auto root = ListFiles(ws.root, "");
  ASSERT_TRUE(root);
  // Byte order puts ".hidden" before "B" before "a"; the link to a folder gets no "/" because only
  // entries marked as folders are marked.
  EXPECT_EQ(*root, (std::vector<std::string>{".hidden", "B", "a", "b.txt", "dir/", "emptydir/",
                                             "link-to-dir", "z/"}));
  EXPECT_EQ(*ListFiles(ws.root, "dir"), (std::vector<std::string>{"inner.txt"}));
  auto empty = ListFiles(ws.root, "emptydir");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ListFiles(ws.root, "a").error().message(), "not a directory: a");
  EXPECT_FALSE(ListFiles(ws.root, "nope"));
}

TEST(WorkspaceSummaryTest, SkipsDepthAndEmptiness) {
  Workspace ws;
  for (auto f : {"node_modules/pkg/index.js", "NODE_MODULES/x.js", ".git/HEAD", "Target/x",
                 "src/bin/tool.rs", "src/main.rs", "bin", "a/b/c/d/e/f.txt", "a/b/c/d/e.txt",
                 "sub/.venv/lib.py", "README.md"}) {
    put(ws.at(f), "x");
  }
  // Folder names are lowered before the skip test, so NODE_MODULES and Target go too; the file
  // "bin" stays because only folders are skipped. "a/b/c/d/e/f.txt" has five slashes and is
  // dropped, while "a/b/c/d/e/" has four and stays; "sub/" shows although its only child is
  // skipped.
  EXPECT_EQ(WorkspaceSummary("  " + ws.root + "  "),
            "README.md\n"
            "a/\n"
            "a/b/\n"
            "a/b/c/\n"
            "a/b/c/d/\n"
            "a/b/c/d/e/\n"
            "a/b/c/d/e.txt\n"
            "bin\n"
            "src/\n"
            "src/main.rs\n"
            "sub/");

  EXPECT_EQ(WorkspaceSummary(""), "");
  EXPECT_EQ(WorkspaceSummary("   "), "");
  // A root that cannot be opened reads as empty, like a folder with nothing in it.
  EXPECT_EQ(WorkspaceSummary(ws.at("does-not-exist")), "(the workspace folder is empty)");
  fs::create_directories(ws.at("hollow"));
  EXPECT_EQ(WorkspaceSummary(ws.at("hollow")), "(the workspace folder is empty)");
}

TEST(WorkspaceSummaryTest, StopsAtTwoHundredEntries) {
  struct Case {
    int files;
    bool truncated;
  } cases[] = {{199, false}, {200, true}, {250, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    Workspace ws;
    for (int i = 0; i < c.files; ++i) put(ws.at(fmt::format("f{:03}", i)), "");
    std::string s = WorkspaceSummary(ws.root);
    auto lines = std::count(s.begin(), s.end(), '\n') + 1;
    if (c.truncated) {
      EXPECT_TRUE(s.ends_with("f199\n… (listing truncated)")) << s.substr(s.size() - 40);
      EXPECT_EQ(lines, 201);
    } else {
      EXPECT_EQ(s.find("truncated"), std::string::npos);
      EXPECT_EQ(lines, c.files);
    }
  }
  // Folders count as entries too; the walk stops right after the 200th,
  // here a folder, without entering it.
  Workspace ws;
  put(ws.at("a.txt"), "");
  // Entries run a.txt, d000/, d000/x, d001/, and so on, so folder dk/ is entry 2k+2; entry 200 is
  // d099/, and the walk returns before entering it.
  for (int i = 0; i < 150; ++i) put(ws.at(fmt::format("d{:03}/x", i)), "");
  std::string s = WorkspaceSummary(ws.root);
  EXPECT_TRUE(s.ends_with("d099/\n… (listing truncated)")) << s.substr(s.size() - 40);
}

TEST(IsTruncatedJSONTest, Table) {
  struct Case {
    std::string raw;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {R"({"path":"a.txt","content":"done"})", false},
      {R"({"path":"a.txt","content":"cut off)", true},
      {R"({"path":"a.txt","content":"ends in escape \)", true},
      {R"({"path":"a.txt","content":"quote \" and } inside"})", false},
      {R"({"a":[1,2})", true},
      {R"({"a":[1,2]})", false},
      {R"({"a":[1,2]}})", false},
      {R"({"a":{"b":1})", true},
      {"not json at all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTruncatedJSON(c.raw), c.want) << c.raw;
}

TEST(FormatDurationTest, Table) {
  struct Case {
    Clock::duration d;
    std::string want;
  } cases[] = {
      {120s, "2m0s"},   {300s, "5m0s"},    {45s, "45s"}, {1500ms, "1.5s"},
      {250ms, "250ms"}, {3661s, "1h1m1s"}, {0s, "0s"},   {90500ms, "1m30.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

// ---- commands ----

using fakes::pidsIn;

// Descendants may take a moment to die after the kill, so the check waits instead of sampling
// once.
bool allGone(const std::vector<pid_t>& pids) {
  return fakes::waitProcessesGone(pids, 2000);
}

TEST(RunCommandTest, ExitCodesAndOutput) {
  Workspace ws;
  put(ws.at("hello.txt"), "hi there");
  struct Case {
    std::string command;
    std::string output;
    int exitCode;
  } cases[] = {
      {"cat hello.txt", "hi there", 0},
      {"  printf '  \\n padded \\n\\n'  ", "padded", 0},
      {"echo out; echo err >&2; exit 3", "out\nerr", 3},
      {"exit 1", "", 1},
      {"pwd; echo \"$PWD\"", ws.root + "\n" + ws.root, 0},
      {"kill -9 $$", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunCommand(Context::background(), ws.root, c.command, 0s);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(r.error) << r.error->message();
  }
}

TEST(RunCommandTest, RefusedAndFailedStarts) {
  Workspace ws;
  auto r = RunCommand(Context::background(), "  ", "echo x", 0s);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error->message(), "no workspace folder selected");
  r = RunCommand(Context::background(), ws.root, " \t ", 0s);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error->message(), "empty command");
  // The child cannot start: the error text stands in for the output.
  r = RunCommand(Context::background(), ws.at("gone"), "echo x", 0s);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.output, "chdir " + ws.at("gone") + ": No such file or directory");
  EXPECT_EQ(r.output, r.error->message());
}

TEST(RunCommandTest, OutputCaps) {
  Workspace ws;
  // 70000 bytes exceed the capture buffer of 65536 + 4096 = 69632, so the output is incomplete and
  // cut to 65536 with the marker; exactly 65536 bytes fit whole and get none.
  auto r = RunCommand(Context::background(), ws.root, "head -c 70000 /dev/zero | tr '\\0' a", 0s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, std::string(65536, 'a') + "\n…(output truncated)");
  r = RunCommand(Context::background(), ws.root, "head -c 65536 /dev/zero | tr '\\0' a", 0s);
  EXPECT_EQ(r.output, std::string(65536, 'a'));
  // Far more output than memory should hold for it: still the first 64 KiB.
  r = RunCommand(Context::background(), ws.root,
                 "echo start; head -c 300000000 /dev/zero | tr '\\0' z; exit 4", 0s);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.size(), 65536 + std::string("\n…(output truncated)").size());
  EXPECT_TRUE(r.output.starts_with("start\nzzz"));
}

// The shell, a child and grandchildren (one ignoring SIGTERM) print their
// pids and outlive any deadline; 9000 bytes of output come first.
const char* kFamily =
    "head -c 9000 /dev/zero | tr '\\0' b; echo; "
    "sleep 60 & echo $!; "
    "sh -c 'sleep 60 & echo $!; trap \"\" TERM; echo $$; while :; do sleep 1; done' & echo $!; "
    "echo $$; wait";

TEST(RunCommandTest, TimeOutKillsEveryDescendant) {
  Workspace ws;
  auto start = Clock::now();
  auto r = RunCommand(Context::background(), ws.root, kFamily, 400ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->isTimeout());
  EXPECT_EQ(r.error->message(), "command timed out after 400ms");
  // On a time-out the cut carries the "(output truncated)" mark, unlike cancellation's bare
  // ellipsis.
  EXPECT_EQ(r.output, std::string(8000, 'b') + "\n…(output truncated)");
}

TEST(RunCommandTest, TimeOutLeavesNoGrandchildren) {
  Workspace ws;
  // Same family without the long first line, so all pids are in the output.
  std::string family = std::string(kFamily).substr(std::string(kFamily).find("sleep 60"));
  auto r = RunCommand(Context::background(), ws.root, family, 400ms);
  ASSERT_TRUE(r.error);
  auto pids = pidsIn(r.output);
  ASSERT_EQ(pids.size(), 5u) << r.output;
  EXPECT_TRUE(allGone(pids)) << r.output;
}

TEST(RunCommandTest, CancelEndsTheCommandAndItsTree) {
  Workspace ws;
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = RunCommand(ctx, ws.root, kFamily, 0s);
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 2s);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->isCancelled());
  // Cancellation wins over the time-out message because ended() checks the run context for
  // cancellation first.
  EXPECT_EQ(r.error->message(), "context canceled");
  EXPECT_EQ(r.output, std::string(8000, 'b') + "…");

  // Cancelled before it starts: nothing runs.
  auto dead = Context::withCancel(Context::background());
  dead.cancel();
  // Cancelled before start, runCaptured fails with a cancellation and ended("") answers with empty
  // output, so the touch never runs.
  r = RunCommand(dead, ws.root, "touch ran.txt; sleep 5", 0s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "context canceled");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(fs::exists(ws.at("ran.txt")));
}

// Background children outlive the shell: they must end with the command on
// its time-out, and right away when the command returns by itself.
TEST(RunCommandTest, NoDescendantOutlivesTheCommand) {
  Workspace ws;
  struct Case {
    const char* command;
    bool timesOut;
  } cases[] = {
      {"sleep 7704 & echo $!; echo started", true},
      {"setsid sleep 7704 & echo $!; echo started", true},
      {"sh -c 'setsid sleep 7704 & echo $!' & wait", true},
      {"nohup sleep 7704 >/dev/null 2>&1 & echo $!; echo started", false},
      {"setsid sh -c 'sleep 7704 >/dev/null 2>&1 & echo $!'; echo started", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto start = Clock::now();
    auto r = RunCommand(Context::background(), ws.root, c.command, 1s);
    auto took = Clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(r.error.has_value(), c.timesOut) << r.output;
    if (c.timesOut) {
      EXPECT_EQ(r.error->message(), "command timed out after 1s");
    }
    auto pids = pidsIn(r.output);
    for (pid_t p : pids) EXPECT_FALSE(fakes::processAlive(p)) << p;
  }
}

// The caller's own short deadline ends the command, and the message names the
// effective time-out, which shows how out-of-range values are replaced.
TEST(RunCommandTest, EffectiveTimeOut) {
  Workspace ws;
  struct Case {
    Clock::duration given;
    std::string shown;
  } cases[] = {
      {0s, "2m0s"}, {-5s, "2m0s"}, {300s, "5m0s"}, {300001ms, "2m0s"}, {45s, "45s"}, {1h, "2m0s"},
  };
  for (const auto& c : cases) {
    auto ctx = Context::withTimeout(Context::background(), 150ms);
    auto r = RunCommand(ctx, ws.root, "sleep 30", c.given);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "command timed out after " + c.shown);
  }
}

TEST(RunCommandTest, KillProcessTreeOnAnUnstartedCommandIsANoOp) {
  Process never;
  // An unstarted process yields an empty, successful Status.
  EXPECT_TRUE(killProcessTree(never));
}

}  // namespace
}  // namespace tarvik
