// The agent engine's own cost per tool round: a scripted local gateway
// streams 40 rounds, each a Tarvik_Read_File of a 200 KB file, then a reply.
// Prints the engine thread's CPU time per round (the gateway runs on other
// threads), the peak resident memory, and the request body size of each
// round, which compaction must keep bounded.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <mutex>

#include "engine/agent/agent.h"
#include "fake_server.h"
#include "test_env.h"

using namespace tarvik;
using namespace tarvik::engine;

namespace {

constexpr int kRounds = 40;

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string sseLine(const Json& j) {
  return "data: " + j.dump() + "\n\n";
}

}  // namespace

int main() {
  fakes::IsolatedAppDir iso;
  fakes::TempDir home, ws;
  iso.env().set("HOME", home.path());
  std::string file;
  for (int i = 0; file.size() < 200 * 1024; ++i)
    file += "line " + std::to_string(i) + ": some source-like text here\n";
  fakes::writeTestFile(ws.file("big.txt"), file);

  fakes::FakeServer gateway;
  std::mutex mu;
  int served = 0;
  std::vector<size_t> bodySizes;
  gateway.on("/v1/chat/completions", [&](const fakes::RecordedRequest& r) {
    std::lock_guard lock(mu);
    bodySizes.push_back(r.body.size());
    fakes::FakeResponse resp;
    resp.contentType = "text/event-stream";
    int n = served++;
    Json delta = n < kRounds
                     ? Json{{"tool_calls",
                             Json::array({Json{
                                 {"index", 0},
                                 {"id", "c" + std::to_string(n)},
                                 {"function", Json{{"name", "Tarvik_Read_File"},
                                                   {"arguments", R"({"path":"big.txt"})"}}}}})}}
                     : Json{{"content", "All read."}};
    // The reply text arrives in many small pieces, as real streams do.
    for (int i = 0; i < 50; ++i) {
      Json piece{
          {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", "word "}}}}})}};
      resp.chunks.push_back(sseLine(piece));
    }
    resp.chunks.push_back(
        sseLine(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", delta}}})}}));
    resp.chunks.push_back(sseLine(Json{
        {"choices", Json::array()},
        {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 60}, {"total_tokens", 1060}}}}));
    resp.chunks.push_back("data: [DONE]\n\n");
    return resp;
  });

  agent::Agent a;
  a.Root = ws.path();
  a.MaxIterations = kRounds + 5;
  a.Cfg.CurrentProvider = "gw";
  a.Cfg.CurrentModel = "bench-model";
  a.Cfg.MaxTokens = 4096;
  a.Cfg.Providers["gw"] = config::Provider{.BaseURL = gateway.baseUrl()};
  int events = 0;
  auto emit = [&](const agent::Event&) { ++events; };
  auto approve = [](const std::string&, const Json&) { return true; };

  auto wallStart = std::chrono::steady_clock::now();
  double cpuStart = threadCpuMs();
  auto st = a.Send(Context(), "read big.txt forty times", "build", approve, emit);
  double cpu = threadCpuMs() - cpuStart;
  double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
          .count();
  if (!st) {
    std::printf("turn failed: %s\n", st.error().message().c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("agent turn: %d tool rounds of a %zu-byte file, %d events\n", kRounds, file.size(),
              events);
  std::printf("engine CPU (turn thread): %.1f ms in all, %.2f ms per round; wall %.0f ms\n", cpu,
              cpu / (kRounds + 1), wall);
  std::printf("peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  size_t peak = 0;
  for (auto b : bodySizes) peak = std::max(peak, b);
  std::printf("request body: first %zu bytes, largest %zu bytes, last %zu bytes (%zu requests)\n",
              bodySizes.front(), peak, bodySizes.back(), bodySizes.size());
  return 0;
}
