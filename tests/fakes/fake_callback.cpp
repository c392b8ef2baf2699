/*
 * Plays a loopback redirect listener without a socket. listen stores the port, path and handler in
 * a shared State, and get parses a query string and calls that handler the way a browser request
 * would. The listener that listen returns clears the state when it is destroyed. The shared mutex
 * makes that clearing wait for any get still inside the handler.
 */
#include "fake_callback.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tarvik::fakes {

namespace {

class Listener : public CallbackListener {
 public:
  explicit Listener(std::function<void()> stop) : stop_(std::move(stop)) {}
  // Runs the stop action when the owner drops the listener.
  ~Listener() override { stop_(); }

 private:
  std::function<void()> stop_;
};

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a+b" becomes "a b" and "%41" becomes one byte of hex value 0x41; a '%' without two
    // characters after it is copied as is.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<CallbackListener>> FakeCallback::listen(int port, const std::string& path,
                                                               CallbackHandler handler) {
  // Checked before the listening flag, so a busy port fails even when nothing listens.
  if (busyPorts.count(port))
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", port), ErrorKind::kIo);
  std::lock_guard lock(state_->mu);
  if (state_->listening)
    return fail(fmt::format("cannot listen on 127.0.0.1:{}", port), ErrorKind::kIo);
  state_->listening = true;
  state_->port = port;
  state_->path = path;
  state_->handler = std::move(handler);
  // The stop closure holds its own shared_ptr, so the state stays usable if the listener outlives
  // this FakeCallback.
  auto state = state_;
  return std::unique_ptr<CallbackListener>(new Listener([state] {
    // Waits for a handler still running, as a server's stop does.
    std::lock_guard lock(state->mu);
    state->listening = false;
    state->handler = nullptr;
  }));
}

bool FakeCallback::listening() {
  std::lock_guard lock(state_->mu);
  return state_->listening;
}

int FakeCallback::port() {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

std::string FakeCallback::path() {
  std::lock_guard lock(state_->mu);
  return state_->path;
}

std::optional<CallbackPage> FakeCallback::get(const std::string& query) {
  std::lock_guard lock(state_->mu);
  if (!state_->listening) return std::nullopt;
  CallbackRequest r;
  for (auto& part : splitString(query, "&")) {
    // Empty pieces, as in "a=1&&b=2", are skipped; a piece without '=' gets an empty value.
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view p(part);
    if (eq == std::string::npos)
      r.query.emplace(decode(p), "");
    else
      r.query.emplace(decode(p.substr(0, eq)), decode(p.substr(eq + 1)));
  }
  // The handler runs with the mutex held, so a listener destroyed meanwhile waits for it to
  // return.
  return state_->handler(r);
}

}  // namespace tarvik::fakes
