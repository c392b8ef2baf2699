/*
 * Checks SseParser against the line framings servers use: spaced and unspaced fields, CRLF,
 * comments, multi-line and pretty-printed data, and objects with no blank lines between them. It
 * also checks SseStream against a fake HTTP server that delivers the same events in small chunks.
 * parseAll drives the parser line by line and then calls finish(), so the expected lists include
 * events that only the end of input closes.
 */
#include "core/sse.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "fake_server.h"
#include "model_stream.h"

namespace tarvik {
namespace {

// Splits on '\n' only, so a CRLF line reaches feedLine still holding its '\r', which the parser
// strips. A final segment with no newline is still fed, and a trailing newline feeds no empty
// line.
std::vector<SseEvent> parseAll(std::string_view text, size_t limit = 1 << 20) {
  SseParser p(limit);
  std::vector<SseEvent> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line =
        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    auto ev = p.feedLine(line);
    EXPECT_TRUE(ev.has_value());
    if (ev && *ev) out.push_back(**ev);
  }
  if (auto last = p.finish()) out.push_back(*last);
  return out;
}

std::vector<std::string> datas(const std::vector<SseEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.data);
  return out;
}

TEST(SseParser, FramingsRealServersUse) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  // In "no blank lines between objects", the second and third data lines each close the event
  // before them, and "[DONE]" comes out of finish(). In "pretty-printed json", the "{" line is not
  // a whole object, so the lines join, keeping two of the three spaces after "data:".
  const std::vector<Case> cases = {
      {"spaced", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"no space", "data:{\"a\":1}\n\ndata:[DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"crlf", "data: {\"a\":1}\r\n\r\ndata: x\r\n\r\n", {"{\"a\":1}", "x"}},
      {"comments and fields", ": ping\nevent: delta\nid: 7\ndata: one\n\n:\n\n", {"one"}},
      {"multi-line data", "data: first\ndata: second\n\n", {"first\nsecond"}},
      {"pretty-printed json", "data: {\ndata:   \"a\": 1\ndata: }\n\n", {"{\n  \"a\": 1\n}"}},
      {"no blank lines between objects",
       "data: {\"a\":1}\ndata: {\"b\":2}\ndata: [DONE]\n",
       {"{\"a\":1}", "{\"b\":2}", "[DONE]"}},
      {"last event without blank line", "data: {\"a\":1}\n\ndata: tail", {"{\"a\":1}", "tail"}},
      {"field without value", "data\n\n", {""}},
      {"only one leading space removed", "data:  two\n\n", {" two"}},
      {"unknown fields ignored", "foo: bar\ndata: x\n\n", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(datas(parseAll(c.stream)), c.want) << c.name;
}

TEST(SseParser, EventNameIdAndRetry) {
  auto evs = parseAll(
      "event: endpoint\nid: 41\nretry: 2500\ndata: /messages\n\ndata: next\n\nretry: x\n\n");
  // "retry: x" is ignored, so the final blank line has neither data nor retry and dispatches
  // nothing, leaving two events.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].event, "endpoint");
  EXPECT_EQ(evs[0].id, "41");
  EXPECT_EQ(evs[0].retryMs, 2500);
  // The event name does not carry over; the last id does.
  EXPECT_EQ(evs[1].event, "");
  EXPECT_EQ(evs[1].id, "41");
  EXPECT_FALSE(evs[1].retryMs);

  auto alone = parseAll("retry: 100\n\n");
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].retryMs, 100);
  EXPECT_EQ(alone[0].data, "");
}

TEST(SseParser, RefusesAnEventOverTheLimit) {
  SseParser p(8);
  // "12345" is 5 bytes; the next line adds a newline and 4 more bytes, 10 in all, over the limit
  // of 8.
  ASSERT_TRUE(p.feedLine("data: 12345"));
  auto over = p.feedLine("data: 6789");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);
}

// Every framing the fake gateway uses, cut into pieces of every small size
// as a network may deliver them, reads back as the same payloads.
TEST(SseStream, ReadsEveryFramingWhateverTheChunkCuts) {
  // The first payload holds multi-byte UTF-8 text, so a cut of one, two or three bytes can fall
  // inside a character and must be joined again before parsing.
  const std::vector<std::string> payloads = {R"({"choices":[{"delta":{"content":"سلام"}}]})",
                                             R"({"usage":{"total_tokens":3}})", "[DONE]"};
  for (auto framing : fakes::kAllSseFramings) {
    std::string whole;
    size_t n = 0;
    for (auto& p : payloads) whole += fakes::sseEvent(p, framing, ++n);
    for (size_t cut : {1, 2, 3, 7}) {
      fakes::FakeServer srv;
      srv.on("/s", [&](const fakes::RecordedRequest&) {
        fakes::FakeResponse r;
        r.contentType = "text/event-stream";
        // Each chunk is at most cut bytes; the last one is shorter when the stream length is not a
        // multiple of cut.
        for (size_t i = 0; i < whole.size(); i += cut) r.chunks.push_back(whole.substr(i, cut));
        return r;
      });
      HttpRequest req;
      req.url = srv.baseUrl() + "/s";
      auto stream = HttpStream::open(Context(), req);
      ASSERT_TRUE(stream) << stream.error().message();
      SseStream events(**stream);
      std::vector<std::string> got;
      for (;;) {
        auto ev = events.next();
        ASSERT_TRUE(ev) << ev.error().message();
        // nullopt marks the end of the body, while an error has already failed the test through
        // the ASSERT above.
        if (!*ev) break;
        got.push_back((*ev)->data);
      }
      EXPECT_EQ(got, payloads) << "framing " << static_cast<int>(framing) << ", cut " << cut;
    }
  }
}

}  // namespace
}  // namespace tarvik
