// Paging through a large text file with Tarvik_Read_File, beside `sed -n`
// of the same line range.
//
// Writes a 50 MB text file (about 700,000 lines of varied length), then
// reads it page by page the way a model does, following each page's
// next-page hint, and times every page; the same ranges are printed with
// `sed -n 'A,Bp;Bq'`. Prints the median and slowest page of each, their
// ratio, and the peak resident memory before and after. Asserts nothing.
//
//   engine_read_bench [--mb N] [--pages N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/run_captured.h"
#include "engine/tools/runner.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvik::Context;
using tarvik::Json;

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 50;
  int pages = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") megabytes = static_cast<size_t>(std::atol(argv[i + 1]));
    if (a == "--pages") pages = std::atoi(argv[i + 1]);
  }
  tarvik::fakes::TempDir dir;
  const std::string file = dir.file("big.log");
  {
    std::ofstream out(file, std::ios::binary);
    uint64_t s = 42;
    size_t written = 0;
    std::string line;
    for (int64_t n = 1; written < megabytes * 1000 * 1000; ++n) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      line = fmt::format("{:08} INFO worker-{} handled request {} in {} ms {}\n", n, s % 16,
                         s >> 40, s % 997, std::string(static_cast<size_t>(s % 60), 'x'));
      out << line;
      written += line.size();
    }
  }
  fmt::print("file: {} ({:.1f} MB)\n", file, std::filesystem::file_size(file) / 1e6);

  tarvik::engine::tools::Runner runner(dir.path());
  Context ctx;
  long rssBefore = peakRssKiB();
  std::vector<double> ours, sed;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // Pages from the start, then pages spread over the file (a model jumps to
  // the half point and beyond).
  int64_t offset = 1, total = 0;
  for (int p = 0; p < pages; ++p) {
    auto t0 = Clock::now();
    std::string page =
        runner.Run(ctx, "Tarvik_Read_File", Json{{"path", "big.log"}, {"offset", offset}}).text;
    ours.push_back(ms(Clock::now() - t0));
    size_t footer = page.rfind("\n[lines ");
    long first = 0, last = 0, all = 0;
    if (footer == std::string::npos ||
        std::sscanf(page.c_str() + footer, "\n[lines %ld-%ld of %ld]", &first, &last, &all) != 3) {
      fmt::print("unexpected page: {}\n", page.substr(0, 200));
      return 1;
    }
    total = all;
    ranges.emplace_back(first, last);
    offset = p % 2 == 0 ? last + 1 : std::max<int64_t>(1, total * (p + 1) / (pages + 1));
  }
  long rssAfter = peakRssKiB();
  for (auto [a, b] : ranges) {
    tarvik::ProcessOptions opts;
    opts.argv = {"sed", "-n", fmt::format("{},{}p;{}q", a, b, b), file};
    auto t0 = Clock::now();
    auto run = tarvik::runCaptured(ctx, opts);
    sed.push_back(ms(Clock::now() - t0));
    if (!run) {
      fmt::print("sed failed: {}\n", run.error().message());
      return 1;
    }
  }
  double mo = median(ours), msed = median(sed);
  fmt::print("{} pages of about {} lines in a file of {} lines\n", ranges.size(),
             ranges.empty() ? 0 : ranges[0].second - ranges[0].first + 1, total);
  fmt::print("Tarvik_Read_File per page: median {:.2f} ms, first {:.2f} ms, slowest {:.2f} ms\n",
             mo, ours[0], *std::max_element(ours.begin(), ours.end()));
  fmt::print("sed -n same range:        median {:.2f} ms, slowest {:.2f} ms\n", msed,
             *std::max_element(sed.begin(), sed.end()));
  fmt::print(
      "ratio of medians: {:.3f}x; first page (builds the line index) against sed's median: "
      "{:.2f}x\n",
      msed > 0 ? mo / msed : 0.0, msed > 0 ? ours[0] / msed : 0.0);
  fmt::print("peak RSS: {:.1f} MiB before paging, {:.1f} MiB after (growth {:.1f} MiB)\n",
             rssBefore / 1024.0, rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0);
  return 0;
}
