// Window mode at rest under a private Xvfb: proportional memory (PSS) summed
// over the program and the WebKit processes it starts, once it has settled,
// for each program given, with the times from start to the page's first
// picture and to its complete one; and how many pixels of the window differ between
// the first program's picture and each other's (a change of settings must
// not show). Pictures are saved as PPM files in $TARVIK_ARTEFACT_DIR (or
// /tmp) as window-SCENE-PROGRAM.ppm.
// Usage: window_memory_bench program... (e.g. an old and a new build/tarvik)
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "bench_support.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

constexpr int kWidth = 1280, kHeight = 820;  // the window's size at (0, 0)

// The window's pixels (RGB) from Xvfb's screen file (XWD format, 32 bits per
// pixel); empty when it cannot be read.
std::vector<unsigned char> windowPixels(const std::string& screenFile) {
  std::ifstream f(screenFile, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto field = [&](int i) {
    uint32_t v;
    std::memcpy(&v, d.data() + 4 * i, 4);
    return ntohl(v);
  };
  if (d.size() < 100) return {};
  uint32_t headerSize = field(0), bpp = field(11), bytesPerLine = field(12), ncolors = field(19);
  uint32_t width = field(4), height = field(5);
  size_t offset = headerSize + ncolors * 12;
  if (bpp != 32 || width < kWidth || height < kHeight || d.size() < offset + bytesPerLine * kHeight)
    return {};
  std::vector<unsigned char> rgb;
  rgb.reserve(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    const unsigned char* row =
        reinterpret_cast<const unsigned char*>(d.data() + offset + y * bytesPerLine);
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* p = row + 4 * x;  // little-endian BGRX
      rgb.insert(rgb.end(), {p[2], p[1], p[0]});
    }
  }
  return rgb;
}

void savePpm(const std::string& path, const std::vector<unsigned char>& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

// One process's proportional memory, split the way smaps_rollup splits it,
// with the mappings that hold the most of it.
struct ProcessMemory {
  std::string name;
  long pss = 0, anon = 0, file = 0, shmem = 0;  // KiB
  std::vector<std::pair<std::string, long>> largest;
};

ProcessMemory processMemory(pid_t pid, size_t topMappings) {
  ProcessMemory m;
  m.name = processName(pid);
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream rollup(dir + "/smaps_rollup");
  std::string line;
  auto field = [&](const char* key, long& out) {
    if (line.starts_with(key)) out = std::atol(line.c_str() + std::strlen(key));
  };
  while (std::getline(rollup, line)) {
    field("Pss:", m.pss);
    field("Pss_Anon:", m.anon);
    field("Pss_File:", m.file);
    field("Pss_Shmem:", m.shmem);
  }
  // Per mapping: a header line "start-end perms offset dev inode [path]",
  // then its fields; anonymous mappings are summed under one name.
  std::map<std::string, long> byName;
  std::ifstream smaps(dir + "/smaps");
  std::string current;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Pss:")) {
      byName[current] += std::atol(line.c_str() + 4);
      continue;
    }
    auto colon = line.find(':');
    auto space = line.find(' ');
    if (space == std::string::npos || (colon != std::string::npos && colon < space)) continue;
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, path);
    if (path.empty()) path = "[anon]";
    current = path.substr(path.rfind('/') + 1);
  }
  m.largest.assign(byName.begin(), byName.end());
  std::sort(m.largest.begin(), m.largest.end(),
            [](auto& a, auto& b) { return a.second > b.second; });
  if (m.largest.size() > topMappings) m.largest.resize(topMappings);
  return m;
}

// Whether the page has drawn: X's empty root and the window's bare
// background have one or two colours, a page with text many.
bool pagePainted(const std::vector<unsigned char>& rgb) {
  std::set<uint32_t> colours;
  for (size_t p = 0; p + 2 < rgb.size() && colours.size() <= 16; p += 3)
    colours.insert(uint32_t(rgb[p]) << 16 | uint32_t(rgb[p + 1]) << 8 | rgb[p + 2]);
  return colours.size() > 16;
}

struct Result {
  double firstPaintMs = -1;  // start to the page's first picture; -1 when never
  double completeMs = 0;     // start to the picture's last change
  long pssKiB = 0;           // the whole process tree
  long ownKiB = 0;           // the program and its WebKit processes only
  std::vector<ProcessMemory> parts;
  std::vector<unsigned char> pixels;
};

// The program itself and the processes WebKit starts for it; the rest of
// the tree are helpers the toolkit or the sandbox start beside them.
bool ownOrWebKit(const ProcessMemory& p, bool root) {
  return root || p.name.starts_with("WebKit");
}

long treePss(pid_t root, std::vector<ProcessMemory>* parts = nullptr) {
  long sum = 0;
  for (pid_t p : processTree(root)) {
    if (parts) {
      parts->push_back(processMemory(p, 5));
      sum += parts->back().pss;
    } else {
      sum += pssKiB(p);
    }
  }
  return sum;
}

// What the program finds in its data folder at start: nothing (a first
// start), or a chat with Markdown and a code block in a light or dark theme.
struct Scene {
  const char* name;
  const char* theme;  // nullptr: no settings, no history
  int exchanges = 1;  // questions and answers in the chat
};
// The long chat makes the page's scripts work for its first picture
// (Markdown and highlighting of every answer), so its time shows how quick
// the page's scripts are.
constexpr Scene kScenes[] = {{"first start", nullptr},
                             {"chat, light theme", "light"},
                             {"chat, dark theme", "dark"},
                             {"long chat (300 answers), dark theme", "dark", 300}};

constexpr const char* kChatAnswer =
    "Here is a **small** example with a list and some `inline code`:\n\n"
    "1. Read the file\n2. Count the *words*\n3. Print the total\n\n"
    "```python\nimport sys\n\ndef count(path):\n    with open(path) as f:\n"
    "        return sum(len(line.split()) for line in f)\n\nprint(count(sys.argv[1]))\n```\n\n"
    "> The count splits on any whitespace.\n\n| file | words |\n|---|---|\n| a.txt | 12 |\n";

void seedScene(const Scene& scene, const std::string& appDir) {
  if (!scene.theme) return;
  ::mkdir(appDir.c_str(), 0700);
  std::ofstream(appDir + "/settings.json") << encodeJSON(jsonMap({{"theme", scene.theme}}));
  auto message = [](const char* id, const char* role, const char* content) {
    return jsonMap({{"id", id}, {"role", role}, {"content", content}});
  };
  Json messages = Json::array();
  for (int i = 0; i < scene.exchanges; ++i) {
    std::string n = std::to_string(i);
    messages.push_back(message(("q" + n).c_str(), "user", "How do I count the words in a file?"));
    messages.push_back(message(("a" + n).c_str(), "assistant", kChatAnswer));
  }
  Json conversation = jsonMap({{"id", "c1"},
                               {"title", "Counting words"},
                               {"createdAt", 1765700000000},
                               {"updatedAt", 1765700000000},
                               {"messages", std::move(messages)}});
  std::string history =
      encodeJSON(jsonMap({{"conversations", Json::array({conversation})}, {"activeId", "c1"}}));
  std::ofstream(appDir + "/chat-history.json") << history;
}

Result measure(const std::string& bin, const Scene& scene, const std::string& display,
               const std::string& screenFile) {
  Result r;
  fakes::TempDir home;
  ::mkdir(home.file("config").c_str(), 0700);
  seedScene(scene, home.file("config") + "/TarvikAi");
  fakes::ChildProcess proc({bin}, {{"DISPLAY", display},
                                   {"WAYLAND_DISPLAY", ""},
                                   {"GDK_BACKEND", "x11"},
                                   {"GSETTINGS_BACKEND", "memory"},
                                   {"XDG_CONFIG_HOME", home.file("config")},
                                   {"XDG_CACHE_HOME", home.file("cache")},
                                   {"XDG_DATA_HOME", home.file("data")},
                                   {"TARVIK_RELAY_BASE_URL", "http://127.0.0.1:9/relay/"},
                                   {"TARVIK_UPSTREAM_BASE_URL", "http://127.0.0.1:9/v1"}});
  auto t0 = Steady::now();
  // The page's first picture, then its last change of more than a caret's
  // blink, once nothing has changed for 3 s.
  std::vector<unsigned char> last;
  double lastChange = 0;
  while (msSince(t0) < 60000) {
    auto now = windowPixels(screenFile);
    double t = msSince(t0);
    if (r.firstPaintMs < 0) {
      if (pagePainted(now)) r.firstPaintMs = lastChange = t;
    } else if (now.size() == last.size()) {
      size_t differ = 0;
      for (size_t p = 0; p + 2 < now.size(); p += 3)
        differ += std::memcmp(&now[p], &last[p], 3) != 0;
      if (differ > 200) lastChange = t;
      if (t - lastChange > 3000) break;
    }
    last = std::move(now);
    ::usleep(20000);
  }
  r.completeMs = lastChange;
  // Settled: three samples a second apart within 1 MiB of each other, after
  // the web process has appeared.
  std::vector<long> samples;
  while (msSince(t0) < 60000) {
    ::sleep(1);
    bool web = false;
    for (pid_t p : processTree(proc.pid()))
      web |= processName(p).find("WebKitWeb") != std::string::npos;
    if (!web) continue;
    samples.push_back(treePss(proc.pid()));
    size_t n = samples.size();
    if (n >= 4 && msSince(t0) > 8000 && std::abs(samples[n - 1] - samples[n - 3]) < 1024 &&
        std::abs(samples[n - 1] - samples[n - 2]) < 1024)
      break;
  }
  r.pssKiB = treePss(proc.pid(), &r.parts);
  for (size_t i = 0; i < r.parts.size(); ++i)
    if (ownOrWebKit(r.parts[i], i == 0)) r.ownKiB += r.parts[i].pss;
  r.pixels = windowPixels(screenFile);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bins = programsFrom(argc, argv, 1);
  const char* artefacts = std::getenv("TARVIK_ARTEFACT_DIR");
  std::string outDir = artefacts && *artefacts ? artefacts : "/tmp";

  fakes::TempDir fb;
  fakes::ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24",
                            "-nolisten", "tcp", "-fbdir", fb.path()},
                           {});
  std::string number = xvfb.readLine(30000);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start (Debian package xvfb)\n");
    return 1;
  }
  std::string display = ":" + number;
  std::string screenFile = fb.file("Xvfb_screen0");

  std::printf(
      "window mode at rest under Xvfb: PSS (proportional set size) summed over the program and\n"
      "its WebKit processes, and over its whole process tree (any other helper started beside\n"
      "them is named). PSS splits each shared page among the processes that map it: the\n"
      "anonymous part is the program's own, the file part is mostly libraries (WebKit, LLVM for\n"
      "software GL, GTK) that nothing else maps under this private Xvfb, so the program pays for\n"
      "them whole. On a desktop where other programs map the same libraries (another WebKit\n"
      "window, the GTK desktop) that part is divided among them and the same scene reads lower.\n"
      "Each run also starts with empty cache and data folders.\n");
  for (size_t sc = 0; sc < std::size(kScenes); ++sc) {
    const Scene& scene = kScenes[sc];
    std::printf("%s\n", scene.name);
    std::vector<unsigned char> first;
    for (size_t i = 0; i < bins.size(); ++i) {
      auto r = measure(bins[i], scene, display, screenFile);
      long anon = 0, file = 0;
      for (size_t k = 0; k < r.parts.size(); ++k)
        if (ownOrWebKit(r.parts[k], k == 0)) anon += r.parts[k].anon, file += r.parts[k].file;
      std::printf(
          "  %-44s %7.1f MiB program and WebKit processes (anonymous %.1f, files %.1f), %.1f MiB "
          "whole tree   page's first picture after %.0f ms, complete after %.0f ms\n",
          bins[i].c_str(), r.ownKiB / 1024.0, anon / 1024.0, file / 1024.0, r.pssKiB / 1024.0,
          r.firstPaintMs, r.completeMs);
      std::string rest;
      for (size_t k = 0; k < r.parts.size(); ++k)
        if (!ownOrWebKit(r.parts[k], k == 0))
          rest += fmt::format("{}{} {:.1f}", rest.empty() ? "" : ", ", r.parts[k].name,
                              r.parts[k].pss / 1024.0);
      if (!rest.empty())
        std::printf("  %-44s the rest of the tree, %.1f MiB: %s\n", "",
                    (r.pssKiB - r.ownKiB) / 1024.0, rest.c_str());
      for (const auto& p : r.parts) {
        std::printf("    %-16s %7.1f MiB  (anonymous %.1f, file %.1f, shared memory %.1f)\n",
                    p.name.c_str(), p.pss / 1024.0, p.anon / 1024.0, p.file / 1024.0,
                    p.shmem / 1024.0);
        std::printf("    %-16s largest:", "");
        for (size_t k = 0; k < p.largest.size(); ++k)
          std::printf("%s %s %.1f", k ? "," : "", p.largest[k].first.c_str(),
                      p.largest[k].second / 1024.0);
        std::printf("\n");
      }
      std::string ppm =
          outDir + "/window-" + std::to_string(sc + 1) + "-" + std::to_string(i + 1) + ".ppm";
      savePpm(ppm, r.pixels);
      if (i == 0) {
        first = r.pixels;
        std::printf("  %-44s picture saved as %s\n", "", ppm.c_str());
      } else {
        size_t differ = 0;
        for (size_t p = 0; p + 2 < std::min(first.size(), r.pixels.size()); p += 3)
          differ += std::memcmp(&first[p], &r.pixels[p], 3) != 0;
        std::printf(
            "  %-44s picture saved as %s; %zu of %d pixels differ from the first program's\n", "",
            ppm.c_str(), differ, kWidth * kHeight);
      }
      ::sleep(1);
    }
  }
  return 0;
}
