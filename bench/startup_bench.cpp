// Start-up and memory of the program beside busybox, in one run:
// - process start to the first answered /api/models, beside `busybox httpd`
//   started the same way and serving the same bytes;
// - `tarvik --version` (time and peak memory), beside `busybox echo`;
// - resident memory of an idle `tarvik serve` after 100 requests.
// Usage: startup_bench [runs] program... (e.g. an old and a new build/tarvik)
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

#include "bench_support.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

const char* kBusybox = "/usr/bin/busybox";

// Spawns argv with the environment given and answers (milliseconds to the
// first 200 answer to `target` on `port`).
double timeToFirstAnswer(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, int port,
                         const std::string& target) {
  auto t0 = Steady::now();
  fakes::ChildProcess proc(argv, env);
  for (;;) {
    fakes::HttpConnection conn(port);
    if (conn.connected()) {
      auto a = conn.get(target, {{"X-Tarvik-Token", "bench"}}, 5000);
      if (a.status == 200) return msSince(t0);
    }
    if (msSince(t0) > 20000) return -1;
    ::usleep(200);
  }
}

struct RunResult {
  double ms = 0;
  long peakKiB = 0;
};

// Runs a program to its end with its output discarded.
RunResult runToEnd(const std::vector<std::string>& argv) {
  auto t0 = Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {msSince(t0), ru.ru_maxrss};
}

void printRow(const std::string& what, const std::vector<double>& v,
              const std::string& extra = "") {
  std::printf("  %-44s median %7.1f ms  min %7.1f  max %7.1f%s\n", what.c_str(), quantile(v, 0.5),
              quantile(v, 0), quantile(v, 1), extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<std::string> bins = programsFrom(argc, argv, 2);

  // busybox serves the bytes the program answers for /api/models.
  fakes::TempDir www;
  std::string modelsBody;
  {
    ServeChild s(bins.back());
    modelsBody = Client(s.port()).get("/api/models").body;
  }
  fakes::writeTestFile(www.file("api/models"), modelsBody);

  std::map<std::string, std::vector<double>> start, version;
  std::map<std::string, long> versionPeak;
  std::vector<std::string> names = bins;
  names.push_back("busybox");
  // Interleaved, so every program sees the same machine load.
  for (int run = 0; run < runs; ++run) {
    for (auto& bin : bins) {
      fakes::TempDir home;
      int port = freePort();
      start[bin].push_back(
          timeToFirstAnswer({bin, "serve", "--port", std::to_string(port)},
                            {{"XDG_CONFIG_HOME", home.path()},
                             {"TARVIK_MODULE_DIR", ""},
                             {"TARVIK_TOKEN", "bench"},
                             {"TARVIK_RELAY_BASE_URL", "http://127.0.0.1:9/relay/"},
                             {"TARVIK_UPSTREAM_BASE_URL", "http://127.0.0.1:9/v1"}},
                            port, "/api/models"));
      auto v = runToEnd({bin, "--version"});
      version[bin].push_back(v.ms);
      versionPeak[bin] = std::max(versionPeak[bin], v.peakKiB);
    }
    int port = freePort();
    start["busybox"].push_back(timeToFirstAnswer(
        {kBusybox, "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h", www.path()}, {},
        port, "/api/models"));
    auto v = runToEnd({kBusybox, "echo", "2.5.0"});
    version["busybox"].push_back(v.ms);
    versionPeak["busybox"] = std::max(versionPeak["busybox"], v.peakKiB);
  }

  std::printf("start to the first answered /api/models (%d runs, %zu-byte answer)\n", runs,
              modelsBody.size());
  double bb = quantile(start["busybox"], 0.5);
  for (auto& n : names)
    printRow(n == "busybox" ? "busybox httpd" : n, start[n],
             n == "busybox" ? ""
                            : "  (" + std::to_string(quantile(start[n], 0.5) / bb).substr(0, 4) +
                                  "x busybox)");
  std::printf("--version to exit (%d runs; busybox: `busybox echo`)\n", runs);
  double bv = quantile(version["busybox"], 0.5);
  for (auto& n : names) {
    char extra[96];
    std::snprintf(
        extra, sizeof extra, "  peak %.1f MiB%s", versionPeak[n] / 1024.0,
        n == "busybox"
            ? ""
            : ("  (" + std::to_string(quantile(version[n], 0.5) / bv).substr(0, 4) + "x busybox)")
                  .c_str());
    printRow(n == "busybox" ? "busybox echo" : n, version[n], extra);
  }

  std::printf("idle serve mode after 100 requests\n");
  for (auto& bin : bins) {
    ServeChild s(bin);
    Client c(s.port());
    for (int i = 0; i < 100; ++i) {
      const char* target = i % 3 == 0   ? "/api/models"
                           : i % 3 == 1 ? "/"
                                        : "/api/chat/poll?reqId=none";
      (void)c.get(target);
    }
    ::usleep(500 * 1000);
    std::printf("  %-44s RSS %.1f MiB, threads %ld, descriptors %ld\n", bin.c_str(),
                procStatus(s.pid(), "VmRSS:") / 1024.0, procStatus(s.pid(), "Threads:"),
                openDescriptors(s.pid()));
  }
  return 0;
}
