// Server-sent events as model gateways, the Codex endpoint and MCP servers
// write them: "field: value" lines ("data:" with or without the space),
// comments (":"), CRLF or LF, several "data:" lines joined by "\n", and
// "event:", "id:" and "retry:". An event ends at a blank line, or at the
// end of the stream.
//
// Some gateways write one JSON object per "data:" line and never a blank
// line between them; such a line ends the event before it when that event's
// last data line was a whole object ("{...}") and the new one starts one or
// is "[DONE]". Pretty-printed JSON split over several lines still joins.
//
// SseParser is a push parser with no I/O; SseStream reads an HttpStream
// through it. Neither is thread-safe: one reader per stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

class HttpStream;

struct SseEvent {
  std::string event;  // "" when no "event:" field came ("message")
  std::string data;
  std::string id;                  // the last event id seen so far on this stream
  std::optional<int64_t> retryMs;  // a "retry:" field of this event
};

class SseParser {
 public:
  // maxEventBytes bounds one event's data.
  explicit SseParser(size_t maxEventBytes = 8 << 20) : maxEventBytes_(maxEventBytes) {}

  // Takes one line without its line ending. Answers an event when this line
  // (a blank line, or a data line that starts the next event) completes one.
  Result<std::optional<SseEvent>> feedLine(std::string_view line);
  // The event still open at the end of the stream, if any.
  std::optional<SseEvent> finish();

  const std::string& lastEventId() const { return lastId_; }

 private:
  std::optional<SseEvent> dispatch();

  size_t maxEventBytes_;
  std::string event_, data_, lastId_;
  std::optional<int64_t> retry_;
  bool hasData_ = false;
  bool lastDataWasObject_ = false;
};

class SseStream {
 public:
  explicit SseStream(HttpStream& stream, size_t maxLineBytes = 8 << 20)
      : stream_(stream), maxLine_(maxLineBytes), parser_(maxLineBytes) {}

  // The next event; nullopt at the end of the body. Read errors (a cancel, a
  // line over the limit, a broken transfer) come back as errors.
  Result<std::optional<SseEvent>> next();

  const std::string& lastEventId() const { return parser_.lastEventId(); }

 private:
  HttpStream& stream_;
  size_t maxLine_;
  SseParser parser_;
  bool ended_ = false;
};

}  // namespace tarvik
