// The few fields the stream client reads from one chat-completions chunk,
// taken from the payload text in one pass without building a JSON tree: a
// streamed turn parses one chunk per token, so this is its hottest path.
// Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct ChunkToolCall {
  int64_t index = 0;
  std::string id, name, arguments;
};

// The text and tool-call fields of a choice's "delta" or "message".
struct ChunkFields {
  std::string content, reasoningContent, reasoning, thinking;
  std::vector<ChunkToolCall> toolCalls;  // the object elements of "tool_calls"
  size_t toolCallElements = 0;           // every element of "tool_calls"

  // Any text, or a non-empty "tool_calls" array.
  bool hasAny() const;
};

struct StreamChunk {
  // "choices" is a non-empty array whose first element is an object.
  bool hasChoice = false;
  // The first choice's "delta", or its "message" when the delta carries no
  // text and no tool calls; empty when neither is an object.
  ChunkFields fields;
  bool fromDelta = false;
  std::string text;          // the first choice's "text"
  std::string finishReason;  // the first choice's "finish_reason"
  // prompt, completion and total tokens, when "usage" counts any completion
  // or total tokens.
  std::optional<std::array<int64_t, 3>> usage;
  // The same three whenever "usage" is an object.
  std::optional<std::array<int64_t, 3>> usageObject;
  // A gateway's failure reported inside a stream that began with 200:
  // {"error": {"message", "type"}} or {"error": "text"}. Rare, so it is
  // read with a second, ordinary parse.
  struct StreamError {
    std::string type, message;
  };
  std::optional<StreamError> error;
};

// Nullopt when the payload is not one JSON object. Values of another type
// than the one read (a number for "content") count as absent; of repeated
// keys the last one counts.
std::optional<StreamChunk> readStreamChunk(std::string_view payload);

}  // namespace tarvik
