// The chat tool catalogue and the dispatcher that turns one tool call into
// work: decode its JSON arguments, run the workspace, document, web or media
// operation, and wrap the outcome in a ToolResult with a page-facing
// `content` and a short model-facing `aiMessage`.
//
// Thread safety: every function keeps no state between calls and may be
// called from several chat sessions at once. setVisionModelSource may be
// called at any time; calls that are running keep the source they read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "records/records.h"

namespace tarvik {

// Content limits of the document tools.
inline constexpr int64_t kMaxDocumentTextBytes = 2097152;  // create_pdf, create_docx
inline constexpr int64_t kMaxZipContentBytes = 26214400;   // create_zip, all entries together

// The tool definitions sent with a completion request: twelve tools, or all
// seventeen with the workspace tools (write_file, delete_file, read_file,
// list_files, run_command) appended. Built fresh on every call.
Json ToolSchemas(bool includeWorkspaceTools);

// Runs one call. `name` is matched trimmed and case-insensitively (with the
// command, code and transcription aliases); the result keeps `id` and `name`
// exactly as given. `workspace` is the absolute workspace folder or empty.
// Never fails as a call: problems come back as results with isError set.
// An exception thrown inside a tool propagates; use safeExecuteTool to
// contain it.
ToolResult ExecuteTool(const Context& ctx, std::string_view id, std::string_view name,
                       std::string_view rawArgs, std::string_view workspace);

// ExecuteTool with crash containment: an exception escaping a tool becomes
// the error result "tool NAME crashed internally: WHAT". Hardware faults
// (a segmentation fault) cannot be contained in-process and still end it.
ToolResult safeExecuteTool(const Context& ctx, std::string_view id, std::string_view name,
                           std::string_view rawArgs, std::string_view workspace);

// A human size for messages: "512 B", "1.5 KB", "2.0 MB".
std::string fmtBytes(int64_t n);

// Where describe_image takes its vision model from. The tools library does
// not know the model tiers, so whoever does (the chat library, at start-up)
// installs a source, e.g. setVisionModelSource(VisionModel). Without one,
// describe_image fails with "vision model is not configured". Passing an
// empty function removes the source.
void setVisionModelSource(std::function<ModelConfig()> source);

}  // namespace tarvik
