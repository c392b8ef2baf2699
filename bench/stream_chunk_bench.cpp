// The per-chunk work of a streamed turn, old way beside new way in one run:
// reading a chunk's fields through a parsed JSON tree versus readStreamChunk,
// and a delta event built as JSON objects and encoded versus written
// directly as its record.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/stream_chunk.h"

using namespace tarvik;

namespace {

using Steady = std::chrono::steady_clock;

// Returns the mean wall time per call in nanoseconds, passing each call its index so callers can
// cycle through inputs; for example, 200000 calls taking 40 ms give 200 ns.
template <typename F>
double nsPer(int n, F f) {
  auto t0 = Steady::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Steady::now() - t0).count() / n;
}

// The fields through a tree, as the stream client read them before.
size_t viaTree(std::string_view payload) {
  // Any missing or mistyped step returns 0, so a malformed chunk simply contributes nothing to the
  // sum.
  auto chunk = parseJSON(payload);
  if (!chunk || !chunk->is_object()) return 0;
  auto choices = chunk->find("choices");
  // Only the first choice is read; an empty choices array counts as no choice.
  if (choices == chunk->end() || !choices->is_array() || choices->empty()) return 0;
  const Json& choice = (*choices)[0];
  auto d = choice.find("delta");
  if (d == choice.end() || !d->is_object()) return 0;
  std::string content = jsonText(*d, "content"), rc = jsonText(*d, "reasoning_content");
  std::string r = jsonText(*d, "reasoning"), th = jsonText(*d, "thinking");
  return content.size() + rc.size() + r.size() + th.size() +
         jsonText(choice, "finish_reason").size();
}

size_t viaReader(std::string_view payload) {
  auto c = readStreamChunk(payload);
  // Mirrors viaTree: no usable choice yields 0, and the same five field lengths are summed.
  if (!c || !c->hasChoice) return 0;
  auto& f = c->fields;
  return f.content.size() + f.reasoningContent.size() + f.reasoning.size() + f.thinking.size() +
         c->finishReason.size();
}

}  // namespace

int main() {
  constexpr int kN = 200000;
  std::vector<std::string> payloads, words;
  for (int i = 0; i < 64; ++i) {
    // Every seventh word (i = 0, 7, 14, ...) carries angle brackets, an ampersand and quotes, so
    // the encoded delta has characters to escape.
    words.push_back(" word" + std::to_string(i) + (i % 7 == 0 ? " <b> & \"q\"" : ""));
    Json d = Json::object();
    d["id"] = "chatcmpl-8f2c";
    d["object"] = "chat.completion.chunk";
    d["created"] = 1765700000;
    d["model"] = "glm-5.3-flash";
    d["choices"] = Json::array({Json{
        {"index", 0}, {"delta", Json{{"content", words.back()}}}, {"finish_reason", nullptr}}});
    // The 64 payloads differ only in their content word.
    payloads.push_back(d.dump());
  }
  // Every timed result is added here, and main returns 1 if it stays 0, so a run that read nothing
  // fails.
  size_t sink = 0;
  double tree = nsPer(kN, [&](int i) { sink += viaTree(payloads[i % 64]); });
  double reader = nsPer(kN, [&](int i) { sink += viaReader(payloads[i % 64]); });
  double objects = nsPer(kN, [&](int i) {
    Json rec = Json::object();
    rec["event"] = "content";
    rec["data"] = jsonMap({{"delta", words[i % 64]}});
    sink += encodeJSON(rec).size();
  });
  double direct = nsPer(kN, [&](int i) {
    // Only the word goes through the encoder; the event frame around it is a fixed literal.
    std::string rec = "{\"event\":\"content\",\"data\":{\"delta\":";
    rec += encodeJSON(Json(words[i % 64]));
    rec += "}}";
    sink += rec.size();
  });
  // Payload sizes vary with the word, so the second payload's size is shown as a typical one.
  std::printf("per chunk (%zu-byte payloads, %d rounds)\n", payloads[1].size(), kN);
  std::printf("  fields through a JSON tree         %7.0f ns\n", tree);
  std::printf("  fields with readStreamChunk        %7.0f ns  (%.1fx faster)\n", reader,
              tree / reader);
  std::printf("  delta event as objects, encoded    %7.0f ns\n", objects);
  std::printf("  delta event written as its record  %7.0f ns  (%.1fx faster)\n", direct,
              objects / direct);
  return sink == 0;
}
