// libFuzzer target for one stream filter stage, picked by FUZZ_STAGE at
// build time. The first input byte picks the piece size; the rest is the
// streamed text. Every stage must give the same output however the text is
// cut: the pieces, single bytes and the whole text are compared, and any
// difference aborts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

// Runs the stage over the text cut three ways and compares the outcomes.
template <typename Run>
void sameForEveryCut(std::string_view text, size_t size, Run run) {
  auto whole = run(text.size() + 1);
  check(run(size) == whole);
  if (text.size() <= 4096) check(run(1) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
  size_t size = 1 + data[0] % 32;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, n - 1);
#if FUZZ_STAGE == 1
  sameForEveryCut(text, size, [&](size_t sz) {
    toolCallFilter f;
    std::string out;
    std::vector<std::string> memories;
    auto take = [&](FenceOutput o) {
      out += o.text;
      for (auto& m : o.memories) memories.push_back(m);
    };
    inPieces(text, sz, [&](std::string_view p) { take(f.Push(p)); });
    take(f.Flush());
    check(out == f.Content());
    return std::tuple(out, memories, f.Tools(), f.Truncated());
  });
  ParseFencedToolCalls(text);
#elif FUZZ_STAGE == 2
  sameForEveryCut(text, size, [&](size_t sz) {
    thinkTagSplitter s;
    ThinkOutput all;
    inPieces(text, sz, [&](std::string_view p) {
      auto o = s.Push(p);
      all.content += o.content;
      all.think += o.think;
    });
    auto o = s.Flush();
    return std::tuple(all.content + o.content, all.think + o.think, s.InThink());
  });
#elif FUZZ_STAGE == 3
  sameForEveryCut(text, size, [&](size_t sz) {
    tagStripper t;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += t.Push(p); });
    return out;
  });
#elif FUZZ_STAGE == 4
  sameForEveryCut(text, size, [&](size_t sz) {
    bareJsonToolStripper b;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += b.Push(p); });
    out += b.Flush();
    return std::tuple(out, b.Tools(), b.Truncated());
  });
#elif FUZZ_STAGE == 5
  sameForEveryCut(text, size, [&](size_t sz) {
    xmlToolCallStripper x;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += x.Push(p); });
    out += x.Flush();
    return std::tuple(out, x.Tools(), x.Truncated());
  });
#elif FUZZ_STAGE == 6
  std::string label = size % 2 ? "Tarvik Ai" : "Gemini 3.5 qwen 3.5 Pro";
  sameForEveryCut(text, size, [&](size_t sz) {
    identityScrubber s(label);
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += s.Push(p); });
    out += s.Flush();
    check(out == s.Content());
    return out;
  });
#elif FUZZ_STAGE == 7
  sameForEveryCut(text, size, [&](size_t sz) {
    repetitionGuard g;
    std::string out;
    inPieces(text, sz, [&](std::string_view p) { out += g.Push(p); });
    out += g.Flush();
    check(out.size() <= text.size());
    return out;
  });
#endif
  return 0;
}
