// How quickly streamed answer text reaches the page: a fake gateway streams
// 5,000 small chunks as fast as it can; we time from its first byte to the
// last "content" event read through /api/chat/poll (long-poll, over HTTP),
// and compare with a plain client reading the same stream directly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "chat/chat_service.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "core/appdir.h"
#include "core/http_client.h"
#include "fake_server.h"
#include "server/api.h"
#include "shell/serve_mode.h"
#include "test_env.h"

using namespace tarvik;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kChunks = 5000;

std::string chunkLine(int i) {
  Json d = Json::object();
  d["choices"] = Json::array({Json{{"index", 0}, {"delta", Json{{"content", "w" + std::to_string(i) + " "}}}}});
  return "data: " + d.dump() + "\n\n";
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  fakes::IsolatedAppDir iso;
  std::vector<std::string> chunks;
  std::vector<size_t> endOfChunk;  // content bytes up to and including chunk i
  size_t total = 0;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(chunkLine(i));
    total += ("w" + std::to_string(i) + " ").size();
    endOfChunk.push_back(total);
  }
  chunks.push_back("data: [DONE]\n\n");

  std::mutex mu;
  std::vector<Steady::time_point> sentAt(chunks.size());
  fakes::FakeServer gw;
  gw.on("/v1/chat/completions", [&](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "text/event-stream";
    r.chunks = chunks;
    r.onChunk = [&](size_t i) {
      std::lock_guard lock(mu);
      sentAt[i] = Steady::now();
    };
    return r;
  });

  // 1. A plain client reading the stream directly.
  HttpRequest direct;
  direct.method = "POST";
  direct.url = gw.baseUrl() + "/v1/chat/completions";
  direct.body = "{}";
  auto s = HttpStream::open(Context(), direct);
  if (!s) return 1;
  Steady::time_point lastLine;
  while (auto l = (*s)->readLine()) {
    if (!*l) break;
    lastLine = Steady::now();
  }
  double directMs = ms(lastLine - sentAt[0]);

  // 2. The same stream as a chat turn, read by long-polling over HTTP.
  SettingsService settings(FilePath("settings.json"));
  ChatService chat(settings);
  ModelCatalog catalog;
  API api(ApiServices{&settings, &catalog, &chat});
  LoopbackServer server(ServeOptions{0, "bench", [&](const ApiRequest& r) { return api.Handler(r); }});
  int port = *server.start();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto post = [&](const std::string& path, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = base + path;
    r.headers = {{"X-Tarvik-Token", "bench"}, {"Content-Type", "application/json"}};
    r.body = body.dump();
    return httpFetch(Context(), r);
  };
  Json turn = Json::object();
  turn["messages"] = Json::array({Json{{"role", "user"}, {"content", "go"}}});
  turn["customModel"] = Json{{"model", "m"}, {"baseUrl", gw.baseUrl() + "/v1"}, {"apiKey", "k"}};
  turn["agentEngine"] = false;
  auto started = post("/api/chat", turn);
  std::string id = jsonText(*parseJSON(started->body), "reqId");

  size_t seenBytes = 0, nextChunk = 0, polls = 0;
  std::vector<double> delays;
  Steady::time_point lastContent;
  int64_t offset = 0;
  for (bool done = false; !done;) {
    HttpRequest p;
    p.url = base + "/api/chat/poll?reqId=" + id + "&offset=" + std::to_string(offset) + "&wait=25000";
    p.headers = {{"X-Tarvik-Token", "bench"}};
    auto r = httpFetch(Context(), p);
    auto now = Steady::now();
    ++polls;
    Json j = *parseJSON(r->body);
    offset = j["offset"];
    done = j["done"] == true;
    if (std::getenv("BENCH_VERBOSE"))
      std::fprintf(stderr, "poll %zu at %.1f ms: %zu events\n", polls, ms(now - sentAt[0]),
                   j["events"].is_array() ? j["events"].size() : 0);
    if (!j["events"].is_array()) continue;
    for (auto& e : j["events"]) {
      if (e["event"] != "content") continue;
      seenBytes += e["data"]["delta"].get<std::string>().size();
      lastContent = now;
      std::lock_guard lock(mu);
      while (nextChunk < endOfChunk.size() && endOfChunk[nextChunk] <= seenBytes)
        delays.push_back(ms(now - sentAt[nextChunk++]));
    }
  }
  double pollMs = ms(lastContent - sentAt[0]);
  std::sort(delays.begin(), delays.end());
  std::printf("chunks: %d, content bytes: %zu (seen through poll: %zu)\n", kChunks, total, seenBytes);
  std::printf("direct client, first gateway byte to last line: %.1f ms\n", directMs);
  std::printf("chat turn, first gateway byte to last content event polled: %.1f ms (%zu polls)\n", pollMs, polls);
  std::printf("ratio poll/direct: %.2f\n", pollMs / directMs);
  if (!delays.empty())
    std::printf("chunk sent to event polled: median %.2f ms, p90 %.2f ms, max %.2f ms\n", delays[delays.size() / 2],
                delays[delays.size() * 9 / 10], delays.back());
  server.stop();
  return 0;
}
