#include "tools/media.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "core/appdir.h"
#include "core/deployment.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/net_helpers.h"

namespace tarvik {

namespace {

using std::chrono::seconds;

constexpr const char* kProductUA = "TarvikAi/2.5";
constexpr size_t kImageLimit = 26214400;
constexpr size_t kMusicAnswerLimit = 4194304;
constexpr size_t kMusicDownloadLimit = 52428800;
constexpr size_t kVisionAnswerLimit = 4194304;

// Route credentials in the tier table's order.
constexpr const char* kRoutes[] = {"kelvra-low",      "kelvra-medium",          "kelvra-high",
                                   "kelvra-ultra",    "kelvra-vision",          "dorvane",
                                   "freetokenfaucet", "freetokenfaucet-backup", "google-aistudio"};

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A JSON text field; a present value of another type is a decoding failure.
bool readText(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct MusicAnswer {
  std::vector<std::pair<std::string, std::string>> data;  // url, b64_json
  std::string audioUrl, url, firstContent;
};

std::optional<MusicAnswer> decodeMusic(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  MusicAnswer a;
  if (!readText(*j, "audio_url", a.audioUrl) || !readText(*j, "url", a.url)) return std::nullopt;
  if (auto it = j->find("data"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& d : *it) {
      std::pair<std::string, std::string> e;
      if (d.is_null()) {
        a.data.push_back(e);
        continue;
      }
      if (!d.is_object() || !readText(d, "url", e.first) || !readText(d, "b64_json", e.second))
        return std::nullopt;
      a.data.push_back(std::move(e));
    }
  }
  if (auto it = j->find("choices"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    bool first = true;
    for (const Json& c : *it) {
      if (c.is_null()) {
        first = false;
        continue;
      }
      if (!c.is_object()) return std::nullopt;
      std::string content;
      if (auto m = c.find("message"); m != c.end() && !m->is_null()) {
        if (!m->is_object() || !readText(*m, "content", content)) return std::nullopt;
      }
      if (first) a.firstContent = content;
      first = false;
    }
  }
  return a;
}

// Tries to fetch the clip so the page gets it inline; the URL otherwise.
std::string inlineAudio(const Context& ctx, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kProductUA}};
  req.timeout = seconds(60);
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return url;
  std::string type = (*stream)->response().header("Content-Type");
  if (!type.starts_with("audio/") && !type.starts_with("application/")) return url;
  auto body = (*stream)->readAll(kMusicDownloadLimit);
  if (!body || body->empty()) return url;
  return dataURI(type.starts_with("audio/") ? type : "audio/mpeg", *body);
}

}  // namespace

Result<std::string> serviceBase(std::string_view key, std::string_view what) {
  std::string base = trimSlashes(deploymentSetting(key));
  if (base.empty())
    return fail(fmt::format("{} is not configured (deployment setting \"{}\")", what, key),
                ErrorKind::kInvalid);
  return base;
}

std::vector<std::string> SecretValues() {
  std::vector<std::string> out;
  for (const char* r : kRoutes)
    if (auto v = routeCredential(r); !v.empty()) out.push_back(v);
  if (auto v = trim(deploymentSetting("music_api_key")); !v.empty()) out.push_back(v);
  if (auto v = trim(deploymentSetting("groq_api_key")); !v.empty()) out.push_back(v);
  return out;
}

std::string redactSecrets(std::string_view text, const std::vector<std::string>& extra) {
  std::string out(text);
  auto secrets = SecretValues();
  secrets.insert(secrets.end(), extra.begin(), extra.end());
  for (const auto& s : secrets)
    if (!s.empty()) out = replaceAll(out, s, "[redacted]");
  return out;
}

Error redactSecrets(const Error& e, const std::vector<std::string>& extra) {
  std::string text = redactSecrets(e.message(), extra);
  if (text == e.message()) return e;
  return Error(std::move(text), e.kind());
}

Result<std::string> GenerateImagePollinations(const Context& ctx, std::string_view prompt) {
  std::string p = trim(prompt);
  if (p.empty()) return fail("empty image prompt", ErrorKind::kInvalid);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  HttpRequest req;
  req.url = trimSlashes(deploymentSetting("image_base_url", "https://image.pollinations.ai")) +
            "/prompt/" + pathEscape(p) +
            fmt::format("?width=1024&height=1024&nologo=true&model=flux&seed={}", nanos % 1000000);
  req.headers = {{"User-Agent", kProductUA}};
  req.timeout = seconds(120);
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  const HttpResponse& head = (*stream)->response();
  if (!head.ok()) return fail("image service returned " + head.statusLine, ErrorKind::kHttp);
  auto body = (*stream)->readAll(kImageLimit);
  if (!body || body->empty()) return fail("empty image response");
  std::string type = head.header("Content-Type");
  return dataURI(type.starts_with("image/") ? type : "image/jpeg", *body);
}

std::string extractAudioURL(std::string_view text) {
  static const RE2 re("(https?://[^\\s\"'<>]+\\.(mp3|wav|ogg|m4a|aac))");
  std::string match;
  if (RE2::PartialMatch(text, re, &match)) return match;
  return "";
}

Result<std::string> GenerateMusic(const Context& ctx, std::string_view prompt, bool instrumental) {
  std::string p = trim(prompt);
  if (p.empty()) return fail("empty music prompt", ErrorKind::kInvalid);
  if (instrumental) p += " (instrumental, no vocals)";
  auto base = serviceBase("music_gateway_base_url", "music gateway");
  if (!base) return fail(base.error());
  std::string key = trim(deploymentSetting("music_api_key"));

  HttpRequest req;
  req.method = "POST";
  req.url = *base + "/v1/images/generations";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + key},
                 {"User-Agent", kProductUA}};
  req.body = encodeJSON(
      jsonMap({{"model", "suno-v4.5"}, {"n", 1}, {"prompt", p}, {"response_format", "url"}}));
  req.timeout = seconds(240);
  req.maxBodyBytes = kMusicAnswerLimit;
  auto resp = httpFetch(ctx, req);
  if (!resp) return fail(redactSecrets(Error::wrap("music generation failed", resp.error())));
  if (!resp->ok()) {
    return fail(redactSecrets(fmt::format("music service returned {}: {}", resp->statusLine,
                                          truncateWithMark(resp->body, 300, "…"))),
                ErrorKind::kHttp);
  }
  auto answer = decodeMusic(resp->body);
  if (!answer) return fail("music service returned unexpected format");

  std::string pick;
  if (!answer->data.empty()) {
    const auto& [url, b64] = answer->data.front();
    if (!url.empty())
      pick = url;
    else if (!b64.empty())
      pick = "data:audio/mpeg;base64," + b64;
  } else if (!answer->audioUrl.empty()) {
    pick = answer->audioUrl;
  } else if (!answer->url.empty()) {
    pick = answer->url;
  } else if (auto link = extractAudioURL(answer->firstContent); !link.empty()) {
    pick = link;
  } else if (answer->firstContent.starts_with("http")) {
    pick = splitString(collapseSpaces(answer->firstContent), " ").front();
  }
  if (pick.empty()) return fail("music service returned no audio URL");
  if (pick.starts_with("data:")) return pick;
  return inlineAudio(ctx, pick);
}

Result<std::string> DescribeImage(const Context& ctx, std::string_view image,
                                  const ModelConfig& vision) {
  std::string img = trim(image);
  if (img.empty()) return fail("empty image url", ErrorKind::kInvalid);
  std::string base = trimSlashes(trim(vision.apiBaseUrl));
  if (base.empty()) return fail("vision model endpoint is not configured", ErrorKind::kInvalid);
  // The gateway base address may already name the API version.
  std::string url =
      base.ends_with("/v1") ? base + "/chat/completions" : base + "/v1/chat/completions";

  Json content = Json::array();
  content.push_back(jsonMap({{"type", "text"},
                             {"text",
                              "Describe this image in detail. Focus on the subject, setting, "
                              "colors, and any text visible in the image. Be concise (2-4 "
                              "sentences)."}}));
  content.push_back(jsonMap({{"type", "image_url"}, {"image_url", jsonMap({{"url", img}})}}));
  Json body =
      jsonMap({{"max_tokens", 600},
               {"messages", Json::array({jsonMap({{"role", "user"}, {"content", content}})})},
               {"model", vision.model}});
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + vision.apiKey},
                 {"X-Client-Id", ClientID()}};
  req.body = encodeJSON(body);
  req.timeout = seconds(90);
  req.maxBodyBytes = kVisionAnswerLimit;
  std::vector<std::string> extra = {vision.apiKey};
  auto resp = httpFetch(ctx, req);
  if (!resp) return fail(redactSecrets(resp.error(), extra));
  if (!resp->ok()) {
    return fail(redactSecrets(fmt::format("vision API returned {}: {}", resp->statusLine,
                                          truncateWithMark(resp->body, 300, "…")),
                              extra),
                ErrorKind::kHttp);
  }
  auto j = parseJSON(resp->body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("vision API returned an unexpected answer");
  auto choices = j->find("choices");
  if (choices == j->end() || choices->is_null() || (choices->is_array() && choices->empty()))
    return fail("vision API returned no choices");
  if (!choices->is_array()) return fail("vision API returned an unexpected answer");
  std::string text;
  const Json& first = choices->front();
  if (first.is_object()) {
    if (auto m = first.find("message"); m != first.end() && m->is_object())
      if (!readText(*m, "content", text)) return fail("vision API returned an unexpected answer");
  }
  return trim(text);
}

}  // namespace tarvik
