// Speed of the engine's workspace search against ripgrep on the same tree.
//
// Generates a source-like tree (about 50,000 files and 500 MB by default,
// with node_modules and build folders that both sides skip, a few files over
// the 512 KiB cap and a few binary files) and times, in the same run,
// Tarvik_Grep for a rare literal and for a regular expression and
// Tarvik_Search_Files for a rare literal, each paired with `rg` given the
// same skip rules and size limit. Prints medians and ratios; asserts nothing.
//
//   engine_search_bench [--dir PATH] [--files N] [--rounds N]
//
// With --dir the tree is generated there once and kept for later runs;
// otherwise it lives in a temporary folder removed at the end.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/run_captured.h"
#include "engine/tools/runner.h"

namespace {

namespace fs = std::filesystem;
using tarvik::Context;
using tarvik::Json;

// Appears only where generate plants it, since no syllable in the vocabulary can spell it. The
// planted copies in ordinary files are followed by the file index (for example
// QuasarFluxCapacitor500), so the literal search finds them as substrings.
constexpr const char* kRare = "QuasarFluxCapacitor";
// Matches "func", whitespace, then "Quasar" plus word characters and "(". Generated function names
// are always vocabulary words, so only the planted lines and the four decoy lines can match.
constexpr const char* kRegex = "func\\s+Quasar\\w+\\(";

// splitmix64: fast, and the same tree on every machine.
struct Rng {
  // The only state. A fixed seed gives a fixed sequence, which is what lets generate write the
  // same tree on every run.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be above zero, since % 0 is undefined.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Builds 3000 camel-case words of one to three syllables. Two parts drawn as "get" and "user" give
// "getUser". Words may repeat.
std::vector<std::string> vocabulary(Rng& rng) {
  static const char* kSyll[] = {
      "get",   "set",   "user",   "data",   "item",  "list",  "map",   "node",  "tree",
      "parse", "read",  "write",  "load",   "save",  "init",  "conf",  "path",  "file",
      "buf",   "len",   "idx",    "count",  "value", "key",   "name",  "type",  "id",
      "state", "event", "handle", "render", "view",  "model", "store", "query", "token",
      "cache", "fetch", "send",   "recv",   "open",  "close", "sort",  "find"};
  std::vector<std::string> words;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    size_t parts = 1 + rng.below(3);
    for (size_t p = 0; p < parts; ++p) {
      std::string s = kSyll[rng.below(std::size(kSyll))];
      // Every syllable starts with a lowercase ASCII letter, so subtracting 32 turns it into the
      // matching capital.
      if (p > 0) s[0] = static_cast<char>(s[0] - 32);
      w += s;
    }
    words.push_back(std::move(w));
  }
  return words;
}

// Appends whole lines until the size reaches bytes, so the result overshoots by at most one line.
// indent carries over between lines: case 0 sets it to 1 and case 4 sets it back to 0.
std::string sourceText(Rng& rng, const std::vector<std::string>& words, size_t bytes) {
  std::string out;
  // The extra room covers that final overshooting line.
  out.reserve(bytes + 200);
  int indent = 0;
  auto word = [&] { return words[rng.below(words.size())]; };
  while (out.size() < bytes) {
    // Indentation comes from the state left by the previous line, before this line's case can
    // change it.
    std::string line(static_cast<size_t>(indent) * 4, ' ');
    switch (rng.below(8)) {
      case 0:
        line += fmt::format("func {}({} {}, {} int) error {{", word(), word(), word(), word());
        indent = 1;
        break;
      case 1:
        line += fmt::format("const {} = {}.{}({}, \"{}\");", word(), word(), word(),
                            rng.below(1000), word());
        break;
      case 2:
        line += fmt::format("if ({} != nullptr && {}->{} > {}) {{", word(), word(), word(),
                            rng.below(64));
        break;
      case 3:
        line += fmt::format("// {} the {} before {} so {} stays {}", word(), word(), word(), word(),
                            word());
        break;
      case 4:
        line += fmt::format("return {}[{}] + {}.{};", word(), word(), word(), word());
        indent = 0;
        // The closing brace goes on its own line with no indentation.
        line += "\n}";
        break;
      case 5:
        line += fmt::format("{}.{} = append({}, {{{}: {}}})", word(), word(), word(), word(),
                            rng.below(99999));
        break;
      case 6:
        line += fmt::format("import {{ {}, {} }} from './{}/{}';", word(), word(), word(), word());
        break;
      default:
        line += fmt::format("let {} = await {}.{}({});", word(), word(), word(), word());
        break;
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Creates any missing parent folders first. Returns quietly when the file cannot be opened, and
// emit still counts the file.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

struct TreeStats {
  size_t files = 0, bytes = 0;
};

// The tree: 80% under src/ and docs/, 20% under node_modules/ and build/.
// The rare literal is planted in 7 searched files and in 4 that must not be
// found (skipped folders, over the size cap, binary).
TreeStats generate(const std::string& root, size_t files) {
  // Fixed seed. The vocabulary is drawn before any text, so changing the order of these calls
  // would change every file.
  Rng rng{42};
  auto words = vocabulary(rng);
  TreeStats st;
  auto emit = [&](const std::string& rel, std::string text) {
    writeFile(root + "/" + rel, text);
    ++st.files;
    st.bytes += text.size();
  };
  static const char* kExt[] = {".go", ".ts", ".cpp", ".py", ".js", ".rs"};
  for (size_t i = 0; i < files; ++i) {
    // The last digit of i picks the folder: 0 to 6 gives src, 7 gives docs, 8 gives node_modules
    // and 9 gives build. For example, i = 17 lands in docs.
    std::string top = i % 10 < 7    ? "src"
                      : i % 10 == 7 ? "docs"
                      : i % 10 == 8 ? "node_modules"
                                    : "build";
    // For i = 12345: pkg is 1763 % 40 = 3, mod is 44 % 25 = 19, and the extension is kExt[3]. That
    // gives src/pkg03/mod19/file12345.py.
    std::string rel = fmt::format("{}/pkg{:02}/mod{:02}/file{:05}{}", top, (i / 7) % 40,
                                  (i / 280) % 25, i, kExt[i % std::size(kExt)]);
    // Each file gets 2000 to 17999 bytes, about 10 KB on average, or roughly 500 MB for 50,000
    // files.
    std::string text = sourceText(rng, words, 2000 + rng.below(16000));
    // Indices 500, 7501, 14502 and so on, up to 49507 with the default 50,000 files. Their last
    // digits run 0 to 7, so each one lands under src/ or docs/.
    if (i % 7001 == 500) {  // seven planted matches in searched folders
      // sourceText always ends with a newline, so find succeeds. The line goes in at the start of
      // the first line after the midpoint.
      size_t at = text.find('\n', text.size() / 2) + 1;
      text.insert(at, fmt::format("func Quasar{}(x int) {{ return {}{} }}\n",
                                  words[i % words.size()], kRare, i));
    }
    emit(rel, std::move(text));
  }
  // Decoys that both sides must miss. Two sit in skipped folders, huge.go is over 524288 bytes
  // (600000 plus a line), and blob.bin holds NUL bytes.
  emit("node_modules/dep/index.js",
       "module.exports = " + std::string(kRare) + ";\nfunc QuasarDep() {}\n");
  emit("build/out/gen.go", "func QuasarGen() { " + std::string(kRare) + " }\n");
  emit("src/big/huge.go", sourceText(rng, words, 600000) + "func QuasarHuge() { " + kRare + " }\n");
  // The literal is split so that the hex escape stops after 7f and does not swallow the hex digit
  // E. The explicit length 6 keeps the embedded NULs, which a plain C-string conversion would cut
  // off.
  emit("src/assets/blob.bin", std::string("\x7f"
                                          "ELF\0\0",
                                          6) +
                                  "func QuasarBin() { " + kRare + " }\n");
  return st;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes a copy, so sorting leaves the caller's vector alone. An empty vector gives 0, and an even
// count averages the middle two: {3,1,2,4} gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Output starting with "No match" counts as zero lines. Otherwise it counts newlines, plus one for
// an unterminated last line: "a\nb" gives 2.
size_t countLines(const std::string& s) {
  if (s.empty() || s.starts_with("No match")) return 0;
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + (s.ends_with('\n') ? 0 : 1);
}

// One engine tool call paired with the rg command meant to find the same thing.
struct Case {
  std::string name;
  std::string tool;
  Json input;
  std::vector<std::string> rgArgs;
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  size_t files = 50000;
  int rounds = 5;
  // Flags are read in pairs, so an unknown flag is skipped along with its value, and a trailing
  // flag with no value is ignored. std::stoul and std::stoi throw on text that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--files")
      files = std::stoul(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
  }
  bool temporary = dir.empty();
  if (temporary) {
    std::string tmpl = (fs::temp_directory_path() / "engine-search-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer that data() gives.
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  // The stamp is written only after generation finishes, so an interrupted run generates again. A
  // reused tree ignores --files.
  std::string stamp = dir + "/.generated";
  if (!fs::exists(stamp)) {
    auto t0 = std::chrono::steady_clock::now();
    TreeStats st = generate(dir, files);
    writeFile(stamp, fmt::format("{} files, {} bytes\n", st.files, st.bytes));
    fmt::print("generated {} files, {:.0f} MB in {:.1f} s\n", st.files, st.bytes / 1e6,
               seconds(std::chrono::steady_clock::now() - t0));
  } else {
    fmt::print("reusing tree in {}\n", dir);
  }

  // --no-config, --no-ignore and --hidden leave the -g globs below as rg's only skip rules. 524288
  // bytes is the 512 KiB cap.
  std::vector<std::string> rgCommon = {
      "rg", "--no-config", "--no-ignore", "--hidden", "--no-messages", "--max-filesize", "524288"};
  for (const char* skip : {".git", "node_modules", "vendor", "dist", "build", ".tarvik", "target",
                           "__pycache__", ".venv", "venv"}) {
    rgCommon.push_back("-g");
    rgCommon.push_back(std::string("!") + skip);
  }
  auto rg = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = rgCommon;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir);
    return args;
  };
  // -n asks for line numbers to match grep output, and -l asks for file names only to match
  // search_files.
  std::vector<Case> cases = {
      {"grep rare literal", "Tarvik_Grep", {{"pattern", kRare}}, rg({"-n", "-F", kRare})},
      {"grep regex", "Tarvik_Grep", {{"pattern", kRegex}}, rg({"-n", kRegex})},
      {"search_files literal",
       "Tarvik_Search_Files",
       {{"pattern", kRare}},
       rg({"-l", "-F", kRare})},
  };

  tarvik::engine::tools::Runner runner(dir);
  auto timeOurs = [&](const Case& c, std::string& out) {
    auto t0 = std::chrono::steady_clock::now();
    // The timing includes forModel's formatting of the result, not just the search.
    out = runner.Run(Context::background(), c.tool, c.input).forModel();
    return seconds(std::chrono::steady_clock::now() - t0);
  };
  auto timeRg = [&](const Case& c, std::string& out) {
    tarvik::ProcessOptions opts;
    opts.argv = c.rgArgs;
    auto t0 = std::chrono::steady_clock::now();
    // The timing includes starting the rg process.
    auto run = tarvik::runCaptured(Context::background(), opts);
    double s = seconds(std::chrono::steady_clock::now() - t0);
    // On failure the error message stands in as output, and countLines reports it as one line.
    out = run ? run->output : "rg failed: " + run.error().message();
    return s;
  };

  fmt::print("{} rounds; machine has {} cores\n", rounds, std::thread::hardware_concurrency());
  for (const auto& c : cases) {
    std::string ours, theirs;
    // Untimed warm-up runs whose output is overwritten in the rounds below.
    timeOurs(c, ours);  // warm the page cache
    timeRg(c, theirs);
    std::vector<double> t, r;
    for (int i = 0; i < rounds; ++i) {
      // Alternate who goes first so neither always gets the warmer cache.
      if (i % 2 == 0) {
        t.push_back(timeOurs(c, ours));
        r.push_back(timeRg(c, theirs));
      } else {
        r.push_back(timeRg(c, theirs));
        t.push_back(timeOurs(c, ours));
      }
    }
    // The ratio is ours over rg, so above 1 means the engine is slower. A zero rg median prints 0.
    double mt = median(t), mr = median(r);
    fmt::print(
        "{:22} ours {:7.1f} ms  rg {:7.1f} ms  ratio {:4.2f}  (results: ours {} lines, rg {} "
        "lines)\n",
        c.name, mt * 1e3, mr * 1e3, mr > 0 ? mt / mr : 0.0, countLines(ours), countLines(theirs));
    std::string all;
    for (size_t i = 0; i < t.size(); ++i)
      all += fmt::format(" {:.0f}/{:.0f}", t[i] * 1e3, r[i] * 1e3);
    fmt::print("{:22} rounds ours/rg ms:{}\n", "", all);
  }
  // Only a folder this run created is removed; a --dir tree is kept.
  if (temporary) fs::remove_all(dir);
  return 0;
}
