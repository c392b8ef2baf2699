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
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http_client.h"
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
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object())
    return args;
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

// Follows an authorization address the way a browser would, up to the
// redirect back to us, and answers that redirect's address.
tarvik::Result<std::string> followAuthorization(const Context& ctx, const std::string& url) {
  tarvik::HttpRequest req;
  req.url = url;
  req.followRedirects = false;
  req.timeout = std::chrono::seconds(15);
  auto resp = tarvik::httpFetch(ctx, req);
  if (!resp) return tarvik::fail(resp.error());
  std::string location = resp->header("Location");
  if (location.empty())
    return tarvik::fail(
        tarvik::Error("the authorization server did not send us back: " + resp->statusLine));
  return location;
}

// The sign-in the suite's scenario asks for: credentials it hands us in
// MCP_CONFORMANCE_CONTEXT, the rest discovered.
std::shared_ptr<mcp::AuthOptions> authOptions() {
  auto auth = std::make_shared<mcp::AuthOptions>();
  auth->authorize = followAuthorization;
  auth->clientMetadataUrl = "https://conformance-test.local/client-metadata.json";
  auth->redirectUri = "http://127.0.0.1:33418/callback";
  const char* raw = std::getenv("MCP_CONFORMANCE_CONTEXT");
  if (!raw) return auth;
  auto ctx = tarvik::parseJSON(raw);
  if (!ctx || !ctx->is_object()) return auth;
  auth->clientId = tarvik::jsonText(*ctx, "client_id");
  auth->clientSecret = tarvik::jsonText(*ctx, "client_secret");
  auth->privateKeyPem = tarvik::jsonText(*ctx, "private_key_pem");
  auth->idpIdToken = tarvik::jsonText(*ctx, "idp_id_token");
  auth->idpTokenEndpoint = tarvik::jsonText(*ctx, "idp_token_endpoint");
  auth->idpClientId = tarvik::jsonText(*ctx, "idp_client_id");
  return auth;
}

int run(const std::string& url) {
  Context ctx;
  mcp::StartOptions opts;
  opts.auth = authOptions();
  auto client = mcp::Client::Start(ctx, mcp::Server{"conformance", "", {}, url}, opts);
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
