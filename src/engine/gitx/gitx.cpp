/*
 * Runs git as a child process under the caller's context and turns every failure into an error
 * prefixed with the command. Branch is one such run. InRepository walks up the folder tree looking
 * for ".git" without starting git at all.
 */
#include "engine/gitx/gitx.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"

namespace tarvik::engine::gitx {

Result<std::string> Run(const Context& ctx, std::string_view folder,
                        const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.workDir = std::string(folder);
  // Never stop to ask for credentials or open an editor.
  opts.env = environmentWith({"GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_PAGER=cat"});
  auto wrap = [&](const Error& e) { return fail(Error::wrap("git " + joinStrings(args, " "), e)); };
  auto run = runCaptured(ctx, std::move(opts));
  if (!run) return wrap(run.error());
  std::string out = trim(run->output);
  // When the process was killed, the context's own error is used, or a plain cancellation if the
  // context gives none.
  if (run->killed) return wrap(ctx.err().value_or(Error::cancelled()));
  if (!run->status.exited || run->status.code != 0) {
    // Example: exit code 128 with output "fatal: not a git repository" gives the reason "exit
    // status 128: fatal: not a git repository".
    std::string reason = run->status.exited ? fmt::format("exit status {}", run->status.code)
                                            : fmt::format("signal {}", run->status.signal);
    return wrap(Error(out.empty() ? reason : reason + ": " + out));
  }
  return out;
}

Result<std::string> Branch(const Context& ctx, std::string_view folder) {
  return Run(ctx, folder, {"rev-parse", "--abbrev-ref", "HEAD"});
}

// A path that cannot be made absolute counts as outside any repository. The loop ends at the root,
// which has no relative part.
bool InRepository(std::string_view folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) return false;
  for (;;) {
    if (std::filesystem::exists(p / ".git", ec)) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

}  // namespace tarvik::engine::gitx
