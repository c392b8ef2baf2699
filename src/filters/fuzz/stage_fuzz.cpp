// libFuzzer target for one stream filter stage, picked by FUZZ_STAGE at
// build time. The first input byte picks the piece size; the rest is the
// streamed text. Stages whose output must not depend on the cut are also
// fed the text whole, and any difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filters/markup.h"
#include "filters/scrub.h"
#include "filters/tool_call.h"

using namespace tarvik;

namespace {

template <typename F>
void inPieces(std::string_view text, size_t size, F&& push) {
  for (size_t i = 0; i < text.size(); i += size) push(text.substr(i, size));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  size_t size = 1 + data[0] % 32;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, n - 1);
#if FUZZ_STAGE == 1
  toolCallFilter f;
  inPieces(text, size, [&](std::string_view p) { f.Push(p); });
  f.Flush();
  ParseFencedToolCalls(text);
#elif FUZZ_STAGE == 2
  auto run = [&](size_t sz) {
    thinkTagSplitter s;
    ThinkOutput all;
    inPieces(text, sz, [&](std::string_view p) {
      auto o = s.Push(p);
      all.content += o.content;
      all.think += o.think;
    });
    auto o = s.Flush();
    return std::tuple(all.content + o.content, all.think + o.think, s.InThink());
  };
  check(run(size) == run(text.size() + 1));
#elif FUZZ_STAGE == 3
  auto run = [&](size_t sz) {
    tagStripper t;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += t.Push(p); });
    return out;
  };
  check(run(size) == run(text.size() + 1));
#elif FUZZ_STAGE == 4
  bareJsonToolStripper b;
  inPieces(text, size, [&](std::string_view p) { b.Push(p); });
  b.Flush();
#elif FUZZ_STAGE == 5
  auto run = [&](size_t sz) {
    xmlToolCallStripper x;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += x.Push(p); });
    out += x.Flush();
    return std::tuple(out, x.Tools(), x.Truncated());
  };
  check(run(size) == run(text.size() + 1));
#elif FUZZ_STAGE == 6
  identityScrubber s(size % 2 ? "Tarvik Ai" : "Gemini qwen 3.5 Pro");
  inPieces(text, size, [&](std::string_view p) { s.Push(p); });
  s.Flush();
#elif FUZZ_STAGE == 7
  repetitionGuard g;
  std::string out;
  inPieces(text, size, [&](std::string_view p) { out += g.Push(p); });
  out += g.Flush();
  check(out.size() <= text.size());
#endif
  return 0;
}
