#include "tools/speech.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/appdir.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "tools/media.h"
#include "tools/net_helpers.h"

namespace tarvik {

namespace {

using std::chrono::seconds;

constexpr const char* kGooglePath = "/translate_tts";
constexpr const char* kGoogleUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";
constexpr const char* kStreamElementsUA = "Mozilla/5.0 (compatible; TarvikAi/2.5)";
constexpr const char* kGeminiPath = "/tts/models/gemini-2.5-flash-preview-tts:generateContent";
constexpr const char* kGroqSpeechPath = "/groq/openai/v1/audio/speech";
constexpr const char* kGroqTranscriptionPath = "/groq/openai/v1/audio/transcriptions";

constexpr size_t kSpeechLimit = 26214400;
constexpr size_t kGoogleChunkLimit = 5242880;
constexpr size_t kTranscriptLimit = 65536;
constexpr size_t kGoogleChunkBytes = 200;
constexpr size_t kPlatformSpeechChars = 1600;

Result<std::string> relayBase() {
  return serviceBase("media_relay_base_url", "media relay");
}
std::string groqKey() {
  return trim(deploymentSetting("groq_api_key"));
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes the code point at s[i] and its length; invalid bytes count as one
// replacement character.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80             ? 1
             : (b & 0xE0) == 0xC0 ? 2
             : (b & 0xF0) == 0xE0 ? 3
             : (b & 0xF8) == 0xF0 ? 4
                                  : 0;
  if (n == 0 || i + n > s.size() || !isValidUTF8(s.substr(i, n))) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

// A cut at or before `at` that does not split a UTF-8 sequence.
size_t charBoundary(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  size_t b = truncateUTF8(s, at).size();
  return b > 0 ? b : at;  // invalid bytes: cut where asked
}

std::string culture(const std::string& lang) {
  if (lang == "ru") return "ru-RU";
  if (lang == "zh") return "zh-CN";
  if (lang == "fa") return "fa-IR";
  return "en-US";
}

// A temporary file that is removed on every way out.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view suffix) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "tarvik-tts-XXXXXX").string() + std::string(suffix);
    int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return fail(Error::io("cannot create temporary file"));
    ::close(fd);
    return TempFile(std::move(pattern));
  }
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFile(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

struct EngineVoice {
  std::string language;  // what -v takes
  std::string id;        // language, name and file, for matching
};

std::vector<EngineVoice> listVoices(const std::string& engine) {
  ProcessOptions opts;
  opts.argv = {engine, "--voices"};
  opts.stderrMode = Stdio::kNull;
  auto ctx = Context::withTimeout(Context::background(), seconds(10));
  auto run = runCaptured(ctx, opts);
  std::vector<EngineVoice> voices;
  if (!run || !run->status.exited || run->status.code != 0) return voices;
  bool header = true;
  for (const auto& line : splitString(run->output, "\n")) {
    if (header) {  // "Pty Language Age/Gender VoiceName File Other Languages"
      header = false;
      continue;
    }
    auto words = splitString(collapseSpaces(line), " ");
    if (words.size() < 5) continue;
    voices.push_back({words[1], words[1] + " " + words[3] + " " + words[4]});
  }
  return voices;
}

std::string pickVoice(const std::vector<EngineVoice>& voices, std::string_view cult) {
  for (const auto& v : voices)
    if (containsFold(v.id, cult)) return v.language;
  for (const auto& name : platformVoiceFallbacks(cult))
    for (const auto& v : voices)
      if (containsFold(v.id, name)) return v.language;
  return "";  // the engine's default voice
}

// An HTTP answer whose body limit depends on the status.
struct Answer {
  int status = 0;
  std::string statusLine, contentType, body;
  std::optional<Error> readError;
};

Result<Answer> send(const Context& ctx, const HttpRequest& req, size_t okLimit, size_t errLimit,
                    bool okMeans2xx) {
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  const HttpResponse& head = (*stream)->response();
  Answer a;
  a.status = head.status;
  a.statusLine = head.statusLine;
  a.contentType = head.header("Content-Type");
  bool ok = okMeans2xx ? head.ok() : head.status == 200;
  auto body = (*stream)->readAll(ok ? okLimit : errLimit);
  if (body)
    a.body = std::move(*body);
  else
    a.readError = body.error();
  return a;
}

}  // namespace

std::string speechLanguage(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decodeAt(text, i, len);
    if (c >= 0x0600 && c <= 0x06FF) return "fa";
    if (c >= 0x0400 && c <= 0x04FF) return "ru";
    if (c >= 0x4E00 && c <= 0x9FFF) return "zh";
    i += len;
  }
  return "en";
}

std::vector<std::string> splitSentences(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    cur.push_back(c);
    if (c == '.' || c == '!' || c == '?') out.push_back(std::exchange(cur, ""));
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> ChunkTextForGoTTS(std::string_view text, size_t limit) {
  std::string all = collapseSpaces(text);
  if (all.size() <= limit) return all.empty() ? std::vector<std::string>{} : std::vector{all};
  std::vector<std::string> chunks;
  std::string cur;
  for (const auto& raw : splitSentences(all)) {
    std::string s = trim(raw);
    if (s.empty()) continue;
    if (cur.size() + 1 + s.size() > limit) {
      if (!cur.empty()) chunks.push_back(std::exchange(cur, ""));
      // A view that moves along the sentence: copying the rest at every cut
      // would make one long sentence quadratic.
      std::string_view rest = s;
      while (rest.size() > limit) {
        size_t blank = rest.substr(0, limit).rfind(' ');
        size_t cut =
            (blank == std::string::npos || blank <= 50) ? charBoundary(rest, limit) : blank;
        std::string piece = trim(rest.substr(0, cut));
        if (!piece.empty()) chunks.push_back(std::move(piece));
        rest = trimView(rest.substr(cut));
      }
      cur = std::string(rest);
    } else {
      if (!cur.empty()) cur += ' ';
      cur += s;
    }
  }
  if (!cur.empty()) chunks.push_back(cur);
  return chunks;
}

Result<std::string> GoogleTranslateTTSRaw(const Context& ctx, std::string_view text,
                                          std::string_view language) {
  HttpRequest req;
  req.url = trimSlashes(deploymentSetting("google_tts_base_url", "https://translate.google.com")) +
            kGooglePath + "?ie=UTF-8&q=" + queryEscape(text) + "&tl=" + queryEscape(language) +
            "&client=tw-ob";
  req.headers = {{"User-Agent", kGoogleUA}};
  req.timeout = seconds(20);
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  if (!(*stream)->response().ok())
    return fail("google TTS returned " + (*stream)->response().statusLine, ErrorKind::kHttp);
  auto body = (*stream)->readAll(kGoogleChunkLimit);
  if (!body || body->empty()) return fail("empty google TTS response");
  return std::move(*body);
}

std::string googleSpeechBytes(const Context& ctx, std::string_view text, std::string_view language,
                              size_t chunkBytes) {
  std::string mp3;
  bool first = true;
  for (const auto& chunk : ChunkTextForGoTTS(text, chunkBytes)) {
    if (ctx.err()) break;
    auto part = GoogleTranslateTTSRaw(ctx, chunk, language);
    if (!part || part->empty()) {
      if (first) break;  // the service is not answering: do not try the rest
      continue;
    }
    first = false;
    mp3 += *part;
  }
  return mp3;
}

Result<std::string> streamElementsTTS(const Context& ctx, std::string_view text,
                                      std::string_view voice) {
  std::string v = (isBlank(voice) || voice == "alloy") ? "Brian" : std::string(voice);
  HttpRequest req;
  req.url =
      trimSlashes(deploymentSetting("streamelements_base_url", "https://api.streamelements.com")) +
      "/kappa/v2/speech?voice=" + queryEscape(v) + "&text=" + queryEscape(text);
  req.headers = {{"User-Agent", kStreamElementsUA}};
  req.timeout = seconds(20);
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  auto body = (*stream)->readAll(kSpeechLimit);
  if (!body) return fail(body.error());
  if (!(*stream)->response().ok())
    return fail("StreamElements returned " + (*stream)->response().statusLine, ErrorKind::kHttp);
  if (body->empty()) return fail("empty StreamElements response");
  return dataURI("audio/mp3", *body);
}

Result<std::string> GeminiTTS(std::string_view text, std::string_view voice) {
  std::string t = trim(text);
  if (t.empty()) return fail("empty text", ErrorKind::kInvalid);
  std::string v = isBlank(voice) ? "Kore" : std::string(voice);
  auto base = relayBase();
  if (!base) return fail(base.error());
  Json body = {
      {"contents", Json::array({{{"parts", Json::array({{{"text", t}}})}}})},
      {"generationConfig",
       {{"responseModalities", Json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", v}}}}}}}}},
  };
  HttpRequest req;
  req.method = "POST";
  req.url = *base + kGeminiPath;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + routeCredential("google-aistudio")},
                 {"X-Client-Id", ClientID()}};
  req.body = encodeJSON(body);
  req.timeout = seconds(45);
  auto ans = send(Context::background(), req, kSpeechLimit, 4096, false);
  if (!ans) return fail(redactSecrets(Error::wrap("Gemini TTS request failed", ans.error())));
  if (ans->status != 200)
    return fail(redactSecrets(fmt::format("Gemini TTS HTTP {}: {}", ans->status, trim(ans->body))),
                ErrorKind::kHttp);
  if (ans->readError)
    return fail(redactSecrets(Error::wrap("Gemini TTS read failed", *ans->readError)));
  auto j = parseJSON(ans->body);
  if (!j) return fail(Error::wrap("Gemini TTS parse failed", j.error()));
  if (!j->is_object()) return fail("Gemini TTS parse failed: not an object");
  auto list = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_array() ? *it : Json::array();
  };
  for (const Json& cand : list(*j, "candidates")) {
    if (!cand.is_object()) continue;
    auto content = cand.find("content");
    if (content == cand.end() || !content->is_object()) continue;
    for (const Json& part : list(*content, "parts")) {
      if (!part.is_object()) continue;
      auto inl = part.find("inlineData");
      if (inl == part.end() || !inl->is_object()) continue;
      std::string data = jsonText(*inl, "data"), mime = jsonText(*inl, "mimeType");
      if (data.empty()) continue;
      return "data:" + (mime.empty() ? std::string("audio/wav") : mime) + ";base64," + data;
    }
  }
  return fail("Gemini TTS returned no audio");
}

Result<std::string> groqTTSSingle(std::string_view text, std::string_view model,
                                  std::string_view voice) {
  auto base = relayBase();
  if (!base) return fail(base.error());
  HttpRequest req;
  req.method = "POST";
  req.url = *base + kGroqSpeechPath;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + groqKey()},
                 {"X-Client-Id", ClientID()}};
  req.body = encodeJSON(jsonMap({{"input", std::string(text)},
                                 {"model", std::string(model)},
                                 {"response_format", "wav"},
                                 {"voice", std::string(voice)}}));
  req.timeout = seconds(12);
  auto ans = send(Context::background(), req, kSpeechLimit, 2048, false);
  if (!ans) return fail(redactSecrets(ans.error()));
  if (ans->status != 200)
    return fail(redactSecrets(fmt::format("HTTP {}: {}", ans->status, trim(ans->body))),
                ErrorKind::kHttp);
  if (ans->readError || ans->body.empty()) return fail("no audio returned");
  return dataURI(ans->contentType.starts_with("audio/") ? ans->contentType : "audio/wav",
                 ans->body);
}

Result<std::string> GroqTTS(std::string_view text, std::string_view voice) {
  std::string t = trim(text);
  if (t.empty()) return fail("empty text", ErrorKind::kInvalid);
  if (auto base = relayBase(); !base) return fail(base.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  if (speechLanguage(t) == "fa") {
    pairs = {{"canopylabs/orpheus-arabic-saudi", "abdullah"},
             {"canopylabs/orpheus-arabic", "abdullah"},
             {"canopylabs/orpheus-3b-0.1-ft-preview", "tara"},
             {"playai-tts", "Arthor"}};
  } else {
    pairs = {{"canopylabs/orpheus-3b-0.1-ft-preview", "tara"}, {"playai-tts", "Arthor"}};
  }
  if (!isBlank(voice) && voice != "alloy")
    pairs.insert(pairs.begin(), {pairs.front().first, std::string(voice)});
  std::vector<std::string> failures;
  for (const auto& [model, v] : pairs) {
    auto r = groqTTSSingle(t, model, v);
    if (r && !r->empty()) return r;
    failures.push_back(model + "/" + v + ": " +
                       (r ? std::string("no audio returned") : r.error().message()));
  }
  return fail("Groq TTS failed on all candidates: " + joinStrings(failures, " | "));
}

std::vector<std::string> platformVoiceFallbacks(std::string_view cult) {
  std::string two = toLowerASCII(cult.substr(0, 2));
  if (two == "fa") return {"Persian", "Farsi", "Arabic"};
  if (two == "ar") return {"Arabic", "Persian"};
  if (two == "ru") return {"Russian"};
  if (two == "zh") return {"Chinese"};
  if (two == "tr") return {"Turkish"};
  if (two == "de") return {"German"};
  if (two == "fr") return {"French"};
  if (two == "es") return {"Spanish"};
  if (two == "en") return {"English"};
  return {"ZZNoVoiceZZ"};
}

std::string speechLine(std::string_view text) {
  return replaceAll(replaceAll(replaceAll(text, "\r\n", " "), "\n", " "), "\r", " ");
}

Result<std::string> platformSpeech(const Context& parent, std::string_view text,
                                   std::string_view cult) {
  std::string engine = deploymentSetting("speech_engine_command", "espeak-ng");
  auto wav = TempFile::create(".wav");
  if (!wav) return fail(wav.error());
  auto input = TempFile::create(".txt");
  if (!input) return fail(input.error());
  // The text goes through a file, never through a shell or an argument.
  if (auto st =
          writeFileAtomic(input->path(), speechLine(firstChars(text, kPlatformSpeechChars)), 0600);
      !st)
    return fail(st.error());

  ProcessOptions opts;
  opts.argv = {engine, "-b", "1", "-w", wav->path()};
  if (std::string voice = pickVoice(listVoices(engine), cult); !voice.empty()) {
    opts.argv.push_back("-v");
    opts.argv.push_back(voice);
  }
  opts.argv.push_back("-f");
  opts.argv.push_back(input->path());
  opts.stdoutMode = Stdio::kNull;
  opts.stderrMode = Stdio::kPipe;
  // The engine speaks a few thousand characters in well under a minute.
  auto ctx = Context::withTimeout(parent, seconds(60));
  CaptureOptions cap;
  cap.maxOutput = 4096;
  auto run = runCaptured(ctx, opts, cap);
  if (!run) return fail(fmt::format("speech engine failed: {}, stderr: ", run.error().message()));
  if (run->killed || !run->status.exited || run->status.code != 0) {
    std::string why = run->killed          ? "timed out"
                      : run->status.exited ? fmt::format("exit status {}", run->status.code)
                                           : fmt::format("signal {}", run->status.signal);
    return fail(fmt::format("speech engine failed: {}, stderr: {}", why, trim(run->output)));
  }
  auto audio = readFile(wav->path(), kSpeechLimit);
  if (!audio || audio->empty()) return fail("speech engine produced no audio");
  return dataURI("audio/wav", *audio);
}

Result<std::string> generateAudio(const Context& ctx, std::string_view text, std::string_view voice,
                                  bool relayFirst) {
  std::string t = trim(text);
  if (t.empty()) return fail("empty text", ErrorKind::kInvalid);
  std::string lang = speechLanguage(t);

  if (relayFirst && lang == "fa")
    if (auto r = GeminiTTS(t, ""); r && !r->empty()) return r;
  if (relayFirst)
    if (auto r = GroqTTS(t, voice); r && !r->empty()) return r;

  // The caller may leave (the page closed, the request dropped): every step
  // below stops as soon as the context ends.
  auto ended = [&] { return ctx.err().has_value(); };
  if (ended()) return fail(*ctx.err());

  if (std::string mp3 = googleSpeechBytes(ctx, t, lang, kGoogleChunkBytes); !mp3.empty())
    return dataURI("audio/mpeg", mp3);

  if (ended()) return fail(*ctx.err());
  if (auto r = streamElementsTTS(ctx, t, voice); r && !r->empty()) return r;

  if (ended()) return fail(*ctx.err());
  if (auto r = platformSpeech(ctx, t, culture(lang)); r && !r->empty()) return r;
  if (lang != "en" && !ended())
    if (auto r = platformSpeech(ctx, t, "en-US"); r && !r->empty()) return r;
  if (ended()) return fail(*ctx.err());
  return fail("all TTS services failed (worker, Google, StreamElements, SAPI)");
}

Result<std::string> GroqSTT(std::string_view audio) {
  std::string a = trim(audio);
  if (a.empty()) return fail("no audio provided", ErrorKind::kInvalid);
  if (!a.starts_with("data:")) return fail("audio must be a data URI", ErrorKind::kInvalid);
  size_t comma = a.find(',');
  if (comma == std::string::npos) return fail("invalid data URI", ErrorKind::kInvalid);
  std::string_view header = std::string_view(a).substr(5, comma - 5);
  std::string type(header.substr(0, header.find(';')));
  auto bytes = base64Decode(std::string_view(a).substr(comma + 1));
  if (!bytes) return fail(Error::wrap("failed to decode audio", bytes.error()));
  if (bytes->empty()) return fail("empty audio data", ErrorKind::kInvalid);
  std::string ext = type.find("mp3") != std::string::npos || type.find("mpeg") != std::string::npos
                        ? ".mp3"
                    : type.find("m4a") != std::string::npos ? ".m4a"
                    : type.find("ogg") != std::string::npos ? ".ogg"
                                                            : ".wav";
  auto base = relayBase();
  if (!base) return fail(base.error());

  MultipartForm form;
  form.addFile("file", "audio" + ext, *bytes);
  form.addField("model", "whisper-large-v3-turbo");
  form.addField("temperature", "0");
  form.addField("response_format", "verbose_json");
  HttpRequest req;
  req.method = "POST";
  req.url = *base + kGroqTranscriptionPath;
  req.headers = {{"Content-Type", form.contentType()},
                 {"Authorization", "Bearer " + groqKey()},
                 {"X-Client-Id", ClientID()}};
  req.body = form.finish();
  req.timeout = seconds(60);
  auto ans = send(Context::background(), req, kTranscriptLimit, 4096, false);
  if (!ans) return fail(redactSecrets(Error::wrap("Groq STT failed", ans.error())));
  if (ans->status != 200)
    return fail(redactSecrets(fmt::format("Groq STT HTTP {}: {}", ans->status, ans->body)),
                ErrorKind::kHttp);
  auto j = parseJSON(ans->body);
  if (!j) return fail(Error::wrap("failed to parse STT response", j.error()));
  if (!j->is_object()) return fail("failed to parse STT response: not an object");
  auto it = j->find("text");
  if (it != j->end() && !it->is_null() && !it->is_string())
    return fail("failed to parse STT response: \"text\" is not a string");
  std::string text = jsonText(*j, "text");
  if (text.empty()) return fail("no transcription returned");
  return text;
}

}  // namespace tarvik
