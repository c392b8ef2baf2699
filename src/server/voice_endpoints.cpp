// /api/voice: one spoken exchange. The recorded utterance goes to a
// speech-capable model behind the voice relay, which may search and read the
// web in up to three calls; the search activity, the answer text and the
// answer spoken in its language stream back as server-sent events.
//
// Deployment settings (see README): "voice_relay_base_url",
// "voice_relay_token".

#include <ctime>

#include <fmt/format.h>

#include "core/appdir.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "core/http_client.h"
#include "core/text.h"
#include "filters/tool_call.h"
#include "records/records.h"
#include "server/endpoints.h"
#include "tools/dispatcher.h"
#include "tools/media.h"
#include "tools/speech.h"

namespace tarvik {

namespace {

using std::chrono::seconds;

// Appended to the relay base URL; the test file keeps the same literal for its fake relay route.
constexpr const char* kVoicePath = "/kelvra/voice/v1/chat/completions";
constexpr const char* kVoiceModel = "stepaudio-2.5-chat";
// Passed as maxBodyBytes, so a larger relay answer fails the fetch and is reported as "couldn't
// reach the voice model".
constexpr size_t kVoiceAnswerLimit = 52428800;
// An error body is shown only up to this many bytes, cut at a UTF-8 boundary.
constexpr size_t kErrorBodyBytes = 300;
// The number of model calls that may ask for tools. If the model still asks on the last round,
// finalText stays empty and the exchange ends with the empty-response error. The first-round retry
// without tools does not count as a round.
constexpr int kMaxRounds = 3;
// The chunk size handed to googleSpeechBytes; long answers are spoken in several requests.
constexpr size_t kVoiceChunkBytes = 180;

struct VoiceRequest {
  std::string audio;
  std::vector<ChatMessage> messages;
  std::vector<std::string> memories;
};

// Typed fields are read through JsonFields, and its status is checked once after all gets.
// "messages" is read raw, so an absent or null field means no history, and any other non-array is
// refused. A single malformed message fails the whole request.
Result<VoiceRequest> readVoiceRequest(const ApiRequest& req) {
  auto body = readBody(req);
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail("json: the body is not an object", ErrorKind::kInvalid);
  VoiceRequest v;
  JsonFields f(*body);
  f.get("audio", v.audio);
  f.get("memories", v.memories);
  std::string installId;  // accepted, not used
  f.get("installId", installId);
  if (auto st = f.status(); !st) return fail(st.error());
  if (const Json* msgs = f.raw("messages"); msgs && !msgs->is_null()) {
    if (!msgs->is_array())
      return fail("json: field \"messages\" is not an array", ErrorKind::kInvalid);
    for (const Json& m : *msgs) {
      auto cm = chatMessageFromJson(m);
      if (!cm) return fail(cm.error());
      v.messages.push_back(std::move(*cm));
    }
  }
  return v;
}

// "March 5, 2026": month names are fixed, whatever the process's locale.
std::string todayText() {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  // localtime_r fills a caller-owned struct in the process's time zone; tm_mon is 0 to 11 and
  // indexes kMonths directly, and tm_year counts from 1900.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{} {}, {}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
}

// The doubled braces are fmt escapes that give the model literal JSON braces in its tool_call
// example.
std::string voiceSystemText() {
  return fmt::format(
      "You are Tarvik Ai, a helpful voice assistant. The user is talking to you by voice.\n"
      "Today is {}. Treat this date as the present, not your training cut-off.\n"
      "You can use the web_search tool to look up current information. If your provider has no "
      "native tool calls, write a fenced block with the info string tool_call instead, whose body "
      "is a JSON object like {{\"name\": \"web_search\", \"args\": {{\"query\": \"...\"}}}}.\n"
      "Keep your answers short and conversational.\n"
      "Do not write code and do not create files.\n"
      "Answer in the user's language: Persian when they speak Persian, English when they speak "
      "English.\n"
      "Use one or two sentences for most answers.\n"
      "After a search, base your answer on the results and cite the dates or details you found.",
      todayText());
}

// Builds a function-tool schema with exactly one string parameter, which is also listed as
// required.
Json functionTool(const char* name, const char* description, const char* param,
                  const char* paramDescription) {
  return Json{
      {"type", "function"},
      {"function",
       {{"name", name},
        {"description", description},
        {"parameters",
         {{"type", "object"},
          {"properties", {{param, {{"type", "string"}, {"description", paramDescription}}}}},
          {"required", Json::array({param})}}}}}};
}

Json voiceTools() {
  return Json::array(
      {functionTool("web_search",
                    "Search the live web for fresh, current information (news, dates, events, "
                    "prices, sports "
                    "results). Returns up to 8 results with titles, URLs and snippets.",
                    "query", "The search query, in English for best results"),
       functionTool("web_fetch",
                    "Fetch and read the main text content of a web page by URL. Use after "
                    "web_search to read "
                    "the full details from a specific result.",
                    "url", "The full URL of the page to fetch")});
}

// The order is the memory note (only when there are memories), the voice instructions, the
// history, then the recording. Only a role exactly equal to "system" is dropped, so "System"
// passes. The joiner puts no dash before the first memory: {"A","B"} gives "...user:\nA\n- B".
Json initialMessages(const VoiceRequest& v) {
  Json msgs = Json::array();
  if (!v.memories.empty())
    msgs.push_back(
        {{"role", "system"},
         {"content", "What you know about the user:\n" + joinStrings(v.memories, "\n- ")}});
  msgs.push_back({{"role", "system"}, {"content", voiceSystemText()}});
  for (const auto& m : v.messages)
    if (m.role != "system") msgs.push_back({{"role", m.role}, {"content", m.content}});
  msgs.push_back(
      {{"role", "user"},
       {"content", Json::array({{{"type", "input_audio"},
                                 {"input_audio", {{"data", v.audio}, {"format", "wav"}}}}})}});
  return msgs;
}

// One answer of the voice model.
struct VoiceAnswer {
  int status = 200;   // 0 for a failure that is not an HTTP status
  std::string error;  // set when status is not 200
  std::string text;
  Json nativeCalls = Json::array();  // as the model sent them
};

// Plain string content is returned as is. For array content, the "text" of each part typed "text"
// is concatenated. Anything else gives "".
std::string textOfContent(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const Json& part : content)
      if (part.is_object() && jsonText(part, "type") == "text") out += jsonText(part, "text");
  return out;
}

// The model call observes the page request's context: a closed voice panel
// ends it at once instead of leaving it to run for minutes.
VoiceAnswer callVoiceModel(const Context& ctx, const Json& messages, bool withTools) {
  VoiceAnswer a;
  std::string token = trim(deploymentSetting("voice_relay_token"));
  // Status 0 marks a failure with no HTTP status; the token is redacted from the transport's
  // message, and a copy of the answer is returned.
  auto unreachable = [&](const Error& e) {
    a.status = 0;
    a.error = redactSecrets("couldn't reach the voice model: " + e.message(), {token});
    return a;
  };
  // A missing or unusable base URL is reported through the same "couldn't reach" path as a network
  // failure.
  auto base = serviceBase("voice_relay_base_url", "voice relay");
  if (!base) return unreachable(base.error());

  Json body = {
      {"model", kVoiceModel}, {"messages", messages}, {"temperature", 0.6}, {"max_tokens", 2048}};
  // The tools array is left out when runVoiceExchange has dropped tools after a first-round 400.
  if (withTools) body["tools"] = voiceTools();
  HttpRequest req;
  req.method = "POST";
  req.url = *base + kVoicePath;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token},
                 {"X-Client-Id", ClientID()}};
  req.body = encodeJSON(body);
  req.timeout = seconds(180);
  req.connectTimeout = seconds(15);
  req.headersTimeout = seconds(120);
  req.maxBodyBytes = kVoiceAnswerLimit;
  auto res = httpFetch(ctx, req);
  if (!res) return unreachable(res.error());
  if (res->status != 200) {
    a.status = res->status;
    // Redacted before the cut, so a cut cannot leave part of a credential.
    std::string body = redactSecrets(truncateUTF8(res->body, kErrorBodyBytes + 4096), {token});
    a.error = "voice model returned " + res->statusLine + ": " +
              std::string(truncateUTF8(body, kErrorBodyBytes));
    return a;
  }
  auto j = parseJSON(res->body);
  if (!j) {
    a.status = 0;
    a.error = "failed to parse voice response: " + j.error().message();
    return a;
  }
  // Only the first choice is read. A missing, non-array or empty "choices" is reported with status
  // 0.
  const Json* choices = j->is_object() && j->contains("choices") ? &(*j)["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty()) {
    a.status = 0;
    a.error = "no choices in voice response";
    return a;
  }
  const Json& first = (*choices)[0];
  // A choice without an object "message" leaves the text empty and no calls, which the caller then
  // reports as an empty response.
  if (first.is_object() && first.contains("message") && first["message"].is_object()) {
    const Json& msg = first["message"];
    if (msg.contains("content")) a.text = textOfContent(msg["content"]);
    if (msg.contains("tool_calls") && msg["tool_calls"].is_array())
      for (const Json& c : msg["tool_calls"])
        if (c.is_object()) a.nativeCalls.push_back(c);
  }
  return a;
}

// Arguments stay as sent when they are a string and are re-encoded when they are JSON. A call
// without a "function" object still yields an entry, with an empty name and empty arguments.
std::vector<ToolCall> nativeToolCalls(const Json& calls) {
  std::vector<ToolCall> out;
  for (const Json& c : calls) {
    ToolCall t;
    t.id = jsonText(c, "id");
    if (c.contains("function") && c["function"].is_object()) {
      const Json& fn = c["function"];
      t.name = jsonText(fn, "name");
      if (fn.contains("arguments"))
        t.arguments = fn["arguments"].is_string() ? fn["arguments"].get<std::string>()
                                                  : encodeJSON(fn["arguments"]);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// What the page shows while a tool runs: the query, else the URL, else the
// raw arguments.
std::string toolQuery(const ToolCall& call) {
  // Arguments that do not parse to a JSON object, or that have neither key, are shown raw.
  if (auto args = parseJSON(call.arguments); args && args->is_object()) {
    if (auto q = jsonText(*args, "query"); !q.empty()) return q;
    if (auto u = jsonText(*args, "url"); !u.empty()) return u;
  }
  return call.arguments;
}

// The Base64 audio of a data URI, "" when there is no comma.
std::string base64Of(const Result<std::string>& uri) {
  if (!uri) return "";
  auto comma = uri->find(',');
  return comma == std::string::npos ? "" : uri->substr(comma + 1);
}

// The answer spoken in its language: the relay voices first for Persian,
// then Google in short chunks, then the general speech chain.
std::string speakAnswer(const Context& ctx, const std::string& text) {
  // Persian ("fa") tries GeminiTTS, then GroqTTS with the "abdullah" voice. Every language then
  // tries chunked Google speech in its own language code, and then the general chain. ctx.done()
  // between steps stops the chain once the page has gone. An empty result means no audio event is
  // sent.
  std::string lang = speechLanguage(text);
  if (lang == "fa") {
    if (auto b = base64Of(GeminiTTS(text, "")); !b.empty()) return b;
    if (ctx.done()) return "";
    if (auto b = base64Of(GroqTTS(text, "abdullah")); !b.empty()) return b;
  }
  if (ctx.done()) return "";
  if (auto mp3 = googleSpeechBytes(ctx, text, lang, kVoiceChunkBytes); !mp3.empty())
    return base64Encode(mp3);
  if (ctx.done()) return "";
  return base64Of(generateAudio(ctx, text, "", false));
}

void runVoiceExchange(const Context& requestCtx, const VoiceRequest& v, StreamSink& sink) {
  // A write that fails means the page has gone: end everything still running.
  Context ctx = Context::withCancel(requestCtx);
  auto send = [&](std::string_view event, const Json& data) {
    if (!writeSSE(sink, event, data)) ctx.cancel();
  };
  auto sendError = [&](const std::string& text) { send("error", jsonMap({{"error", text}})); };

  Json messages = initialMessages(v);
  bool tools = true;
  std::string finalText;
  for (int round = 0; round < kMaxRounds; ++round) {
    VoiceAnswer a = callVoiceModel(ctx, messages, tools);
    // Only a 400 on the first round, sent with tools, is retried, and tools then stay off for
    // every later round. A 400 in any later round ends the exchange.
    if (round == 0 && tools && a.status == 400) {
      tools = false;
      a = callVoiceModel(ctx, messages, tools);
    }
    // Any failed call ends the exchange with exactly one "error" event and no "done".
    if (a.status != 200) return sendError(a.error);

    bool native = !a.nativeCalls.empty();
    // Native calls take precedence; only without them are fenced tool_call blocks parsed out of
    // the text.
    std::vector<ToolCall> calls =
        native ? nativeToolCalls(a.nativeCalls) : ParseFencedToolCalls(a.text);
    if (calls.empty()) {
      // With no calls, the text becomes the answer with its fenced blocks removed.
      finalText = StripFencedToolCalls(a.text);
      break;
    }
    std::vector<std::string> results;
    for (const auto& call : calls) {
      send("searching", jsonMap({{"tool", call.name}, {"query", toolQuery(call)}}));
      // send cancels ctx when its write fails, so checking here stops the tool from running for a
      // page that has gone.
      if (ctx.done()) return;
      results.push_back(safeExecuteTool(ctx, call.id, call.name, call.arguments, "").content);
    }
    // Results are matched to calls by index. Native calls with tools on go back as an assistant
    // message with its tool_calls and one "tool" message per id. Fenced calls, or native calls
    // after tools were dropped, go back as user messages "Result of NAME: ...".
    if (native && tools) {
      messages.push_back(
          {{"role", "assistant"}, {"content", a.text}, {"tool_calls", a.nativeCalls}});
      for (size_t i = 0; i < calls.size(); ++i)
        messages.push_back(
            {{"role", "tool"}, {"tool_call_id", calls[i].id}, {"content", results[i]}});
    } else {
      messages.push_back({{"role", "assistant"}, {"content", a.text}});
      for (size_t i = 0; i < calls.size(); ++i)
        messages.push_back(
            {{"role", "user"},
             {"content", fmt::format("Result of {}: {}", calls[i].name, results[i])}});
    }
  }

  // finalText is also empty when every round asked for tools and the loop ran out.
  if (isBlank(finalText)) return sendError("the voice model returned an empty response");
  send("text", jsonMap({{"text", finalText}}));
  if (ctx.done()) return;
  // A failed speech chain only leaves out the "audio" event; "done" still follows.
  if (std::string audio = speakAnswer(ctx, finalText); !audio.empty())
    send("audio", jsonMap({{"audio", audio}}));
  send("done", Json::object());
}

// Every check runs before the stream starts, so bad input gets a plain 400 JSON reply. The stream
// lambda owns the parsed request and the request context, because it runs after this function has
// returned.
ApiResponse voice(const ApiRequest& req) {
  auto v = readVoiceRequest(req);
  if (!v) return jsonError(400, "invalid body: " + v.error().message());
  if (isBlank(v->audio)) return jsonError(400, "audio is required");
  ApiResponse r;
  r.contentType = "text/event-stream";
  // These headers stop caching and ask proxies not to buffer, so each event reaches the page as it
  // is written.
  r.headers = {
      {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}, {"X-Accel-Buffering", "no"}};
  r.stream = [ctx = req.ctx, v = std::move(*v)](StreamSink& sink) {
    runVoiceExchange(ctx, v, sink);
  };
  return r;
}

}  // namespace

void registerVoiceEndpoints(Router& router, const ApiServices&) {
  router.add("/api/voice", [](const ApiRequest& r) {
    // The page asks before the user speaks whether an answer can come at all.
    if (r.method == "GET") {
      // Reports whether the relay base URL resolves, without calling the relay.
      auto base = serviceBase("voice_relay_base_url", "voice relay");
      if (base) return writeJSON(200, jsonMap({{"available", true}}));
      return writeJSON(200, jsonMap({{"available", false},
                                     {"missing",
                                      "Voice needs a voice relay, and none is set up "
                                      "here (" +
                                          base.error().message() + ")."}}));
    }
    return voice(r);
  });
}

}  // namespace tarvik
