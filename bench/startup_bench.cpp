// Start-up time (process start to the first answered /api/models) and the
// resident memory of an idle `tarvik serve` after 100 requests.
// Usage: startup_bench [path/to/tarvik] [runs]
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>
#include <algorithm>

#include "child_process.h"
#include "core/http_client.h"
#include "test_env.h"

using namespace tarvik;

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/tarvik";
  int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> startMs;
  long rssKiB = 0;
  for (int run = 0; run < runs; ++run) {
    fakes::TempDir home;
    auto t0 = std::chrono::steady_clock::now();
    fakes::ChildProcess proc({bin, "serve", "--port", "0"},
                             {{"XDG_CONFIG_HOME", home.path()}, {"TARVIK_TOKEN", "bench"}});
    std::string line = proc.readLine(10000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) {
      std::fprintf(stderr, "no launch line: %s\n", line.c_str());
      return 1;
    }
    HttpRequest req;
    req.url = "http://127.0.0.1:" + m[1].str() + "/api/models";
    req.headers = {{"X-Tarvik-Token", "bench"}};
    for (;;) {
      auto r = httpFetch(Context::background(), req);
      if (r && r->status == 200) break;
    }
    startMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (run == 0) {
      for (int i = 0; i < 100; ++i) (void)httpFetch(Context::background(), req);
      Context().sleepFor(std::chrono::milliseconds(200));
      rssKiB = proc.residentKiB();
    }
  }
  std::sort(startMs.begin(), startMs.end());
  std::printf("start to first /api/models: min %.1f ms, median %.1f ms, max %.1f ms (%d runs)\n", startMs.front(),
              startMs[startMs.size() / 2], startMs.back(), runs);
  std::printf("idle resident memory after 100 requests: %.1f MiB\n", rssKiB / 1024.0);
  return 0;
}
