// The agent engine's own cost per tool round: a scripted local gateway
// streams 40 rounds, each a Tarvik_Read_File of a 200 KB file, then a reply.
// Prints the engine thread's CPU time per round (the gateway runs on other
// threads), the peak resident memory, and the request body size of each
// round, which compaction must keep bounded. Then the start of a turn: from
// POST /api/chat to the gateway's first request, on the agent path and on the
// chat path, alternating in one run (medians), in a workspace without a git
// repository.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/chat_service.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "engine/agent/agent.h"
#include "fake_server.h"
#include "server/api.h"
#include "test_env.h"

using namespace tarvik;
using namespace tarvik::engine;

namespace {

// The gateway answers requests 0 to 39 with a tool call and every later request with plain text,
// so a complete turn makes kRounds + 1 model requests.
constexpr int kRounds = 40;

// Only the calling thread's CPU time is counted, so work on the gateway threads is left out. For
// example, 2 s and 500,000 ns give 2000.5 ms.
double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A blank line ends each server-sent event, so every event the fake sends is complete.
std::string sseLine(const Json& j) {
  return "data: " + j.dump() + "\n\n";
}

// The vector is taken by copy, so sorting leaves the caller's data alone. With an even count it
// takes the upper middle value: 30 values give index 15. An empty vector gives 0.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// POST /api/chat until the gateway sees the turn's first request.
void startLatency(const std::string& workspace) {
  using Clock = std::chrono::steady_clock;
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  ChatService chat{settings};
  bridge::CapMemory caps{FilePath("model-caps.json")};
  bridge::Runner runner{caps};
  API api(ApiServices{&settings, &catalog, &chat, &runner});
  fakes::FakeServer gw;
  std::mutex mu;
  std::condition_variable cv;
  // Only the first request of a turn stamps the time, so later agent rounds in the same turn don't
  // move it. The stamp is reset under mu before each POST.
  std::optional<Clock::time_point> arrived;
  gw.on("/v1/chat/completions", [&](const fakes::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      if (!arrived) arrived = Clock::now();
    }
    cv.notify_all();
    fakes::FakeResponse resp;
    resp.contentType = "text/event-stream";
    // A single "ok" answer followed by a stop reason, so each turn ends after one model request.
    resp.chunks = {
        sseLine(Json{
            {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", "ok"}}}}})}}),
        sseLine(Json{{"choices",
                      Json::array({Json{
                          {"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}),
        "data: [DONE]\n\n"};
    return resp;
  });
  // Returns the milliseconds from just before Handler to the gateway's first request, or -1 when
  // nothing arrives within 10 s. A -1 still goes into the median.
  auto turn = [&](bool agentPath) -> double {
    Json b = Json::object();
    b["messages"] = Json::array({Json{{"id", "u1"}, {"role", "user"}, {"content", "hello"}}});
    b["customModel"] = Json{{"model", "bench-model"},
                            {"baseUrl", gw.baseUrl() + "/v1/"},
                            {"apiKey", "bench-key-0123"},
                            {"supportsTools", true}};
    b["folderName"] = workspace;
    b["agentEngine"] = agentPath;
    b["customAgent"] = agentPath;
    b["conversationId"] = agentPath ? "bench-agent" : "bench-chat";
    {
      std::lock_guard lock(mu);
      // The stamp is cleared before t0 is taken, so a stamp left over from the previous turn can't
      // satisfy this turn's wait.
      arrived.reset();
    }
    ApiRequest post;
    post.method = "POST";
    post.path = "/api/chat";
    post.body = b.dump();
    // t0 is taken before Handler runs, so any work Handler does before it returns counts toward
    // the start time.
    auto t0 = Clock::now();
    auto r = api.Handler(post);
    double took = -1;
    {
      std::unique_lock lock(mu);
      // The predicate also catches a request that arrived while Handler was still running, that
      // is, before the wait began, and guards against spurious wakeups.
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived.has_value(); }))
        took = std::chrono::duration<double, std::milli>(*arrived - t0).count();
    }
    // Let the turn finish before the next one starts.
    std::string id = jsonText(*parseJSON(r.body), "reqId");
    int64_t offset = 0;
    // At most 200 polls of up to 100 ms each. The offset carries over from each answer and keeps
    // its old value when the answer has none.
    for (int i = 0; i < 200; ++i) {
      ApiRequest poll;
      poll.path = "/api/chat/poll";
      poll.query = {{"reqId", id}, {"offset", std::to_string(offset)}, {"wait", "100"}};
      Json p = *parseJSON(api.Handler(poll).body);
      offset = p.value("offset", offset);
      if (p["done"] == true) break;
    }
    return took;
  };
  // Warm-up turns whose times are thrown away.
  turn(true);
  turn(false);
  std::vector<double> agentMs, chatMs;
  // Agent and chat turns alternate in each iteration, so drift during the run affects both paths
  // alike.
  for (int i = 0; i < 30; ++i) {
    agentMs.push_back(turn(true));
    chatMs.push_back(turn(false));
  }
  double a = medianOf(agentMs), c = medianOf(chatMs);
  std::printf("turn start, POST /api/chat to the first model request (median of 30):\n");
  // The ratio prints as 0 when the chat median isn't positive, which avoids dividing by zero.
  std::printf("  agent path %.2f ms, chat path %.2f ms, ratio %.2fx\n", a, c, c > 0 ? a / c : 0.0);
}

}  // namespace

int main() {
  fakes::IsolatedAppDir iso;
  fakes::TempDir home, ws;
  iso.env().set("HOME", home.path());
  std::string file;
  // Numbered lines are appended until the text reaches 204,800 bytes; the last line may go a
  // little past that.
  for (int i = 0; file.size() < 200 * 1024; ++i)
    file += "line " + std::to_string(i) + ": some source-like text here\n";
  fakes::writeTestFile(ws.file("big.txt"), file);

  fakes::FakeServer gateway;
  std::mutex mu;
  int served = 0;
  std::vector<size_t> bodySizes;
  // The handler runs on gateway threads, so the counter and the body sizes are guarded by mu.
  gateway.on("/v1/chat/completions", [&](const fakes::RecordedRequest& r) {
    std::lock_guard lock(mu);
    bodySizes.push_back(r.body.size());
    fakes::FakeResponse resp;
    resp.contentType = "text/event-stream";
    // n counts the requests served so far: 0 to 39 get tool calls with ids c0 to c39, and request
    // 40 gets "All read."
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
    // The tool call or final text comes after the 50 word pieces, so every round streams them
    // first.
    resp.chunks.push_back(
        sseLine(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", delta}}})}}));
    // A usage-only chunk with no choices, reporting fixed token counts for every round.
    resp.chunks.push_back(sseLine(Json{
        {"choices", Json::array()},
        {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 60}, {"total_tokens", 1060}}}}));
    resp.chunks.push_back("data: [DONE]\n\n");
    return resp;
  });

  agent::Agent a;
  a.Root = ws.path();
  // Five iterations above the kRounds + 1 requests a complete turn needs.
  a.MaxIterations = kRounds + 5;
  a.Cfg.CurrentProvider = "gw";
  a.Cfg.CurrentModel = "bench-model";
  a.Cfg.MaxTokens = 4096;
  a.Cfg.Providers["gw"] = config::Provider{.BaseURL = gateway.baseUrl()};
  int events = 0;
  auto emit = [&](const agent::Event&) { ++events; };
  // Every tool call is approved.
  auto approve = [](const std::string&, const Json&) { return true; };

  auto wallStart = std::chrono::steady_clock::now();
  double cpuStart = threadCpuMs();
  // Send runs on this thread, so threadCpuMs measures the engine's own work.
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
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  std::printf("peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  size_t peak = 0;
  // The largest request body shows whether compaction kept the request size bounded across rounds.
  for (auto b : bodySizes) peak = std::max(peak, b);
  std::printf("request body: first %zu bytes, largest %zu bytes, last %zu bytes (%zu requests)\n",
              bodySizes.front(), peak, bodySizes.back(), bodySizes.size());
  fakes::TempDir fresh;  // no repository anywhere above it
  startLatency(fresh.path());
  return 0;
}
