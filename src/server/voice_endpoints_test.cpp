// The voice exchange against a fake voice relay, fake speech services and a
// fake search engine, through the API's streamed answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/crypto.h"
#include "core/text.h"
#include "fake_server.h"
#include "server/api.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

// Must match the server's path, since the fake relay answers chat calls only on this route.
constexpr const char* kVoicePath = "/kelvra/voice/v1/chat/completions";
constexpr const char* kGeminiPath = "/tts/models/gemini-2.5-flash-preview-tts:generateContent";
constexpr const char* kGroqPath = "/groq/openai/v1/audio/speech";
// Set as the deployment token; the echoed-credential case expects it to come back as "[redacted]".
constexpr const char* kToken = "voice-token-0123456789-abcdefghijklmnopqrstuvwxyzABCD";

struct Event {
  std::string name;
  Json data;
};

// Records every write. With open set to false, it still records but reports each write as failed,
// the same as a page that has gone.
class CollectSink : public StreamSink {
 public:
  bool write(std::string_view data) override {
    text.append(data);
    return open;
  }
  std::string text;
  bool open = true;
};

// Splits what the endpoint wrote into events; every event must be exactly
// "event: NAME\ndata: JSON\n\n".
std::vector<Event> splitEvents(const std::string& text) {
  std::vector<Event> out;
  size_t at = 0;
  // Each pass consumes one "\n\n"-terminated block; a failed EXPECT records the problem and the
  // loop goes on checking the rest.
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "unterminated event in: " << text;
    if (end == std::string::npos) break;
    std::string block = text.substr(at, end - at);
    at = end + 2;
    size_t nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos &&
                block.compare(nl + 1, 6, "data: ") == 0)
        << block;
    if (nl == std::string::npos) continue;
    // nl + 7 skips the newline and "data: " (7 bytes), leaving the JSON.
    auto data = parseJSON(block.substr(nl + 7));
    EXPECT_TRUE(data) << block;
    // substr(7, ...) skips "event: " (7 bytes) to get the name. Unparsable data is kept as a null
    // Json so that the event count still lines up.
    out.push_back({block.substr(7, nl - 7), data ? *data : Json()});
  }
  return out;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> n;
  for (auto& e : events) n.push_back(e.name);
  return n;
}

// A relay answer with text and, optionally, native tool calls.
std::string modelAnswer(const std::string& content, Json toolCalls = nullptr) {
  // "tool_calls" is added only when calls are given. The body has the relay's shape, with a single
  // choice at index 0.
  Json msg = {{"role", "assistant"}, {"content", content}};
  if (!toolCalls.is_null()) msg["tool_calls"] = toolCalls;
  return Json{{"choices", Json::array({{{"index", 0}, {"message", msg}}})}}.dump();
}

// Arguments are sent as a JSON-encoded string, as native tool calls carry them.
Json nativeCall(const std::string& id, const std::string& name, const Json& args) {
  return {
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}

FakeResponse json(int status, std::string body) {
  FakeResponse f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// Each test gets an isolated app directory and environment, plus two fake HTTP servers that the
// deployment settings point at.
class VoiceTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer relay;     // the voice relay and the media relay
  FakeServer services;  // search, pages, Google and StreamElements speech
  API api{ApiServices{}};

  void SetUp() override {
    // The voice relay base URL is given with a trailing slash, while the media relay's is not.
    iso.env().set("TARVIK_VOICE_RELAY_BASE_URL", relay.baseUrl() + "/");
    iso.env().set("TARVIK_VOICE_RELAY_TOKEN", kToken);
    iso.env().set("TARVIK_MEDIA_RELAY_BASE_URL", relay.baseUrl());
    iso.env().set("TARVIK_GROQ_API_KEY", "groq-key");
    for (const char* key :
         {"TARVIK_SEARCH_BASE_URL", "TARVIK_GOOGLE_TTS_BASE_URL", "TARVIK_STREAMELEMENTS_BASE_URL"})
      iso.env().set(key, services.baseUrl());
    // The speech-engine command names a path that does not exist.
    iso.env().set("TARVIK_SPEECH_ENGINE_COMMAND", "/nonexistent/speech-engine");
    // English answers are spoken by Google in one chunk unless a test says
    // otherwise.
    services.on("/translate_tts", [](const RecordedRequest& r) {
      FakeResponse f;
      f.contentType = "audio/mpeg";
      f.body = "MP3[" + r.param("q") + "]";
      return f;
    });
    // The search fake returns one result whose URL ends with the query, so results can be traced
    // back to the query that produced them.
    services.on("/html/", [](const RecordedRequest& r) {
      FakeResponse f;
      f.contentType = "text/html";
      f.body = fakes::ddgResultsPage({{"https://news.example/" + r.param("q"), "Result <b>one</b>",
                                       "The match ended 2-1 on Sunday.", true}});
      return f;
    });
  }

  ApiResponse post(const Json& body) {
    ApiRequest r;
    r.method = "POST";
    r.path = "/api/voice";
    r.body = body.dump();
    // Goes through the API's handler, with the same routing the server uses.
    return api.Handler(r);
  }

  // Posts a voice request and runs its whole stream.
  std::vector<Event> exchange(Json body = Json::object()) {
    // A tiny WAV is the default recording; tests that check the recording pass their own.
    if (!body.contains("audio")) body["audio"] = base64Encode(fakes::tinyWav());
    ApiResponse r = post(body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "text/event-stream");
    EXPECT_TRUE(r.stream);
    if (!r.stream) return {};
    CollectSink sink;
    r.stream(sink);
    return splitEvents(sink.text);
  }

  std::vector<Json> relayBodies() {
    std::vector<Json> out;
    // The chat-call bodies in the order the relay received them; the chunked-speech and TTS
    // requests on other routes are not included.
    for (auto& r : relay.requestsTo(kVoicePath)) out.push_back(*parseJSON(r.body));
    return out;
  }
};

// The relay refuses the tools array; the same round is asked again without
// it, the model then calls web_search in a fenced block, and the rest of the
// exchange goes on without tools. The fenced call reaches the search engine
// and its result goes back as a user message.
TEST_F(VoiceTest, ThePageLearnsBeforeSpeakingWhetherAnAnswerCanCome) {
  ApiRequest r;
  r.method = "GET";
  r.path = "/api/voice";
  // The GET answers from settings alone; the relay is asserted below to have received nothing.
  EXPECT_EQ(*parseJSON(api.Handler(r).body), Json::parse(R"({"available":true})"));
  iso.env().set("TARVIK_VOICE_RELAY_BASE_URL", "");
  Json j = *parseJSON(api.Handler(r).body);
  EXPECT_EQ(j["available"], false);
  EXPECT_NE(j["missing"].get<std::string>().find("voice relay"), std::string::npos) << j;
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(VoiceTest, ToolsRefusedAreRetriedWithoutAndAFencedCallIsRun) {
  // Atomic because the fake server may run the handler on its own threads.
  std::atomic<int> calls{0};
  relay.on(kVoicePath, [&](const RecordedRequest& r) {
    int n = ++calls;
    // Any body with "tools" is refused. So call 1 gets a 400, call 2 (the retry without tools)
    // gets the fenced search, and call 3 gets the final answer.
    if (parseJSON(r.body)->contains("tools"))
      return json(400, R"({"error":"tools are not supported"})");
    if (n == 2)
      return json(
          200, modelAnswer(
                   "Let me look.\n```tool_call\n{\"name\": \"web_search\", \"args\": {\"query\": "
                   "\"match result\"}}\n```"));
    return json(200, modelAnswer("It ended two to one."));
  });
  auto events = exchange();
  EXPECT_EQ(names(events), (std::vector<std::string>{"searching", "text", "audio", "done"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].data, Json::parse(R"({"query":"match result","tool":"web_search"})"));
  EXPECT_EQ(trim(events[1].data["text"].get<std::string>()), "It ended two to one.");
  // The audio is the Google fake's echo of the answer text, so English went to Google in a single
  // chunk.
  EXPECT_EQ(base64Decode(events[2].data["audio"].get<std::string>()).value(),
            "MP3[It ended two to one.]");
  EXPECT_EQ(events[3].data, Json::object());

  auto bodies = relayBodies();
  // One refused call, its retry, and round two, in that order.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0].contains("tools"));
  EXPECT_FALSE(bodies[1].contains("tools"));
  EXPECT_FALSE(bodies[2].contains("tools"));
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "web_search");
  EXPECT_EQ(bodies[0]["tools"][1]["function"]["name"], "web_fetch");
  EXPECT_EQ(bodies[0]["tools"][1]["function"]["parameters"]["required"], Json::array({"url"}));
  // Round two: the model's answer as it was, then the search result.
  const Json& m = bodies[2]["messages"];
  ASSERT_GE(m.size(), 2u);
  // The last two messages of round two are the model's fenced reply and its search result.
  const Json& assistant = m[m.size() - 2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_TRUE(assistant["content"].get<std::string>().starts_with("Let me look.\n```tool_call"));
  // Fenced calls are plain text, so the assistant message carries no tool_calls.
  EXPECT_FALSE(assistant.contains("tool_calls"));
  const Json& result = m.back();
  EXPECT_EQ(result["role"], "user");
  std::string resultText = result["content"];
  EXPECT_TRUE(resultText.starts_with("Result of web_search: [")) << resultText;
  EXPECT_NE(resultText.find("https://news.example/match result"), std::string::npos) << resultText;
  // Exactly one search ran for the one fenced call.
  EXPECT_EQ(services.requestsTo("/html/").size(), 1u);

  // What every call carries.
  for (auto& r : relay.requestsTo(kVoicePath)) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("x-client-id").empty());
  }
  EXPECT_EQ(bodies[0]["model"], "stepaudio-2.5-chat");
  EXPECT_EQ(bodies[0]["temperature"], 0.6);
  EXPECT_EQ(bodies[0]["max_tokens"], 2048);
}

// Native calls go back as an assistant message with its calls and one tool
// message per call; a web_fetch shows its URL as the query. A fence in the
// final answer is not spoken or shown.
TEST_F(VoiceTest, NativeCallsGoBackAsToolMessages) {
  services.on("/article",
              [](const RecordedRequest&) { return fakes::htmlResponse("<p>Rain all week.</p>"); });
  std::string url = services.baseUrl() + "/article";
  std::atomic<int> calls{0};
  relay.on(kVoicePath, [&](const RecordedRequest&) {
    // Call 1 returns a native web_fetch with empty content; call 2 returns the final answer.
    if (++calls == 1)
      return json(200,
                  modelAnswer("", Json::array({nativeCall("c7", "web_fetch", {{"url", url}})})));
    return json(200, modelAnswer("Rain all week.\n```memory\nlikes weather\n```"));
  });
  auto events = exchange();
  EXPECT_EQ(names(events), (std::vector<std::string>{"searching", "text", "audio", "done"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].data["tool"], "web_fetch");
  EXPECT_EQ(events[0].data["query"], url);
  EXPECT_EQ(trim(events[1].data["text"].get<std::string>()), "Rain all week.");

  auto bodies = relayBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Tools were never refused, so round two still offers them.
  EXPECT_TRUE(bodies[1].contains("tools"));
  const Json& m = bodies[1]["messages"];
  const Json& assistant = m[m.size() - 2];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "c7");
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["name"], "web_fetch");
  // The tool message pairs the call id with the fetched page's text.
  EXPECT_EQ(m.back(),
            Json::parse(R"({"role":"tool","tool_call_id":"c7","content":"Rain all week."})"));
}

// A model that keeps searching is stopped after three calls with the
// empty-response error, and no "done".
TEST_F(VoiceTest, ThreeSearchRoundsEndInTheEmptyResponseError) {
  std::atomic<int> calls{0};
  // Each answer asks for a new search, "q1", "q2" and "q3", so the rounds can be told apart.
  relay.on(kVoicePath, [&](const RecordedRequest&) {
    int n = ++calls;
    return json(200, modelAnswer("Searching.",
                                 Json::array({nativeCall("s" + std::to_string(n), "web_search",
                                                         {{"query", "q" + std::to_string(n)}})})));
  });
  auto events = exchange();
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"searching", "searching", "searching", "error"}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].data["query"], "q3");
  EXPECT_EQ(events[3].data,
            Json::parse(R"({"error":"the voice model returned an empty response"})"));
  // No fourth model call is made after the third round's search.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(services.requestsTo("/html/").size(), 3u);
}

// Every way a model call can fail ends the exchange with one "error" event.
TEST_F(VoiceTest, FailedModelCallsEndWithOneError) {
  // error is the expected message, or its prefix when prefix is set; calls is the expected number
  // of relay calls.
  struct Case {
    const char* what;
    std::function<FakeResponse(int call, const Json& body)> answer;
    std::string error;  // expected text, or its beginning when `prefix`
    bool prefix;
    int calls;
  } cases[] = {
      {"server error",
       [](int, const Json&) { return json(500, "overloaded " + std::string(400, 'x')); },
       "voice model returned 500 Internal Server Error: overloaded " + std::string(289, 'x'), false,
       1},
      {"400 without tools too",
       [](int, const Json&) { return json(400, R"({"error":"bad audio"})"); },
       R"(voice model returned 400 Bad Request: {"error":"bad audio"})", false, 2},
      {"400 in the second round is not retried",
       [](int n, const Json&) {
         // Round one returns a native search, so the 400 arrives in round two with tools still on.
         // It is reported, not retried: 2 calls.
         return n == 1 ? json(200, modelAnswer("", Json::array({nativeCall("a", "web_search",
                                                                           {{"query", "x"}})})))
                       : json(400, "no");
       },
       "voice model returned 400 Bad Request: no", false, 2},
      {"not JSON", [](int, const Json&) { return json(200, "<html>"); },
       "failed to parse voice response: ", true, 1},
      {"no choices", [](int, const Json&) { return json(200, R"({"choices":[]})"); },
       "no choices in voice response", false, 1},
      {"blank answer", [](int, const Json&) { return json(200, modelAnswer("  \n")); },
       "the voice model returned an empty response", false, 1},
      {"the credential echoed back",
       [](int, const Json&) { return json(401, std::string("bad key ") + kToken); },
       "voice model returned 401 Unauthorized: bad key [redacted]", false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests and the call counter are reset and the handler is replaced for each case, so counts
    // don't carry over.
    relay.clearRequests();
    std::atomic<int> calls{0};
    relay.on(kVoicePath,
             [&](const RecordedRequest& r) { return c.answer(++calls, *parseJSON(r.body)); });
    auto events = exchange();
    ASSERT_EQ(names(events).back(), "error");
    std::string text = events.back().data["error"];
    if (c.prefix)
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    else
      EXPECT_EQ(text, c.error);
    EXPECT_EQ(calls.load(), c.calls);
    for (auto& e : events) EXPECT_NE(e.name, "done");
  }

  // A base URL that doesn't reach the fake relay makes the fetch itself fail, which gets the
  // "couldn't reach" prefix.
  iso.env().set("TARVIK_VOICE_RELAY_BASE_URL", "http://127.0.0.1:1");
  auto events = exchange();
  ASSERT_EQ(names(events), std::vector<std::string>{"error"});
  EXPECT_TRUE(
      events[0].data["error"].get<std::string>().starts_with("couldn't reach the voice model: "));
  iso.env().unset("TARVIK_VOICE_RELAY_BASE_URL");
  // With the setting unset, the message names the missing deployment setting.
  events = exchange();
  ASSERT_EQ(names(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0].data["error"],
            "couldn't reach the voice model: voice relay is not configured (deployment setting "
            "\"voice_relay_base_url\")");
}

// What the model is given: memories first, then the voice instructions, the
// conversation without its "system" messages (other fields dropped), and the
// recording last.
TEST_F(VoiceTest, MessagesCarryMemoriesConversationAndTheRecording) {
  relay.on(kVoicePath, [](const RecordedRequest&) { return json(200, modelAnswer("Hi.")); });
  std::string audio = base64Encode(fakes::tinyWav(16));
  // Includes a "system" message that is dropped, a "System" one that is kept, and extra fields on
  // a user message that are left out.
  exchange({{"audio", audio},
            {"memories", Json::array({"Lives in Shiraz", "Likes tea"})},
            {"installId", "ignored"},
            {"messages", Json::array({{{"role", "system"}, {"content", "dropped"}},
                                      {{"role", "user"},
                                       {"content", "hello"},
                                       {"thinking", "x"},
                                       {"attachments", Json::array()}},
                                      {{"role", "System"}, {"content", "kept"}},
                                      {{"role", "assistant"}, {"content", "hi there"}}})}});
  auto bodies = relayBodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& m = bodies[0]["messages"];
  // Six messages: the memory note, the instructions, three kept history messages, and the
  // recording.
  ASSERT_EQ(m.size(), 6u) << m.dump();
  EXPECT_EQ(
      m[0],
      Json::parse(
          R"({"role":"system","content":"What you know about the user:\nLives in Shiraz\n- Likes tea"})"));
  EXPECT_EQ(m[1]["role"], "system");
  std::string sys = m[1]["content"];
  for (const char* part : {"Tarvik Ai", "web_search", "tool_call", "Persian"})
    EXPECT_NE(sys.find(part), std::string::npos) << part;
  // The current year is computed the way todayText does, from local time, and ", YEAR" is expected
  // in the instructions.
  char year[8];
  std::time_t now = std::time(nullptr);
  std::strftime(year, sizeof year, "%Y", std::localtime(&now));
  EXPECT_NE(sys.find(std::string(", ") + year), std::string::npos) << sys;
  EXPECT_EQ(m[2], Json::parse(R"({"role":"user","content":"hello"})"));
  EXPECT_EQ(m[3], Json::parse(R"({"role":"System","content":"kept"})"));
  EXPECT_EQ(m[4], Json::parse(R"({"role":"assistant","content":"hi there"})"));
  EXPECT_EQ(
      m[5],
      (Json{{"role", "user"},
            {"content", Json::array({{{"type", "input_audio"},
                                      {"input_audio", {{"data", audio}, {"format", "wav"}}}}})}}));

  // No memories: no memory message.
  relay.clearRequests();
  exchange();
  bodies = relayBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Without memories, only the instructions and the recording are sent.
  EXPECT_EQ(bodies[0]["messages"].size(), 2u);
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("Tarvik Ai"),
            std::string::npos);
}

// The answer's language picks the speech chain: Persian tries the relay's
// Gemini voice, then Groq's "abdullah", then Google in Persian; other
// languages go to Google with their own code; the general chain is last.
TEST_F(VoiceTest, AnswersAreSpokenThroughTheChainOfTheirLanguage) {
  const std::string persian = "امروز هوا آفتابی است.";
  const std::string russian = "Сегодня солнечно.";
  // The four flags choose which speech fakes succeed. path lists the services asked, in order.
  // When Google fails, it is asked twice, once for the chunked call and once inside the general
  // chain, before StreamElements.
  struct Case {
    const char* what;
    std::string answer;
    bool geminiWorks, groqWorks, googleWorks, streamElementsWorks;
    std::string audio;  // expected decoded audio; "" for no audio event
    std::vector<std::string> path;
  } cases[] = {
      {"persian, gemini", persian, true, true, true, true, "GEMINI", {"gemini"}},
      {"persian, groq", persian, false, true, true, true, "GROQ", {"gemini", "groq"}},
      {"persian, google",
       persian,
       false,
       false,
       true,
       true,
       "MP3[" + persian + "]",
       {"gemini", "groq", "google:fa"}},
      {"english, google",
       "It is sunny.",
       true,
       true,
       true,
       true,
       "MP3[It is sunny.]",
       {"google:en"}},
      {"russian, google", russian, true, true, true, true, "MP3[" + russian + "]", {"google:ru"}},
      {"english, the general chain",
       "It is sunny.",
       true,
       true,
       false,
       true,
       "SE-AUDIO",
       {"google:en", "google:en", "streamelements"}},
      {"nothing speaks",
       "It is sunny.",
       false,
       false,
       false,
       false,
       "",
       {"google:en", "google:en", "streamelements"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> path;
    std::mutex mu;
    // Guarded by a mutex because the fake servers may run handlers on their own threads.
    auto note = [&](std::string s) {
      std::lock_guard l(mu);
      path.push_back(std::move(s));
    };
    relay.on(kVoicePath, [&](const RecordedRequest&) { return json(200, modelAnswer(c.answer)); });
    relay.on(kGeminiPath, [&](const RecordedRequest&) {
      note("gemini");
      return c.geminiWorks
                 ? json(200, fakes::geminiAudioAnswer("audio/wav", base64Encode("GEMINI")))
                 : json(500, "down");
    });
    relay.on(kGroqPath, [&](const RecordedRequest& r) {
      // The first candidate speaks with "abdullah"; the rest are Groq's own.
      if (path.empty() || path.back() != "groq") {
        EXPECT_EQ((*parseJSON(r.body))["voice"], "abdullah");
        note("groq");
      }
      // A failing Groq answer is a 500, and a working one is tagged as WAV audio.
      FakeResponse f = c.groqWorks ? json(200, "GROQ") : json(500, "down");
      if (c.groqWorks) f.contentType = "audio/wav";
      return f;
    });
    services.on("/translate_tts", [&](const RecordedRequest& r) {
      note("google:" + r.param("tl"));
      FakeResponse f = c.googleWorks ? json(200, "MP3[" + r.param("q") + "]") : json(503, "");
      f.contentType = "audio/mpeg";
      return f;
    });
    services.on("/kappa/v2/speech", [&](const RecordedRequest&) {
      note("streamelements");
      FakeResponse f = c.streamElementsWorks ? json(200, "SE-AUDIO") : json(500, "");
      f.contentType = "audio/mp3";
      return f;
    });
    auto events = exchange();
    EXPECT_EQ(path, c.path);
    // With every speech service down, the exchange still ends with "done", just without audio.
    if (c.audio.empty()) {
      EXPECT_EQ(names(events), (std::vector<std::string>{"text", "done"}));
    } else {
      ASSERT_EQ(names(events), (std::vector<std::string>{"text", "audio", "done"}));
      EXPECT_EQ(base64Decode(events[1].data["audio"].get<std::string>()).value(), c.audio);
    }
  }
}

// A long answer goes to Google in chunks of at most 180 bytes whose audio is
// joined in order.
TEST_F(VoiceTest, LongAnswersAreSpokenInShortChunks) {
  std::string answer;
  // Each sentence is 38 bytes, or 39 for two-digit numbers: 10 × 38 + 2 × 39 = 458 bytes, so more
  // than one 180-byte chunk is needed.
  for (int i = 0; i < 12; ++i)
    answer += "Sentence number " + std::to_string(i) + " says a little more. ";
  relay.on(kVoicePath, [&](const RecordedRequest&) { return json(200, modelAnswer(answer)); });
  auto events = exchange();
  ASSERT_EQ(names(events), (std::vector<std::string>{"text", "audio", "done"}));
  auto chunks = services.requestsTo("/translate_tts");
  ASSERT_GT(chunks.size(), 1u);
  std::string expected;
  // Expected audio is the echoes concatenated in request order, which shows the chunks are joined
  // in order.
  for (auto& r : chunks) {
    EXPECT_LE(r.param("q").size(), 180u);
    expected += "MP3[" + r.param("q") + "]";
  }
  EXPECT_EQ(base64Decode(events[1].data["audio"].get<std::string>()).value(), expected);
}

TEST_F(VoiceTest, BadRequestsAreRefusedBeforeTheStream) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"", "invalid body: empty body"},
      {"{\"audio\": 5}", ""},  // a type error, text from the decoder
      {"{\"audio\": \"x\", \"messages\": {}}",
       "invalid body: json: field \"messages\" is not an array"},
      {"not json", ""},
      {"{\"audio\": \"  \\n\"}", "audio is required"},
      {"{}", "audio is required"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiRequest r;
    r.method = "POST";
    r.path = "/api/voice";
    r.body = c.body;
    ApiResponse a = api.Handler(r);
    EXPECT_EQ(a.status, 400);
    // Every bad body is refused with a plain 400 and no stream; an empty expected text means only
    // the "invalid body: " prefix is checked.
    EXPECT_FALSE(a.stream);
    std::string error = (*parseJSON(a.body))["error"];
    if (c.error.empty())
      EXPECT_TRUE(error.starts_with("invalid body: ")) << error;
    else
      EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(relay.requestsTo(kVoicePath).empty());
}

// Closing the voice panel ends the request's context; the model call that is
// waiting on the relay ends with it instead of running to its own time-out.
TEST_F(VoiceTest, AnEndedRequestEndsTheModelCallAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  // The relay handler signals that the call has arrived, then holds its answer until released or
  // until 120 s pass.
  relay.on(kVoicePath, [&](const RecordedRequest&) {
    std::unique_lock l(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(l, 120s, [&] { return released; });
    return json(200, modelAnswer("too late"));
  });
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/voice";
  req.body = Json{{"audio", base64Encode(fakes::tinyWav())}}.dump();
  // A cancellable context stands for the page request, so the test can end it as a closed panel
  // would.
  req.ctx = Context::withCancel(Context::background());
  ApiResponse r = api.Handler(req);
  ASSERT_TRUE(r.stream);
  CollectSink sink;
  // The stream blocks on the relay, so it runs on another thread while this one cancels.
  auto done = std::async(std::launch::async, [&] { r.stream(sink); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return arrived; }));
  }
  // Cancelled while the relay is still holding the answer, so only cancellation can end the call
  // early.
  req.ctx.cancel();
  // The stream ends while the relay still holds its answer back.
  bool endedFirst = done.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    // Releases the relay handler so that the fake server's thread can finish.
    released = true;
  }
  cv.notify_all();
  done.wait();
  EXPECT_TRUE(endedFirst);
  auto events = splitEvents(sink.text);
  ASSERT_EQ(names(events), std::vector<std::string>{"error"});
  // The cancelled fetch surfaces as a transport failure with the "couldn't reach" prefix.
  EXPECT_TRUE(
      events[0].data["error"].get<std::string>().starts_with("couldn't reach the voice model: "));
}

// A page that has gone (writes fail) stops the exchange: no further model
// call after the failed "searching" event.
TEST_F(VoiceTest, AGonePageStopsTheExchange) {
  // Every answer asks for a search, so a stopped exchange shows up as a missing second call or a
  // missing search request.
  relay.on(kVoicePath, [](const RecordedRequest&) {
    return json(200,
                modelAnswer("", Json::array({nativeCall("a", "web_search", {{"query", "x"}})})));
  });
  ApiResponse r = post({{"audio", "UklGRg=="}});
  ASSERT_TRUE(r.stream);
  CollectSink sink;
  // Every write fails from the start. The "searching" write cancels the context, and the exchange
  // returns before the tool runs.
  sink.open = false;
  r.stream(sink);
  // One model call was made and no search reached the engine.
  EXPECT_EQ(relay.requestsTo(kVoicePath).size(), 1u);
  EXPECT_TRUE(services.requestsTo("/html/").empty());
}

}  // namespace
}  // namespace tarvik
