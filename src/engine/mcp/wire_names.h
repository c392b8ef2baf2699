// Names of MCP tools as the model sees them. OpenAI-compatible and Anthropic
// APIs accept function names matching ^[a-zA-Z0-9_-]{1,64}$ only and answer
// 400 to anything else, while MCP servers and tools may be named freely. Each
// server tool gets a name of that form ("mcp__server__tool", cut and
// completed with a stable hash when needed) and the readable
// "mcp.server.tool", and both lead back to it. Not thread-safe: one per agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::engine::mcp {

struct ToolRef {
  std::string server, tool;
  std::string readable;  // "mcp.server.tool", shown on the page
  std::string wire;      // sent to the provider
};

// True for a name every provider accepts as a function name.
bool isProviderSafeName(std::string_view name);

class WireNames {
 public:
  // Registers a server tool and answers its reference; the same pair always
  // gets the same names, and no two pairs share one.
  const ToolRef& add(std::string_view server, std::string_view tool);
  // The tool behind a wire or readable name.
  std::optional<ToolRef> find(std::string_view name) const;
  void clear() { byName_.clear(); }

 private:
  std::map<std::string, ToolRef, std::less<>> byName_;
};

}  // namespace tarvik::engine::mcp
