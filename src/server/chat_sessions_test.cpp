// Whole chat turns through the API against a scripted fake gateway.
#include <gtest/gtest.h>
#include <chrono>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/chat_service.h"
#include "chat/settings.h"
#include "chat/tiers.h"
#include "child_process.h"
#include "core/appdir.h"
#include "core/files.h"
#include "fake_server.h"
#include "server/api.h"
#include "server/chat_sessions.h"
#include "server/credential_store.h"
#include "service_fakes.h"
#include "silent_server.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

// One server-sent event carrying a chat-completions chunk.
std::string chunk(const Json& delta, const std::string& finish = "") {
  // An empty `finish` becomes JSON null rather than an empty string, so mid-stream chunks carry no
  // finish reason and only a chunk given one, such as "length" or "tool_calls", ends a choice.
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = delta;
  choice["finish_reason"] = finish.empty() ? Json(nullptr) : Json(finish);
  Json c = Json::object();
  c["choices"] = Json::array({choice});
  // The blank line after the payload ends the server-sent event; without it the reader would run
  // this chunk into the next one.
  return "data: " + c.dump() + "\n\n";
}
// Plain answer text travels as the "content" field of the delta.
std::string text(const std::string& t) {
  return chunk(Json{{"content", t}});
}
// The text as one chunk per `size` bytes, as a model streams it.
std::vector<std::string> deltas(const std::string& t, size_t size) {
  // Cuts by bytes, not characters, and the last piece may be shorter: "abcde" with size 2 gives
  // the chunks for "ab", "cd" and "e". The tests pass ASCII only, so no character is split.
  std::vector<std::string> out;
  for (size_t i = 0; i < t.size(); i += size) out.push_back(text(t.substr(i, size)));
  return out;
}

// A count of zero or less gives the empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The chunks arrive by value, so adding the "[DONE]" terminator leaves the caller's vector
// unchanged. Passing `done` false builds a stream that stops without it, which the tests pair with
// `dropAfterChunks` to imitate a cut connection.
FakeResponse sse(std::vector<std::string> chunks, bool done = true) {
  FakeResponse r;
  r.contentType = "text/event-stream";
  if (done) chunks.push_back("data: [DONE]\n\n");
  r.chunks = std::move(chunks);
  return r;
}

// The call is written into the answer text inside a "tool_call" fence, the form a model uses when
// it gives no native tool_calls; the turn must find it in the content and take it out of what the
// page sees.
std::string fencedCall(const std::string& name, const Json& args) {
  return "```tool_call\n" + Json{{"name", name}, {"args", args}}.dump() + "\n```";
}

// One streamed fragment of a native call. Fragments that share an `index` build a single call, so
// a later fragment can leave id and name empty and carry only more argument text: "{\"pa" followed
// by "th\":\".\"}" joins into {"path":"."}.
std::string nativeCall(int index, const std::string& id, const std::string& name,
                       const std::string& args) {
  Json tc = Json::object();
  tc["index"] = index;
  tc["id"] = id;
  tc["type"] = "function";
  tc["function"] = Json{{"name", name}, {"arguments", args}};
  return chunk(Json{{"tool_calls", Json::array({tc})}});
}

// Members are built in declaration order, so settings exist before the chat service that takes
// them and caps before the runner. The API is built in SetUp, after the retry timing is set on the
// chat service.
class ChatApiTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  fakes::TempDir ws;
  FakeServer gw;
  SettingsService settings{FilePath("settings.json")};
  ModelCatalog catalog;
  ChatService chat{settings};
  bridge::CapMemory caps{FilePath("model-caps.json")};
  bridge::Runner runner{caps};
  std::unique_ptr<API> api;

  // Gateway handlers run on the fake server's threads while the test thread reads; this lock
  // guards both `script` and `bodies`.
  std::mutex mu;
  // Entry i answers the i-th completion request; once the list runs out, its last entry answers
  // every later request.
  std::vector<std::function<FakeResponse(const RecordedRequest&)>> script;
  std::vector<Json> bodies;  // what each completion request carried

  void SetUp() override {
    // Retries without the product's pauses; tests of the pacing set their own.
    RetryTiming fast;
    // Backoff of 1 to 2 ms, so the tests that retry ten times still finish quickly.
    fast.backoffBase = std::chrono::milliseconds(1);
    fast.backoffMax = std::chrono::milliseconds(2);
    // Set before the API exists, so every session it creates uses these timings.
    chat.setRetryTiming(fast);
    // Only four services are given here; tests that need an unwatched limit or a credential store
    // build their own API.
    api = std::make_unique<API>(ApiServices{&settings, &catalog, &chat, &runner});
    // Each completion request is recorded and given its script entry under the lock. The entry
    // itself runs after the lock is released, so a delayed reply neither blocks other requests nor
    // the test's reads of `bodies`.
    gw.on("/v1/chat/completions", [this](const RecordedRequest& r) {
      std::function<FakeResponse(const RecordedRequest&)> f;
      {
        std::lock_guard lock(mu);
        // A body that does not parse is recorded as null, so index i still matches the i-th
        // request.
        bodies.push_back(parseJSON(r.body).value_or(Json()));
        // The request's index is the count of bodies recorded so far. Clearing `bodies` therefore
        // also starts the script over from its first entry.
        size_t i = bodies.size() - 1;
        f = script.empty() ? nullptr : script[std::min(i, script.size() - 1)];
      }
      // With no script the gateway still sends a whole stream, so a turn ends rather than hanging.
      return f ? f(r) : sse({text("(no script)")});
    });
  }
  // The API goes first: its sessions are told to stop and are waited for while `mu`, `script` and
  // `bodies` still exist. Those members are declared after `api`, so default destruction would
  // free them before the sessions' tasks had stopped.
  void TearDown() override { api.reset(); }

  // Only the script is replaced; recorded bodies stay. A test that starts a second turn clears
  // `bodies` itself, or the new script is indexed from the old count and may start at its last
  // entry.
  void answers(std::vector<std::function<FakeResponse(const RecordedRequest&)>> s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }
  // The response is captured by value, so every request this entry answers gets the same copy.
  static std::function<FakeResponse(const RecordedRequest&)> reply(FakeResponse r) {
    return [r](const RecordedRequest&) { return r; };
  }
  // A missing index gives null instead of throwing, so a short run fails its assertions rather
  // than the test.
  Json body(size_t i) {
    std::lock_guard lock(mu);
    return i < bodies.size() ? bodies[i] : Json();
  }
  // Only requests to the completions path are recorded, so search and download requests never
  // count.
  size_t requestCount() {
    std::lock_guard lock(mu);
    return bodies.size();
  }

  // Builds a one-message turn for a user-defined model pointing back at the fake gateway. `extra`
  // is merged at the top level only and replaces keys of the same name: {"folderName": x} replaces
  // the workspace and {"permission": "ask"} adds a key.
  Json customTurn(const std::string& userText, Json extra = Json::object()) {
    Json b = Json::object();
    b["messages"] = Json::array({Json{{"id", "u1"}, {"role", "user"}, {"content", userText}}});
    b["customModel"] = Json{{"model", "fake-model"},
                            {"baseUrl", gw.baseUrl() + "/v1/"},
                            {"apiKey", "user-key"},
                            {"supportsTools", true}};
    b["folderName"] = ws.path();
    b["agentEngine"] = false;
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }

  // A null body is sent as the empty string rather than "null", which is how the tests reach the
  // "empty body" error.
  ApiResponse call(const std::string& path, const Json& body,
                   std::multimap<std::string, std::string> q = {}) {
    ApiRequest r;
    r.method = "POST";
    r.path = path;
    // The request body is the JSON text itself; nothing else is added around it.
    r.body = body.is_null() ? "" : body.dump();
    r.query = std::move(q);
    return api->Handler(r);
  }
  // A start that is refused is reported through EXPECT, and the test goes on with whatever "reqId"
  // the body holds.
  std::string start(const Json& b) {
    auto r = call("/api/chat", b);
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonText(*parseJSON(r.body), "reqId");
  }
  // The method is left unset, unlike `call`. A `waitMs` of zero sends no "wait" key at all, asking
  // for an answer at once.
  Json poll(const std::string& id, int64_t offset, int waitMs = 0) {
    std::multimap<std::string, std::string> q{{"reqId", id}, {"offset", std::to_string(offset)}};
    if (waitMs) q.emplace("wait", std::to_string(waitMs));
    ApiRequest r;
    r.path = "/api/chat/poll";
    r.query = q;
    auto resp = api->Handler(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return *parseJSON(resp.body);
  }
  // Polls until the event `until` appears (or "done"); returns all events.
  std::vector<Json> eventsUntil(const std::string& id, const std::string& until = "done") {
    // Holds every event since offset 0, so each call returns the whole history, not only what is
    // new.
    std::vector<Json> all;
    int64_t offset = 0;
    // Bounded by time, not by polls: a poll returns early whenever events
    // came, so a slow build runs out of polls long before a turn ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each poll waits at most 100 ms for new events before it answers.
      Json p = poll(id, offset, 100);
      if (p["events"].is_array())
        for (auto& e : p["events"]) all.push_back(e);
      // The answered offset is the count of events read so far; the next poll resumes there.
      offset = p["offset"].get<int64_t>();
      // A finished turn ends the wait even when `until` never appeared.
      if (p["done"] == true) return all;
      // Every event gathered so far is checked again on each pass, so an event from an earlier
      // poll still ends the wait.
      if (until != "done")
        for (auto& e : all)
          if (e["event"] == until) return all;
    }
    // Not fatal: the test goes on with what it got, and its own assertions say what was missing.
    ADD_FAILURE() << "turn did not reach " << until;
    return all;
  }
  // One event per line, for failure messages.
  static std::string dump(const std::vector<Json>& events) {
    std::string s;
    for (auto& e : events) s += e.dump() + "\n";
    return s;
  }
  // The "data" payloads of the events with this name, in the order they came.
  static std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    for (auto& e : events)
      if (e["event"] == name) out.push_back(e["data"]);
    return out;
  }
  // Each payload must hold a string "delta"; texts sent in several events are joined back into
  // one.
  static std::string joined(const std::vector<Json>& events, const std::string& name) {
    std::string s;
    for (auto& d : named(events, name)) s += d["delta"].get<std::string>();
    return s;
  }
};

// Text deltas are written straight into their records: the wire form must
// still be the encoder's, with its HTML-safe escapes.
TEST_F(ChatApiTest, DeltaRecordsKeepTheEncodersEscapes) {
  // Every character an HTML-safe encoder escapes: >, &, a quote, a backslash and U+2028.
  const std::string answer = "x > y & \"q\" \u2028 \\ done";
  // The reasoning field goes to "thinking" events, the answer to "content".
  answers({reply(sse({chunk(Json{{"reasoning_content", "r & s > t"}}), text(answer)}))});
  std::string id = start(customTurn("hi"));
  auto ev = eventsUntil(id);
  // The decoded text matches exactly, so the escapes change only the wire form.
  EXPECT_EQ(joined(ev, "content"), answer);
  EXPECT_EQ(joined(ev, "thinking"), "r & s > t");
  // The raw poll body is read without parsing it, because parsing would undo the escapes under
  // test.
  ApiRequest r;
  r.path = "/api/chat/poll";
  r.query = {{"reqId", id}, {"offset", "0"}};
  std::string body = api->Handler(r).body;
  // No raw <, > or & anywhere in the body.
  EXPECT_EQ(body.find_first_of("<>&"), std::string::npos) << body;
  // No raw UTF-8 bytes of U+2028.
  EXPECT_EQ(body.find("\xE2\x80\xA8"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"event":"thinking","data":{"delta":"r \u0026 s)"), std::string::npos)
      << body;
  EXPECT_NE(body.find(R"({"event":"content","data":{"delta":"x \u003e y)"), std::string::npos)
      << body;
  // Each escaped form is present; the quote and the backslash keep ordinary JSON escapes.
  for (const char* escaped : {R"(\u0026)", R"(\u2028)", R"(\"q\")", R"(\\)"})
    EXPECT_NE(body.find(escaped), std::string::npos) << escaped << " in " << body;
}

TEST_F(ChatApiTest, TextAnswerStreamsAndRequestIsWellFormed) {
  // The last chunk has no choices, only usage, as a stream's closing usage report.
  answers({reply(sse({text("Hello"), text(" there!"),
                      "data: "
                      "{\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,"
                      "\"total_tokens\":7}}\n\n"}))});
  std::string id = start(customTurn("hi"));
  // Session ids carry the "chat_" prefix.
  EXPECT_TRUE(id.starts_with("chat_"));
  auto ev = eventsUntil(id);
  EXPECT_EQ(joined(ev, "content"), "Hello there!");
  EXPECT_EQ(ev.back()["event"], "done");
  auto usage = named(ev, "usage");
  ASSERT_EQ(usage.size(), 1u);
  // Usage keys are renamed: prompt_tokens 5, completion_tokens 2 and total_tokens 7 become prompt,
  // completion and total.
  EXPECT_EQ(usage[0], Json({{"completion", 2}, {"prompt", 5}, {"total", 7}}));
  EXPECT_TRUE(named(ev, "error").empty());

  Json b = body(0);
  EXPECT_EQ(b["model"], "fake-model");
  EXPECT_EQ(b["stream"], true);
  // 16384 is sent as max_tokens.
  EXPECT_EQ(b["max_tokens"], 16384);
  EXPECT_EQ(b["tools"].size(), 12u);  // custom model with tools: no workspace tools
  // A system prompt comes first; the page's message follows without its "id", only role and
  // content.
  EXPECT_EQ(b["messages"][0]["role"], "system");
  EXPECT_EQ(b["messages"][1], Json({{"content", "hi"}, {"role", "user"}}));
  auto req = gw.requestsTo("/v1/chat/completions")[0];
  // The key from the request goes out as a Bearer token.
  EXPECT_EQ(req.header("authorization"), "Bearer user-key");
  EXPECT_EQ(req.header("accept"), "text/event-stream");
  // A 32-character client id goes with each request.
  EXPECT_EQ(req.header("x-client-id").size(), 32u);

  // Offsets at and past the end, and the finished session.
  Json all = poll(id, 0);
  // A finished session stays readable: offset 0 returns the whole list again, now marked done.
  EXPECT_EQ(all["done"], true);
  EXPECT_EQ(all["events"].size(), ev.size());
  // An offset past the end returns null events and an offset of the event count: 999 becomes
  // ev.size().
  Json past = poll(id, 999);
  EXPECT_TRUE(past["events"].is_null());
  EXPECT_EQ(past["offset"], ev.size());
}

TEST_F(ChatApiTest, ThinkingIsSeparatedFromContent) {
  // Thinking comes both from the reasoning field and from <think> tags split over chunks:
  // "<think>more " and "thought</think>The answer" give thinking "more thought" and content "The
  // answer".
  answers({reply(sse({chunk(Json{{"reasoning_content", "Let me think."}}), text("<think>more "),
                      text("thought</think>The answer"), text(" is 4.")}))});
  auto ev = eventsUntil(start(customTurn("2+2?")));
  EXPECT_EQ(joined(ev, "thinking"), "Let me think.more thought");
  EXPECT_EQ(joined(ev, "content"), "The answer is 4.");
}

TEST_F(ChatApiTest, FencedWriteFileRunsAndReportsSteps) {
  // Two rounds: the first writes through a fenced call, the second answers after seeing the tool
  // result.
  answers({reply(sse({text("Writing it now.\n"),
                      text(fencedCall("write_file",
                                      {{"path", "notes/a.txt"}, {"content", "hello file"}}))})),
           reply(sse({text("Saved notes/a.txt.")}))});
  auto ev = eventsUntil(start(customTurn("write a file")));
  // The path in the call is taken relative to the workspace folder.
  EXPECT_EQ(*readFile(ws.path() + "/notes/a.txt"), "hello file");
  auto steps = named(ev, "step");
  // One call gives two step events: "active" while it runs, then "done".
  ASSERT_EQ(steps.size(), 2u) << dump(ev);
  EXPECT_EQ(steps[0]["status"], "active");
  EXPECT_EQ(steps[0]["title"], "Writing notes/a.txt…");
  EXPECT_EQ(steps[1]["status"], "done");
  EXPECT_EQ(steps[1]["title"], "Saved notes/a.txt");
  // Both events share one id, so the page replaces one step rather than adding a second.
  EXPECT_EQ(steps[0]["id"], steps[1]["id"]);
  auto tr = named(ev, "tool_result");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0], Json({{"name", "write_file"}, {"ok", true}, {"summary", "write_file done"}}));
  EXPECT_EQ(named(ev, "file_written")[0], Json({{"ok", true}, {"path", "notes/a.txt"}}));
  // The fence is taken out of the content; the text before it joins the second round's text:
  // "Writing it now.\n" + "Saved notes/a.txt.".
  EXPECT_EQ(joined(ev, "content"), "Writing it now.\nSaved notes/a.txt.");
  // The second round carried the assistant call and the tool message.
  Json msgs = body(1)["messages"];
  // The fenced call goes back into the history as a native call on the assistant message, with its
  // result after it as a "tool" message.
  EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"][0]["function"]["name"], "write_file");
  EXPECT_EQ(msgs.back()["role"], "tool");
  EXPECT_NE(msgs.back()["content"].get<std::string>().find("File written successfully at"),
            std::string::npos);
}

TEST_F(ChatApiTest, SearchAndDocumentSideEffects) {
  // Searches go to the fake gateway, whose /html/ path serves one result.
  iso.env().set("TARVIK_SEARCH_BASE_URL", gw.baseUrl());
  gw.on("/html/", [](const RecordedRequest&) {
    return fakes::htmlResponse(
        fakes::ddgResultsPage({{"https://news.example/a/b", "News", "Latest"}}));
  });
  // Two fenced calls in one reply are both run before the next round.
  answers({reply(sse({text(fencedCall("web_search", {{"query", "latest news"}})),
                      text(fencedCall("create_csv", {{"headers", {"a"}}, {"rows", {{"1"}}}}))})),
           reply(sse({text("Here you go.")}))});
  auto ev = eventsUntil(start(customTurn("search and tabulate")));
  auto search = named(ev, "search_results");
  ASSERT_EQ(search.size(), 1u);
  // The event's "query" field stays empty; the query appears in the step title below.
  EXPECT_EQ(search[0]["query"], "");
  EXPECT_EQ(search[0]["results"][0], Json({{"host", "news.example"},
                                           {"snippet", "Latest"},
                                           {"title", "News"},
                                           {"url", "https://news.example/a/b"}}));
  auto files = named(ev, "file_generated");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["kind"], "csv");
  // A CSV with no name is saved as data.csv under the workspace's generated folder.
  EXPECT_EQ(files[0]["name"], "data.csv");
  EXPECT_EQ(files[0]["path"], ws.path() + "/generated/data.csv");
  // The page gets the file's content inline as a data URI.
  EXPECT_TRUE(files[0]["url"].get<std::string>().starts_with("data:text/csv"));
  auto steps = named(ev, "step");
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[1]["title"], "Searched: latest news");
  EXPECT_EQ(steps[1]["detail"], "Found 1 results");
}

TEST_F(ChatApiTest, NativeToolCallsWinOverFencedOnes) {
  // One reply holds a native call split over two fragments, a fenced read_file and a "tool_calls"
  // finish. Only the native call runs.
  answers(
      {reply(sse(
           {nativeCall(0, "call_1", "list_files", "{\"pa"), nativeCall(0, "", "", "th\":\".\"}"),
            text(fencedCall("read_file", {{"path", "x"}})), chunk(Json::object(), "tool_calls")})),
       reply(sse({text("Listed.")}))});
  // A file in the workspace, so list_files has something to list.
  ASSERT_TRUE(writeFileAtomic(ws.path() + "/f.txt", "x", 0644));
  auto ev = eventsUntil(start(customTurn("list")));
  auto tr = named(ev, "tool_result");
  ASSERT_EQ(tr.size(), 1u) << dump(ev);
  EXPECT_EQ(tr[0]["name"], "list_files");
  const Json msgs = body(1)["messages"];
  // System, user, assistant and tool: the fenced read_file added neither a call nor a result.
  ASSERT_EQ(msgs.size(), 4u) << msgs.dump();
  EXPECT_EQ(msgs[2]["tool_calls"].size(), 1u);
  EXPECT_EQ(msgs[2]["tool_calls"][0]["id"], "call_1");
  // The two argument fragments are joined into one string.
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], "{\"path\":\".\"}");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
}

// A hostile gateway nests tool-call arguments 10^5 and 10^6 levels deep, as
// native calls, fenced calls and inside the request the page sends: each is
// refused with an error, the turn ends normally and the process lives on.
TEST_F(ChatApiTest, DeeplyNestedOutsideJsonIsRefusedNotCrashedOn) {
  // Each depth is tried three ways below, then once more as the page's own request.
  for (size_t levels : {size_t(100000), size_t(1000000)}) {
    // For three levels this gives {"path":[[[]]]}.
    std::string deep = "{\"path\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    struct Case {
      const char* name;
      FakeResponse first;
    } cases[] = {
        {"native",
         sse({nativeCall(0, "call_1", "read_file", deep), chunk(Json::object(), "tool_calls")})},
        {"fenced",
         sse({text("```tool_call\n{\"name\":\"read_file\",\"args\":" + deep + "}\n```")})},
        {"deep chunk", sse({"data: " + std::string(levels, '[') + "\n\n", text("after")})},
    };
    for (auto& c : cases) {
      // The second reply lets the turn go on after the refusal.
      answers({reply(c.first), reply(sse({text("Recovered.")}))});
      auto ev = eventsUntil(start(customTurn("go")));
      ASSERT_FALSE(ev.empty()) << c.name;
      // Every case reaches "done"; reaching it at all shows the process did not fall over.
      EXPECT_EQ(ev.back()["event"], "done") << c.name << " " << levels;
    }
    // The page's own request body, nested as deep.
    ApiRequest deepBody;
    deepBody.method = "POST";
    deepBody.path = "/api/chat";
    // The same depth in the page's messages is refused with 400 before any turn starts, naming the
    // 256-level limit.
    deepBody.body = "{\"messages\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    auto refused = api->Handler(deepBody);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("nesting deeper than 256 levels"), std::string::npos)
        << refused.body;
  }
}

TEST_F(ChatApiTest, PermissionAskApproveOnceThenDeny) {
  auto write = [](const std::string& p) {
    return fencedCall("write_file", {{"path", p}, {"content", "x"}});
  };
  // Four rounds: write a.txt, write b.txt, delete a.txt, then the final text.
  answers({reply(sse({text(write("a.txt"))})), reply(sse({text(write("b.txt"))})),
           reply(sse({text(fencedCall("delete_file", {{"path", "a.txt"}}))})),
           reply(sse({text("ok")}))});
  std::string id = start(customTurn("go", {{"permission", "ask"}}));
  auto ev = eventsUntil(id, "tool_permission_request");
  auto reqs = named(ev, "tool_permission_request");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["tool"], "write_file");
  EXPECT_EQ(reqs[0]["args"]["path"], "a.txt");  // an object, not a string
  // With no id, the answer goes to the one request waiting.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"approve", true}}).status, 200);

  // b.txt is a second write_file: not asked again. delete_file is asked.
  for (int i = 0;
       i < 200 &&
       named(eventsUntil(id, "tool_permission_request"), "tool_permission_request").size() < 2;
       ++i)
    Context().sleepFor(std::chrono::milliseconds(10));
  // The loop above repeats because `eventsUntil` returns as soon as the first request is in the
  // history; it runs until a second request shows up or 200 tries pass.
  ev = eventsUntil(id, "tool_permission_request");
  reqs = named(ev, "tool_permission_request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["tool"], "delete_file");
  // b.txt exists before the delete is answered: one approval covered the turn's later write_file
  // calls.
  EXPECT_TRUE(std::filesystem::exists(ws.path() + "/b.txt"));
  // Denying the delete.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"approve", false}}).status, 200);
  ev = eventsUntil(id);
  EXPECT_TRUE(std::filesystem::exists(ws.path() + "/a.txt"));  // the delete was denied
  auto tr = named(ev, "tool_result");
  // Two writes and the denied delete.
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_EQ(
      tr[2],
      Json({{"name", "delete_file"}, {"ok", false}, {"summary", "delete_file denied by user"}}));
  auto steps = named(ev, "step");
  // A denied step keeps its verb and is marked "(denied)" with status "error".
  EXPECT_EQ(steps.back()["title"], "Deleting a.txt (denied)");
  EXPECT_EQ(steps.back()["status"], "error");
  // The fourth request tells the model its call was denied.
  Json msgs = body(3)["messages"];
  EXPECT_NE(msgs.back()["content"].get<std::string>().find("The user denied this tool call."),
            std::string::npos);
}

// An answer is taken only while a request of its kind waits, and never kept
// for a later one: a stale approve cannot approve the next, different tool.
TEST_F(ChatApiTest, ApprovalsAreBoundToTheirRequest) {
  // One slow reply answers every request of this first turn.
  answers({[](const RecordedRequest&) {
    FakeResponse r = sse({text("slow")});
    r.delayMs = 300;
    return r;
  }});
  std::string quiet = start(customTurn("x"));
  // A turn that asks nothing refuses an approval with 409 and says so.
  auto none = call("/api/chat/approve", {{"reqId", quiet}, {"approve", true}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "{\"error\":\"no pending permission request\"}\n");
  // Nor can a workspace or an answer be given while none is asked for.
  EXPECT_EQ(call("/api/chat/workspace", {{"reqId", quiet}, {"folderName", ws.path()}}).status, 409);
  EXPECT_EQ(call("/api/chat/answer", {{"reqId", quiet}, {"answer", "a"}}).body,
            "{\"error\":\"no pending question\"}\n");
  // An unknown session is 404; a missing body is 400.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", "nope"}, {"approve", true}}).status, 404);
  EXPECT_EQ(call("/api/chat/approve", nullptr).status, 400);
  // Drained to its end before the gateway is reused.
  eventsUntil(quiet);

  {
    // The next script starts at its first entry only because the request count is back to zero.
    std::lock_guard lock(mu);
    bodies.clear();
  }
  // The second round comes late, so the answers right after the first
  // approval find nothing waiting.
  FakeResponse second = sse({text(fencedCall("run_command", {{"command", "echo ran > ran.txt"}}))});
  second.delayMs = 500;
  // Round 1 writes, round 2 runs a command, round 3 ends the turn.
  answers({reply(sse({text(fencedCall("write_file", {{"path", "a.txt"}, {"content", "x"}}))})),
           reply(second), reply(sse({text("ok")}))});
  std::string id = start(customTurn("go", {{"permission", "ask"}}));
  auto reqs = named(eventsUntil(id, "tool_permission_request"), "tool_permission_request");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["tool"], "write_file");
  // The id the page must send back to answer this request.
  std::string first = reqs[0]["id"];
  EXPECT_FALSE(first.empty());
  // A wrong id is refused even while a request waits.
  EXPECT_EQ(
      call("/api/chat/approve", {{"reqId", id}, {"id", "permission-99"}, {"approve", true}}).status,
      409);
  // The matching id is taken.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"id", first}, {"approve", true}}).status,
            200);
  // The same answer again, as a double click sends it: refused, not kept.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"id", first}, {"approve", true}}).status,
            409);
  // An answer without an id, sent while nothing waits, is refused and not kept for the next
  // request.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"approve", true}}).status, 409);

  std::vector<Json> ev;
  // Waits for the second request, checking at most 200 times.
  for (int i = 0; i < 200; ++i) {
    ev = eventsUntil(id, "tool_permission_request");
    if (named(ev, "tool_permission_request").size() == 2) break;
    Context().sleepFor(std::chrono::milliseconds(10));
  }
  reqs = named(ev, "tool_permission_request");
  ASSERT_EQ(reqs.size(), 2u) << dump(ev);
  EXPECT_EQ(reqs[1]["tool"], "run_command");
  // The new request gets its own id.
  EXPECT_NE(reqs[1]["id"], first);
  // After 200 ms the command has still not run: nothing approved it.
  Context().sleepFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(ws.path() + "/ran.txt"));  // still waiting for the user
  // The first request's id, now stale, is refused even though another request waits.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"id", first}, {"approve", true}}).status,
            409);
  // Without an id the answer goes to whichever request waits.
  EXPECT_EQ(call("/api/chat/approve", {{"reqId", id}, {"approve", false}}).status, 200);
  // After the denial is sent without an id, the turn ends.
  ev = eventsUntil(id);
  EXPECT_FALSE(std::filesystem::exists(ws.path() + "/ran.txt"));
  // The denied command is reported as such.
  EXPECT_EQ(named(ev, "tool_result").back()["summary"], "run_command denied by user");
}

TEST_F(ChatApiTest, WorkspaceQuestionIsAskedOnce) {
  Json b = customTurn("write two files");
  // With no folder, the first file call asks the page for one.
  b["folderName"] = "";
  answers({reply(sse({text(fencedCall("write_file", {{"path", "one.txt"}, {"content", "1"}})),
                      text(fencedCall("write_file", {{"path", "two.txt"}, {"content", "2"}}))})),
           reply(sse({text("done")}))});
  std::string id = start(b);
  auto asked = named(eventsUntil(id, "workspace_request"), "workspace_request");
  ASSERT_EQ(asked.size(), 1u);
  std::string askId = asked[0]["id"];
  // An id that does not match the question is refused.
  EXPECT_EQ(
      call("/api/chat/workspace", {{"reqId", id}, {"id", askId + "x"}, {"folderName", ws.path()}})
          .status,
      409);
  // The folder may carry spaces around it; the files below land in the workspace itself.
  EXPECT_EQ(call("/api/chat/workspace",
                 {{"reqId", id}, {"id", askId}, {"folderName", "  " + ws.path() + "  "}})
                .status,
            200);
  auto ev = eventsUntil(id);
  // Two writes, one question: the folder given is kept for the rest of the turn.
  EXPECT_EQ(named(ev, "workspace_request").size(), 1u);
  EXPECT_EQ(*readFile(ws.path() + "/one.txt"), "1");
  EXPECT_EQ(*readFile(ws.path() + "/two.txt"), "2");
}

TEST_F(ChatApiTest, RetriesThenFallbackModel) {
  // The tier's requests go to the fake gateway with a configured route key.
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "tier-key");
  // Every request for the tier's own model fails with a 500 and a 300-byte body; only the fallback
  // model answers.
  answers({[](const RecordedRequest& r) {
    FakeResponse f;
    bool fallback = parseJSON(r.body)->at("model") == "MiMo-V2.6-Flash";
    if (!fallback) {
      f.status = 500;
      f.body = std::string(300, 'e');
      return f;
    }
    return sse({text("from fallback")});
  }});
  auto ev = eventsUntil(
      start(Json{{"tier", "low"},
                 {"agentEngine", false},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}));
  auto retries = named(ev, "retry");
  ASSERT_EQ(retries.size(), 7u);  // attempts 2..8
  // The reason counts against a maximum of 10, though only eight requests are made.
  EXPECT_EQ(retries[0], Json({{"attempt", 2}, {"max", 10}, {"reason", "Reconnecting 2/10…"}}));
  EXPECT_EQ(retries.back()["attempt"], 8);
  EXPECT_EQ(joined(ev, "content"), "from fallback");
  EXPECT_TRUE(named(ev, "error").empty());
  // Seven requests to the tier's model, then one to the fallback.
  EXPECT_EQ(requestCount(), 8u);
  // The low tier's own model is asked first.
  EXPECT_EQ(body(0)["model"], "sensenova-6.8-flash-lite");
  EXPECT_EQ(body(0)["tools"].size(), 17u);  // the tier writes files
}

TEST_F(ChatApiTest, AllAttemptsFailing) {
  answers({[](const RecordedRequest&) {
    FakeResponse f;
    f.status = 502;
    f.body = "upstream down";
    return f;
  }});
  auto ev = eventsUntil(start(customTurn("hi")));
  // A custom model has no fallback: seven attempts.
  EXPECT_EQ(requestCount(), 7u);
  auto err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u);
  // The message names 10 reconnection attempts although seven were made.
  EXPECT_EQ(err[0]["message"],
            "Couldn't reach the Tarvik Ai API center after 10 reconnection attempts. Please check "
            "your internet "
            "connection and try again.");
  // The error text is also added to the answer's content.
  EXPECT_NE(joined(ev, "content").find("Couldn't reach"), std::string::npos);
  EXPECT_EQ(ev.back()["event"], "done");
}

// Each failure says what happened: a refused key or an unknown model fails
// at once, a rate limit is waited out and then named, overload is retried.
TEST_F(ChatApiTest, FailuresSayWhatHappened) {
  // A reply with only a status, a body and optional headers.
  auto status = [](int code, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return [=](const RecordedRequest&) {
      FakeResponse f;
      f.status = code;
      f.body = body;
      f.headers = headers;
      return f;
    };
  };
  // Each case gives the requests expected, the start of the error text and a piece it must
  // contain.
  struct Case {
    const char* name;
    std::function<FakeResponse(const RecordedRequest&)> reply;
    size_t requests;
    std::string errorStart;
    std::string errorHas;
  } cases[] = {
      {"refused key", status(401, R"({"error":{"message":"invalid api key"}})"), 1,
       "Your model's API key was refused (401 Unauthorized: ", "invalid api key"},
      // A peer that echoes the key it was sent: the key never reaches the page.
      {"key echoed", status(401, R"({"error":{"message":"invalid api key user-key"}})"), 1,
       "Your model's API key was refused (401 Unauthorized: ", "invalid api key [redacted]"},
      {"forbidden", status(403, "no access"), 1,
       "Your model's API key was refused (403 Forbidden: no access)", "Settings"},
      {"unknown model", status(404, R"({"error":"model not found"})"), 1,
       "The model \"fake-model\" was not found (404 Not Found: ", "base URL in Settings"},
      {"bad request", status(400, "bad"), 1,
       "the Tarvik Ai API center returned 400 Bad Request: bad", ""},
      {"rate limit", status(429, "", {{"Retry-After", "0"}}), 4,
       "This model is rate-limited. Please wait 60 seconds and try again.", ""},
      {"overload", status(503, "busy"), 7,
       "Couldn't reach the Tarvik Ai API center after 10 reconnection attempts.", ""},
      // A 200 whose stream carries the gateway's refusal: said once, not retried.
      {"error in the stream",
       [](const RecordedRequest&) {
         FakeResponse f;
         f.contentType = "text/event-stream";
         f.chunks = {
             "data: {\"error\":{\"message\":\"quota "
             "exceeded\",\"type\":\"insufficient_quota\"}}\n\n"};
         return f;
       },
       1, "the Tarvik Ai API center reported an error: insufficient_quota: quota exceeded", ""},
  };
  for (auto& c : cases) {
    {
      // Clearing the bodies restarts both the request count and the script index for each case.
      std::lock_guard lock(mu);
      bodies.clear();
    }
    answers({c.reply});
    auto ev = eventsUntil(start(customTurn("hi")));
    EXPECT_EQ(requestCount(), c.requests) << c.name;
    auto err = named(ev, "error");
    ASSERT_EQ(err.size(), 1u) << c.name;
    std::string msg = err[0]["message"];
    EXPECT_TRUE(msg.starts_with(c.errorStart)) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.errorHas), std::string::npos) << c.name << ": " << msg;
    // The user's key appears in no event, whether in an error body or elsewhere.
    EXPECT_EQ(dump(ev).find("user-key"), std::string::npos) << c.name;
    // Each request after the first is one retry event: the rate-limit case makes 4 requests and 3
    // retries, the overload case 7 and 6.
    EXPECT_EQ(named(ev, "retry").size(), c.requests - 1) << c.name;
  }
}

// An endpoint that takes the request and never answers ends the turn at the
// header deadline, at once: each retry would wait as long again. A tier's
// fallback model still gets its one go.
TEST_F(ChatApiTest, SilentEndpointEndsTheTurnAtTheHeaderDeadline) {
  RetryTiming timing;
  // A 300 ms wait for response headers.
  timing.headersTimeout = std::chrono::milliseconds(300);
  timing.backoffBase = std::chrono::milliseconds(1);
  timing.backoffMax = std::chrono::milliseconds(2);
  chat.setRetryTiming(timing);
  // Takes each request and never answers.
  fakes::SilentServer silent;

  Json own = customTurn("hi");
  own["customModel"]["baseUrl"] = silent.baseUrl() + "/v1";
  auto ev = eventsUntil(start(own));
  // A single request: a silent endpoint is not retried.
  EXPECT_EQ(silent.received().size(), 1u);
  EXPECT_TRUE(named(ev, "retry").empty()) << dump(ev);
  auto err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u) << dump(ev);
  // The 300 ms deadline is reported as 0.3 s, together with the base URL and the model name.
  EXPECT_EQ(err[0]["message"],
            "Your model's endpoint at " + silent.baseUrl() +
                "/v1 did not answer: it took the request but sent nothing back within 0.3 s. "
                "Check that the server is running and can serve \"fake-model\", or check the "
                "base URL in Settings.");
  EXPECT_EQ(ev.back()["event"], "done");

  // A tier whose own model stays silent: its fallback is asked next.
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  // The tier's route now points at the answering fake gateway again.
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "tier-key");
  // The tier's own model answers 1500 ms late, past the 300 ms deadline; the fallback answers at
  // once.
  answers({[](const RecordedRequest& r) {
    if (parseJSON(r.body)->at("model") == "MiMo-V2.6-Flash") return sse({text("from fallback")});
    FakeResponse late;
    late.delayMs = 1500;  // well past the deadline
    return late;
  }});
  Json tierTurn{{"tier", "low"},
                {"agentEngine", false},
                {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  ev = eventsUntil(start(tierTurn));
  // One request to the tier's model, one to the fallback.
  EXPECT_EQ(requestCount(), 2u);
  auto retries = named(ev, "retry");
  ASSERT_EQ(retries.size(), 1u) << dump(ev);
  // The fallback's retry event carries attempt 8, the same number it has after a full run of
  // retries.
  EXPECT_EQ(retries[0]["attempt"], 8);
  EXPECT_EQ(joined(ev, "content"), "from fallback");
  EXPECT_TRUE(named(ev, "error").empty()) << dump(ev);

  // Both silent: the turn ends after the fallback's one attempt.
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", silent.baseUrl() + "/v1");
  // Both the tier's model and its fallback now point at the silent server.
  ev = eventsUntil(start(tierTurn));
  // Three requests in all: the first from the custom-model turn, then the tier's model and its
  // fallback.
  auto got = silent.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find("sensenova-6.8-flash-lite"), std::string::npos);
  EXPECT_NE(got[2].find("MiMo-V2.6-Flash"), std::string::npos);
  // Only the fallback's retry event.
  EXPECT_EQ(named(ev, "retry").size(), 1u);
  err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u) << dump(ev);
  std::string msg = err[0]["message"];
  EXPECT_TRUE(msg.starts_with("The gateway of the ")) << msg;
  EXPECT_NE(
      msg.find("tier did not answer: it took the request but sent nothing back within 0.3 s."),
      std::string::npos)
      << msg;
}

// A 429 waits as long as "Retry-After" says; server errors back off more
// and more (half to all of base * 2^k).
TEST_F(ChatApiTest, RetriesArePaced) {
  // Guards `at`, which the gateway's threads write.
  std::mutex tm;
  std::vector<Clock::time_point> at;
  std::atomic<int> n{0};
  // Request 0 is a 429 asking for 1 s, requests 1 to 3 fail with 500, request 4 streams the
  // answer.
  answers({[&](const RecordedRequest&) {
    {
      std::lock_guard lock(tm);
      at.push_back(Clock::now());
    }
    FakeResponse f;
    int i = n++;
    if (i == 0) {
      f.status = 429;
      f.headers = {{"Retry-After", "1"}};
    } else if (i < 4) {
      f.status = 500;
    } else {
      return sse({text("finally")});
    }
    return f;
  }});
  RetryTiming timing;
  // Backoff starts at 100 ms and is capped at 2 s.
  timing.backoffBase = std::chrono::milliseconds(100);
  timing.backoffMax = std::chrono::seconds(2);
  chat.setRetryTiming(timing);
  auto ev = eventsUntil(start(customTurn("hi")));
  EXPECT_EQ(joined(ev, "content"), "finally");
  auto retries = named(ev, "retry");
  ASSERT_EQ(retries.size(), 4u);
  // A rate limit with Retry-After names the wait; later failures count reconnects.
  EXPECT_EQ(retries[0]["reason"], "This model is rate-limited. Retrying in 1s…");
  EXPECT_EQ(retries[1]["reason"], "Reconnecting 3/10…");
  // Five requests: one rate-limited, three failed, one that succeeds.
  ASSERT_EQ(at.size(), 5u);
  // The 1 s Retry-After is waited out, with 50 ms of slack.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(950));
  // The minimum is half of base * 2^(k-1): gaps of at least 100, 200 and 400 ms for k = 2, 3 and
  // 4.
  for (int k = 2; k <= 4; ++k)  // after failed attempts 2, 3, 4
    EXPECT_GE(at[k] - at[k - 1], std::chrono::milliseconds(100 << (k - 1)) / 2) << k;
}

TEST_F(ChatApiTest, RateLimitAndBrokenStreamAreRetried) {
  std::atomic<int> n{0};
  // Request 0 is a 429 without Retry-After, request 1 breaks off mid-stream, request 2 answers.
  answers({[&n](const RecordedRequest&) {
    int i = n++;
    if (i == 0) {
      FakeResponse f;
      f.status = 429;
      return f;
    }
    if (i == 1) {
      // Text, then the connection drops without [DONE].
      FakeResponse r = sse({text(std::string(150, 'x') + " partial"), "data: {\"choi"}, false);
      r.dropAfterChunks = true;
      return r;
    }
    return sse({text("complete answer")});
  }});
  auto ev = eventsUntil(start(customTurn("hi")));
  auto retries = named(ev, "retry");
  ASSERT_EQ(retries.size(), 2u);
  // The second retry is attempt 3.
  EXPECT_EQ(retries[1]["attempt"], 3);
  EXPECT_TRUE(named(ev, "error").empty());
  // The page discards what came before a retry; the last attempt's text is whole.
  std::string all = joined(ev, "content");
  // The broken attempt's text also reached the page, so only the end of the joined content is
  // fixed.
  EXPECT_TRUE(all.ends_with("complete answer")) << all;
}

// A round that fails after earlier rounds ran tools resumes from the last
// finished round: the append happens once, and the retried request carries
// the tool result already obtained.
TEST_F(ChatApiTest, RetryNeverRunsAToolCallAgain) {
  std::atomic<int> n{0};
  // Round 1 appends a line; the next round then fails twice, once with a 500 and once with a
  // dropped stream, before it answers.
  answers({[&n](const RecordedRequest&) {
    int i = n++;
    if (i == 0)
      return sse({text(fencedCall(
          "write_file", {{"path", "log.txt"}, {"content", "line\n"}, {"append", true}}))});
    if (i == 1) {
      FakeResponse f;
      f.status = 500;
      return f;
    }
    if (i == 2) {  // a dropped stream, before any text
      FakeResponse r = sse({"data: {\"choi"}, false);
      r.dropAfterChunks = true;
      return r;
    }
    return sse({text("Appended.")});
  }});
  auto ev = eventsUntil(start(customTurn("append a line")));
  // One line only: the append ran once even though the round after it was retried twice.
  EXPECT_EQ(*readFile(ws.path() + "/log.txt"), "line\n");
  EXPECT_EQ(named(ev, "tool_result").size(), 1u);
  EXPECT_EQ(named(ev, "retry").size(), 2u);
  EXPECT_EQ(joined(ev, "content"), "Appended.");
  ASSERT_EQ(requestCount(), 4u);
  // The three later requests carry the same conversation, ending with the tool result.
  for (size_t i = 1; i < 4; ++i) {
    Json msgs = body(i)["messages"];
    EXPECT_EQ(msgs, body(1)["messages"]) << i;  // the same resumed conversation
    EXPECT_EQ(msgs.back()["role"], "tool") << i;
  }
}

// The body has an idle deadline, not a total one: a model that streams
// steadily for longer than the deadline is not cut; one that stalls is.
TEST_F(ChatApiTest, SlowStreamsAreCutOnlyWhenTheyStall) {
  RetryTiming timing;
  // The stream is cut after 600 ms with no chunk.
  timing.idleTimeout = std::chrono::milliseconds(600);
  timing.backoffBase = std::chrono::milliseconds(1);
  chat.setRetryTiming(timing);
  std::vector<std::string> ticks;
  // Twelve chunks 150 ms apart: no gap near 600 ms, though the whole stream takes 1.8 s.
  for (int i = 0; i < 12; ++i) ticks.push_back(text("tick "));
  answers({[&](const RecordedRequest&) {
    FakeResponse r = sse(ticks);
    r.chunkDelayMs = 150;  // 1.8 s in all
    return r;
  }});
  auto ev = eventsUntil(start(customTurn("count")));
  // A steady stream is not cut, however long it runs.
  EXPECT_TRUE(named(ev, "retry").empty()) << dump(ev);
  EXPECT_EQ(joined(ev, "content"), repeat("tick ", 12));

  std::atomic<int> n{0};
  // Chunks 3000 ms apart exceed the 600 ms idle limit, so the first attempt is cut and retried;
  // the second answers.
  answers({[&n](const RecordedRequest&) {
    if (n++ == 0) {
      FakeResponse r = sse({text("Sta"), text("lled")});
      r.chunkDelayMs = 3000;
      return r;
    }
    return sse({text("Recovered.")});
  }});
  ev = eventsUntil(start(customTurn("stall")));
  EXPECT_EQ(named(ev, "retry").size(), 1u) << dump(ev);
  std::string all = joined(ev, "content");
  // Text from the cut attempt may precede the recovered one.
  EXPECT_TRUE(all.ends_with("Recovered.")) << all;
}

// Calls in a fenced JSON array are lifted by the bare-JSON stage; the fence
// still closes, the text after it is shown, and no output limit is claimed.
TEST_F(ChatApiTest, FencedArrayOfCallsKeepsTheTextAfterIt) {
  // A file for read_file to find.
  ASSERT_TRUE(writeFileAtomic(ws.path() + "/a.txt", "alpha", 0644));
  // Two calls as one JSON array inside a single fence.
  std::string answer = "Two reads.\n```tool_call\n[" +
                       Json{{"name", "read_file"}, {"args", {{"path", "a.txt"}}}}.dump() + "," +
                       Json{{"name", "list_files"}, {"args", {{"path", "."}}}}.dump() +
                       "]\n```\nAfter the fence.";
  // Three bytes per chunk, so the fence markers and the JSON are split across chunks.
  answers({reply(sse(deltas(answer, 3))), reply(sse({text(" Both done.")}))});
  auto ev = eventsUntil(start(customTurn("read")));
  // The fence and its array are removed and the text after it stays: "Two reads.\n" + "\nAfter the
  // fence." + " Both done.".
  EXPECT_EQ(joined(ev, "content"), "Two reads.\n\nAfter the fence. Both done.");
  EXPECT_EQ(named(ev, "tool_result").size(), 2u);
  // No step id starts with "length-", the prefix of the output-limit step.
  for (auto& st : named(ev, "step"))
    EXPECT_FALSE(st["id"].get<std::string>().starts_with("length-")) << st.dump();
  ASSERT_EQ(requestCount(), 2u);
  Json msgs = body(1)["messages"];
  EXPECT_EQ(msgs.back()["role"], "tool");  // not the output-limit message
}

// A "tool" fence whose body is no call is the model's code block.
TEST_F(ChatApiTest, ToolFenceWithoutACallIsShownAsCode) {
  // A "tool" fence holding a shell line, not a call.
  std::string answer = "Run this:\n```tool\nls -la\n```\nThat lists the files.";
  // Four bytes per chunk, so the fence markers are split.
  answers({reply(sse(deltas(answer, 4)))});
  auto ev = eventsUntil(start(customTurn("how to list")));
  // The content comes through unchanged, fence included; no second round and no step.
  EXPECT_EQ(joined(ev, "content"), answer);
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_TRUE(named(ev, "step").empty()) << dump(ev);
}

TEST_F(ChatApiTest, CancelEndsARunningCommand) {
  // The command sleeps 30 s, then writes late.txt.
  answers({reply(sse(
               {text(fencedCall("run_command", {{"command", "sleep 30; echo late > late.txt"}}))})),
           reply(sse({text("x")}))});
  std::string id = start(customTurn("run"));
  // The step event means the call has been taken up.
  eventsUntil(id, "step");
  Context().sleepFor(std::chrono::milliseconds(100));  // let the command start
  auto t0 = Clock::now();
  call("/api/chat/cancel", {{"reqId", id}});
  auto ev = eventsUntil(id);
  // Far less than the command's 30 s.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(ev.back()["event"], "done");
  EXPECT_EQ(named(ev, "error")[0]["message"], "You stopped this request.");
  // No late.txt: the command was ended before its echo.
  EXPECT_FALSE(std::filesystem::exists(ws.path() + "/late.txt"));
}

// A command's background child ends with the command's time-out, and the
// turn goes on within a second of the deadline.
TEST_F(ChatApiTest, CommandTimeOutEndsItsBackgroundChildren) {
  // The command leaves a sleep running in the background and writes its process id; its time-out
  // is 1000 ms.
  answers({reply(sse({text(fencedCall("run_command",
                                      {{"command", "sleep 7704 & echo $! > bg.pid; echo started"},
                                       {"timeout_ms", 1000}}))})),
           reply(sse({text("ok")}))});
  auto t0 = Clock::now();
  auto ev = eventsUntil(start(customTurn("run it")));
  // The turn goes on within a second or so of the time-out.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  auto results = named(ev, "tool_result");
  ASSERT_EQ(results.size(), 1u) << dump(ev);
  // A timed-out command counts as failed.
  EXPECT_EQ(results[0]["ok"], false);
  auto pids = fakes::pidsIn(*readFile(ws.path() + "/bg.pid"));
  ASSERT_EQ(pids.size(), 1u);
  // The background child ended with the command.
  EXPECT_FALSE(fakes::processAlive(pids[0]));
  // The next request tells the model the command timed out after 1 s.
  EXPECT_NE(body(1).dump().find("command timed out after 1s"), std::string::npos);
}

// A downloaded file becomes a file card like a document; its Download button
// copies it on the server side, however big, beside the user's own file.
TEST_F(ChatApiTest, DownloadedFileReachesThePageAndSavesByReference) {
  // 9 << 20 is 9 MiB.
  const std::string big(9 << 20, 'b');  // past what the page could post as a data URI
  // The fake gateway also serves the file to download.
  gw.on("/files/big.bin", [&](const RecordedRequest&) {
    FakeResponse r;
    r.contentType = "application/octet-stream";
    r.body = big;
    return r;
  });
  answers(
      {reply(sse({text(fencedCall("download_file", {{"url", gw.baseUrl() + "/files/big.bin"}}))})),
       reply(sse({text("Saved.")}))});
  auto ev = eventsUntil(start(customTurn("download it")));
  auto files = named(ev, "file_generated");
  ASSERT_EQ(files.size(), 1u) << dump(ev);
  // The expected path is resolved, since the workspace path may pass through links.
  const std::string saved = std::filesystem::canonical(ws.path()).string() + "/big.bin";
  EXPECT_EQ(files[0]["kind"], "file");
  EXPECT_EQ(files[0]["name"], "big.bin");
  EXPECT_EQ(files[0]["size"], static_cast<int64_t>(big.size()));
  EXPECT_EQ(files[0]["path"], saved);
  EXPECT_EQ(files[0]["url"], "");  // no 12 MB of Base64 in the events
  // The page later names the file only by this id.
  const std::string fileId = files[0]["fileId"].get<std::string>();
  ASSERT_FALSE(fileId.empty());
  // The next request tells the model where the file was saved.
  EXPECT_NE(body(1).dump().find("saved at " + saved), std::string::npos);

  // A fake home, so the download folder lies inside a temporary directory; the two other variables
  // are unset so HOME decides it.
  fakes::TempDir home;
  iso.env().set("HOME", home.path());
  iso.env().unset("XDG_DOWNLOAD_DIR");
  iso.env().unset("USERPROFILE");
  // A file of the same name is already there.
  fakes::writeTestFile(home.path() + "/Downloads/big.bin", "mine");
  auto r = call("/api/download", Json{{"fileId", fileId}, {"filename", "big.bin"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The copy takes the next free name: "big.bin" becomes "big (1).bin".
  EXPECT_EQ(jsonText(*parseJSON(r.body), "path"), home.path() + "/Downloads/big (1).bin");
  EXPECT_EQ(*readFile(home.path() + "/Downloads/big (1).bin"), big);
  // The user's own file is left as it was.
  EXPECT_EQ(*readFile(home.path() + "/Downloads/big.bin"), "mine");
  // The page can name no other file.
  auto unknown = call("/api/download", Json{{"fileId", "f_0000"}, {"filename", "passwd"}});
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(ChatApiTest, MissingCredentialFailsAtOnceWithAClearMessage) {
  // No gateway credential in the deployment settings: nothing is sent.
  auto ev = eventsUntil(
      start(Json{{"tier", "medium"},
                 {"agentEngine", false},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}));
  // No retries: a missing credential fails at once.
  EXPECT_TRUE(named(ev, "retry").empty());
  auto err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0]["message"].get<std::string>().find(
                "The Medium tier has no gateway credential configured"),
            std::string::npos);
  // Nothing was sent to the gateway.
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ChatApiTest, OutputLimitContinues) {
  // The first round ends with finish reason "length".
  answers({reply(sse({text("part one"), chunk(Json::object(), "length")})),
           reply(sse({text(" part two")}))});
  auto ev = eventsUntil(start(customTurn("long")));
  auto steps = named(ev, "step");
  ASSERT_EQ(steps.size(), 1u);
  // The output-limit step's id is "length-0".
  EXPECT_EQ(steps[0]["id"], "length-0");
  EXPECT_EQ(steps[0]["title"], "Output limit hit — continuing…");
  Json msgs = body(1)["messages"];
  // The cut reply goes into the history with an empty tool_calls list, followed by a message
  // asking the model to continue.
  EXPECT_EQ(msgs[msgs.size() - 2]["tool_calls"], Json::array());
  EXPECT_TRUE(msgs.back()["content"].get<std::string>().starts_with(
      "Your last reply hit the OUTPUT TOKEN LIMIT"));
  // Both rounds' text join into one answer.
  EXPECT_EQ(joined(ev, "content"), "part one part two");
}

TEST_F(ChatApiTest, RoundBudgetFinishesThenAsksForTheFinalAnswer) {
  // A model that only ever calls a tool and never writes text.
  answers({reply(sse({text(fencedCall("list_files", {{"path", "."}}))}))});
  auto ev = eventsUntil(start(customTurn("loop")));
  ASSERT_EQ(requestCount(), 19u);  // 16 normal rounds, 2 finishing rounds, 1 final-answer round
  // Requests 0 to 15 are normal; 16 and 17 end with the finish-now message.
  for (size_t i = 0; i < 18; ++i) {
    Json last = body(i)["messages"].back();
    bool finishing = last["role"] == "user" && last["content"].get<std::string>().starts_with(
                                                   "You are almost out of turns. FINISH NOW:");
    EXPECT_EQ(finishing, i >= 16) << i;
    // The 12 tools are offered in all 18 of those requests.
    EXPECT_EQ(body(i)["tools"].size(), 12u) << i;
  }
  // The last request offers no tools, so the model can only answer in text.
  EXPECT_FALSE(body(18).contains("tools"));
  EXPECT_TRUE(body(18)["messages"].back()["content"].get<std::string>().starts_with(
      "You have used enough tools. Now write the FINAL answer"));
  std::vector<std::string> loopSteps;
  for (auto& st : named(ev, "step")) {
    std::string id = st["id"];
    if (id.starts_with("finishing-") || id == "final-answer")
      loopSteps.push_back(id + " " + st["title"].get<std::string>() + " " +
                          st["status"].get<std::string>());
  }
  // Each finishing round gets its own step; the final-answer step goes from active to done.
  EXPECT_EQ(loopSteps, (std::vector<std::string>{"finishing-1 Finishing up… active",
                                                 "finishing-2 Finishing up… active",
                                                 "final-answer Writing final answer… active",
                                                 "final-answer Final answer ready done"}));
  // One result per request that offered tools; the call in the 19th reply is not run.
  EXPECT_EQ(named(ev, "tool_result").size(), 18u);
  EXPECT_TRUE(named(ev, "error").empty());
}

TEST_F(ChatApiTest, CancelDuringStreamEndsTurnQuickly) {
  // The second chunk would come 5 s after the first.
  answers({[](const RecordedRequest&) {
    // Ordinary text: the filters pass it on with the chunk that carried it.
    FakeResponse r = sse({text(std::string(200, 'a') + " first part. "), text("never")});
    r.chunkDelayMs = 5000;
    return r;
  }});
  std::string id = start(customTurn("x"));
  // Cancels once text has arrived.
  eventsUntil(id, "content");
  auto t0 = Clock::now();
  auto r = call("/api/chat/cancel", {{"reqId", id}});
  // A running turn answers ok.
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto ev = eventsUntil(id);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));  // far from the 5 s the stream would take
  EXPECT_EQ(ev.back()["event"], "done");
  auto err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u) << dump(ev);
  EXPECT_EQ(err[0]["message"], "You stopped this request.");
  // A cancelled turn is not retried.
  EXPECT_EQ(requestCount(), 1u);  // no retry after a cancel
  // A finished turn and an unknown id get the same "not running" answer.
  EXPECT_EQ(call("/api/chat/cancel", {{"reqId", id}}).body,
            "{\"ok\":false,\"reason\":\"not running\"}\n");
  EXPECT_EQ(call("/api/chat/cancel", {{"reqId", "nope"}}).body,
            "{\"ok\":false,\"reason\":\"not running\"}\n");
}

TEST_F(ChatApiTest, CancelDuringApprovalDeniesAtOnce) {
  answers({reply(sse({text(fencedCall("run_command", {{"command", "echo hi"}}))})),
           reply(sse({text("x")}))});
  std::string id = start(customTurn("run", {{"permission", "ask"}}));
  // The turn is waiting for the page's approval.
  eventsUntil(id, "tool_permission_request");
  auto t0 = Clock::now();
  call("/api/chat/cancel", {{"reqId", id}});
  auto ev = eventsUntil(id);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // No result: the cancel denied the command and it never ran.
  EXPECT_TRUE(named(ev, "tool_result").empty());
  EXPECT_EQ(ev.back()["event"], "done");
}

TEST_F(ChatApiTest, LongPollWaitsForTheNextEvent) {
  answers({[](const RecordedRequest&) {
    // Two chunks 400 ms apart.
    FakeResponse r = sse({text("a"), text("b")});
    r.chunkDelayMs = 400;
    return r;
  }});
  std::string id = start(customTurn("x"));
  // The first poll waits up to 5 s for any event.
  Json first = poll(id, 0, 5000);
  ASSERT_TRUE(first["events"].is_array());
  int64_t off = first["offset"];
  auto t0 = Clock::now();
  Json next = poll(id, off, 5000);
  // It came back because an event arrived, not because the wait ran out.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4500));
  // Either new events or the turn's end came back.
  EXPECT_TRUE(next["events"].is_array() || next["done"] == true);
  // Drained to its end before teardown.
  eventsUntil(id);
}

// Waiting polls hold server workers; only a bounded number may wait at once,
// the rest answer at once, so they can never take every worker.
TEST_F(ChatApiTest, OnlyABoundedNumberOfPollsWait) {
  // The turn will wait for an approval that never comes, so no new events arrive.
  answers({reply(sse({text(fencedCall("run_command", {{"command", "echo hi"}}))})),
           reply(sse({text("x")}))});
  std::string id = start(customTurn("run", {{"permission", "ask"}}));
  eventsUntil(id, "tool_permission_request");
  // The current end of the list, so polls from here have nothing to return.
  int64_t end = poll(id, 0)["offset"];
  constexpr int kPolls = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> polls;
  // Forty polls, each willing to wait 20 s.
  for (int i = 0; i < kPolls; ++i)
    polls.emplace_back([&] {
      poll(id, end, 20000);
      answered.fetch_add(1);
    });
  // The turn waits for an approval that never comes: only the bound keeps
  // most of these polls from waiting the full 20 seconds.
  for (int i = 0; i < 150 && answered.load() < kPolls - 12; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken after up to 150 checks of 50 ms, 7.5 s at most, ending sooner once at least 28 have
  // answered.
  int early = answered.load();
  // Ending the turn releases the polls still waiting.
  call("/api/chat/cancel", {{"reqId", id}});
  for (auto& t : polls) t.join();
  // At most 12 polls were left waiting.
  EXPECT_GE(early, kPolls - 12);
  EXPECT_LT(early, kPolls);  // and the others really did wait
}

TEST_F(ChatApiTest, PollAndStartErrors) {
  ApiRequest r;
  r.path = "/api/chat/poll";
  // A poll without reqId is refused with a message.
  EXPECT_EQ(api->Handler(r).body, "{\"error\":\"reqId required\"}\n");
  // An id of the usual form that names no session.
  r.query = {{"reqId", "chat_1_1"}};
  auto nf = api->Handler(r);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"session not found\"}\n");
  // An empty body is refused before any turn starts.
  auto bad = call("/api/chat", nullptr);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid body: empty body\"}\n");
  // Each start gets its own id.
  std::string a = start(customTurn("x")), b = start(customTurn("y"));
  EXPECT_NE(a, b);
}

TEST_F(ChatApiTest, SpecialTierLimiterRefusesAndRefunds) {
  // Special tiers go to the gateway, which fails here: each failure refunds.
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "k");
  // Every request succeeds here.
  answers({reply(sse({text("fine")}))});
  auto turn = [&](const std::string& install) {
    return Json{{"tier", "qwen3.8-27b"},
                {"installId", install},
                {"agentEngine", false},
                {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  };
  // Five turns fill this install's allowance.
  for (int i = 0; i < 5; ++i) eventsUntil(start(turn("inst")));
  auto refused = call("/api/chat", turn("inst"));
  // The sixth is refused before it starts.
  EXPECT_EQ(refused.status, 429);
  Json j = *parseJSON(refused.body);
  EXPECT_EQ(j["error"], "rate_limited");
  int64_t wait = j["retryAfterMs"];
  // The turns just ran, so most of the minute still has to pass.
  EXPECT_GT(wait, 50000);
  // The wait is given in whole seconds, rounded up by one: 57300 ms gives 58s.
  EXPECT_EQ(j["reason"], "These models allow 5 requests per minute. Try again in " +
                             std::to_string(wait / 1000 + 1) + "s.");
  // Another install has its own allowance.
  EXPECT_EQ(call("/api/chat", turn("other")).status, 200);  // keyed by install
  // A custom model sent with a special tier name is not counted or refused.
  EXPECT_EQ(
      call("/api/chat", customTurn("x", {{"tier", "qwen3.8-27b"}, {"installId", "inst"}})).status,
      200);

  // A failing special-tier turn gives its slot back.
  answers({[](const RecordedRequest&) {
    FakeResponse f;
    f.status = 400;
    return f;
  }});
  // The failing turn's slot is given back.
  auto ev = eventsUntil(start(turn("inst2")));
  EXPECT_EQ(named(ev, "error").size(), 1u);
  // Five more turns fit for inst2; without the refund only four would.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("/api/chat", turn("inst2")).status, 200) << i;
}

TEST_F(ChatApiTest, LimiterRefundsOnlyTheTurnsItCounted) {
  iso.env().set("TARVIK_UPSTREAM_BASE_URL", gw.baseUrl() + "/v1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "k");
  // The custom model's requests fail, and so do the agent engine's (they
  // carry its tools); the tier's chat requests succeed.
  answers({[](const RecordedRequest& r) {
    // An agent-engine request is told apart by the name of its first tool.
    Json b = *parseJSON(r.body);
    bool engine = b.contains("tools") && b["tools"][0]["function"]["name"] == "Tarvik_Read_File";
    // The tier's chat requests succeed; custom-model requests fail with 400 and engine requests
    // with 502.
    if (b.at("model") != "fake-model" && !engine) return sse({text("fine")});
    FakeResponse f;
    f.status = engine ? 502 : 400;
    return f;
  }});
  // With `agent` true the turn runs on the agent engine in the workspace.
  auto turn = [&](const std::string& install, bool agent) {
    return Json{{"tier", "qwen3.8-27b"},
                {"installId", install},
                {"agentEngine", agent},
                {"folderName", ws.path()},
                {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  };
  // A failing custom-model turn with a special tier name was never counted,
  // so it must not hand back a slot of the install's counted turns.
  for (int i = 0; i < 5; ++i) eventsUntil(start(turn("inst3", false)));
  // Fails, but was never counted.
  auto ev = eventsUntil(start(customTurn("x", {{"tier", "qwen3.8-27b"}, {"installId", "inst3"}})));
  ASSERT_EQ(named(ev, "error").size(), 1u) << dump(ev);
  // Still refused: the failed custom turn gave back no slot of inst3.
  EXPECT_EQ(call("/api/chat", turn("inst3", false)).status, 429);

  // A special-tier turn that fails on the agent engine gives its slot back.
  for (int i = 0; i < 6; ++i) {
    // Six turns are all accepted: each failed engine turn gave its slot back, or the sixth would
    // get a 429.
    auto r = call("/api/chat", turn("inst4", true));
    ASSERT_EQ(r.status, 200) << i << " " << r.body;
    auto agentEv = eventsUntil(jsonText(*parseJSON(r.body), "reqId"));
    // Each of those turns reports its failure.
    EXPECT_EQ(named(agentEv, "error").size(), 1u);
  }
}

// A fault escaping the turn becomes an "error" event, then "done"; the
// session stays for inspection.
TEST(ChatSessionsFault, InternalErrorEndsTheTurn) {
  fakes::IsolatedAppDir iso;
  SettingsService settings{FilePath("settings.json")};
  // The chat service throws as soon as a turn runs.
  struct Throwing : ChatService {
    using ChatService::ChatService;
    Json Run(const Context&, const ChatRequest&, const StreamCallbacks&) override {
      throw std::runtime_error("boom");
    }
  } chat{settings};
  ModelCatalog catalog;
  // No runner is given; the turn never gets that far.
  API api{ApiServices{&settings, &catalog, &chat}};
  ApiRequest start;
  start.method = "POST";
  start.path = "/api/chat";
  // Neither a tier nor a custom model: the default path, which throws.
  start.body = R"({"agentEngine":false,"messages":[{"role":"user","content":"hi"}]})";
  std::string id = jsonText(*parseJSON(api.Handler(start).body), "reqId");
  Json events = Json::array();
  int64_t offset = 0;
  bool done = false;
  // Up to 50 polls of 2 s each.
  for (int i = 0; i < 50 && !done; ++i) {
    ApiRequest poll;
    poll.path = "/api/chat/poll";
    poll.query = {{"reqId", id}, {"offset", std::to_string(offset)}, {"wait", "2000"}};
    Json p = *parseJSON(api.Handler(poll).body);
    if (p["events"].is_array())
      for (auto& e : p["events"]) events.push_back(e);
    offset = p["offset"];
    done = p["done"] == true;
  }
  ASSERT_TRUE(done);
  // Exactly two events: the error and then done.
  ASSERT_EQ(events.size(), 2u);
  // The exception's text follows "internal error: ".
  EXPECT_EQ(events[0],
            Json({{"event", "error"}, {"data", Json({{"message", "internal error: boom"}})}}));
  EXPECT_EQ(events[1]["event"], "done");
}

TEST(SpecialTier, Names) {
  // Not special: the empty name, the lowercase built-in tier names and "custom-x".
  for (auto* t : {"", "low", "chat", "high", "ultra", "medium", "custom-x"})
    EXPECT_FALSE(isSpecialTier(t)) << t;
  // Special: any other name, including "Low" and " low", so case and spaces matter.
  for (auto* t : {"qwen3.8-27b", "Low", " low", "glm-5.3-flash"})
    EXPECT_TRUE(isSpecialTier(t)) << t;
}

// A turn nobody polls is stopped once the limit passes; one whose page keeps
// polling runs to its end however long it takes.
TEST_F(ChatApiTest, UnwatchedTurnIsStoppedWatchedTurnRuns) {
  // Three chunks 400 ms apart: about 1.2 s of streaming.
  answers({[](const RecordedRequest&) {
    FakeResponse r = sse({text("first "), text("second "), text("third")});
    r.chunkDelayMs = 400;
    return r;
  }});
  // A new API whose unwatched limit is 250 ms, with no credential store.
  api = std::make_unique<API>(
      ApiServices{&settings, &catalog, &chat, &runner, nullptr, std::chrono::milliseconds(250)});

  // Polled throughout, it runs past the 250 ms limit to its end.
  auto watched = eventsUntil(start(customTurn("a")));
  EXPECT_EQ(joined(watched, "content"), "first second third");
  EXPECT_TRUE(named(watched, "error").empty()) << dump(watched);

  std::string id = start(customTurn("b"));
  // No poll for 1.5 s, far past the limit.
  Context().sleepFor(std::chrono::milliseconds(1500));
  auto ev = eventsUntil(id);
  // The turn was stopped before all its text came.
  EXPECT_NE(joined(ev, "content"), "first second third");
  auto err = named(ev, "error");
  ASSERT_EQ(err.size(), 1u) << dump(ev);
  // Reported like a stop from the page.
  EXPECT_EQ(err[0]["message"], "You stopped this request.");
}

// A page that reads the whole list again learns which of the requests in it
// still wait for an answer.
TEST_F(ChatApiTest, PollNamesTheRequestsStillWaiting) {
  answers({reply(sse({text(fencedCall("run_command", {{"command", "echo hi"}}))})),
           reply(sse({text("ran it")}))});
  std::string id = start(customTurn("run", {{"permission", "ask"}}));
  auto asks = named(eventsUntil(id, "tool_permission_request"), "tool_permission_request");
  ASSERT_EQ(asks.size(), 1u);
  // Reading from 0 again gives the ids of the requests still waiting.
  Json again = poll(id, 0);
  EXPECT_EQ(again["pending"], Json::array({asks[0]["id"]}));
  // Read from 0, the list holds as many events as the offset says.
  EXPECT_EQ(again["events"].size(), static_cast<size_t>(again["offset"].get<int64_t>()));
  EXPECT_EQ(
      call("/api/chat/approve", {{"reqId", id}, {"id", asks[0]["id"]}, {"approve", true}}).status,
      200);
  eventsUntil(id);
  // Once answered, nothing is left waiting.
  EXPECT_EQ(poll(id, 0)["pending"], Json::array());
}

TEST_F(ChatApiTest, MissingWorkspaceFolderIsRefusedBeforeTheTurn) {
  std::string missing = ws.path() + "/not-there";
  // A folder that does not exist is refused before the turn.
  auto r = call("/api/chat", customTurn("write a file", {{"folderName", missing}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(jsonText(*parseJSON(r.body), "error"), "workspace folder does not exist: " + missing);
  // Nothing was sent.
  EXPECT_EQ(requestCount(), 0u);
  // The folder was not created either.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ChatApiTest, CustomModelSentWithoutAKeyUsesTheStoredOneOnlyAtItsAddress) {
  CredentialStore secrets{FilePath("credentials.json")};
  // The key is stored for the base URL without a trailing slash, while the turn sends one with it;
  // the stored key is still found.
  ASSERT_TRUE(storeCustomModelKey(secrets, "stored-key", gw.baseUrl() + "/v1"));
  // This API is given the credential store.
  api = std::make_unique<API>(ApiServices{&settings, &catalog, &chat, &runner, &secrets});
  Json b = customTurn("hi");  // its base URL ends in "/v1/"
  // An empty key in the request means the stored one is used.
  b["customModel"]["apiKey"] = "";
  eventsUntil(start(b));
  Json withKey = customTurn("hi");  // a key in the request still wins
  eventsUntil(start(withKey));
  auto reqs = gw.requestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer stored-key");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer user-key");

  // Another server never receives the key saved for this one.
  FakeServer other;
  Json elsewhere = customTurn("hi");
  elsewhere["customModel"]["apiKey"] = "";
  elsewhere["customModel"]["baseUrl"] = other.baseUrl() + "/v1";
  eventsUntil(start(elsewhere));
  // It is asked as a server without keys would be: no Authorization at all.
  ASSERT_FALSE(other.requests().empty());
  // No Authorization header at all, not even an empty Bearer.
  for (auto& r : other.requests()) EXPECT_EQ(r.header("authorization"), "");
}

}  // namespace
}  // namespace tarvik
