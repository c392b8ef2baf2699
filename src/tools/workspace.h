// The chat tools' hands inside the workspace folder: confined file access,
// shell commands run there, and a compact listing for the model's context.
//
// Every model-supplied path goes through safeJoin first. The operations keep
// no state; all are safe to call from several threads at once (nothing
// serialises writes to the same file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/confined_fs.h"
#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace tarvik {

inline constexpr size_t kMaxReadBytes = 1 << 20;
inline constexpr size_t kCommandOutputMax = 65536;
inline constexpr size_t kCommandFailureOutputMax = 8000;
inline constexpr int kSummaryMaxEntries = 200;

// The absolute path inside `root` that the model's `path` names. Refuses
// absolute paths and paths starting with "..", anything that would land
// outside the root lexically, and anything whose real location (symbolic
// links resolved as far as the path exists) lies outside the root's real
// location.
Result<std::string> safeJoin(std::string_view root, std::string_view path);

// The whole file; at most 1 MiB.
Result<std::string> ReadFile(std::string_view root, std::string_view path);

// Creates missing parent folders; replaces the file, or appends to it
// (creating it when missing).
Status WriteFile(std::string_view root, std::string_view path, std::string_view content,
                 bool append);

// Removes a file or an empty folder.
Status DeleteFile(std::string_view root, std::string_view path);

// Writes `data` through a temporary file as `name` in the workspace folder
// `folder` (a model-supplied path, created when missing), confined like the
// tools above; `name` must be a single path element. Answers the absolute
// path written.
Result<std::string> SaveIntoWorkspace(std::string_view root, std::string_view folder,
                                      std::string_view name, std::string_view data);

// The workspace folder `folder` (a model-supplied path, created when
// missing), confined like the tools above and held open (O_PATH) so that
// files can be made in it with the *at calls of core/files.h. Answers the
// descriptor and the folder's absolute path.
struct WorkspaceFolder {
  UniqueFd fd;
  std::string path;
};
Result<WorkspaceFolder> OpenWorkspaceFolder(std::string_view root, std::string_view folder);

// Names of the folder's immediate entries in ascending byte order; folders
// end in "/". An empty path lists the root.
Result<std::vector<std::string>> ListFiles(std::string_view root, std::string_view path);

struct CommandOutcome {
  std::string output;
  int exitCode = 0;
  std::optional<Error> error;  // start failure, time-out or cancellation
};

// Runs `command` through /bin/sh in the workspace, in its own session,
// with stdout and stderr captured together. A timeout outside (0, 300 s]
// becomes 120 s. Cancelling `ctx` or the time-out kills every descendant,
// also those in a session of their own; whatever the command left running
// ends when it returns.
CommandOutcome RunCommand(const Context& ctx, std::string_view root, std::string_view command,
                          Clock::duration timeout);

// Ends a running command with all its descendants; nothing for a command
// that never started.
Status killProcessTree(Process& cmd);

// Up to 200 entries, five levels deep, folders marked with "/", dependency
// and build folders skipped. Empty text for a blank root.
std::string WorkspaceSummary(std::string_view root);

// True when the JSON text stops inside a string or with brackets left open.
bool isTruncatedJSON(std::string_view raw);

// A duration in the compact notation of the messages: 2m0s, 45s, 1.5s, 250ms.
std::string formatDuration(Clock::duration d);

}  // namespace tarvik
