/*
 * Turns text lines into server-sent events. SseParser gathers each event's pending state (name,
 * joined data, retry), and dispatch() packages that state and resets it. SseStream pulls lines
 * from an HttpStream and feeds them to the parser until one completes an event. The last id is
 * kept outside the per-event state, so it survives dispatch and is stamped on every later event.
 */
#include "core/sse.h"

#include <charconv>

#include "core/http_client.h"

namespace tarvik {

namespace {

// Only checks that the line, with trailing spaces and tabs trimmed, begins with '{' and ends with
// '}'. It does not parse JSON, so "{}" and "{ \"a\": 1 } " qualify, but a lone "{" opening
// pretty-printed JSON does not.
bool isWholeObject(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line.size() >= 2 && line.front() == '{' && line.back() == '}';
}

}  // namespace

std::optional<SseEvent> SseParser::dispatch() {
  std::optional<SseEvent> out;
  if (hasData_) {
    out = SseEvent{std::move(event_), std::move(data_), lastId_, retry_};
  } else if (retry_) {
    // A "retry:" alone still tells the reader how long to wait.
    out = SseEvent{"", "", lastId_, retry_};
  }
  // lastId_ is not reset here, so an id keeps applying to every later event until another "id:"
  // line replaces it.
  event_.clear();
  data_.clear();
  retry_.reset();
  hasData_ = false;
  lastDataWasObject_ = false;
  return out;
}

Result<std::optional<SseEvent>> SseParser::feedLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return dispatch();
  if (line.front() == ':') return std::optional<SseEvent>();  // a comment or keep-alive

  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }

  std::optional<SseEvent> done;
  if (field == "data") {
    // After "data: {\"a\":1}", the line "data: {\"b\":2}" dispatches the first event here and
    // starts fresh data, since hasData_ is then false and no newline is added below.
    if (hasData_ && lastDataWasObject_ && (value.starts_with('{') || value == "[DONE]"))
      done = dispatch();
    if (hasData_) data_ += '\n';
    // The check counts the newline just added: with a limit of 8, "12345" and then "6789" gives 6
    // + 4 = 10 and fails.
    if (data_.size() + value.size() > maxEventBytes_)
      return fail(Error("server-sent event over the size limit", ErrorKind::kTooLarge));
    data_ += value;
    hasData_ = true;
    lastDataWasObject_ = isWholeObject(value);
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id") {
    // An id holding NUL is ignored, as browsers do.
    if (value.find('\0') == std::string_view::npos) lastId_ = value;
  } else if (field == "retry") {
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must parse as a nonnegative integer; "x", "10ms" or "-5" leave retry_ unset.
    if (ec == std::errc() && end == value.data() + value.size() && ms >= 0) retry_ = ms;
  }
  return done;
}

std::optional<SseEvent> SseParser::finish() {
  return dispatch();
}

Result<std::optional<SseEvent>> SseStream::next() {
  // Lines that complete nothing keep the loop going. Once the body ends, ended_ stops later calls
  // from reading again, and they answer nullopt.
  while (!ended_) {
    auto line = stream_.readLine(maxLine_);
    if (!line) return fail(line.error());
    if (!*line) {
      ended_ = true;
      return parser_.finish();
    }
    auto ev = parser_.feedLine(**line);
    if (!ev) return fail(ev.error());
    if (*ev) return ev;
  }
  return std::optional<SseEvent>();
}

}  // namespace tarvik
