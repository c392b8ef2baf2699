/*
 * Builds the system prompt for one turn. It holds fixed instructions, an optional mode line, and
 * an environment section. For an open workspace it adds the git branch, installed skills,
 * configured MCP servers and the text of the project's .tarvik.md. SystemPrompt is the entry
 * point; each helper adds one part and leaves out whatever it cannot read.
 */
#include "engine/prompt/prompt.h"

#include <ctime>

#include <fmt/format.h>

#include "core/confined_fs.h"
#include "core/text.h"
#include "engine/gitx/gitx.h"
#include "engine/mcp/mcp.h"
#include "skills/discover.h"

namespace tarvik::engine::prompt {

namespace {

constexpr const char* kInstructions =
    "You are Tarvik, a concise coding agent working directly in the user's project folder. Inspect "
    "files before "
    "you edit them, explain your changes briefly, never claim a change unless the tool that makes "
    "it succeeded, "
    "and keep your output practical.\n"
    "- Prefer Tarvik_Edit_File for changes to existing files over rewriting them whole.\n"
    "- Never paste whole file contents into your reply. Create or change files only with "
    "Tarvik_Write_File or "
    "Tarvik_Edit_File (several smaller calls for large files); your chat text is for explanations "
    "and summaries.\n"
    "- Format your replies with Markdown.\n"
    "- For work of three or more steps, first make a visible task list with Tarvik_Todo_Write and "
    "keep each "
    "item's status (pending, in_progress, done) current as you go.\n"
    "- When a decision genuinely needs the user, ask with Tarvik_Ask_User and concrete options "
    "instead of "
    "guessing.\n"
    "- You have exactly the tools listed to you, no others.\n"
    "- Be strictly honest: never say you read, wrote or ran something unless the matching tool "
    "returned a result "
    "in this conversation, and never invent a tool_result.\n"
    "- If a tool you were told about is missing from your tool list, say so and suggest the best "
    "alternative.\n"
    "- If a tool call is rejected, correct its arguments against the listed schema and continue.";

// Matches the mode exactly, after SystemPrompt has lower-cased it. Any other mode gives an empty
// string and no mode line.
std::string modeInstruction(const std::string& mode) {
  if (mode == "build") return "You may edit files and run commands to complete the task directly.";
  if (mode == "plan") {
    return "Do not modify files or run commands that change anything. Explore the codebase, then "
           "propose a "
           "concrete implementation plan.";
  }
  if (mode == "research") {
    return "Investigate the code, documentation and options, and report your findings with "
           "references. Reading "
           "is free, and you may write deliverables (notes, reports, documents, files) when the "
           "task calls for "
           "them, but stay accurate and never refactor or delete existing code.";
  }
  if (mode == "ask")
    return "Answer questions only. Do not modify files or run commands that change anything.";
  return "";
}

// Chosen at compile time from predefined macros, so the prompt names the system the binary was
// built for.
constexpr const char* platformName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr const char* archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets. Fields are zero-padded to the
// YYYY-MM-DD form.
std::string localDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// An empty root means no workspace and yields empty text. Read errors are passed up, and
// workspaceContext treats any of them as having no project instructions. Reads are capped at 1
// MiB.
Result<std::string> readProjectContext(std::string_view root) {
  if (root.empty()) return std::string();
  // Read beneath the workspace like every tool read: a link leading out is
  // refused, and a FIFO or device in its place never blocks the turn.
  auto folder = ConfinedRoot::open(std::string(root));
  if (!folder) return fail(folder.error());
  auto text = folder->readFile(".tarvik.md", 1 << 20);
  if (!text) return fail(text.error());
  return trim(*text);
}

// Sections are appended in a fixed order: skills, then MCP servers, then project instructions.
// Each starts with a blank line and is left out when it has nothing to show.
std::string workspaceContext(std::string_view root) {
  std::string out;
  auto skills = skills::Discover(std::string(root));
  if (!skills.empty()) {
    out +=
        "\n\n# Skills\nThe following skills are installed. When a task matches a skill's "
        "description, open "
        "that skill's SKILL.md with Tarvik_Read_File and follow its instructions before you "
        "proceed. Do not "
        "guess what a skill does without reading it.";
    for (const auto& s : skills)
      out += "\n- " + s.name + ": " + s.description + "  (file: " + s.path + ")";
  }
  // Names come from the same merged registries as the plugins page, so a server shadowed by a more
  // specific file is listed once.
  auto servers = mcp::Discover(root);
  if (!servers.empty()) {
    out += "\n\nMCP servers configured:";
    for (const auto& s : servers) out += "\n- " + s.Name;
  }
  if (auto project = readProjectContext(root); project && !project->empty()) {
    out += "\n\n# Project Instructions\n" + *project;
  }
  return out;
}

// The mode is lower-cased once here, so "Build" and "build" give the same mode line. The workspace
// parts are only added when a root is given.
std::string SystemPrompt(std::string_view modeIn, std::string_view root) {
  std::string out = kInstructions;
  std::string mode = toLowerASCII(modeIn);
  if (std::string m = modeInstruction(mode); !m.empty()) out += "\n\nMode: " + mode + ". " + m;
  out += "\n\n# Environment\n";
  if (root.empty()) {
    out +=
        "- No workspace folder is open, so files cannot be read or written this turn. If the task "
        "needs "
        "them, say so instead of trying.";
  } else {
    out += "- Working directory: " + std::string(root) + "\n";
  }
  out += fmt::format("\n- Platform: {}/{}", platformName(), archName());
  out += fmt::format("\n- Date: {}", localDate());
  if (!root.empty()) {
    if (gitx::InRepository(root)) {
      // The branch lookup gets its own three-second limit on a fresh context, so a slow git call
      // cannot hold up the prompt. A failed or empty answer just leaves the line out.
      auto branch = gitx::Branch(Context::withTimeout(Context(), std::chrono::seconds(3)), root);
      if (branch && !branch->empty()) out += "\n- Git branch: " + *branch;
    }
    out += workspaceContext(root);
  }
  return out;
}

}  // namespace tarvik::engine::prompt
