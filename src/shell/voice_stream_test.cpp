// The voice exchange over serve mode's real HTTP transport: a libcurl client
// reads the event stream as it is written, and a client that hangs up ends
// the model call behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/text.h"
#include "fake_server.h"
#include "server/api.h"
#include "service_fakes.h"
#include "shell/serve_mode.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

constexpr const char* kVoicePath = "/kelvra/voice/v1/chat/completions";

// A flag a test opens once; waits give up after a minute so a broken build
// fails instead of hanging.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void open() {
    {
      std::lock_guard l(mu);
      set = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return set; });
  }
  bool isOpen() {
    std::lock_guard l(mu);
    return set;
  }
};

// Reads server-sent events by the format's own rules: "field: value" lines,
// a line with only a colon-led comment ignored, an empty line ends an event,
// several data lines are joined with line feeds.
class SseReader {
 public:
  explicit SseReader(HttpStream& s) : s_(s) {}
  struct Event {
    std::string name = "message";
    std::string data;
  };
  // The next event; nullopt at the end of the stream.
  std::optional<Event> next() {
    Event e;
    bool any = false;
    for (;;) {
      auto line = s_.readLine();
      if (!line || !*line) return std::nullopt;
      const std::string& l = **line;
      if (l.empty()) {
        if (any) return e;
        continue;
      }
      if (l.starts_with(":")) continue;
      auto colon = l.find(':');
      std::string field = l.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
      if (value.starts_with(" ")) value.erase(0, 1);
      if (field == "event") e.name = value;
      if (field == "data") e.data += (any && !e.data.empty() ? "\n" : "") + value;
      any = true;
    }
  }

 private:
  HttpStream& s_;
};

class VoiceStreamTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::FakeServer relay;
  fakes::FakeServer services;
  API api{ApiServices{}};
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  Latch streamEnded;

  void SetUp() override {
    iso.env().set("TARVIK_VOICE_RELAY_BASE_URL", relay.baseUrl());
    iso.env().set("TARVIK_VOICE_RELAY_TOKEN", "token");
    for (const char* key :
         {"TARVIK_SEARCH_BASE_URL", "TARVIK_GOOGLE_TTS_BASE_URL", "TARVIK_STREAMELEMENTS_BASE_URL"})
      iso.env().set(key, services.baseUrl());
    services.on("/html/", [](const RecordedRequest&) {
      FakeResponse f;
      f.contentType = "text/html";
      f.body = fakes::ddgResultsPage({{"https://example.com/x", "X", "Snippet", false}});
      return f;
    });
    services.on("/translate_tts", [](const RecordedRequest&) {
      FakeResponse f;
      f.contentType = "audio/mpeg";
      f.body = "MP3";
      return f;
    });
    // The stream's end is noted, so a test can tell when the work behind it
    // stopped.
    server = std::make_unique<LoopbackServer>(
        ServeOptions{0, "tok", [this](const ApiRequest& r) {
                       ApiResponse a = api.Handler(r);
                       if (a.stream)
                         a.stream = [this, inner = std::move(a.stream)](StreamSink& sink) {
                           inner(sink);
                           streamEnded.open();
                         };
                       return a;
                     }});
    auto p = server->start();
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }

  std::unique_ptr<HttpStream> openVoice() {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/voice";
    req.headers = {
        {"X-Tarvik-Token", "tok"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
    req.body = Json{{"audio", base64Encode(fakes::tinyWav())}}.dump();
    auto s = HttpStream::open(Context::background(), req);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
};

FakeResponse answer(const std::string& content, Json calls = nullptr) {
  Json msg = {{"role", "assistant"}, {"content", content}};
  if (!calls.is_null()) msg["tool_calls"] = calls;
  FakeResponse f;
  f.body = Json{{"choices", Json::array({{{"message", msg}}})}}.dump();
  return f;
}

// Each event reaches the client when it is written: the model's second call
// is held back until the client has read the "searching" event of the first.
TEST_F(VoiceStreamTest, EventsArriveOneByOneAsTheyHappen) {
  Latch searchingRead;
  int calls = 0;
  relay.on(kVoicePath, [&](const RecordedRequest&) {
    if (++calls == 1)
      return answer(
          "", Json::array({{{"id", "a"},
                            {"type", "function"},
                            {"function",
                             {{"name", "web_search"}, {"arguments", R"({"query":"news"})"}}}}}));
    searchingRead.wait();
    return answer("Line one.\nLine two.");
  });
  auto s = openVoice();
  ASSERT_TRUE(s);
  const HttpResponse& head = s->response();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header("X-Accel-Buffering"), "no");

  SseReader sse(*s);
  auto first = sse.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "searching");
  EXPECT_EQ(*parseJSON(first->data), Json::parse(R"({"query":"news","tool":"web_search"})"));
  EXPECT_FALSE(searchingRead.isOpen());
  searchingRead.open();

  std::vector<std::pair<std::string, Json>> rest;
  while (auto e = sse.next()) rest.emplace_back(e->name, *parseJSON(e->data));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].first, "text");
  // A line feed inside the answer stays inside the one JSON data line.
  EXPECT_EQ(trim(rest[0].second["text"].get<std::string>()), "Line one.\nLine two.");
  EXPECT_EQ(rest[1].first, "audio");
  EXPECT_EQ(base64Decode(rest[1].second["audio"].get<std::string>()).value(), "MP3");
  EXPECT_EQ(rest[2].first, "done");
  EXPECT_EQ(rest[2].second, Json::object());
}

// The client hangs up while the model is still thinking: the model call ends
// at once, while the relay is still holding its answer back.
TEST_F(VoiceStreamTest, AClientThatHangsUpEndsTheModelCall) {
  // Shared with the relay's handler, which may still run after this body.
  auto arrived = std::make_shared<Latch>(), release = std::make_shared<Latch>();
  relay.on(kVoicePath, [arrived, release](const RecordedRequest&) {
    arrived->open();
    release->wait();
    return answer("too late");
  });
  // However this body ends, the held-back answer is let go, so the relay
  // can stop instead of waiting for it.
  struct Releaser {
    std::shared_ptr<Latch> latch;
    ~Releaser() { latch->open(); }
  } releaser{release};
  auto s = openVoice();
  ASSERT_TRUE(s);
  ASSERT_TRUE(arrived->wait());
  s.reset();
  bool endedFirst = streamEnded.wait();
  release->open();
  EXPECT_TRUE(endedFirst);
  EXPECT_EQ(relay.requestsTo(kVoicePath).size(), 1u);
}

}  // namespace
}  // namespace tarvik
