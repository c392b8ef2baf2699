/*
 * Tests the runner's lookup tools end to end through Runner::Run, and the helpers globMatch and
 * htmlToText directly. LookupTest builds a temporary workspace with a sibling folder outside it,
 * fills it with put and compares the text that run returns for the model. Runner() with no folder
 * checks each tool's answer when no workspace is open. The tests pin the walk order, the folders
 * skipped by name, the binary and size limits, the entry and byte caps, the error texts, and that
 * symbolic links never lead out of the workspace. WebToolsTest points web search at a local fake
 * server through an environment variable and serves pages for fetching, redirects, saving and
 * secret redaction.
 */
#include "engine/tools/lookup_tools.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "engine/tools/runner.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik::engine::tools {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::TempDir;
using fakes::writeTestFile;

// The exact answer that search files, the image reader and fetch with save_to give when the runner
// has no workspace; grep and glob answer "path is outside workspace" instead, as their own tests
// show.
constexpr const char* kNoWorkspace =
    "ERROR: no workspace folder is open, so files cannot be read or written; ask the user to "
    "choose a "
    "folder rather than retrying with a different path";

// A workspace folder inside a temporary folder, with a sibling folder
// outside the workspace that symbolic links can point at.
class LookupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp exists before root and outside take its path,
  // and runner receives root before the body creates the two folders.
  LookupTest() : root(tmp.path() + "/ws"), outside(tmp.path() + "/outside"), runner(root) {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  // Writes data at a path relative to the workspace; the nested paths used below show that missing
  // parent folders are created.
  void put(const std::string& rel, std::string_view data) { writeTestFile(root + "/" + rel, data); }
  // Runs the tool with a background context and keeps only the model-facing text, so cards are not
  // compared here.
  std::string run(std::string_view tool, Json input) const {
    return runner.Run(Context::background(), tool, input).forModel();
  }

  TempDir tmp;
  std::string root, outside;
  Runner runner;
};

// Splits an answer on line feeds so tests can count its entries and index them.
std::vector<std::string> lines(std::string_view text) {
  return splitString(text, "\n");
}

// --- Tarvik_Search_Files --------------------------------------------------

TEST_F(LookupTest, SearchFilesListsMatchesInWalkOrder) {
  // "a" sorts before "a.txt", so the walk enters the folder a first (a plain
  // sort of whole paths would put a.txt before a/x.txt).
  put("b.txt", "the needle\n");
  // Of the files below only a/x.txt, a.txt, b.txt and big.txt match: a/no.txt differs in case, the
  // node_modules, build, .git and vendor folders are skipped by name, bin.dat holds a NUL byte,
  // huge.txt passes the size cap and link.txt is a link.
  put("a.txt", "needle");
  put("a/x.txt", "xx needle xx");
  put("a/no.txt", "Needle in other case");
  put("node_modules/pkg/n.txt", "needle");
  put("build/out.txt", "needle");
  put("src/.git/HEAD", "needle");
  put("src/vendor/v.txt", "needle");
  put("bin.dat", std::string("needle\0", 7));
  // big.txt is 524288 - 6 x's plus the six bytes of "needle", so exactly 524288 bytes, and is
  // searched; huge.txt is 524294 bytes and is left out.
  put("big.txt", std::string(524288 - 6, 'x') + "needle");  // exactly at the cap
  put("huge.txt", std::string(524288, 'x') + "needle");     // one over
  // The link is made before its target exists; once the target is written it leads outside the
  // workspace, and the search must still leave it out.
  fs::create_symlink(outside + "/secret.txt", root + "/link.txt");
  writeTestFile(outside + "/secret.txt", "needle");

  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}}), "a/x.txt\na.txt\nb.txt\nbig.txt");
  // With a folder as base the paths stay relative to the workspace, not to the base; a file as
  // base answers just that file.
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}, {"path", "a"}}), "a/x.txt");
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}, {"path", "a/x.txt"}}), "a/x.txt");
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "haystack"}}), "No matches found.");
  // A base with a skipped name finds nothing.
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}, {"path", "build"}}),
            "No matches found.");
  // The ".." leaves node_modules itself as the base, a skipped name, so nothing is found.
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}, {"path", "node_modules/pkg/.."}}),
            "No matches found.");
}

TEST_F(LookupTest, SearchFilesErrors) {
  // A missing pattern and a JSON null pattern give the same error; escapes by ".." and by an
  // absolute path both name the path as given.
  struct {
    Json input;
    std::string want;
  } cases[] = {
      {{{"path", "."}}, "ERROR: missing search pattern"},
      {{{"pattern", nullptr}}, "ERROR: missing search pattern"},
      {{{"pattern", "x"}, {"path", "../outside"}}, "ERROR: path is outside workspace: ../outside"},
      {{{"pattern", "x"}, {"path", "/etc"}}, "ERROR: path is outside workspace: /etc"},
  };
  // Each case dumps its input on failure so the broken one can be told apart.
  for (auto& c : cases) EXPECT_EQ(run("Tarvik_Search_Files", c.input), c.want) << c.input.dump();
  // Without a workspace the search answers kNoWorkspace rather than the outside-workspace error
  // that grep and glob give.
  EXPECT_EQ(
      Runner().Run(Context::background(), "Tarvik_Search_Files", {{"pattern", "x"}}).forModel(),
      kNoWorkspace);
}

TEST_F(LookupTest, SearchFilesStopsAt500FilesAndCutsAt8000Bytes) {
  // All 520 files d/000 to d/519 match; the answer keeps the first 500 in walk order, so the last
  // line is d/499.
  for (int i = 0; i < 520; ++i) put(fmt::format("d/{:03}", i), "hit");
  auto got = lines(run("Tarvik_Search_Files", {{"pattern", "hit"}}));
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "d/000");
  EXPECT_EQ(got.back(), "d/499");

  TempDir other;
  // Each name "long-file-name-NNNN.txt" is 23 bytes plus a line feed, so 400 lines make 9600
  // bytes, above the cap; the answer is cut to 8000 bytes and then gets the marker.
  for (int i = 0; i < 400; ++i)
    writeTestFile(fmt::format("{}/long-file-name-{:04}.txt", other.path(), i), "hit");
  std::string out = Runner(other.path())
                        .Run(Context::background(), "Tarvik_Search_Files", {{"pattern", "hit"}})
                        .forModel();
  EXPECT_EQ(out.size(), 8000 + std::string_view("\n...(truncated)").size());
  EXPECT_TRUE(out.ends_with("\n...(truncated)"));
  EXPECT_TRUE(out.starts_with("long-file-name-0000.txt\nlong-file-name-0001.txt\n"));
}

TEST(LookupRoot, WorkspaceFolderWithASkippedNameIsStillSearched) {
  // Only folders inside the workspace are skipped by name: a workspace that
  // is itself called "build" is searched.
  TempDir tmp;
  std::string ws = tmp.path() + "/build";
  writeTestFile(ws + "/a.txt", "needle\n");
  Runner r(ws);
  EXPECT_EQ(r.Run(Context::background(), "Tarvik_Search_Files", {{"pattern", "needle"}}).forModel(),
            "a.txt");
  // Grep likewise searches a workspace root that carries a skipped name.
  EXPECT_EQ(r.Run(Context::background(), "Tarvik_Grep", {{"pattern", "needle"}}).forModel(),
            "a.txt:1: needle");
}

// --- Tarvik_Grep ----------------------------------------------------------

TEST_F(LookupTest, GrepReportsTrimmedLinesWithNumbers) {
  put("src/main.go",
      "package main\n\nfunc  main() {\n\tprintln(\"hi\")\n}\n\tfunc helper(x int) {}\n");
  put("src/win.txt", "first\r\nfunc windows()\r\nlast\r\n");
  put("node_modules/dep/x.go", "func hidden() {}\n");
  put("build/gen.go", "func generated() {}\n");
  // data.bin contains a NUL byte, so grep skips it as binary, just as it skips the node_modules
  // and build folders by name.
  put("data.bin", std::string("func binary()\0", 14));

  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "func\\s+\\w+\\("}}),
            "src/main.go:3: func  main() {\nsrc/main.go:6: func helper(x int) {}\nsrc/win.txt:2: "
            "func windows()");
  // The pattern sees lines without their "\r".
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "\\)$"}, {"path", "src/win.txt"}}),
            "src/win.txt:2: func windows()");
  // With ignore_case true the pattern gets a "(?i)" prefix, which shows in the no-match message
  // two calls below.
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "PRINTLN"}, {"ignore_case", true}}),
            "src/main.go:4: println(\"hi\")");
  // Only the JSON value true turns case folding on.
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "PRINTLN"}, {"ignore_case", "true"}}),
            "No matches for PRINTLN");
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "nothing"}, {"ignore_case", true}}),
            "No matches for (?i)nothing");
  // Unlike glob, grep given a base with a skipped name finds nothing in it.
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "func"}, {"path", "build"}}), "No matches for func");
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "package"}, {"path", "src/main.go"}}),
            "src/main.go:1: package main");
}

// Whole-file matching must give exactly what matching each line on its own
// gives, whatever the pattern does at line ends.
TEST_F(LookupTest, GrepMatchesLineByLine) {
  const std::string text =
      "alpha beta\n"
      "a\n"
      "ab then b\n"
      "\n"
      "foo at start\n"
      "  indented foo\n"
      "HANDLER(x)\n"
      "handler(y)\n"
      "caf\xc3\x89 \xc3\x89t\xc3\xa9\n"
      "\xe2\x84\xaa"
      "elvin\n"
      "last line without feed";
  put("t.txt", text);
  // Patterns that could match across line breaks, or only at the start or end of the whole text,
  // check that grep never lets a whole-text match stand in for a per-line one.
  const char* patterns[] = {
      "a[^x]*b",  // a match across lines must not hide line 3
      "^foo",
      "foo$",
      "^$",
      "\\Afoo",
      "oo\\z",
      "^",
      "x*",
      "a\\s+b",
      "\\s",
      "(?s)a.*b",
      "handler\\(",
      "(?i)handler\\(",
      "\xc3\x89t",
      "(?i)kelvin",
      "feed$",
      "beta|indented",
      "[\\n]",
      "b\\b",
      "then",
      "without",
      // Multi-line mode turned off again; a line feed in the pattern.
      "(?-m)^foo",
      "(?i-m:foo$)",
      "start\n  indented",
      "foo\\n",
  };
  // The expected answer is built here: each line is matched on its own with RE2 PartialMatch,
  // numbered from 1 and trimmed; no hit at all gives "No matches for " followed by the pattern.
  for (const char* p : patterns) {
    re2::RE2 re(p);
    std::vector<std::string> want;
    auto all = splitString(text, "\n");
    // splitString also yields the last, unterminated line, so patterns such as "feed$" are judged
    // against it as a full line.
    for (size_t i = 0; i < all.size(); ++i) {
      if (re2::RE2::PartialMatch(all[i], re))
        want.push_back(fmt::format("t.txt:{}: {}", i + 1, trim(all[i])));
    }
    std::string expected =
        want.empty() ? std::string("No matches for ") + p : joinStrings(want, "\n");
    EXPECT_EQ(run("Tarvik_Grep", {{"pattern", p}}), expected) << "pattern " << p;
  }
}

TEST_F(LookupTest, GrepStopsAt200LinesAndCutsAt12000Bytes) {
  std::string many;
  // Each file holds 150 matching lines; all of a.txt and the first 50 of b.txt fill the 200-match
  // limit, then one notice line follows, 201 lines in all.
  for (int i = 1; i <= 150; ++i) many += fmt::format("hit {}\n", i);
  put("a.txt", many);
  put("b.txt", many);
  auto got = lines(run("Tarvik_Grep", {{"pattern", "hit"}}));
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[0], "a.txt:1: hit 1");
  EXPECT_EQ(got[149], "a.txt:150: hit 150");
  EXPECT_EQ(got[199], "b.txt:50: hit 50");
  EXPECT_EQ(got[200], "… stopped at 200 matches — narrow the pattern");

  // One 20000-byte line: after the 14-byte prefix "c/long.txt:1: ", 11986 y's reach the 12000-byte
  // cap, then the marker is appended.
  put("c/long.txt", std::string(20000, 'y') + "\n");
  std::string out = run("Tarvik_Grep", {{"pattern", "y+"}, {"path", "c"}});
  EXPECT_EQ(out, "c/long.txt:1: " + std::string(12000 - 14, 'y') + "\n...(truncated)");
}

TEST_F(LookupTest, GrepErrors) {
  // An absent pattern and an empty one give the same error; escapes give a fixed message without
  // the path, unlike search files.
  struct {
    Json input;
    std::string want;
  } cases[] = {
      {Json::object(), "ERROR: missing grep pattern"},
      {{{"pattern", ""}}, "ERROR: missing grep pattern"},
      {{{"pattern", "x"}, {"path", ".."}}, "ERROR: path is outside workspace"},
      {{{"pattern", "x"}, {"path", "a/../../outside"}}, "ERROR: path is outside workspace"},
  };
  for (auto& c : cases) EXPECT_EQ(run("Tarvik_Grep", c.input), c.want) << c.input.dump();
  // RE2's own parse error follows the prefix, so only its "missing )" part is checked.
  std::string bad = run("Tarvik_Grep", {{"pattern", "(unclosed"}});
  EXPECT_TRUE(bad.starts_with("ERROR: invalid regular expression: ")) << bad;
  EXPECT_NE(bad.find("missing )"), std::string::npos) << bad;
  // Grep without a workspace reports the outside-workspace error, not kNoWorkspace.
  EXPECT_EQ(Runner().Run(Context::background(), "Tarvik_Grep", {{"pattern", "x"}}).forModel(),
            "ERROR: path is outside workspace");
}

// --- Tarvik_Glob ----------------------------------------------------------

TEST_F(LookupTest, GlobMatchesRelativeToTheBase) {
  // src/node_modules and the build folder let the cases show that names are skipped below a base
  // but not for the base itself.
  for (const char* f :
       {"src/a.ts", "src/a.js", "src/lib/b.ts", "src/lib/deep/c.ts", "top.ts", "logo.png",
        "img/icon.png", "src/node_modules/m.ts", "build/out.ts", "build/sub/x.ts"}) {
    put(f, "x");
  }
  struct {
    Json input;
    std::string want;
  } cases[] = {
      {{{"pattern", "src/**/*.ts"}}, "src/a.ts\nsrc/lib/b.ts\nsrc/lib/deep/c.ts"},
      {{{"pattern", "*.png"}}, "logo.png"},
      {{{"pattern", "src/*"}}, "src/a.js\nsrc/a.ts\nsrc/lib/"},
      {{{"pattern", "**/lib"}}, "src/lib/"},
      {{{"pattern", "*.ts"}, {"path", "src/lib"}}, "b.ts"},
      // A base with a skipped name is still walked; below it names are skipped.
      {{{"pattern", "**"}, {"path", "build"}}, "out.ts\nsub/\nsub/x.ts"},
      {{{"pattern", "*.rs"}}, "No files match *.rs"},
      {{{"path", "src"}}, "ERROR: missing glob pattern"},
      {{{"pattern", "*"}, {"path", "../outside"}}, "ERROR: path is outside workspace"},
  };
  for (auto& c : cases) EXPECT_EQ(run("Tarvik_Glob", c.input), c.want) << c.input.dump();
  EXPECT_EQ(Runner().Run(Context::background(), "Tarvik_Glob", {{"pattern", "*"}}).forModel(),
            "ERROR: path is outside workspace");
}

TEST_F(LookupTest, GlobStopsAtTheFirstFileAfter500EntriesAndCutsAt8000Bytes) {
  // f000 to f599 are all files, so the answer stops at 500 lines with f499 last.
  for (int i = 0; i < 600; ++i) put(fmt::format("f{:03}", i), "");
  auto got = lines(run("Tarvik_Glob", {{"pattern", "*"}}));
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.back(), "f499");
  // Folders do not stop the walk: only a file seen after 500 entries does.
  TempDir other;
  // a000 to a499 fill 500 entries; the two folders met next are still listed, and the file z, met
  // after 500 entries, ends the walk unlisted, leaving 502 lines.
  for (int i = 0; i < 500; ++i) writeTestFile(fmt::format("{}/a{:03}", other.path(), i), "");
  fs::create_directories(other.path() + "/b-dir/c-dir");
  writeTestFile(other.path() + "/z", "");
  std::string out = Runner(other.path())
                        .Run(Context::background(), "Tarvik_Glob", {{"pattern", "**"}})
                        .forModel();
  got = lines(out);
  ASSERT_EQ(got.size(), 502u);
  EXPECT_EQ(got[500], "b-dir/");
  EXPECT_EQ(got[501], "b-dir/c-dir/");

  TempDir wide;
  // Each name is 28 bytes plus a line feed, so 400 names make 11600 bytes, cut to 8000 plus the
  // marker.
  for (int i = 0; i < 400; ++i)
    writeTestFile(fmt::format("{}/a-rather-long-file-name-{:04}", wide.path(), i), "");
  out =
      Runner(wide.path()).Run(Context::background(), "Tarvik_Glob", {{"pattern", "*"}}).forModel();
  EXPECT_EQ(out.size(), 8000 + std::string_view("\n...(truncated)").size());
  EXPECT_TRUE(out.ends_with("\n...(truncated)"));
}

TEST(GlobMatch, Segments) {
  struct {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"src/**/*.ts", "lib/a.ts", false},
      {"*.png", "a.png", true},
      {"*.png", "img/a.png", false},
      {"**", "a/b/c", true},
      {"a/**", "a", true},
      {"**/c", "c", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?.go", "\xc3\xa9.go", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"A.txt", "a.txt", false},
      {"a\\*.go", "a/x.go", true},
      {"src\\lib\\*.ts", "src/lib/b.ts", true},
      {"**/**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/y", false},
      {"[ab].txt", "a.txt", false},
      {"[ab].txt", "[ab].txt", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

// --- confinement through symbolic links ------------------------------------

TEST_F(LookupTest, SymbolicLinksDoNotLeadOutOfTheWorkspace) {
  // The outside folder holds a matching text file and a GIF header, reachable only through links.
  writeTestFile(outside + "/secret.txt", "needle\n");
  writeTestFile(outside + "/pic.gif", std::string("GIF89a\x02\x00\x03\x00\x00\x00\x00", 13));
  fs::create_directory_symlink(outside, root + "/out");
  // pic.gif is a link inside the workspace whose target runs out through the folder link out, so
  // the path leaves the root in two hops; alias below points at a folder that stays inside.
  fs::create_symlink(root + "/out/pic.gif", root + "/pic.gif");
  put("inside/ok.txt", "needle\n");
  fs::create_directory_symlink(root + "/inside", root + "/alias");

  // Each tool refuses a base or file that leads out; search files and the image reader name the
  // path, grep and glob do not.
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}, {"path", "out"}}),
            "ERROR: path is outside workspace: out");
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "needle"}, {"path", "out"}}),
            "ERROR: path is outside workspace");
  EXPECT_EQ(run("Tarvik_Glob", {{"pattern", "*"}, {"path", "out"}}),
            "ERROR: path is outside workspace");
  EXPECT_EQ(run("Tarvik_Image_Reader", {{"path", "pic.gif"}}),
            "ERROR: path is outside workspace: pic.gif");
  // Walks from the root do not follow links either.
  EXPECT_EQ(run("Tarvik_Search_Files", {{"pattern", "needle"}}), "inside/ok.txt");
  // Walks from the root skip links altogether: neither out/secret.txt nor alias/ok.txt appears,
  // although alias stays inside.
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "needle"}}), "inside/ok.txt:1: needle");
  // A link that stays inside is fine.
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "needle"}, {"path", "alias"}}),
            "alias/ok.txt:1: needle");
}

// --- Tarvik_Image_Reader --------------------------------------------------

uint32_t crc32(std::string_view data) {
  // Bitwise reflected CRC-32: 0u - (c & 1u) is all ones only when the low bit is set, so the
  // polynomial is XORed in just then, and the final inversion completes the sum.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// Four bytes, most significant first, the order PNG uses for chunk lengths, sizes and the CRC.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string pngHeader(uint32_t w, uint32_t h) {
  // Width, height and the five fixed bytes make the 13-byte IHDR payload; the CRC is taken over
  // the chunk type and payload, as PNG defines it.
  std::string ihdr = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  // The 8-byte signature, then the length 13, then type and payload, then the CRC.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
}
std::string jpegHeader(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8", 2);
  // A JFIF segment before the frame header, which the reader must skip.
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  // The frame header stores height before width, each as two bytes, high byte first.
  s += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8),
        static_cast<char>(w)};
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return s;
}
std::string gifHeader(uint16_t w, uint16_t h) {
  // After the six-byte signature the width and then the height follow, each low byte first.
  return std::string("GIF89a") + static_cast<char>(w & 0xFF) + static_cast<char>(w >> 8) +
         static_cast<char>(h & 0xFF) + static_cast<char>(h >> 8) + std::string("\x00\x00\x00", 3);
}

TEST_F(LookupTest, ImageReaderNamesFormatSizeAndBytes) {
  // Megapixels come from width times height: 640x480 = 307200 shows as 0.31, 1920x1080 = 2073600
  // as 2.07, and 3x2 as 0.00; the byte count is the whole file's size.
  put("shot.png", pngHeader(640, 480));
  put("photo.jpg", jpegHeader(1920, 1080));
  put("anim.gif", gifHeader(3, 2));
  put("notes.txt", "just text");
  // cut.png is only the PNG signature, so its size cannot be read and just the error prefix is
  // checked.
  put("cut.png", std::string("\x89PNG\r\n\x1a\n", 8));
  struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"shot.png",
       fmt::format("shot.png: png 640x480 (0.31 MP, {} bytes)", pngHeader(640, 480).size())},
      {"photo.jpg",
       fmt::format("photo.jpg: jpeg 1920x1080 (2.07 MP, {} bytes)", jpegHeader(1920, 1080).size())},
      {"anim.gif", fmt::format("anim.gif: gif 3x2 (0.00 MP, {} bytes)", gifHeader(3, 2).size())},
      {"notes.txt", "ERROR: not a readable image (png, jpeg, gif): unknown format"},
      {"../x.png", "ERROR: path is outside workspace: ../x.png"},
  };
  for (auto& c : cases) EXPECT_EQ(run("Tarvik_Image_Reader", {{"path", c.path}}), c.want) << c.path;
  EXPECT_TRUE(run("Tarvik_Image_Reader", {{"path", "cut.png"}})
                  .starts_with("ERROR: not a readable image (png, jpeg, gif): "));
  // A missing file gives the open error with the absolute path and the system's message.
  EXPECT_EQ(run("Tarvik_Image_Reader", {{"path", "missing.png"}}),
            "ERROR: open " + root + "/missing.png: No such file or directory");
  EXPECT_EQ(
      Runner().Run(Context::background(), "Tarvik_Image_Reader", {{"path", "a.png"}}).forModel(),
      kNoWorkspace);
}

// --- htmlToText -----------------------------------------------------------

TEST(HtmlToText, ReadableLines) {
  // Tags become spaces, space runs fold to one and lines are trimmed, so "1 < 2 and 3 > 2" gives
  // "1 2" while a lone "<" or ">" stays. A tag split across lines is kept, entities decode once
  // ("&amp;lt;" gives "&lt;"), "&copy;" is left as is, and script bodies are dropped across lines
  // in any letter case.
  struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Hello <b>world</b></p>", "Hello world\n"},
      {"<!DOCTYPE html>\n<html>\n<body>\n<h1>Title</h1>\n\n  <p>Body</p>\n</body></html>",
       "Title\nBody\n"},
      {"a<SCRIPT type=x>var s = '<p>no</p>';\nmore()</Script>b", "a b\n"},
      {"<style>p { color: red }</style>x<noscript>enable\njs</noscript>y", "x y\n"},
      {"Fish &amp; chips &lt;3 &quot;q&quot; it&#39;s a&nbsp;b 1&ndash;2 &mdash; &copy; &amp;lt;",
       "Fish & chips <3 \"q\" it's a b 1\u20132 \u2014 &copy; &lt;\n"},
      {"1 < 2 and 3 > 2", "1 2\n"},
      {"a > b", "a > b\n"},
      {"x < y", "x < y\n"},
      {"<a\nhref=x>link</a>", "<a\nhref=x>link\n"},
      {"   \n\t\n", ""},
  };
  for (auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
}

// --- web search and fetch against a local server ---------------------------

class WebToolsTest : public LookupTest {
 protected:
  // The search tool takes its base URL from TARVIK_SEARCH_BASE_URL, set here in iso's environment
  // to the fake server.
  WebToolsTest() { iso.env().set("TARVIK_SEARCH_BASE_URL", server.baseUrl()); }
  fakes::IsolatedAppDir iso;
  FakeServer server;
};

TEST_F(WebToolsTest, SearchListsEightResults) {
  // Ten hits are served; the relative one is left out, leaving nine, and the answer keeps eight,
  // so R10 never shows. Titles and snippets lose their tags and have entities decoded, snippets
  // are trimmed, and a hit without a snippet gets no snippet line.
  std::vector<fakes::SearchHit> hits = {
      {"https://example.com/a b?x=1&y=2", "Example <b>Domain</b>", "This <b>domain</b> &amp; more"},
      {"https://direct.example/", "Direct", "  no redirect  ", false},
      {"/relative/page", "Relative", "a page of the search engine itself: left out", false},
      {"https://nosnippet.example/", "Bare", ""},
  };
  for (int i = 5; i <= 10; ++i)
    hits.push_back({fmt::format("https://r{}.example/", i), fmt::format("R{}", i),
                    fmt::format("snippet {}", i)});
  std::string page = fakes::ddgResultsPage(hits);
  server.on("/html/", [page](const RecordedRequest&) { return fakes::htmlResponse(page); });

  // The query is trimmed before sending, so the request carries "two words", encoded with "+".
  auto result =
      Runner(root).Run(Context::background(), "Tarvik_Web_Search", {{"query", "  two words "}});
  std::string out = result.forModel();
  EXPECT_EQ(out.substr(0, out.find("5. ")),
            "1. Example Domain\n   https://example.com/a b?x=1&y=2\n   This domain & more\n"
            "2. Direct\n   https://direct.example/\n   no redirect\n"
            "3. Bare\n   https://nosnippet.example/\n"
            "4. R5\n   https://r5.example/\n   snippet 5\n");
  EXPECT_NE(out.find("8. R9\n   https://r9.example/\n   snippet 9"), std::string::npos) << out;
  // There is no ninth entry and no trailing line feed.
  EXPECT_EQ(out.find("9. "), std::string::npos);
  EXPECT_FALSE(out.ends_with("\n"));
  // The page gets the same eight hits as a card.
  ASSERT_EQ(result.cards.size(), 1u);
  EXPECT_EQ(result.cards[0].event, "search_results");
  EXPECT_EQ(result.cards[0].data["results"].size(), 8u);
  EXPECT_EQ(result.cards[0].data["results"][2]["snippet"], "");

  auto reqs = server.requestsTo("/html/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].param("q"), "two words");
  EXPECT_NE(reqs[0].target.find("q=two+words"), std::string::npos) << reqs[0].target;
  EXPECT_EQ(reqs[0].header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/126.0 "
            "Safari/537.36");
}

TEST_F(WebToolsTest, SearchFailures) {
  server.on("/html/", [](const RecordedRequest& r) {
    // The handler branches on the query: "broken" gets a 503, anything else a page with no
    // results.
    if (r.param("q") == "broken") return fakes::htmlResponse("oops", 503);
    return fakes::htmlResponse("<html><body>nothing here</body></html>");
  });
  EXPECT_EQ(run("Tarvik_Web_Search", {{"query", "broken"}}),
            "ERROR: search endpoint returned 503 Service Unavailable");
  EXPECT_EQ(run("Tarvik_Web_Search", {{"query", "rare"}}), "No results for: rare");
  EXPECT_EQ(run("Tarvik_Web_Search", {{"query", "  "}}), "ERROR: missing search query");
  EXPECT_EQ(run("Tarvik_Web_Search", Json::object()), "ERROR: missing search query");
  // Nothing listens on port 1 of the loopback address, so the request fails and the "web search
  // failed" prefix is reported.
  iso.env().set("TARVIK_SEARCH_BASE_URL", "http://127.0.0.1:1");
  EXPECT_TRUE(run("Tarvik_Web_Search", {{"query", "x"}}).starts_with("ERROR: web search failed: "));
}

TEST_F(WebToolsTest, FetchAnswersPageTextBinaryNoteOrSavedFile) {
  // The signature and IHDR of a 4x4 PNG plus three extra bytes, served as image/png.
  const std::string png = pngHeader(4, 4) + std::string("\x00\x01\x02", 3);
  server.on("/page", [](const RecordedRequest&) {
    return fakes::htmlResponse(
        "<html><head><style>body{}</style><script>track()</script></head>\n<body><p>Hello &amp; "
        "welcome</p>\n"
        "<noscript>turn on js</noscript></body></html>");
  });
  server.on("/pic.png", [png](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "image/png";
    r.body = png;
    return r;
  });
  server.on("/plain", [](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "text/plain";
    // 40010 bytes of text: the answer keeps 40000 and appends the marker.
    r.body = std::string(40010, 'p');
    return r;
  });
  // A 302 to /page; the fetch follows it and answers the page's text.
  server.on("/moved", [this](const RecordedRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers = {{"Location", server.baseUrl() + "/page"}};
    return r;
  });
  const std::string base = server.baseUrl();

  // Spaces around the URL are trimmed; style, script and noscript content is dropped, leaving only
  // the paragraph.
  EXPECT_EQ(run("Tarvik_Web_Fetch", {{"url", " " + base + "/page "}}), "Hello & welcome\n");
  EXPECT_EQ(run("Tarvik_Web_Fetch", {{"url", base + "/moved"}}), "Hello & welcome\n");
  EXPECT_EQ(
      run("Tarvik_Web_Fetch", {{"url", base + "/pic.png"}}),
      fmt::format("Binary content (image/png, {} bytes) — use save_to to download it to a file",
                  png.size()));
  EXPECT_EQ(run("Tarvik_Web_Fetch", {{"url", base + "/plain"}}),
            std::string(40000, 'p') + "\n...(truncated)");

  // With save_to the body is written unchanged under the workspace, creating assets/img, and the
  // answer gives the absolute path and the HTTP status.
  std::string saved =
      run("Tarvik_Web_Fetch", {{"url", base + "/pic.png"}, {"save_to", "assets/img/pic.png"}});
  EXPECT_EQ(saved, fmt::format("OK: saved {} bytes to {}/assets/img/pic.png (HTTP 200 OK)",
                               png.size(), root));
  EXPECT_EQ(fakes::readTestFile(root + "/assets/img/pic.png"), png);
  // The saved file is then an image the reader knows.
  EXPECT_EQ(run("Tarvik_Image_Reader", {{"path", "assets/img/pic.png"}}),
            fmt::format("pic.png: png 4x4 (0.00 MP, {} bytes)", png.size()));
  EXPECT_EQ(server.requestsTo("/page")[0].header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/126.0 "
            "Safari/537.36");
}

TEST_F(WebToolsTest, FetchFailures) {
  const std::string base = server.baseUrl();
  // The body does not matter to the save_to cases below, which fail on their paths.
  server.on("/pic.png", [](const RecordedRequest&) { return fakes::htmlResponse("x"); });
  // out links to the folder outside, so out/x.png must be refused even though it names a path
  // below the root.
  fs::create_directory_symlink(outside, root + "/out");
  struct {
    Json input;
    std::string want;
  } cases[] = {
      {Json::object(), "ERROR: missing url"},
      {{{"url", "   "}}, "ERROR: missing url"},
      {{{"url", "ftp://files.example/x"}},
       "ERROR: url must be an absolute http(s) URL: ftp://files.example/x"},
      {{{"url", "example.com/page"}},
       "ERROR: url must be an absolute http(s) URL: example.com/page"},
      {{{"url", base + "/missing"}},
       "ERROR: server returned 404 Not Found for " + base + "/missing"},
      {{{"url", base + "/pic.png"}, {"save_to", "../x.png"}},
       "ERROR: path is outside workspace: ../x.png"},
      {{{"url", base + "/pic.png"}, {"save_to", "out/x.png"}},
       "ERROR: path is outside workspace: out/x.png"},
  };
  for (auto& c : cases) EXPECT_EQ(run("Tarvik_Web_Fetch", c.input), c.want) << c.input.dump();
  // The refused save through the link leaves nothing in the outside folder.
  EXPECT_FALSE(fs::exists(outside + "/x.png"));
  EXPECT_EQ(Runner()
                .Run(Context::background(), "Tarvik_Web_Fetch",
                     {{"url", base + "/pic.png"}, {"save_to", "a.png"}})
                .forModel(),
            kNoWorkspace);
  // An unreachable server gives the "fetch failed" prefix.
  EXPECT_TRUE(run("Tarvik_Web_Fetch", {{"url", "http://127.0.0.1:1/"}})
                  .starts_with("ERROR: fetch failed: "));
}

TEST_F(WebToolsTest, RegisteredSecretNeverAppearsInAFetchedPage) {
  const std::string secret = "sk-lookup-test-0123456789abcdef";
  // Once registered, the value is replaced by "[redacted]" in fetched HTML, in plain text, and in
  // grep lines taken from workspace files.
  secrets::Register(secret);
  server.on("/leak", [secret](const RecordedRequest&) {
    return fakes::htmlResponse("<p>key: " + secret + "</p>");
  });
  server.on("/leak.txt", [secret](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "text/plain";
    r.body = "token=" + secret;
    return r;
  });
  EXPECT_EQ(run("Tarvik_Web_Fetch", {{"url", server.baseUrl() + "/leak"}}), "key: [redacted]\n");
  EXPECT_EQ(run("Tarvik_Web_Fetch", {{"url", server.baseUrl() + "/leak.txt"}}), "token=[redacted]");
  put("notes.txt", "the key is " + secret + "\n");
  EXPECT_EQ(run("Tarvik_Grep", {{"pattern", "key is"}}), "notes.txt:1: the key is [redacted]");
}

}  // namespace
}  // namespace tarvik::engine::tools
