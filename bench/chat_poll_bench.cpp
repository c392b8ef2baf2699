// How quickly streamed answer text reaches the page, for each program given
// (serve mode, long-polling /api/chat/poll over one connection as the page
// does), against a fake gateway in this process:
// - spaced: a chunk every 10 ms; the delay from the gateway's write to the
//   poll that carries it (median, p99);
// - flood: 5,000 chunks as fast as the gateway can write them; the time to
//   the last content event and the program's CPU time per 1,000 chunks,
//   beside a plain client reading the same stream directly;
// - slow model: one token of ordinary prose every 200 ms; the delay from the
//   gateway writing a token to the page's poll receiving it.
// Usage: chat_poll_bench program... (e.g. an old and a new build/tarvik)
#include <atomic>
#include <mutex>

#include "bench_support.h"
#include "fake_server.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

struct Script {
  std::vector<std::string> chunks;
  std::vector<size_t> endOfChunk;  // content bytes up to and including chunk i
  int spacingMs = 0;
};

Script makeScript(int n, int spacingMs) {
  Script s;
  s.spacingMs = spacingMs;
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    std::string w = "w" + std::to_string(i) + " ";
    s.chunks.push_back(contentChunk(w));
    total += w.size();
    s.endOfChunk.push_back(total);
  }
  s.chunks.push_back("data: [DONE]\n\n");
  return s;
}

// Ordinary prose, one word (with its space) per chunk.
Script makeProseScript(int spacingMs) {
  const std::string prose =
      "Sure! Here is a short answer: the quick brown fox jumps over the lazy dog, then rests "
      "under an old oak tree while the sun sets behind the hills and the river runs on.";
  Script s;
  s.spacingMs = spacingMs;
  size_t total = 0;
  for (size_t i = 0; i < prose.size();) {
    size_t j = prose.find(' ', i);
    j = j == std::string::npos ? prose.size() : j + 1;
    std::string w = prose.substr(i, j - i);
    s.chunks.push_back(contentChunk(w));
    total += w.size();
    s.endOfChunk.push_back(total);
    i = j;
  }
  s.chunks.push_back("data: [DONE]\n\n");
  return s;
}

struct Timing {
  std::mutex mu;
  std::vector<Steady::time_point> sentAt;
};

struct TurnResult {
  std::vector<double> delays;  // per chunk, ms
  double toLastContentMs = 0;
  double cpuMs = 0;
  size_t polls = 0;
};

TurnResult runTurn(const std::string& bin, fakes::FakeServer& gw, Timing& timing,
                   const Script& script) {
  TurnResult out;
  ServeChild s(bin, gw.baseUrl());
  if (!s.ok()) return out;
  double cpu0 = cpuMs(s.pid());
  std::string id = s.startTurn(gw.baseUrl() + "/v1");
  Client c(s.port());
  int64_t offset = 0;
  size_t seen = 0, next = 0;
  Steady::time_point last;
  for (bool done = false; !done;) {
    auto a = c.get(
        "/api/chat/poll?reqId=" + id + "&offset=" + std::to_string(offset) + "&wait=25000", 60000);
    auto now = Steady::now();
    ++out.polls;
    auto j = parseJSON(a.body);
    if (a.status != 200 || !j) break;
    offset = (*j)["offset"].get<int64_t>();
    done = (*j)["done"] == true;
    if (!(*j)["events"].is_array()) continue;
    for (auto& e : (*j)["events"]) {
      if (e["event"] != "content") continue;
      seen += e["data"]["delta"].get<std::string>().size();
      last = now;
      std::lock_guard lock(timing.mu);
      while (next < script.endOfChunk.size() && script.endOfChunk[next] <= seen)
        out.delays.push_back(
            std::chrono::duration<double, std::milli>(now - timing.sentAt[next++]).count());
    }
  }
  out.cpuMs = cpuMs(s.pid()) - cpu0;
  std::lock_guard lock(timing.mu);
  out.toLastContentMs = std::chrono::duration<double, std::milli>(last - timing.sentAt[0]).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> bins = programsFrom(argc, argv, 1);

  Timing timing;
  const Script* current = nullptr;
  fakes::FakeServer gw;
  gw.on("/v1/chat/completions", [&](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "text/event-stream";
    r.chunks = current->chunks;
    r.chunkDelayMs = current->spacingMs;
    {
      std::lock_guard lock(timing.mu);
      timing.sentAt.assign(r.chunks.size(), Steady::time_point{});
    }
    r.onChunk = [&](size_t i) {
      std::lock_guard lock(timing.mu);
      timing.sentAt[i] = Steady::now();
    };
    return r;
  });

  Script spaced = makeScript(300, 10);
  Script flood = makeScript(5000, 0);
  Script slow = makeProseScript(200);

  // A plain client reading the flood directly, for scale.
  current = &flood;
  HttpRequest direct;
  direct.method = "POST";
  direct.url = gw.baseUrl() + "/v1/chat/completions";
  direct.body = "{}";
  double directMs = 0;
  if (auto s = HttpStream::open(Context(), direct)) {
    Steady::time_point lastLine;
    while (auto l = (*s)->readLine()) {
      if (!*l) break;
      lastLine = Steady::now();
    }
    std::lock_guard lock(timing.mu);
    directMs = std::chrono::duration<double, std::milli>(lastLine - timing.sentAt[0]).count();
  }

  std::printf(
      "token delay, a chunk every 10 ms (%zu chunks): gateway write to the poll that carries it\n",
      spaced.endOfChunk.size());
  std::vector<std::pair<std::string, TurnResult>> floods;
  for (auto& bin : bins) {
    current = &spaced;
    auto r = runTurn(bin, gw, timing, spaced);
    std::printf("  %-44s median %6.2f ms, p90 %6.2f, p99 %6.2f, max %6.2f (%zu polls)\n",
                bin.c_str(), quantile(r.delays, 0.5), quantile(r.delays, 0.9),
                quantile(r.delays, 0.99), quantile(r.delays, 1), r.polls);
  }
  std::printf("flood of %zu chunks: first gateway byte to the last content event polled\n",
              flood.endOfChunk.size());
  std::printf("  %-44s %8.1f ms\n", "direct client reading the stream", directMs);
  for (auto& bin : bins) {
    current = &flood;
    auto r = runTurn(bin, gw, timing, flood);
    std::printf(
        "  %-44s %8.1f ms (%.2fx direct), program CPU %.1f ms per 1,000 chunks, chunk delay median "
        "%.2f ms\n",
        bin.c_str(), r.toLastContentMs, r.toLastContentMs / directMs,
        r.cpuMs * 1000.0 / static_cast<double>(flood.endOfChunk.size()), quantile(r.delays, 0.5));
  }
  std::printf(
      "slow model, a token of prose every 200 ms (%zu tokens): gateway write to the poll that "
      "carries it\n",
      slow.endOfChunk.size());
  for (auto& bin : bins) {
    current = &slow;
    auto r = runTurn(bin, gw, timing, slow);
    std::printf("  %-44s median %6.2f ms, p90 %6.2f, max %6.2f (%zu polls)\n", bin.c_str(),
                quantile(r.delays, 0.5), quantile(r.delays, 0.9), quantile(r.delays, 1), r.polls);
  }
  return 0;
}
