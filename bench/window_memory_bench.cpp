// Window mode at rest under a private Xvfb: proportional memory (PSS) summed
// over the program and the WebKit processes it starts, once it has settled,
// for each program given; and how many pixels of the window differ between
// the first program's picture and each other's (a change of settings must
// not show). Pictures are saved as PPM files in $TARVIK_ARTEFACT_DIR (or
// /tmp) as window-N.ppm.
// Usage: window_memory_bench program... (e.g. an old and a new build/tarvik)
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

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

struct Result {
  long pssKiB = 0;
  std::vector<std::pair<std::string, long>> parts;
  std::vector<unsigned char> pixels;
};

long treePss(pid_t root, std::vector<std::pair<std::string, long>>* parts = nullptr) {
  long sum = 0;
  for (pid_t p : processTree(root)) {
    long k = pssKiB(p);
    sum += k;
    if (parts) parts->emplace_back(processName(p), k);
  }
  return sum;
}

Result measure(const std::string& bin, const std::string& display, const std::string& screenFile) {
  Result r;
  fakes::TempDir home;
  fakes::ChildProcess proc({bin}, {{"DISPLAY", display},
                                   {"WAYLAND_DISPLAY", ""},
                                   {"GDK_BACKEND", "x11"},
                                   {"GSETTINGS_BACKEND", "memory"},
                                   {"XDG_CONFIG_HOME", home.file("config")},
                                   {"XDG_CACHE_HOME", home.file("cache")},
                                   {"XDG_DATA_HOME", home.file("data")},
                                   {"TARVIK_RELAY_BASE_URL", "http://127.0.0.1:9/relay/"},
                                   {"TARVIK_UPSTREAM_BASE_URL", "http://127.0.0.1:9/v1"}});
  // Settled: three samples a second apart within 1 MiB of each other, after
  // the web process has appeared.
  auto t0 = Steady::now();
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
  r.pixels = windowPixels(screenFile);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bins(argv + 1, argv + argc);
  if (bins.empty()) bins.push_back("build/tarvik");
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

  std::printf("window mode at rest under Xvfb: PSS of the program and its WebKit processes\n");
  std::vector<unsigned char> first;
  for (size_t i = 0; i < bins.size(); ++i) {
    auto r = measure(bins[i], display, screenFile);
    std::printf("  %-44s %7.1f MiB  (", bins[i].c_str(), r.pssKiB / 1024.0);
    for (size_t k = 0; k < r.parts.size(); ++k)
      std::printf("%s%s %.1f", k ? ", " : "", r.parts[k].first.c_str(), r.parts[k].second / 1024.0);
    std::printf(")\n");
    std::string ppm = outDir + "/window-" + std::to_string(i + 1) + ".ppm";
    savePpm(ppm, r.pixels);
    if (i == 0) {
      first = r.pixels;
      std::printf("  %-44s picture saved as %s\n", "", ppm.c_str());
      continue;
    }
    size_t differ = 0;
    for (size_t p = 0; p + 2 < std::min(first.size(), r.pixels.size()); p += 3)
      differ += std::memcmp(&first[p], &r.pixels[p], 3) != 0;
    std::printf("  %-44s picture saved as %s; %zu of %d pixels differ from the first program's\n",
                "", ppm.c_str(), differ, kWidth * kHeight);
    ::sleep(1);
  }
  return 0;
}
