// Testing a declared server for the plugins page.
#include <fmt/format.h>

#include "core/text.h"
#include "engine/mcp/mcp.h"

namespace tarvik::engine::mcp {

namespace {

// Joins the command and each argument with a single space and no quoting; the result is only shown
// as text in the hint and is never run.
std::string commandLine(const Server& s) {
  std::string line = s.Command;
  for (const auto& a : s.Args) line += " " + a;
  return line;
}

// A blank command means the server is reached by its URL, so there is no local error output to
// read and the hint points at the address instead.
std::string noStderrHint(const Server& s) {
  if (isBlank(s.Command)) return "Check that the address is right and that the server is running.";
  return "This app discards the plugin's own error output; run `" + commandLine(s) +
         "` in a terminal to see why.";
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Turns a start or handshake error into a readable reason by matching phrases in the lower-cased
// message, checked in this order. A passed deadline wins over any text, and a message that matches
// nothing falls back to the trimmed original.
std::string describeProbeError(const Server& s, const Error& err, bool deadlinePassed) {
  std::string text = toLowerASCII(err.message());
  if (deadlinePassed) return "the plugin started but never finished the handshake.";
  // A server that is gone either closed its output or broke the pipe we
  // write to, whichever the race shows first.
  if (containsAny(text, {"closed its output", "broken pipe"}))
    return "the plugin exited immediately. It probably could not start.";
  // The phrases cover both POSIX and Windows wording for a missing program, so the same hint
  // appears on either system.
  if (containsAny(text, {"cannot find the path specified", "cannot find the file specified",
                         "system cannot find", "no such file or directory", "file does not exist",
                         "executable file not found", "is not recognized as an internal"})) {
    return "'" + s.Command +
           "' was not found. Check the path, and on Windows that it includes the file extension.";
  }
  if (containsAny(text, {"access is denied", "permission denied", "is not allowed to run"})) {
    return "'" + s.Command + "' could not be run. Check its permissions.";
  }
  if (containsAny(text, {"exec format error", "not a valid win32 application"})) {
    return "'" + s.Command + "' is not a program this system can run.";
  }
  return trim(err.message());
}

}  // namespace

// Lists, error text, stderr and the sign-in flag are left out when empty or false, while toolCount
// and elapsedMs are always written.
Json toJSON(const Probe& p) {
  Json j{{"name", p.Name}, {"reachable", p.Reachable}};
  if (!p.Tools.empty()) j["tools"] = p.Tools;
  if (!p.Resources.empty()) j["resources"] = p.Resources;
  if (!p.Prompts.empty()) j["prompts"] = p.Prompts;
  j["toolCount"] = p.ToolCount;
  j["elapsedMs"] = p.ElapsedMs;
  if (!p.Error.empty()) j["error"] = p.Error;
  if (!p.Stderr.empty()) j["stderr"] = p.Stderr;
  if (p.NeedsSignIn) j["needsSignIn"] = true;
  return j;
}

// Starts the server once under its own deadline, asks for its tools and then its resources and
// prompts, closes it, and reports what it found. Every return goes through finish, so ElapsedMs is
// set on each path.
Probe ProbeServer(const Context& ctx, const Server& s, Clock::duration timeout) {
  auto start = Clock::now();
  Probe p;
  p.Name = s.Name;
  // Captures p by reference and returns a copy of it, so on each path it must be the last step.
  auto finish = [&] {
    p.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return p;
  };
  if (isBlank(s.Command) && isBlank(s.URL)) {
    p.Error = "this plugin has no command set";
    return finish();
  }
  // Every wait of the client observes this deadline, and the server's
  // process group ends with it.
  Context probe = Context::withTimeout(ctx, timeout);
  std::string errorOutput;
  // Builds the failure report. A sign-in requirement is reported on its own, with no stderr and no
  // hint.
  auto fault = [&](const Error& err) {
    if (err.as<SignInRequired>()) {
      p.NeedsSignIn = true;
      p.Error = "this server needs you to sign in.";
      return finish();
    }
    // Only the probe's own deadline counts as a hang. If the caller's context is also done, the
    // message is described instead. For example, with a 10 s timeout that expires while ctx is
    // still live, the text reads "did not answer within" followed by the shortDuration form of 10
    // s.
    bool deadline = probe.done() && !ctx.done();
    p.Stderr = errorOutput;
    std::string suffix =
        errorOutput.empty() ? noStderrHint(s) : "Its last error output:\n" + errorOutput;
    if (deadline) {
      p.Error = "the plugin did not answer within " + shortDuration(timeout) +
                ". It is probably hung, or waiting for input. " + suffix;
    } else {
      p.Error = describeProbeError(s, err, false) + " " + suffix;
    }
    return finish();
  };
  // When both a command and a URL are set, the copy drops the URL so that the probe starts the
  // local command.
  Server target = s;
  if (!isBlank(target.Command)) target.URL.clear();
  StartOptions opts;
  opts.timeout = timeout;
  auto client = Client::Start(probe, target, opts);
  if (!client) {
    // A failed start may carry the process's error output, which then replaces the generic hint in
    // the report.
    if (auto* f = client.error().as<StartFailure>()) errorOutput = f->errorOutput;
    return fault(client.error());
  }
  auto tools = (*client)->Tools(probe);
  // Resources and prompts are shown when the server answers for them; a
  // server that fails these still works for its tools.
  if (tools) {
    if (auto r = (*client)->Resources(probe)) {
      for (const auto& o : *r) p.Resources.push_back(o.name.empty() ? o.uri : o.name);
    }
    if (auto r = (*client)->Prompts(probe)) {
      for (const auto& o : *r) p.Prompts.push_back(o.name);
    }
  }
  // Stderr is read after all requests and before Close, so it includes output from the resource
  // and prompt calls. The result of Close is ignored because the outcome is already decided.
  errorOutput = (*client)->recentStderr();
  (void)(*client)->Close();
  // Resources and prompts are only requested when tools succeeded, so a probe that fails here
  // reports none.
  if (!tools) return fault(tools.error());
  p.Reachable = true;
  for (const auto& t : *tools) p.Tools.push_back(t.Name);
  p.ToolCount = static_cast<int64_t>(p.Tools.size());
  return finish();
}

}  // namespace tarvik::engine::mcp
