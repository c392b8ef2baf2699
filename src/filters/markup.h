// The stages in front of the fence filter: think-tag splitting, think-tag
// stripping for reasoning fields, and the lifting of bare JSON and
// "<tool_call>" tool calls out of answer text.
//
// Every stage takes text in arbitrary pieces and returns what it gives out
// for that piece; it holds back only what may still become a marker. Each
// object belongs to one completion and is used from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filters/tool_call.h"

namespace tarvik {

struct ThinkOutput {
  std::string content;  // answer text
  std::string think;    // text between think tags
};

// Sends text between "<think>"/"<thinking>"/"<thought>"/"<reasoning>" and
// any closing tag to the thinking side, the rest to the answer side.
class thinkTagSplitter {
 public:
  ThinkOutput Push(std::string_view text);
  ThinkOutput Flush();
  // Still inside a thought (after Flush: the answer was cut short).
  bool InThink() const { return inThink_; }

 private:
  std::string buf_;
  bool inThink_ = false;
};

// Drops think tags from reasoning text. What it holds when the stream ends
// (at most 11 bytes of a possible tag) is dropped, so it has no Flush.
class tagStripper {
 public:
  std::string Push(std::string_view text);

 private:
  std::string buf_;
};

// Lifts bare JSON tool calls ({"name": <known tool>, "arguments": ...}) out
// of answer text. An object that begins like a tool call is held until it
// is complete, however long.
class bareJsonToolStripper {
 public:
  bareJsonToolStripper();
  ~bareJsonToolStripper();
  bareJsonToolStripper(bareJsonToolStripper&&) noexcept;
  bareJsonToolStripper& operator=(bareJsonToolStripper&&) noexcept;

  std::string Push(std::string_view text);
  std::string Flush();
  const std::vector<ToolCall>& Tools() const;
  // The stream ended inside an object that began like a tool call.
  bool Truncated() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Lifts "<tool_call>...</tool_call>" blocks (JSON or XML-like fields) out of
// answer text.
class xmlToolCallStripper {
 public:
  std::string Push(std::string_view text);
  std::string Flush();
  const std::vector<ToolCall>& Tools() const { return tools_; }
  // The stream ended inside a block.
  bool Truncated() const { return truncated_; }

 private:
  void parseBlock(std::string_view block);
  std::string buf_;
  bool inBlock_ = false;
  size_t searchFrom_ = 0;  // inside a block: where the closing tag may start
  std::vector<ToolCall> tools_;
  bool truncated_ = false;
};

}  // namespace tarvik
