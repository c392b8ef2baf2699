// /api/diag/models (a live probe of every tier with and without tools) and
// /api/diag/sessions (what the process holds: sessions, agents, heap,
// threads, the capability memory).
#include <malloc.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "bridge/caps.h"
#include "bridge/runner.h"
#include "chat/chat_service.h"
#include "chat/tiers.h"
#include "core/http_client.h"
#include "core/task.h"
#include "core/text.h"
#include "server/custom_model_key.h"
#include "server/endpoints.h"

namespace tarvik {

namespace {

// At most twelve catalog tiers are probed per request. The user's own model, when sent, comes on
// top, so up to thirteen tiers get two calls each.
constexpr size_t kMaxProbedTiers = 12;
// Enforced by the three-seat gate in diagModels.
constexpr int kProbesAtOnce = 3;
// Put on each probe's own context, derived from the request's, so a cancelled request still ends a
// probe sooner.
constexpr auto kProbeDeadline = std::chrono::seconds(25);

// ok means the first choice carried text or tool calls, and toolCalled means one call named
// get_weather. ms is the time until the stream opened.
struct ProbeOutcome {
  bool ok = false;
  bool toolCalled = false;
  int64_t ms = 0;
  std::string echoedModel, error;
};

// Walks the whole cause chain, so a timeout wrapped inside another error still reads as a timeout.
bool timedOutAnywhere(const Error& e) {
  for (const Error* c = &e; c; c = c->cause())
    if (c->is(ErrorKind::kTimeout)) return true;
  return false;
}

// A timeout anywhere in the chain wins over cancellation, which covers both an error marked
// cancelled and a finished context.
std::string transportText(const Context& ctx, const Error& e) {
  if (timedOutAnywhere(e)) return "timed out";
  if (e.isCancelled() || ctx.done()) return "cancelled";
  std::string t = e.message();
  if (size_t sep = t.find(": ");
      sep != std::string::npos && sep > 0 && t.find("://") != std::string::npos)
    t = t.substr(sep + 2);
  return std::string(truncateUTF8(t, 200));
}

}  // namespace

// For a JSON object body, the first non-blank of error.message, detail and message is used. Any
// other body, even a JSON array, is used whole after trimming.
std::string statusError(int code, std::string_view body) {
  std::string text;
  if (auto j = parseJSON(body); j && j->is_object()) {
    std::string nested = (*j).contains("error") && (*j)["error"].is_object()
                             ? jsonText((*j)["error"], "message")
                             : "";
    for (const std::string& t : {nested, jsonText(*j, "detail"), jsonText(*j, "message")}) {
      if (!isBlank(t)) {
        text = t;
        break;
      }
    }
  } else {
    text = trim(body);
  }
  // A text over 160 bytes is cut at a UTF-8 boundary and marked with "…". With no text,
  // statusText(code) stands in.
  if (text.size() > 160) text = std::string(truncateUTF8(text, 160)) + "…";
  if (text.empty()) return "HTTP " + std::to_string(code) + " " + statusText(code);
  return "HTTP " + std::to_string(code) + ": " + text;
}

namespace {

// Why a built-in tier cannot work at all in this installation, or "".
std::string notConfigured(const ModelConfig& m) {
  // A model allowed without a key needs only a base URL; any other tier needs both a gateway URL
  // and a key.
  if (keylessAllowed(m)) return isBlank(m.apiBaseUrl) ? "no base URL is set for your model" : "";
  if (isBlank(m.apiBaseUrl)) return "no gateway is configured for this tier";
  if (isBlank(m.apiKey)) return "no gateway credential is configured for this tier";
  return "";
}

// Sends one non-streaming completion capped at 64 tokens. With withTools it offers a single
// get_weather function, to see whether the model calls it. Each failing step returns early,
// setting only error and, once the stream was tried, ms.
ProbeOutcome diagProbe(const Context& parent, const ModelConfig& m, bool withTools) {
  ProbeOutcome out;
  if (std::string why = notConfigured(m); !why.empty()) {
    out.error = why;
    return out;
  }
  // Trailing slashes are removed so that base + "/chat/completions" has no double slash.
  std::string base = trim(m.apiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  Json body = Json::object();
  body["model"] = m.model;
  body["messages"] = Json::array(
      {Json{{"role", "user"}, {"content", "What is the weather in Tehran? Use the tool."}}});
  body["max_tokens"] = 64;
  body["stream"] = false;
  if (withTools) {
    Json params = Json::object();
    params["type"] = "object";
    params["properties"] = Json{{"city", Json{{"type", "string"}, {"description", "City name."}}}};
    params["required"] = Json::array({"city"});
    Json fn = Json::object();
    fn["name"] = "get_weather";
    fn["description"] = "Get the current weather for a city.";
    fn["parameters"] = params;
    body["tools"] = Json::array({Json{{"type", "function"}, {"function", fn}}});
    body["tool_choice"] = "auto";
  }
  HttpRequest req;
  req.method = "POST";
  // The user's own model is reached as its turns reach it.
  req.url = keylessAllowed(m) ? completionEndpoint(base) : base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  // The header is sent only when a key is set, since a keyless model may have none.
  if (!isBlank(m.apiKey)) req.headers.emplace_back("Authorization", "Bearer " + m.apiKey);
  req.body = encodeJSON(body);
  Context ctx = Context::withTimeout(parent, kProbeDeadline);
  auto started = Clock::now();
  auto stream = HttpStream::open(ctx, req);
  // Taken before the body is read, so ms covers opening the stream, not reading the whole answer.
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!stream) {
    out.error = transportText(ctx, stream.error());
    return out;
  }
  // The read passes 1 << 20 bytes (1 MiB) as its limit.
  auto text = (*stream)->readAll(1 << 20);
  if (!text) {
    out.error = transportText(ctx, text.error());
    return out;
  }
  int status = (*stream)->response().status;
  if (status < 200 || status > 299) {
    out.error = statusError(status, *text);
    return out;
  }
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) {
    out.error = "provider response was not valid JSON";
    return out;
  }
  out.echoedModel = jsonText(*j, "model");
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty()) {
    out.error = "provider returned no choices";
    return out;
  }
  const Json& first = (*choices)[0];
  const Json msg =
      first.is_object() && first.contains("message") ? first["message"] : Json::object();
  const Json calls = msg.is_object() && msg.contains("tool_calls") && msg["tool_calls"].is_array()
                         ? msg["tool_calls"]
                         : Json::array();
  // Either non-blank content or at least one tool call makes the probe ok, in both the plain and
  // the tool run.
  out.ok = !isBlank(msg.is_object() ? jsonText(msg, "content") : "") || !calls.empty();
  // Compared ASCII case-insensitively, so "Get_Weather" also counts as the tool being called.
  for (auto& c : calls) {
    if (c.is_object() && c.contains("function") &&
        equalFoldASCII(jsonText(c["function"], "name"), "get_weather"))
      out.toolCalled = true;
  }
  return out;
}

// For example, both probes ok but no call gives "degraded"; both failing gives "unreachable".
std::string verdictFor(bool plainOk, bool toolsOk, bool toolCall) {
  if (plainOk && toolsOk)
    return toolCall ? "healthy" : "degraded — accepts tools but ignored them; demoting";
  if (plainOk) return "chat-only — cannot run the agent";
  if (toolsOk) return "tools-only — usable by the agent, not for plain chat";
  return "unreachable — remove this model or fix the endpoint";
}

// The plain probe runs before the tool probe, one after the other. An unconfigured tier sends
// nothing and still answers every field, with zero times.
Json probeTier(const Context& ctx, const ModelConfig& m, bool demoted) {
  if (std::string why = notConfigured(m); !why.empty()) {
    // Nothing to reach: said as it is, not as a fault of a server.
    Json r = Json::object();
    r["id"] = m.id;
    r["model"] = m.model;
    r["label"] = m.label;
    r["plainMs"] = 0;
    r["plainOk"] = false;
    r["toolsMs"] = 0;
    r["toolsOk"] = false;
    r["toolCall"] = false;
    r["demotedToChat"] = demoted;
    r["error"] = why;
    r["verdict"] = "not configured — " + why;
    return r;
  }
  ProbeOutcome plain = diagProbe(ctx, m, false);
  ProbeOutcome tools = diagProbe(ctx, m, true);
  // The plain probe's error is shown first; the tool probe's error appears only when the plain one
  // had none.
  std::string error = !plain.error.empty() ? plain.error : tools.error;
  Json r = Json::object();
  r["id"] = m.id;
  r["model"] = m.model;
  r["label"] = m.label;
  r["plainMs"] = plain.ms;
  r["plainOk"] = plain.ok;
  r["toolsMs"] = tools.ms;
  r["toolsOk"] = tools.ok;
  r["toolCall"] = tools.toolCalled;
  // The model name the provider echoed in the plain answer, which can differ from the one
  // requested.
  if (!plain.echoedModel.empty()) r["echoedModel"] = plain.echoedModel;
  r["demotedToChat"] = demoted;
  if (!error.empty()) r["error"] = error;
  r["verdict"] = verdictFor(plain.ok, tools.ok, tools.toolCalled);
  return r;
}

// Wall-clock milliseconds since the Unix epoch, unlike the Clock used for probe durations.
int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The user's own model from a POST body {"customModel": {...}}, its key
// filled from the store when the page sent none (as for a chat turn).
Result<std::optional<ModelConfig>> ownModel(const ApiRequest& req, CredentialStore* secrets) {
  // A request that is not a POST, or has an empty body, means no own model rather than an error.
  // Only a body that is not a JSON object is rejected.
  if (req.method != "POST" || isBlank(req.body)) return std::optional<ModelConfig>{};
  auto j = parseJSON(req.body);
  if (!j || !j->is_object()) return fail("invalid body", ErrorKind::kInvalid);
  if (!j->contains("customModel") || !(*j)["customModel"].is_object())
    return std::optional<ModelConfig>{};
  const Json& c = (*j)["customModel"];
  ChatRequest chat;
  CustomModelInfo info;
  info.model = jsonText(c, "model");
  info.baseUrl = jsonText(c, "baseUrl");
  info.apiKey = jsonText(c, "apiKey");
  info.label = jsonText(c, "label");
  // Tools count as supported unless the body says supportsTools: false.
  info.supportsTools = !c.contains("supportsTools") || c["supportsTools"] != false;
  // A blank key is filled from the store only when the stored key was saved for this same base
  // URL, so the probe never carries it to another address.
  if (isBlank(info.apiKey) && secrets) info.apiKey = customModelKeyFor(*secrets, info.baseUrl);
  chat.customModel = info;
  chat.tier = "custom";
  auto m = customModelConfig(chat);
  // customModelConfig answering nothing is reported as a missing base URL or model name.
  if (!m) return fail("your model needs a base URL and a model name", ErrorKind::kInvalid);
  m->id = "custom";
  return std::optional<ModelConfig>(std::move(*m));
}

ApiResponse diagModels(const ApiRequest& req, ModelCatalog& catalog, bridge::CapMemory& caps,
                       CredentialStore* secrets) {
  auto own = ownModel(req, secrets);
  if (!own) return jsonError(400, own.error().message());
  auto tiers = catalog.AvailableModels();
  // The catalog is cut before the own model goes first, so the cut never drops the user's model.
  bool truncated = tiers.size() > kMaxProbedTiers;
  if (truncated) tiers.resize(kMaxProbedTiers);
  // The model in use first.
  if (*own) tiers.insert(tiers.begin(), std::move(**own));
  // Each task writes only its own slot of this pre-sized vector, so results keep the tier order
  // without a lock.
  std::vector<Json> results(tiers.size());
  {
    // At most three probes at once: a gate of three seats.
    std::mutex gateMu;
    std::condition_variable gateCv;
    int free = kProbesAtOnce;
    TaskGroup probes;
    // Every tier gets a task at once; each waits on the condition variable for a free seat, holds
    // it through both probes, then returns it and wakes one waiter.
    for (size_t i = 0; i < tiers.size(); ++i) {
      probes.spawn([&, i] {
        {
          std::unique_lock l(gateMu);
          gateCv.wait(l, [&] { return free > 0; });
          --free;
        }
        // NoTools reports whether the capability memory has demoted this model to chat. It is only
        // reported; the tool probe still runs.
        results[i] = probeTier(req.ctx, tiers[i],
                               caps.NoTools(tiers[i].model, bridge::ModelSettingsKey(tiers[i])));
        {
          std::lock_guard l(gateMu);
          ++free;
        }
        gateCv.notify_one();
      });
    }
    // Must finish before this block ends, since the tasks use the gate, tiers and results by
    // reference.
    probes.joinAll();
  }
  Json out = Json::object();
  out["probedAtMs"] = unixMsNow();
  out["truncated"] = truncated;
  out["results"] = Json(results);
  out["caps"] = bridge::capMapJSON(caps.CapReport());
  // Keys are sorted so the answer's field order is stable.
  return writeJSON(200, sortKeys(out));
}

// Counts entries of /proc/self/task, one per thread of this process. An error stops the count, and
// the floor of 1 covers an unreadable directory.
int liveThreads() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    ++n;
  return std::max(n, 1);
}

// The CPUs in this process's affinity mask, which can be fewer than the machine has.
// hardware_concurrency is used only when the mask can't be read.
int usableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

void registerDiagEndpoints(Router& router, const ApiServices& services,
                           std::function<size_t()> liveSessions) {
  ModelCatalog* catalog = services.catalog;
  bridge::Runner* runner = services.runner;
  CredentialStore* secrets = services.secrets;
  // Without a catalog or a runner, neither path is registered. A null credential store only means
  // the user's model gets no stored key.
  if (!catalog || !runner) return;
  router.add("/api/diag/models", [catalog, runner, secrets](const ApiRequest& r) {
    return diagModels(r, *catalog, runner->caps(), secrets);
  });
  router.add("/api/diag/sessions", [runner, liveSessions](const ApiRequest& r) {
    // resetCaps=1 clears the capability memory first, so this answer's modelCaps already shows the
    // reset state.
    if (r.queryValue("resetCaps") == "1") runner->caps().ResetCaps();
    // The allocator's own figures: bytes in live blocks, and bytes it holds
    // from the system (its arenas and mapped blocks).
    struct mallinfo2 mi = mallinfo2();
    constexpr double kMiB = 1048576.0;
    // Sizes are reported in MiB, e.g. 3,145,728 bytes gives 3.
    return writeJSON(200, jsonMap({
                              {"liveSessions", liveSessions ? liveSessions() : 0},
                              {"cachedAgents", runner->CachedCount()},
                              {"heapMB", jsonNumber((mi.uordblks + mi.hblkhd) / kMiB)},
                              {"totalAllocMB", jsonNumber((mi.arena + mi.hblkhd) / kMiB)},
                              {"modelCaps", bridge::capMapJSON(runner->caps().CapReport())},
                              {"pid", static_cast<int64_t>(getpid())},
                              {"threads", liveThreads()},
                              {"cpus", usableCPUs()},
                          }));
  });
}

}  // namespace tarvik
