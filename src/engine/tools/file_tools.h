// The file tools of the engine's runner and the pieces they share.
// Internal to the runner; all functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/confined_fs.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/tools/runner.h"

namespace tarvik::engine::tools {

class Runner;

// The workspace opened as a confined root and the model's path inside it
// (checked by Runner::Path first). Every read, write, removal and snapshot of
// the tools resolves beneath the root's descriptor, so a link swapped in
// after the check cannot lead out.
struct InWorkspace {
  ConfinedRoot root;
  std::string rel;  // "" for the root itself
  std::string abs;
};
Result<InWorkspace> confine(const Runner& runner, std::string_view path);
// A confined operation's failure in the runner's words ("path is outside
// workspace: %s" for an escape).
Error confinedError(const Error& e, std::string_view path);

ToolOutput readFileTool(const Context& ctx, const Runner& runner, const Json& input);
ToolOutput listDirTool(const Runner& runner, const Json& input);
ToolOutput writeFileTool(const Context& ctx, const Runner& runner, const Json& input);
ToolOutput editFileTool(const Context& ctx, const Runner& runner, const Json& input);
ToolOutput deleteFileTool(const Context& ctx, const Runner& runner, const Json& input);

// Saves a copy of the file `rel`, or of every file below the folder, under
// .tarvik/snapshots/<stamp>/ of the root before it changes: a new folder for
// every change (names sort by time). Nothing for a missing target; links are
// neither followed nor copied.
Status snapshot(const Context& ctx, const ConfinedRoot& root, const std::string& rel);

// `text` (written by the model, which saw the file `file` redacted) with the
// redaction marker turned back into the secret the file holds there; an
// error when that cannot be told.
Result<std::string> restoreSecrets(std::string_view file, std::string_view text);

// Replaces the one occurrence of oldText; when it is not found as is, CRLF
// endings are normalised for the search, and only the matched bytes change
// (the replacement takes their line ending).
Result<std::string> applyReplacement(std::string_view content, std::string_view oldText,
                                     std::string_view newText);

// "--- path\n+++ path" then the removed lines and the added lines (a set
// difference, 40 of each kind at most).
std::string unifiedPreview(std::string_view path, std::string_view oldText,
                           std::string_view newText);

}  // namespace tarvik::engine::tools
