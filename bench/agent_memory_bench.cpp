// Whether many agent turns grow the process: 200 turns of the agent engine in
// 20 conversations (each turn runs a command and reads a file, then answers)
// against a scripted gateway. Prints resident memory after 20 and after 200
// turns, the cached agents and the live child processes at the end, and the
// same once the finished sessions have left the table.
// Usage: agent_memory_bench [turns] program... (e.g. build/tarvik)
#include <cstdlib>
#include <memory>

#include "bench_support.h"
#include "fake_server.h"
#include "test_env.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

// Each chunk becomes one server-sent event, "data: " plus its JSON and a blank line, and the
// stream ends with the "data: [DONE]" event.
std::string sseOf(const std::vector<Json>& chunks) {
  std::string s;
  for (auto& c : chunks) s += "data: " + c.dump() + "\n\n";
  return s + "data: [DONE]\n\n";
}

// Wraps a delta as the single choice at index 0 of a streamed completion chunk.
Json delta(Json d) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", std::move(d)}}})}};
}

// The arguments go out as JSON text, not as a nested object, so `args.dump()` makes them a string.
Json toolCall(const std::string& id, const std::string& name, const Json& args) {
  Json part{{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return delta({{"tool_calls", Json::array({part})}});
}

// Command, then a read, then the answer: by the number of tool results in
// the request since its last user message.
fakes::FakeResponse agentReply(const Json& body) {
  const Json& msgs = body["messages"];
  int results = 0;
  // Walks back from the newest message and stops at the first user message, counting tool results
  // on the way; for [user, assistant, tool] the count is 1, so the reply is the file read.
  for (auto it = msgs.rbegin(); it != msgs.rend() && (*it)["role"] != "user"; ++it)
    results += (*it)["role"] == "tool";
  fakes::FakeResponse r;
  r.contentType = "text/event-stream";
  // A chunk with no choices and only token usage, sent after each reply's content.
  Json usage = {{"choices", Json::array()},
                {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 40}}}};
  if (results == 0) {
    r.body =
        sseOf({toolCall("c1", "Tarvik_Bash", {{"command", "echo hello from a command"}}), usage});
  } else if (results == 1) {
    r.body = sseOf({toolCall("c2", "Tarvik_Read_File", {{"path", "notes.txt"}}), usage});
  } else {
    // Two or more results end the turn with text; the 400 characters give each answer some weight
    // in the stored history.
    r.body = sseOf(
        {delta({{"content", "The notes say what they say. " + std::string(400, 'x')}}), usage});
  }
  return r;
}

// Returns an empty Json when the request or its parsing fails, so callers check `contains` before
// reading fields.
Json diag(const ServeChild& s) {
  HttpRequest r;
  r.url = s.base() + "/api/diag/sessions";
  r.headers = {{"X-Tarvik-Token", "bench"}, {"Connection", "close"}};
  auto resp = httpFetch(Context(), r);
  return resp ? parseJSON(resp->body).value_or(Json()) : Json();
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the turn count (200 when absent); programs to measure start at the
  // second.
  int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<std::string> bins = programsFrom(argc, argv, 2);

  fakes::FakeServer gw;
  // Every chat request is answered from its own message list, so the gateway keeps no state
  // between turns.
  gw.on("/v1/chat/completions", [](const fakes::RecordedRequest& r) {
    return agentReply(parseJSON(r.body).value_or(Json::object()));
  });
  fakes::TempDir ws;
  // The 20000-byte file that each turn's second tool call reads.
  fakes::writeTestFile(ws.file("notes.txt"), std::string(20000, 'n'));

  for (auto& bin : bins) {
    ServeChild s(bin, gw.baseUrl());
    // A program that did not start is reported and skipped; the others still run.
    if (!s.ok()) {
      std::printf("%s: did not start\n", bin.c_str());
      continue;
    }
    long rss20 = 0;
    double heap20 = 0;
    int failed = 0;
    auto t0 = Steady::now();
    for (int i = 1; i <= turns; ++i) {
      Json turn = Json::object();
      turn["messages"] = Json::array(
          {Json{{"role", "user"}, {"content", "read my notes, turn " + std::to_string(i)}}});
      turn["customModel"] = Json{{"model", "bench-model"},
                                 {"baseUrl", gw.baseUrl() + "/v1"},
                                 {"apiKey", "bench-key-123"},
                                 {"supportsTools", true}};
      turn["customAgent"] = true;
      // Turn i goes to conversation i % 20: turns 1 and 21 share "conv-1", and turn 20 uses
      // "conv-0".
      turn["conversationId"] = "conv-" + std::to_string(i % 20);
      turn["folderName"] = ws.path();
      turn["mode"] = "advanced";
      turn["permission"] = "auto";
      auto r = s.post("/api/chat", turn);
      auto j = r && r->status == 200 ? parseJSON(r->body) : Result<Json>(fail("no turn"));
      std::string last = j ? pollUntilDone(s.port(), jsonText(*j, "reqId")) : "";
      // A turn counts as failed when it got no request id or events, or when its last event
      // mentions an error.
      if (last.find("\"error\"") != std::string::npos || last.empty()) ++failed;
      // The 20-turn sample, taken after a short pause, is the baseline the later figures are
      // compared with.
      if (i == 20) {
        ::usleep(300 * 1000);
        rss20 = procStatus(s.pid(), "VmRSS:");
        heap20 = diag(s).value("heapMB", 0.0);
      }
    }
    double ms = msSince(t0);
    ::usleep(300 * 1000);
    long rssEnd = procStatus(s.pid(), "VmRSS:");
    Json d = diag(s);
    // The process tree includes the server itself, hence one less.
    long children = static_cast<long>(processTree(s.pid()).size()) - 1;
    std::printf("%s: %d agent turns in 20 conversations, %.1f ms per turn, %d failed\n",
                label(bin).c_str(), turns, ms / turns, failed);
    // The change against the 20-turn baseline, e.g. 20 MiB then 25 MiB gives +25 %; with no
    // baseline it prints 0.
    std::printf("  RSS after 20 turns %.1f MiB, after %d turns %.1f MiB (%+.1f %%)\n",
                rss20 / 1024.0, turns, rssEnd / 1024.0,
                rss20 ? 100.0 * (rssEnd - rss20) / rss20 : 0.0);
    std::printf("  heap in use after 20 turns %.1f MiB, at the end %.1f MiB\n", heap20,
                d.value("heapMB", 0.0));
    std::printf(
        "  cached agents %s, live child processes %ld, threads %ld, sessions awaiting removal %s\n",
        d.contains("cachedAgents") ? d["cachedAgents"].dump().c_str() : "?", children,
        procStatus(s.pid(), "Threads:"),
        d.contains("liveSessions") ? d["liveSessions"].dump().c_str() : "?");
    // Finished sessions leave the table a minute after their turn.
    ::sleep(62);
    d = diag(s);
    long rssLater = procStatus(s.pid(), "VmRSS:");
    std::printf(
        "  a minute later: RSS %.1f MiB (%+.1f %% on 20 turns), heap in use %.1f MiB, sessions "
        "%s\n",
        rssLater / 1024.0, rss20 ? 100.0 * (rssLater - rss20) / rss20 : 0.0, d.value("heapMB", 0.0),
        d.contains("liveSessions") ? d["liveSessions"].dump().c_str() : "?");
  }
}
