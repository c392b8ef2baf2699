// A small MCP client over the engine's MCP library, for the conformance
// suite and for tests that need our client in a process of its own.
//
//   mcp_test_client URL                  connect, list the tools, call each
//                                        (arguments from its schema, forms
//                                        accepted with their defaults), close
//   mcp_test_client --hold COMMAND ARG…  start a local server, print "ready",
//                                        and wait to be ended
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "engine/mcp/mcp.h"

namespace mcp = tarvik::engine::mcp;
using tarvik::Context;
using tarvik::Json;

namespace {

// A value of the schema's type for each required property (or each one,
// when none is required).
Json argumentsFor(const Json& schema) {
  Json args = Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return args;
  for (const auto& [key, prop] : schema["properties"].items()) {
    std::string type = prop.is_object() ? prop.value("type", "string") : "string";
    if (prop.is_object() && prop.contains("default")) {
      args[key] = prop["default"];
    } else if (type == "number" || type == "integer") {
      args[key] = 1;
    } else if (type == "boolean") {
      args[key] = true;
    } else if (type == "object") {
      args[key] = Json::object();
    } else if (type == "array") {
      args[key] = Json::array();
    } else {
      args[key] = "test";
    }
  }
  return args;
}

int hold(std::vector<std::string> argv) {
  mcp::Server s{"held", argv.front(), {argv.begin() + 1, argv.end()}, ""};
  auto client = mcp::Client::Start(Context(), s);
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().message());
    return 1;
  }
  fmt::print("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int run(const std::string& url) {
  Context ctx;
  auto client = mcp::Client::Start(ctx, mcp::Server{"conformance", "", {}, url});
  if (!client) {
    fmt::print(stderr, "start: {}\n", client.error().message());
    return 1;
  }
  fmt::print("protocol version {}\n", (*client)->protocolVersion());
  auto tools = (*client)->Tools(ctx);
  if (!tools) {
    fmt::print(stderr, "tools/list: {}\n", tools.error().message());
    return 1;
  }
  int status = 0;
  for (const auto& t : *tools) {
    mcp::CallOptions opts;
    opts.elicit = [](const mcp::Elicitation& e) {
      fmt::print("form: {}\n", e.message);
      return mcp::ElicitAnswer{"accept", mcp::withDefaults(e.schema, Json::object())};
    };
    opts.onProgress = [](const mcp::Progress& p) { fmt::print("progress {}\n", p.progress); };
    auto r = (*client)->Call(ctx, t.Name, argumentsFor(t.InputSchema), opts);
    if (!r) {
      fmt::print(stderr, "{}: {}\n", t.Name, r.error().message());
      status = 1;
      continue;
    }
    fmt::print("{}{}: {}\n", t.Name, r->isError ? " (error)" : "", r->text);
  }
  (void)(*client)->Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--hold") return hold({args.begin() + 1, args.end()});
  if (args.size() != 1) {
    fmt::print(stderr, "usage: mcp_test_client URL | --hold COMMAND [ARG...]\n");
    return 2;
  }
  return run(args[0]);
}
