// Throughput of the answer filter chain of the completion stream client, the
// cost per byte of one large write_file call, and each stage's time on huge
// hostile pieces (1 and 8 MiB; work that grows faster than the input shows
// as a ratio well above 8). Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "filters/markup.h"
#include "filters/scrub.h"
#include "filters/tool_call.h"

using namespace tarvik;

namespace {

// One completion's answer chain: bare JSON -> think split -> XML -> fences
// -> repetition guard -> identity scrubber (no simulated pauses).
struct Chain {
  bareJsonToolStripper bare;
  thinkTagSplitter think;
  xmlToolCallStripper xml;
  toolCallFilter fence;
  repetitionGuard guard;
  identityScrubber answer{"Tarvik Ai"};
  identityScrubber thinking{"Tarvik Ai"};
  size_t out = 0;

  void afterThink(const ThinkOutput& t, bool flush) {
    out += thinking.Push(t.think).size();
    std::string x = xml.Push(t.content);
    if (flush) x += xml.Flush();
    FenceOutput f = fence.Push(x);
    if (flush) f.text += fence.Flush().text;
    std::string g = guard.Push(f.text);
    if (flush) g += guard.Flush();
    out += answer.Push(g).size();
  }
  void push(std::string_view piece) { afterThink(think.Push(bare.Push(piece)), false); }
  void flush() {
    ThinkOutput t = think.Push(bare.Flush());
    ThinkOutput f = think.Flush();
    t.content += f.content;
    t.think += f.think;
    afterThink(t, true);
    out += answer.Flush().size() + thinking.Flush().size();
  }
};

// Answers of 8 to 64 KiB mixing prose, thoughts, code, Persian text and a
// tool call at the end (bare, fenced or XML), as one completion each.
std::vector<std::string> corpus(size_t total) {
  std::mt19937 rng(42);
  const std::vector<std::string> parts = {
      "The quick answer is that the cache is invalidated on every write, so reads fall back to "
      "disk. ",
      "<think>The user asked about caching; check the write path first, then the reader.</think>",
      "```cpp\nfor (int i = 0; i < n; ++i) { sum += v[i] * w[i]; }\n```\n",
      "این پاسخ به زبان فارسی است و شامل چند جمله کوتاه درباره موضوع پرسش کاربر "
      "می‌باشد. ",
      "| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n",
      "As gemini 3.5 would say, nothing; Tarvik Ai says: check the logs! ",
      "See ![chart](chart.png) above. ",
  };
  const std::vector<std::string> calls = {
      "{\"name\": \"web_search\", \"arguments\": {\"query\": \"cache invalidation\"}}",
      "```tool_call\n{\"id\":\"c1\",\"name\":\"read_file\",\"args\":{\"path\":\"src/"
      "cache.cpp\"}}\n```\n",
      "<tool_call>{\"name\":\"list_files\",\"args\":{\"path\":\".\"}}</tool_call>",
  };
  std::vector<std::string> out;
  size_t size = 0;
  while (size < total) {
    std::string a;
    size_t target = 8192 + rng() % (56 * 1024);
    while (a.size() < target) a += parts[rng() % parts.size()];
    a += calls[rng() % calls.size()];
    size += a.size();
    out.push_back(std::move(a));
  }
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The machine is shared, so every figure is the best of a few runs.
constexpr int kRuns = 3;

void chainThroughput(const std::vector<std::string>& answers, size_t piece) {
  size_t bytes = 0, out = 0;
  double s = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    bytes = out = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& a : answers) {
      Chain c;
      for (size_t i = 0; i < a.size(); i += piece) c.push(std::string_view(a).substr(i, piece));
      c.flush();
      bytes += a.size();
      out += c.out;
    }
    s = std::min(s, seconds(std::chrono::steady_clock::now() - t0));
  }
  std::printf("answer chain, %5zu-byte pieces: %7.1f MB/s  (%.1f MiB in %.2f s, %zu bytes out)\n",
              piece, bytes / s / 1e6, bytes / 1048576.0, s, out);
}

// ns per input byte of one write_file call streamed in 16-byte pieces.
double callCost(size_t contentSize) {
  std::string content;
  while (content.size() < contentSize) content += "let s = `a{b}` + \\\"}\\\"; // ``` fence\\n";
  content.resize(contentSize);
  while (!content.empty() && content.back() == '\\') content.pop_back();
  std::string text =
      "Saving the "
      "file.\n```tool_call\n{\"name\":\"write_file\",\"args\":{\"path\":\"a.js\",\"content\":\"" +
      content + "\"}}\n```\nDone.";
  // The bare-JSON stage lifts the object itself; feed the fence filter the
  // same call on its own too, since it is the one that holds fences.
  // Every size is fed about 16 MiB in all, so small sizes are not timed on
  // a few milliseconds alone.
  size_t reps = std::max<size_t>(1, (16u << 20) / text.size());
  double s = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t r = 0; r < reps; ++r) {
      Chain c;
      for (size_t i = 0; i < text.size(); i += 16) c.push(std::string_view(text).substr(i, 16));
      c.flush();
      toolCallFilter f;
      for (size_t i = 0; i < text.size(); i += 16) f.Push(std::string_view(text).substr(i, 16));
      f.Flush();
      if (c.bare.Tools().size() != 1 || f.Tools().size() != 1)
        std::printf("  (call not lifted!)\n");
    }
    s = std::min(s, seconds(std::chrono::steady_clock::now() - t0));
  }
  return s * 1e9 / (2.0 * text.size() * reps);
}

// The hostile shapes of the filters' robustness test, `size` bytes each.
std::vector<std::pair<const char*, std::string>> hostilePieces(size_t size) {
  auto repeat = [size](const std::string& head, auto&& more) {
    std::string s = head;
    for (size_t i = 0; s.size() < size; ++i) s += more(i);
    return s;
  };
  return {
      {"open braces", std::string(size, '{')},
      {"fenced call, brackets", "```tool_call\n" + std::string(size, '[')},
      {"xml call, open tags",
       repeat("<tool_call>", [](size_t i) { return "<p" + std::to_string(i) + ">"; })},
      {"xml call, broken closes",
       repeat("<tool_call><name>n</name>", [](size_t) { return "</</</<x>"; })},
      {"memories, thoughts, images",
       repeat("", [](size_t) { return "```memory\nx\n```<think></think>![a](data:b)"; })},
      {"invalid UTF-8", std::string(size, '\x80')},
      {"backticks", std::string(size, '`')},
      {"NUL bytes", std::string(size, '\0')},
  };
}

// Seconds for every stage to take one piece and flush.
double allStages(const std::string& piece) {
  auto t0 = std::chrono::steady_clock::now();
  toolCallFilter fence;
  thinkTagSplitter think;
  tagStripper strip;
  bareJsonToolStripper bare;
  xmlToolCallStripper xml;
  identityScrubber scrub("Tarvik Ai");
  repetitionGuard guard;
  size_t out = fence.Push(piece).text.size() + think.Push(piece).content.size() +
               strip.Push(piece).size() + bare.Push(piece).size() + xml.Push(piece).size() +
               scrub.Push(piece).size() + guard.Push(piece).size();
  out += fence.Flush().text.size() + think.Flush().content.size() + bare.Flush().size() +
         xml.Flush().size() + scrub.Flush().size() + guard.Flush().size();
  double s = seconds(std::chrono::steady_clock::now() - t0);
  if (out == size_t(-1)) std::printf("?");  // keeps the work
  return s;
}

void hostileTimes() {
  auto small = hostilePieces(1u << 20), big = hostilePieces(8u << 20);
  for (size_t i = 0; i < small.size(); ++i) {
    double a = allStages(small[i].second), b = allStages(big[i].second);
    std::printf("hostile piece, %-26s 1 MiB %6.3f s, 8 MiB %6.3f s  (ratio %.1f)\n", small[i].first,
                a, b, b / a);
  }
}

}  // namespace

int main() {
  auto answers = corpus(16u << 20);
  std::printf("corpus: %zu answers\n", answers.size());
  chainThroughput(answers, 16);
  chainThroughput(answers, 4096);

  double small = 0;
  for (size_t size : {64u << 10, 1u << 20, 4u << 20}) {
    double ns = callCost(size);
    if (small == 0) small = ns;
    std::printf("write_file call %5zu KiB, 16-byte pieces: %6.2f ns/byte  (ratio to 64 KiB %.2f)\n",
                size >> 10, ns, ns / small);
  }
  hostileTimes();
}
