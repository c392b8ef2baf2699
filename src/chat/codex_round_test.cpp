// The ChatGPT route of a chat turn: the Codex round of the chat service over
// the streamed Codex endpoint (a fake), with its steps, answer text and
// result map.
#include <gtest/gtest.h>

#include "chat/chat_service.h"
#include "chat/codex_stream.h"
#include "chat/openai_sign_in.h"
#include "chat/settings.h"
#include "core/credential_store.h"
#include "fake_callback.h"
#include "fake_server.h"
#include "model_stream.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// Wall-clock seconds, the scale of expiresAt, so now() + 3600 is a session valid for an hour, well
// past the 60-second refresh margin, and no refresh request is made.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A chat turn on a "codex" model, its stream from a fake Codex endpoint.
class CodexRoundTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer signin;
  fakes::FakeCallback callbacks;
  CredentialStore secrets{iso.appDir() + "/credentials.json"};
  SettingsService settings{iso.appDir() + "/settings.json"};
  ChatService chat{settings};
  OpenAIOAuthService oauth{secrets, iso.appDir() + "/openai-oauth.json", callbacks, options()};
  std::vector<std::string> deltas, thinking;
  std::vector<AgentStep> steps;

  // Points the token endpoint and the Codex URL at the one fake server, so every request the
  // service makes can be inspected there.
  OAuthOptions options() {
    OAuthOptions o;
    o.settings = [this] {
      return OAuthSettings{"app_TestClientIdentifier0001",    signin.baseUrl() + "/oauth/authorize",
                           signin.baseUrl() + "/oauth/token", signin.baseUrl() + "/codex",
                           "https://api.openai.com/auth",     1455};
    };
    return o;
  }

  // Sends an assistant message and a message with an empty role, so the request body shows both
  // the output_text mapping and the empty role becoming "user".
  Json run() {
    chat.SetOpenAIOAuth(&oauth);
    ChatRequest req;
    req.messages = {ChatMessage{.role = "user", .content = "hi"},
                    ChatMessage{.role = "assistant", .content = "hello"},
                    ChatMessage{.role = "", .content = "and you?"}};
    // The tests expect "ChatGPT" as the model label in step titles and the result map, and
    // "gpt-5-codex" as the model in the request body.
    req.customModel = CustomModelInfo{"gpt-5-codex", "codex", "", "ChatGPT", false};
    StreamCallbacks cb;
    cb.onDelta = [this](const std::string& t) { deltas.push_back(t); };
    cb.onThink = [this](const std::string& t) { thinking.push_back(t); };
    cb.onStep = [this](const AgentStep& s) { steps.push_back(s); };
    return chat.Run(Context::background(), req, cb);
  }
};

// The fake stream holds an empty delta, which is dropped, and a delta after response.completed,
// which is never read because the stream returns at completion; that is why the deltas are exactly
// "Hel" and "lo".
TEST_F(CodexRoundTest, StreamsDeltasAndReasoning) {
  ASSERT_TRUE(oauth.SaveSession({"access-1", "", "", "acct-9", now() + 3600}));
  signin.on("/codex", [](const RecordedRequest&) {
    return fakes::sse({{{"type", "response.created"}},
                       {{"type", "response.reasoning_summary_text.delta"}, {"delta", "pondering"}},
                       {{"type", "response.output_text.delta"}, {"delta", "Hel"}},
                       {{"type", "response.output_text.delta"}, {"delta", ""}},
                       {{"type", "response.output_text.delta"}, {"delta", "lo"}},
                       {{"type", "response.completed"}},
                       {{"type", "response.output_text.delta"}, {"delta", "after the end"}}},
                      false);
  });
  Json result = run();
  EXPECT_EQ(result, jsonMap({{"ok", true}, {"model", "ChatGPT"}, {"tier", ""}, {"attempts", 1}}));
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(thinking, std::vector<std::string>{"pondering"});
  // Only two steps: the opening "Thinking" step and the closing "Done" step.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].title, "Thinking on ChatGPT…");
  EXPECT_EQ(steps[0].status, "active");
  EXPECT_EQ(steps[1].title, "Done on ChatGPT");
  EXPECT_EQ(steps[1].status, "done");

  auto sent = signin.requestsTo("/codex");
  ASSERT_EQ(sent.size(), 1u);
  // The bearer token and account id come from the session saved at the start of the test, read
  // back through GetValidAccessToken.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-9");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  Json body = *parseJSON(sent[0].body);
  EXPECT_EQ(body["model"], "gpt-5-codex");
  // The instructions are filled from the system prompt that the chat service passes in, so they
  // only need to be non-empty here.
  EXPECT_FALSE(body["instructions"].get<std::string>().empty());
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["input"], Json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":"hi"}]},
    {"role":"assistant","content":[{"type":"output_text","text":"hello"}]},
    {"role":"user","content":[{"type":"input_text","text":"and you?"}]}])"));
}

// Each stream failure must become the answer: the message gets the "Couldn't reach the ChatGPT
// API. " prefix, is sent as the last delta, and the Error step carries the bare message as its
// detail.
TEST_F(CodexRoundTest, FailuresBecomeTheAnswer) {
  struct Case {
    FakeResponse reply;
    std::string error;
  } cases[] = {
      {FakeResponse{.status = 401, .body = "{}"}, "session expired — please sign in again"},
      {FakeResponse{.status = 403, .body = "{}"},
       "region blocked — make sure you have a VPN active"},
      {FakeResponse{.status = 500, .contentType = "text/plain", .body = "boom"},
       "Codex API returned 500 Internal Server Error: boom"},
      {fakes::sse({{{"type", "response.output_text.delta"}, {"delta", "par"}},
                   {{"type", "response.error"}, {"error", {{"message", "overloaded"}}}}}),
       "Codex error: overloaded"},
  };
  // The session has no account id, so every request in the loop must leave out the
  // chatgpt-account-id header, which is checked after the loop.
  ASSERT_TRUE(oauth.SaveSession({"access-1", "", "", "", now() + 3600}));
  for (auto& c : cases) {
    deltas.clear();
    steps.clear();
    // The handler captures c by reference and is replaced before each run, so each run gets its
    // own case's reply.
    signin.on("/codex", [&](const RecordedRequest&) { return c.reply; });
    Json result = run();
    std::string answer = "Couldn't reach the ChatGPT API. " + c.error;
    EXPECT_EQ(result, jsonMap({{"ok", false}, {"error", answer}, {"model", "ChatGPT"}}));
    // The SSE case sends "par" before its error, so only the last delta is compared, not the whole
    // list.
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(deltas.back(), answer);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].title, "Error");
    EXPECT_EQ(steps[1].detail, c.error);
    EXPECT_EQ(steps[1].status, "error");
  }
  // No account id: the header is left out.
  EXPECT_EQ(signin.requestsTo("/codex").back().headers.count("chatgpt-account-id"), 0u);
}

// With no session saved, GetValidAccessToken fails before any request: the expiry message is the
// only delta and /codex is never called.
TEST_F(CodexRoundTest, NeverSignedInAsksToSignIn) {
  Json result = run();
  const std::string msg = "Your ChatGPT session has expired. Please sign in again in Settings.";
  EXPECT_EQ(result, jsonMap({{"ok", false}, {"error", msg}, {"model", "ChatGPT"}}));
  EXPECT_EQ(deltas, std::vector<std::string>{msg});
  EXPECT_TRUE(signin.requestsTo("/codex").empty());
}

}  // namespace
}  // namespace tarvik
