// Resident memory of `tarvik serve` after many large request bodies: what is
// left once 600 bodies of 7 MiB (8 at a time) have been answered.
// Usage: large_body_bench [path/to/tarvik] [bodies]
#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/http_client.h"
#include "test_env.h"

using namespace tarvik;

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : "build/tarvik";
  int bodies = argc > 2 ? std::atoi(argv[2]) : 600;
  fakes::TempDir home;
  // Port 0 lets the server choose a port. The empty home and module setting keep the run apart
  // from the user's own configuration.
  fakes::ChildProcess proc(
      {bin, "serve", "--port", "0"},
      {{"XDG_CONFIG_HOME", home.path()}, {"TARVIK_TOKEN", "bench"}, {"TARVIK_MODULE_DIR", ""}});
  std::string line = proc.readLine(10000);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) {
    std::fprintf(stderr, "no launch line: %s\n", line.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + m[1].str() + "/api/chat/cancel";
  // The wrapper adds 25 bytes to the padding, so each body is 39 bytes under 7 MiB.
  const std::string body =
      "{\"reqId\":\"none\",\"pad\":\"" + std::string((7 << 20) - 64, 'x') + "\"}";
  long idle = proc.residentKiB();
  std::atomic<int> next{0}, ok{0};
  long peak = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&] {
      HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"X-Tarvik-Token", "bench"}, {"Content-Type", "application/json"}};
      req.body = body;
      // Each fetch_add claims one body number, so across the 8 threads exactly `bodies` requests
      // go out.
      while (next.fetch_add(1) < bodies)
        if (auto r = httpFetch(Context::background(), req); r && r->status == 200) ok.fetch_add(1);
    });
  // Samples every 100 ms only until the last body is claimed. Requests still in flight after that
  // are not sampled for the peak.
  while (next.load() < bodies) {
    peak = std::max(peak, proc.residentKiB());
    Context().sleepFor(std::chrono::milliseconds(100));
  }
  for (auto& s : senders) s.join();
  // The pause lets the server settle before the after figure is read.
  Context().sleepFor(std::chrono::milliseconds(500));
  std::printf("bodies answered: %d of %d (7 MiB each)\n", ok.load(), bodies);
  std::printf("resident memory: idle %.1f MiB, peak %.1f MiB, after %.1f MiB\n", idle / 1024.0,
              peak / 1024.0, proc.residentKiB() / 1024.0);
  return 0;
}
