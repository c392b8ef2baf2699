// Tool calls lifted out of model output: the fenced-block filter that hides
// "tool_call" and "memory" fences (and data-URI images) from streamed answer
// text, the assembler of native tool-call fragments, and two whole-text
// helpers built on the filter.
//
// Each object belongs to one completion and is used from one thread at a
// time; the free functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One call a model made.
struct ToolCall {
  std::string id;  // generated when the model gives none
  std::string name;
  std::string arguments;  // raw JSON, exactly as written (normally an object)

  bool operator==(const ToolCall&) const = default;
};

// What one Push or Flush of the fence filter gives out.
struct FenceOutput {
  std::string text;                   // visible answer text, in order
  std::vector<std::string> memories;  // facts of memory fences closed here
};

// Removes tool and memory fences from streamed text and collects the calls.
// Pieces may be cut anywhere; a marker split across pieces is held back
// (at most 20 bytes outside a fence, 201 bytes for an image candidate).
class toolCallFilter {
 public:
  toolCallFilter();
  ~toolCallFilter();
  toolCallFilter(toolCallFilter&&) noexcept;
  toolCallFilter& operator=(toolCallFilter&&) noexcept;

  FenceOutput Push(std::string_view text);
  // End of stream: settles everything held back.
  FenceOutput Flush();

  // Everything given out as visible text so far.
  const std::string& Content() const;
  // Calls collected so far, in order.
  const std::vector<ToolCall>& Tools() const;
  // A tool fence was still open without a parseable body at Flush.
  bool Truncated() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Assembles streamed native "tool_calls" fragments into whole calls.
class toolCallAccumulator {
 public:
  void Push(int64_t index, std::string_view id, std::string_view name, std::string_view fragment);
  // Calls in ascending index order; entries without a name are dropped.
  std::vector<ToolCall> Build() const;

 private:
  struct Entry {
    std::string id, name, arguments;
  };
  std::map<int64_t, Entry> entries_;
};

// Runs a fresh filter over a whole text and returns its calls.
std::vector<ToolCall> ParseFencedToolCalls(std::string_view text);
// Runs a fresh filter over a whole text and returns its visible text.
std::string StripFencedToolCalls(std::string_view text);

}  // namespace tarvik
