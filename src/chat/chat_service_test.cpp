// Step titles and details, the conversation form, the endpoint rule and the
// stream client against a scripted fake gateway.
#include "chat/chat_service.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "fake_server.h"
#include "silent_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;

// Each case checks both the in-progress and the finished title; names are trimmed and matched
// without case, and unparseable arguments fall back to generic wording.
TEST(FriendlyToolTitle, ActiveAndDoneTitles) {
  struct Case {
    std::string name, args, active, done;
  } cases[] = {
      {"read_file", R"({"path":"src/a.go"})", "Reading src/a.go…", "Read src/a.go"},
      {" Read_File ", "not json", "Reading file…", "Read file"},
      {"web_fetch", R"({"url":"https://example.com/x?y=1"})", "Reading example.com…",
       "Read example.com"},
      {"web_fetch", R"({"url":"example.org#top"})", "Reading example.org…", "Read example.org"},
      {"web_fetch", "{}", "Reading page…", "Read page"},
      {"list_files", R"({"path":"."})", "Listing the workspace…", "Listed the workspace"},
      {"list_files", R"({"path":"docs"})", "Listing docs…", "Listed docs"},
      {"web_search", R"({"q":"  go   release  "})", "Searching: go release…",
       "Searched: go release"},
      {"web_search", R"({"query":null,"search_query":"x"})", "Searching: x…", "Searched: x"},
      {"web_search", "{}", "Searching: the web…", "Searched: the web"},
      {"web_search", R"({"query":")" + std::string(50, 'q') + R"("})",
       "Searching: " + std::string(48, 'q') + "……", "Searched: " + std::string(48, 'q') + "…"},
      {"write_file", R"({"path":"index.html"})", "Writing index.html…", "Saved index.html"},
      {"delete_file", R"({"path":"old.txt"})", "Deleting old.txt…", "Deleted old.txt"},
      {"bash", R"({"command":"make   test"})", "Running: make test", "Ran: make test"},
      {"Run_Command", "{}", "Running: Run_Command", "Ran: Run_Command"},
      {"create_zip", "{}", "Creating ZIP archive…", "ZIP archive ready"},
      {"transcribe_audio", "{}", "Transcribing audio…", "Audio transcribed"},
      {"My_Tool", "{}", "My_Tool…", "My_Tool finished"},
  };
  // The name and arguments are printed with a failure so the broken case can be found in the
  // table.
  for (auto& c : cases) {
    EXPECT_EQ(friendlyToolTitle(c.name, c.args, false), c.active) << c.name << " " << c.args;
    EXPECT_EQ(friendlyToolTitle(c.name, c.args, true), c.done) << c.name << " " << c.args;
  }
}

// Builds long multi-byte strings for the case that hits the byte limit after the character limit.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Apart from the name, only the content and the error flag vary between cases.
TEST(FriendlyToolDetail, FromTheResult) {
  auto ok = [](std::string content) { return ToolResult{"c1", "", std::move(content), false, ""}; };
  auto err = [](std::string content) { return ToolResult{"c1", "", std::move(content), true, ""}; };
  struct Case {
    std::string name;
    ToolResult result;
    std::string detail;
  } cases[] = {
      {"read_file", ok(R"({"content":"","path":"a"})"), "File is empty"},
      {"read_file", ok(R"({"content":"héllo","path":"a"})"), "5 chars read"},
      {"web_fetch", ok("héllo"), "Fetched 5 chars"},
      // Bytes that are not UTF-8 count one character each.
      {"web_fetch",
       ok("\x80\x80"
          "ab\xE2\x82"),
       "Fetched 6 chars"},
      {"list_files", ok(R"({"files":["a","b","c"],"path":""})"), "3 entries"},
      {"web_search", ok(R"([{"title":"t","url":"u","snippet":"s"}])"), "Found 1 results"},
      {"write_file", ok(R"({"absPath":"/w/a.txt","bytes":"12","path":"a.txt"})"),
       "12 bytes → /w/a.txt"},
      {"write_file", ok(R"({"absPath":"/w/a.txt"})"), "? bytes → /w/a.txt"},
      {"shell", ok(R"({"exitCode":2,"output":"né"})"), "Exit code 2 · 2 chars of output"},
      {"write_file", err(""), "failed"},
      {"write_file", err("disk   full"), "disk full"},
      {"generate_image", ok(std::string(150, 'x')), std::string(140, 'x') + "…"},
      // 150 two-byte characters: 140 kept, then cut at 160 bytes.
      {"generate_image", ok(repeat("é", 150)), repeat("é", 80) + "…"},
  };
  // Each case's content is printed with a failure to tell similar cases apart.
  for (auto& c : cases)
    EXPECT_EQ(friendlyToolDetail(c.name, c.result), c.detail) << c.name << " " << c.result.content;
}

// Covers role normalization: "System" is dropped whatever its case, an empty role becomes "user",
// " Assistant " is trimmed and lowercased, and its thinking becomes "reasoning".
TEST(BuildConversation, RolesAttachmentsAndReasoning) {
  ChatMessage sys;
  sys.role = "System";
  sys.content = "ignored";
  ChatMessage user;
  user.role = "";
  user.content = "see file";
  user.attachments.push_back(Attachment{});
  user.attachments.back().name = "notes.txt";
  user.attachments.back().content = "line";
  ChatMessage bot;
  bot.role = " Assistant ";
  bot.content = "ok";
  bot.thinking = "hmm";
  Json conv = buildConversation("PROMPT", {sys, user, bot});
  // Three messages: the prompt, the user message and the assistant one, with the history's system
  // message gone.
  ASSERT_EQ(conv.size(), 3u) << conv.dump();
  EXPECT_EQ(conv[0], Json({{"content", "PROMPT"}, {"role", "system"}}));
  EXPECT_EQ(conv[1],
            Json({{"content",
                   "see file\n\n--- Attached file: notes.txt ---\nline\n--- end of notes.txt ---"},
                  {"role", "user"}}));
  EXPECT_EQ(conv[2], Json({{"content", "ok"}, {"reasoning", "hmm"}, {"role", "assistant"}}));
}

// A base ending in "/v1/" gets "chat/completions"; a bare host gets "/v1/chat/completions"; a host
// under the relay suffix from the environment keeps its own path, with the doubled slashes
// dropped.
TEST(CompletionEndpoint, PathRule) {
  fakes::ScopedEnv env;
  env.set("TARVIK_RELAY_HOST_SUFFIX", ".relay.test");
  EXPECT_EQ(completionEndpoint("https://a.example/v1/"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(completionEndpoint("https://a.example"), "https://a.example/v1/chat/completions");
  EXPECT_EQ(completionEndpoint("https://gw.relay.test/api//"),
            "https://gw.relay.test/api/chat/completions");
}

// The fake gateway answers each completion request with the next scripted response; the mutex
// guards next and script, since the handler may run on the server's thread.
class StreamOneTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer gw;
  std::vector<FakeResponse> script;
  size_t next = 0;
  std::mutex mu;

  void SetUp() override {
    gw.on("/v1/chat/completions", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(mu);
      // Past the end the last response repeats: with two scripted, the third request gets the
      // second again.
      return script[std::min(next++, script.size() - 1)];
    });
  }
  // Points at the fake gateway with key "main-key", so the tests can check which credential a
  // request carried.
  ModelConfig model() {
    ModelConfig m;
    m.model = "m";
    m.apiKey = "main-key";
    m.apiBaseUrl = gw.baseUrl();
    m.label = "Label";
    return m;
  }
  // Each string goes out as its own chunk of an event stream, so parsing across chunk borders is
  // exercised.
  static FakeResponse sse(std::vector<std::string> lines) {
    FakeResponse r;
    r.contentType = "text/event-stream";
    r.chunks = std::move(lines);
    return r;
  }
  static FakeResponse status(int code, std::string body) {
    FakeResponse r;
    r.status = code;
    r.body = std::move(body);
    return r;
  }
};

// Silence until the header deadline is told apart from the other ways a
// request fails before its answer begins.
TEST_F(StreamOneTest, SilenceUntilTheHeaderDeadlineIsToldApart) {
  using std::chrono::milliseconds;
  Json msgs = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  fakes::SilentServer silent;
  // The port of a server already destroyed, so connecting to it is refused.
  int refusing;
  {
    fakes::SilentServer gone;
    refusing = gone.port();
  }
  struct Case {
    const char* name;
    std::string base;
    milliseconds callerDeadline;  // 0: none
    bool silent;
  } cases[] = {
      {"silent endpoint", silent.baseUrl(), milliseconds(0), true},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(refusing), milliseconds(0), false},
      {"the caller's deadline", silent.baseUrl(), milliseconds(200), false},
  };
  for (auto& c : cases) {
    ModelConfig m = model();
    m.apiBaseUrl = c.base;
    // Only the silent case gets a 200 ms header deadline; the others get 5 s, so the refused
    // connection or the caller's own 200 ms deadline ends them first.
    milliseconds headers = c.silent ? milliseconds(200) : milliseconds(5000);
    Context ctx = c.callerDeadline.count() > 0
                      ? Context::withTimeout(Context::background(), c.callerDeadline)
                      : Context::background();
    StreamResult r = streamOne(ctx, msgs, "normal", false, m, {}, kStreamIdleTimeout, headers);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.silent, c.silent) << c.name << ": " << r.error->message();
    // All three failures share one message prefix; only the silent flag tells them apart.
    EXPECT_TRUE(r.error->message().starts_with("couldn't reach the Tarvik Ai API center: "))
        << c.name << ": " << r.error->message();
  }
  // The silent server saw two requests, from the first and third cases; the refused port got none.
  EXPECT_EQ(silent.received().size(), 2u);
}

TEST_F(StreamOneTest, StatusErrorsAndBackupCredential) {
  Json msgs = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  // The 300-byte body appears in the message cut to 200 characters plus "…".
  script = {status(401, std::string(300, 'b'))};
  StreamResult r = streamOne(Context(), msgs, "normal", false, model(), {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "the Tarvik Ai API center returned 401 Unauthorized: " + std::string(200, 'b') + "…");

  // 401 with a backup credential: posted once more with it.
  next = 0;
  script = {status(401, "no"), sse({"data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}\n\n",
                                    "data: [DONE]\n\n"})};
  ModelConfig m = model();
  m.backupApiKey = "backup-key";
  r = streamOne(Context(), msgs, "normal", false, m, {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.content, "hello");
  auto reqs = gw.requestsTo("/v1/chat/completions");
  // Three requests: one from the first call and two from this one, as the list was not cleared in
  // between.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer main-key");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer backup-key");
  // The second try posts the same body, only with the backup key.
  EXPECT_EQ(reqs[2].body, reqs[1].body);

  // 429 is never retried with the backup credential; 400 is not either.
  gw.clearRequests();
  next = 0;
  script = {status(429, "")};
  r = streamOne(Context(), msgs, "normal", false, m, {});
  // With no Retry-After header in the 429, the message asks for a 60-second wait.
  EXPECT_EQ(r.error->message(),
            "This model is rate-limited. Please wait 60 seconds and try again.");
  next = 0;
  script = {status(400, "bad")};
  r = streamOne(Context(), msgs, "normal", false, m, {});
  EXPECT_EQ(r.error->message(), "the Tarvik Ai API center returned 400 Bad Request: bad");
  // One request each for the 429 and the 400: neither was retried with the backup key.
  EXPECT_EQ(gw.requestsTo("/v1/chat/completions").size(), 2u);

  // A local server taking no key: the request goes out without Authorization.
  m.apiKey = "  ";
  m.backupApiKey.clear();
  gw.clearRequests();
  next = 0;
  // The stream ends without "[DONE]" and still succeeds.
  script = {sse({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"})};
  r = streamOne(Context(), msgs, "normal", false, m, {});
  EXPECT_FALSE(r.error) << r.error->message();
  reqs = gw.requestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "");
}

// The whole answer arrives in "message" beside an empty delta, yet reaches onDelta in several
// pieces; comment and event lines are skipped, usage is reported and text after "[DONE]" is
// dropped.
TEST_F(StreamOneTest, WholeAnswerInMessageUsageAndDone) {
  std::string answer;
  for (int i = 0; i < 60; ++i) answer += "word" + std::to_string(i) + " ";
  Json chunk = Json::object();
  chunk["choices"] =
      Json::array({Json{{"delta", Json::object()}, {"message", Json{{"content", answer}}}}});
  script = {
      sse({": comment\n", "event: x\n", "data: " + chunk.dump() + "\n\n",
           "data: "
           "{\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,\"total_"
           "tokens\":7}}\n\n",
           "data: [DONE]\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n"})};
  std::vector<std::string> deltas;
  std::vector<int64_t> usage;
  StreamCallbacks cb;
  cb.onDelta = [&](const std::string& t) { deltas.push_back(t); };
  cb.onUsage = [&](int64_t p, int64_t c, int64_t t) { usage = {p, c, t}; };
  // This call, in mode "Advanced" and as a final round, must send max_tokens 32768 and no "tools"
  // field.
  StreamResult r = streamOne(Context(), Json::array(), "Advanced", true, model(), cb);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(trim(r.content), trim(answer));
  EXPECT_GT(deltas.size(), 3u);
  std::string all;
  for (auto& d : deltas) all += d;
  EXPECT_EQ(all, r.content);
  EXPECT_EQ(all.find("after"), std::string::npos);
  EXPECT_EQ(usage, (std::vector<int64_t>{3, 4, 7}));
  Json body = *parseJSON(gw.requestsTo("/v1/chat/completions")[0].body);
  EXPECT_EQ(body["max_tokens"], 32768);
  EXPECT_FALSE(body.contains("tools"));
}

// One SSE event carrying a text delta.
std::string contentChunk(const std::string& t) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", t}}}}})}}.dump() +
         "\n\n";
}

// A gateway that fails after answering 200 says why inside the stream; that
// reason is the error, not an empty answer.
TEST_F(StreamOneTest, AnErrorInsideTheStreamKeepsTheGatewaysReason) {
  // The error event uses "data:" without a space and CRLF endings, and it must still be parsed.
  script = {sse({contentChunk("Hel"),
                 "data:{\"error\":{\"message\":\"quota exceeded for this "
                 "key\",\"type\":\"insufficient_quota\"}}\r\n\r\n",
                 contentChunk("lo")})};
  StreamResult r = streamOne(Context(), Json::array(), "normal", false, model(), {});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.reportedInStream);
  EXPECT_EQ(r.error->message(),
            "the Tarvik Ai API center reported an error: insufficient_quota: quota exceeded for "
            "this key");
  // Text streamed before the error is kept in the result.
  EXPECT_EQ(r.content, "Hel");

  // "error": null rides along with ordinary chunks on some gateways.
  script = {sse({"data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"fine\"}}]}\n\n",
                 "data: [DONE]\n\n"})};
  next = 0;
  StreamResult ok = streamOne(Context(), Json::array(), "normal", false, model(), {});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.content, "fine");
}

TEST_F(StreamOneTest, ToolCallsFromEachStageAndTruncation) {
  // A bare JSON call inside a thought is lifted before the think split; an
  // XML-style call inside a thought stays thinking text.
  script = {sse({contentChunk("<think>plan <tool_call>x</tool_call> then "),
                 contentChunk("{\"name\":\"web_search\",\"args\":{\"query\":\"go\"}}</think>Done."),
                 "data: [DONE]\n\n"})};
  std::string thinking;
  StreamCallbacks cb;
  cb.onThink = [&](const std::string& t) { thinking += t; };
  StreamResult r = streamOne(Context(), Json::array(), "normal", false, model(), cb);
  ASSERT_FALSE(r.error);
  // Only the bare JSON call inside the thought counts; the XML-style one stays in the thinking
  // text.
  ASSERT_EQ(r.toolCalls.size(), 1u);
  EXPECT_EQ(r.toolCalls[0].name, "web_search");
  EXPECT_NE(thinking.find("<tool_call>"), std::string::npos) << thinking;
  // Only the text after "</think>" is the visible answer.
  EXPECT_EQ(r.content, "Done.");
  EXPECT_FALSE(r.truncated);

  // Native arguments cut inside a string: truncated, the call still returned.
  next = 0;
  // The arguments stop inside the content string, as when the output limit cuts a write.
  Json tc = Json{{"index", 0},
                 {"id", "call_9"},
                 {"type", "function"},
                 {"function", Json{{"name", "write_file"},
                                   {"arguments", "{\"path\":\"a.txt\",\"content\":\"hal"}}}};
  Json chunk =
      Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({tc})}}}}})}};
  script = {sse({"data: " + chunk.dump() + "\n\n", "data: [DONE]\n\n"})};
  r = streamOne(Context(), Json::array(), "normal", false, model(), {});
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.toolCalls.size(), 1u);
  EXPECT_EQ(r.toolCalls[0].id, "call_9");
  // The call counts as truncated even though the stream ended with "[DONE]".
  EXPECT_TRUE(r.truncated);
}

}  // namespace
}  // namespace tarvik
