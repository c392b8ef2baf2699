// What finished turns leave behind in serve mode: threads, descriptors and
// resident memory after 10 short turns and after 1,000, right after the turns
// and again once the finished sessions have been removed (60 s later).
// Usage: turns_bench [turns] program... (e.g. an old and a new build/tarvik)
#include <cstdlib>
#include <memory>

#include "bench_support.h"
#include "fake_server.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

struct Sample {
  long threads = 0, fds = 0, rssKiB = 0;
};

Sample sample(pid_t pid) {
  ::usleep(300 * 1000);  // let the last turn's thread finish
  return {procStatus(pid, "Threads:"), openDescriptors(pid), procStatus(pid, "VmRSS:")};
}

void runTurns(const ServeChild& s, const std::string& gatewayV1, int n) {
  for (int i = 0; i < n; ++i) pollUntilDone(s.port(), s.startTurn(gatewayV1));
}

std::string show(const Sample& s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "threads %4ld, descriptors %3ld, RSS %6.1f MiB", s.threads, s.fds,
                s.rssKiB / 1024.0);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int many = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::vector<std::string> bins = programsFrom(argc, argv, 2);

  fakes::FakeServer gw;
  gw.on("/v1/chat/completions", [](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "text/event-stream";
    for (auto* w : {"A ", "short ", "answer."}) r.chunks.push_back(contentChunk(w));
    r.chunks.push_back(usageChunk());
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
  });
  std::string v1 = gw.baseUrl() + "/v1";

  struct Run {
    std::string bin;
    std::unique_ptr<ServeChild> child;
    Sample idle, after10, afterMany, removed10, removedMany;
    double turnsMs = 0;
  };
  std::vector<Run> runs;
  for (auto& bin : bins) {
    Run r{bin, std::make_unique<ServeChild>(bin, gw.baseUrl())};
    if (!r.child->ok()) {
      std::fprintf(stderr, "%s did not start\n", bin.c_str());
      return 1;
    }
    runs.push_back(std::move(r));
  }
  // 10 turns each, then the removal delay, then the rest, then the delay
  // again: every program's figures are taken at the same moments.
  for (auto& r : runs) {
    r.idle = sample(r.child->pid());
    runTurns(*r.child, v1, 10);
    r.after10 = sample(r.child->pid());
  }
  std::fprintf(stderr, "waiting 65 s for the sessions to be removed\n");
  ::sleep(65);
  for (auto& r : runs) r.removed10 = sample(r.child->pid());
  for (auto& r : runs) {
    auto t0 = Steady::now();
    runTurns(*r.child, v1, many - 10);
    r.turnsMs = msSince(t0);
    r.afterMany = sample(r.child->pid());
  }
  std::fprintf(stderr, "waiting 65 s for the sessions to be removed\n");
  ::sleep(65);
  for (auto& r : runs) r.removedMany = sample(r.child->pid());

  for (auto& r : runs) {
    std::printf("%s\n", r.bin.c_str());
    std::printf("  idle                          %s\n", show(r.idle).c_str());
    std::printf("  right after 10 turns          %s\n", show(r.after10).c_str());
    std::printf("  right after %4d turns        %s  (%.1f ms per turn)\n", many,
                show(r.afterMany).c_str(), r.turnsMs / (many - 10));
    std::printf("  10 turns, sessions removed    %s\n", show(r.removed10).c_str());
    std::printf("  %4d turns, sessions removed  %s  (RSS %+.1f %% of the 10-turn figure)\n", many,
                show(r.removedMany).c_str(),
                100.0 * (r.removedMany.rssKiB - r.removed10.rssKiB) / r.removed10.rssKiB);
  }
  return 0;
}
