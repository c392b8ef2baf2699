#include "tools/speech.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/appdir.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RecordedRequest;

FakeResponse answer(std::string body, std::string type, int status = 200) {
  FakeResponse r;
  r.status = status;
  r.contentType = std::move(type);
  r.body = std::move(body);
  return r;
}

const char* kGeminiPath = "/tts/models/gemini-2.5-flash-preview-tts:generateContent";
const char* kGroqPath = "/groq/openai/v1/audio/speech";

// --- text helpers ---

TEST(SpeechLanguage, FirstScriptWins) {
  struct {
    const char* text;
    const char* lang;
  } cases[] = {
      {"hello there", "en"},
      {"Привет", "ru"},
      {"سلام دنیا", "fa"},
      {"你好", "zh"},
      {"abc Привет سلام", "ru"},
      {"x سلام Привет", "fa"},
      {"2024 你好 Привет", "zh"},
      {"\xff\xfe broken", "en"},
      {"", "en"},
  };
  for (auto& c : cases) EXPECT_EQ(speechLanguage(c.text), c.lang) << c.text;
}

TEST(SplitSentences, KeepsMarksAndRemainder) {
  EXPECT_EQ(splitSentences("Hi. How are you?Fine!  rest"),
            (std::vector<std::string>{"Hi.", " How are you?", "Fine!", "  rest"}));
  EXPECT_EQ(splitSentences("..."), (std::vector<std::string>{".", ".", "."}));
  EXPECT_TRUE(splitSentences("").empty());
}

// One 7 MiB sentence: every piece is cut from the remaining text without
// copying that text again (copying it made this take minutes).
TEST(ChunkTextForGoTTS, OneHugeSentenceIsCutInOnePass) {
  std::string text;
  text.reserve(7 << 20);
  while (text.size() < (7u << 20)) text += "lorem ipsum dolor sit amet ";
  auto chunks = ChunkTextForGoTTS(text, 200);
  ASSERT_GT(chunks.size(), (7u << 20) / 200);
  size_t total = 0;
  for (auto& c : chunks) {
    ASSERT_LE(c.size(), 200u);
    total += c.size() + 1;
  }
  EXPECT_EQ(total - 1, trim(text).size());
  EXPECT_EQ(chunks.front().substr(0, 11), "lorem ipsum");
}

TEST(ChunkTextForGoTTS, ByteLimits) {
  // Short text: one collapsed chunk.
  EXPECT_EQ(ChunkTextForGoTTS("  a\n\n b  ", 200), (std::vector<std::string>{"a b"}));

  // Sentences are packed greedily.
  EXPECT_EQ(ChunkTextForGoTTS("One. Two. Three.", 10),
            (std::vector<std::string>{"One. Two.", "Three."}));

  // 450 bytes without sentence marks: cut at blanks, each at most 200.
  std::string words;
  while (words.size() < 450) words += "word" + std::to_string(words.size() % 7) + " ";
  words = std::string(trim(words.substr(0, 450)));
  auto chunks = ChunkTextForGoTTS(words, 200);
  ASSERT_GE(chunks.size(), 3u);
  for (auto& c : chunks) {
    EXPECT_LE(c.size(), 200u);
    EXPECT_EQ(c, trim(c));
  }
  EXPECT_EQ(joinStrings(chunks, " "), collapseSpaces(words));

  // One 250-byte word is cut at exactly 200 bytes.
  chunks = ChunkTextForGoTTS(std::string(250, 'x'), 200);
  EXPECT_EQ(chunks, (std::vector<std::string>{std::string(200, 'x'), std::string(50, 'x')}));

  // A blank at byte 50 or earlier does not count as a cut point.
  chunks = ChunkTextForGoTTS("ab " + std::string(300, 'y'), 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "ab " + std::string(197, 'y'));
  chunks = ChunkTextForGoTTS(std::string(60, 'a') + " " + std::string(300, 'b'), 200);
  EXPECT_EQ(chunks[0], std::string(60, 'a'));

  // A long sentence after a short one: the short one is emitted first and
  // the long one's tail starts the next chunk.
  chunks = ChunkTextForGoTTS("Hi. " + std::string(250, 'z') + ". End.", 200);
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hi.", std::string(200, 'z'),
                                              std::string(50, 'z') + ". End."}));

  // Three-byte characters without blanks are never split.
  std::string han;
  for (int i = 0; i < 90; ++i) han += "你";
  chunks = ChunkTextForGoTTS(han, 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 198u);
  for (auto& c : chunks) EXPECT_TRUE(isValidUTF8(c));
  EXPECT_EQ(chunks[0] + chunks[1], han);
}

TEST(SpeechLine, OneLineWithQuotesIntact) {
  EXPECT_EQ(speechLine("say \"hi\"\r\nthen\nmore\rend"), "say \"hi\" then more end");
  EXPECT_EQ(platformVoiceFallbacks("fa-IR"),
            (std::vector<std::string>{"Persian", "Farsi", "Arabic"}));
  EXPECT_EQ(platformVoiceFallbacks("ar-SA"), (std::vector<std::string>{"Arabic", "Persian"}));
  EXPECT_EQ(platformVoiceFallbacks("zh-CN"), (std::vector<std::string>{"Chinese"}));
  EXPECT_EQ(platformVoiceFallbacks("en-US"), (std::vector<std::string>{"English"}));
  EXPECT_EQ(platformVoiceFallbacks("ja-JP"), (std::vector<std::string>{"ZZNoVoiceZZ"}));
}

// --- services ---

// Every service points at one fake; the local engine at a missing program
// unless a test installs the scripted one.
class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"TARVIK_MEDIA_RELAY_BASE_URL", "TARVIK_GOOGLE_TTS_BASE_URL",
                            "TARVIK_STREAMELEMENTS_BASE_URL"})
      iso.env().set(key, server.baseUrl());
    iso.env().set("TARVIK_GROQ_API_KEY", "groq-secret-key-0123456789");
    iso.env().set("TARVIK_ROUTE_KEY_GOOGLE_AISTUDIO", "gemini-secret-key-0123");
    iso.env().set("TARVIK_SPEECH_ENGINE_COMMAND", tmp.file("missing-engine"));
  }

  // A stand-in for espeak-ng: lists three voices, logs its arguments and
  // input text, writes a small WAV; fails for the voice in FAKE_ENGINE_FAIL.
  void installEngine() {
    std::string script = tmp.file("engine.sh");
    std::ofstream(script) << R"sh(#!/bin/sh
if [ "$1" = "--voices" ]; then
  cat <<'VOICES'
Pty Language       Age/Gender VoiceName          File                 Other Languages
 5  ar              --/M      Arabic             sem/ar
 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)
 5  fa              --/M      Persian            ira/fa
 5  ru              --/M      Russian            zle/ru
VOICES
  exit 0
fi
echo "$@" >> "$FAKE_ENGINE_LOG.args"
while [ $# -gt 0 ]; do
  case "$1" in
    -w) wav="$2"; shift ;;
    -f) txt="$2"; shift ;;
    -v) voice="$2"; shift ;;
  esac
  shift
done
echo "$wav $txt" >> "$FAKE_ENGINE_LOG.files"
if [ -n "$FAKE_ENGINE_FAIL" ] && [ "$voice" = "$FAKE_ENGINE_FAIL" ]; then
  echo "no voice data" >&2
  exit 3
fi
cat "$txt" > "$FAKE_ENGINE_LOG.text"
printf 'RIFF$\000\000\000WAVEfmt ' > "$wav"
)sh";
    ::chmod(script.c_str(), 0755);
    iso.env().set("TARVIK_SPEECH_ENGINE_COMMAND", script);
    iso.env().set("FAKE_ENGINE_LOG", tmp.file("engine"));
  }
  std::string engineLog(const char* kind) {
    return readFile(tmp.file(std::string("engine.") + kind)).value_or("");
  }

  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.path);
    return out;
  }

  void googleAnswers(std::function<FakeResponse(const std::string& q)> f) {
    server.on("/translate_tts", [f](const RecordedRequest& r) { return f(r.param("q")); });
  }

  fakes::IsolatedAppDir iso;
  fakes::TempDir tmp;
  FakeServer server;
};

FakeResponse fail500(const RecordedRequest&) {
  return answer("{\"error\":\"down\"}", "application/json", 500);
}

TEST_F(SpeechTest, EnglishChainSkipsGeminiAndFallsToGoogle) {
  server.on(kGroqPath, fail500);
  server.on(kGeminiPath, fail500);
  googleAnswers([](const std::string& q) { return answer("MP3<" + q + ">", "audio/mpeg"); });
  auto r = generateAudio(Context::background(), "  Hello there.  ", "", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data:audio/mpeg;base64," + base64Encode("MP3<Hello there.>"));
  EXPECT_EQ(paths(), (std::vector<std::string>{kGroqPath, kGroqPath, "/translate_tts"}));
  auto g = server.requestsTo("/translate_tts").at(0);
  EXPECT_EQ(g.query, "ie=UTF-8&q=Hello+there.&tl=en&client=tw-ob");
  EXPECT_EQ(g.header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0 Safari/537.36");
}

// A request whose client left stops: no further service is asked.
TEST_F(SpeechTest, EndedContextStopsTheChain) {
  googleAnswers([](const std::string&) { return answer("MP3", "audio/mpeg"); });
  server.on(kGroqPath, fail500);
  server.on(kGeminiPath, fail500);
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  std::string text;
  while (text.size() < 100000) text += "a sentence without end ";
  auto r = generateAudio(ctx, text, "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCancelled());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpeechTest, PersianTriesGeminiFirst) {
  server.on(kGeminiPath, [](const RecordedRequest&) {
    return answer(fakes::geminiAudioAnswer("audio/L16;codec=pcm;rate=24000", "UENN"),
                  "application/json");
  });
  auto r = generateAudio(Context::background(), "سلام دنیا", "", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data:audio/L16;codec=pcm;rate=24000;base64,UENN");
  EXPECT_EQ(paths(), (std::vector<std::string>{kGeminiPath}));

  // Without the relay voices the chain starts at Google, with "fa".
  server.clearRequests();
  googleAnswers([](const std::string&) { return answer("MP3", "audio/mpeg"); });
  ASSERT_TRUE(generateAudio(Context::background(), "سلام دنیا", "", false).has_value());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/translate_tts"}));
  EXPECT_EQ(server.requests()[0].param("tl"), "fa");
}

TEST_F(SpeechTest, GoogleChunkFailures) {
  std::string text;
  for (int i = 1; i <= 5; ++i)
    text += "Sentence number " + std::to_string(i) + " " + std::string(150, 'a' + i) + ". ";
  ASSERT_EQ(ChunkTextForGoTTS(text, 200).size(), 5u);

  // The third of five fails: four chunks in order.
  googleAnswers([](const std::string& q) {
    if (q.starts_with("Sentence number 3")) return answer("", "text/html", 500);
    return answer("[" + q.substr(0, 17) + "]", "audio/mpeg");
  });
  auto r = generateAudio(Context::background(), text, "", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      *r, "data:audio/mpeg;base64," +
              base64Encode(
                  "[Sentence number 1][Sentence number 2][Sentence number 4][Sentence number 5]"));
  EXPECT_EQ(server.requestsTo("/translate_tts").size(), 5u);

  // The first fails: no later chunk is asked for; StreamElements answers.
  server.clearRequests();
  googleAnswers([](const std::string&) { return answer("", "text/html", 429); });
  server.on("/kappa/v2/speech",
            [](const RecordedRequest&) { return answer("SEMP3", "audio/mpeg"); });
  r = generateAudio(Context::background(), text, "", false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "data:audio/mp3;base64," + base64Encode("SEMP3"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/translate_tts", "/kappa/v2/speech"}));
}

TEST_F(SpeechTest, VoicesAlloyAndNova) {
  server.on(kGroqPath, fail500);
  googleAnswers([](const std::string&) { return answer("", "audio/mpeg", 503); });
  server.on("/kappa/v2/speech", [](const RecordedRequest&) { return answer("SE", "audio/mpeg"); });

  ASSERT_TRUE(generateAudio(Context::background(), "Hi", "alloy", true).has_value());
  auto groq = server.requestsTo(kGroqPath);
  ASSERT_EQ(groq.size(), 2u);  // "alloy" is not put in front
  EXPECT_EQ(parseJSON(groq[0].body)->at("voice"), "tara");
  auto se = server.requestsTo("/kappa/v2/speech").at(0);
  EXPECT_EQ(se.query, "voice=Brian&text=Hi");
  EXPECT_EQ(se.header("user-agent"), "Mozilla/5.0 (compatible; TarvikAi/2.5)");

  server.clearRequests();
  ASSERT_TRUE(generateAudio(Context::background(), "Hi", "nova", true).has_value());
  groq = server.requestsTo(kGroqPath);
  ASSERT_EQ(groq.size(), 3u);
  EXPECT_EQ(
      *parseJSON(groq[0].body),
      Json::parse(
          R"({"input":"Hi","model":"canopylabs/orpheus-3b-0.1-ft-preview","response_format":"wav","voice":"nova"})"));
  EXPECT_EQ(server.requestsTo("/kappa/v2/speech").at(0).param("voice"), "nova");
}

TEST_F(SpeechTest, EverythingFailing) {
  server.on(kGroqPath, fail500);
  server.on(kGeminiPath, fail500);
  googleAnswers([](const std::string&) { return answer("", "audio/mpeg", 500); });
  server.on("/kappa/v2/speech", [](const RecordedRequest&) { return answer("", "audio/mpeg"); });
  auto r = generateAudio(Context::background(), "Привет", "", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "all TTS services failed (worker, Google, StreamElements, SAPI)");
  auto empty = generateAudio(Context::background(), " \n", "", true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty text");
}

TEST_F(SpeechTest, PlatformStageEndsTheChain) {
  installEngine();
  googleAnswers([](const std::string&) { return answer("", "audio/mpeg", 500); });
  server.on("/kappa/v2/speech",
            [](const RecordedRequest&) { return answer("", "audio/mpeg", 500); });
  iso.env().set("FAKE_ENGINE_FAIL", "ru");  // the Russian voice breaks: retried in English
  auto r = generateAudio(Context::background(), "Привет мир", "", false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->starts_with("data:audio/wav;base64,UklGR")) << *r;
  auto args = splitString(trim(engineLog("args")), "\n");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_NE(args[0].find("-v ru -f "), std::string::npos) << args[0];
  EXPECT_NE(args[1].find("-v en-us -f "), std::string::npos) << args[1];
}

TEST_F(SpeechTest, PlatformSpeechPassesTextWithoutShell) {
  installEngine();
  std::string text = "say \"hi\"; $(touch " + tmp.file("pwned") + ")\n`id` & more\r\nend";
  auto r = platformSpeech(Context::background(), text, "fa-IR");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data:audio/wav;base64," + base64Encode(std::string("RIFF$\0\0\0WAVEfmt ", 16)));
  EXPECT_EQ(engineLog("text"), speechLine(text));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("pwned")));
  // "fa-IR" matches no voice id; the "Persian" fallback picks "fa".
  EXPECT_NE(engineLog("args").find("-v fa -f "), std::string::npos) << engineLog("args");
  // Both temporary files are gone.
  auto files = splitString(trim(engineLog("files")), " ");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].find("tarvik-tts-") != std::string::npos && files[0].ends_with(".wav"));
  for (auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;

  // Only the first 1600 characters are spoken; no voice matches: default voice.
  std::string longText;
  for (int i = 0; i < 2000; ++i) longText += "ж";
  ASSERT_TRUE(platformSpeech(Context::background(), longText, "ja-JP").has_value());
  EXPECT_EQ(engineLog("text").size(), 3200u);
  EXPECT_EQ(splitString(trim(engineLog("args")), "\n").back().find("-v "), std::string::npos);

  // A failing run reports the engine's error output and still cleans up.
  iso.env().set("FAKE_ENGINE_FAIL", "en-us");
  auto bad = platformSpeech(Context::background(), "hello", "en-US");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "speech engine failed: exit status 3, stderr: no voice data");
  files = splitString(splitString(trim(engineLog("files")), "\n").back(), " ");
  for (auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

TEST(PlatformSpeech, RealEngineMakesWav) {
  fakes::IsolatedAppDir iso;
  if (!std::filesystem::exists("/usr/bin/espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  auto r = platformSpeech(Context::background(), "Hello from the test.", "en-US");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->starts_with("data:audio/wav;base64,"));
  auto wav = base64Decode(r->substr(std::string("data:audio/wav;base64,").size()));
  ASSERT_TRUE(wav.has_value());
  EXPECT_GT(wav->size(), 1000u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
}

// --- relay voices ---

TEST_F(SpeechTest, GeminiRequestAndAnswers) {
  std::string reply = fakes::geminiAudioAnswer("", "V0FW");
  int status = 200;
  server.on(kGeminiPath,
            [&](const RecordedRequest&) { return answer(reply, "application/json", status); });
  auto r = GeminiTTS("  hello  ", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data:audio/wav;base64,V0FW");
  auto req = server.requestsTo(kGeminiPath).at(0);
  EXPECT_EQ(*parseJSON(req.body), Json::parse(R"({"contents":[{"parts":[{"text":"hello"}]}],
      "generationConfig":{"responseModalities":["AUDIO"],
      "speechConfig":{"voiceConfig":{"prebuiltVoiceConfig":{"voiceName":"Kore"}}}}})"));
  EXPECT_EQ(req.header("authorization"), "Bearer gemini-secret-key-0123");
  EXPECT_EQ(req.header("x-client-id"), ClientID());
  EXPECT_EQ(req.header("content-type"), "application/json");

  ASSERT_TRUE(GeminiTTS("hi", "Puck").has_value());
  EXPECT_EQ(parseJSON(server.requestsTo(kGeminiPath).back().body)
                ->at("generationConfig")["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]
                                        ["voiceName"],
            "Puck");

  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"no audio"}]}}]})", 200,
       "Gemini TTS returned no audio"},
      {"  key gemini-secret-key-0123 rejected \n", 403,
       "Gemini TTS HTTP 403: key [redacted] rejected"},
      {"not json", 200, ""},
  };
  for (auto& c : cases) {
    reply = c.body;
    status = c.status;
    auto e = GeminiTTS("hi", "");
    ASSERT_FALSE(e.has_value()) << c.body;
    if (c.error.empty())
      EXPECT_TRUE(e.error().message().starts_with("Gemini TTS parse failed: "));
    else
      EXPECT_EQ(e.error().message(), c.error);
  }
  EXPECT_EQ(GeminiTTS(" ", "").error().message(), "empty text");
  iso.env().unset("TARVIK_MEDIA_RELAY_BASE_URL");
  EXPECT_EQ(GeminiTTS("hi", "").error().message(),
            "media relay is not configured (deployment setting \"media_relay_base_url\")");
}

TEST_F(SpeechTest, GroqCandidates) {
  server.on(kGroqPath, [](const RecordedRequest& r) {
    auto j = *parseJSON(r.body);
    if (j["model"] == "canopylabs/orpheus-arabic") return answer("WAVBYTES", "audio/x-wav");
    return answer("  model busy  ", "text/plain", 503);
  });
  auto fa = GroqTTS("سلام", "alloy");
  ASSERT_TRUE(fa.has_value()) << fa.error().message();
  EXPECT_EQ(*fa, "data:audio/x-wav;base64," + base64Encode("WAVBYTES"));
  auto reqs = server.requestsTo(kGroqPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(parseJSON(reqs[0].body)->at("model"), "canopylabs/orpheus-arabic-saudi");
  EXPECT_EQ(parseJSON(reqs[0].body)->at("voice"), "abdullah");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer groq-secret-key-0123456789");
  EXPECT_EQ(reqs[0].header("x-client-id"), ClientID());

  auto en = GroqTTS("hello", "nova");
  ASSERT_FALSE(en.has_value());
  EXPECT_EQ(en.error().message(),
            "Groq TTS failed on all candidates: "
            "canopylabs/orpheus-3b-0.1-ft-preview/nova: HTTP 503: model busy | "
            "canopylabs/orpheus-3b-0.1-ft-preview/tara: HTTP 503: model busy | "
            "playai-tts/Arthor: HTTP 503: model busy");

  server.on(kGroqPath,
            [](const RecordedRequest&) { return answer("RIFF", "application/octet-stream"); });
  EXPECT_EQ(*groqTTSSingle("x", "m", "v"), "data:audio/wav;base64," + base64Encode("RIFF"));
  server.on(kGroqPath, [](const RecordedRequest&) { return answer("", "audio/wav"); });
  EXPECT_EQ(groqTTSSingle("x", "m", "v").error().message(), "no audio returned");
}

// --- transcription ---

TEST_F(SpeechTest, TranscriptionInputChecks) {
  struct {
    std::string audio;
    std::string error;
  } cases[] = {
      {"  ", "no audio provided"},
      {"https://example.com/a.mp3", "audio must be a data URI"},
      {"data:audio/wav;base64", "invalid data URI"},
      {"data:audio/wav;base64,", "empty audio data"},
  };
  for (auto& c : cases) {
    auto r = GroqSTT(c.audio);
    ASSERT_FALSE(r.has_value()) << c.audio;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto bad = GroqSTT("data:audio/wav;base64,@@@");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode audio: "));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SpeechTest, TranscriptionUpload) {
  fakes::FormFakeServer relay;
  iso.env().set("TARVIK_MEDIA_RELAY_BASE_URL", relay.baseUrl());
  std::string reply = R"({"text":"  salam, hello  ","language":"fa","segments":[]})";
  int status = 200;
  relay.on("/groq/openai/v1/audio/transcriptions",
           [&](const fakes::FormRequest&) { return answer(reply, "application/json", status); });
  std::string wav = fakes::tinyWav();
  auto r = GroqSTT("data:audio/wav;base64," + base64Encode(wav));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "  salam, hello  ");
  auto req = relay.requests().at(0);
  EXPECT_TRUE(req.header("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(req.header("authorization"), "Bearer groq-secret-key-0123456789");
  EXPECT_EQ(req.header("x-client-id"), ClientID());
  ASSERT_EQ(req.parts.size(), 4u);
  const auto* file = req.part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "audio.wav");
  EXPECT_EQ(file->content, wav);
  EXPECT_EQ(req.part("model")->content, "whisper-large-v3-turbo");
  EXPECT_EQ(req.part("temperature")->content, "0");
  EXPECT_EQ(req.part("response_format")->content, "verbose_json");

  struct {
    const char* type;
    const char* filename;
  } exts[] = {{"audio/mpeg", "audio.mp3"},
              {"audio/mp3", "audio.mp3"},
              {"audio/x-m4a", "audio.m4a"},
              {"audio/ogg;codecs=opus", "audio.ogg"},
              {"audio/webm", "audio.wav"}};
  for (auto& e : exts) {
    ASSERT_TRUE(GroqSTT(std::string("data:") + e.type + ";base64,QUJD").has_value());
    EXPECT_EQ(relay.requests().back().part("file")->filename, e.filename) << e.type;
  }

  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"text":""})", 200, "no transcription returned"},
      {"rate limited", 429, "Groq STT HTTP 429: rate limited"},
      {R"({"text":")" + std::string(70000, 'a') + R"("})", 200, ""},
  };
  for (auto& c : cases) {
    reply = c.body;
    status = c.status;
    auto e = GroqSTT("data:audio/wav;base64,QUJD");
    ASSERT_FALSE(e.has_value());
    if (c.error.empty())
      EXPECT_TRUE(e.error().message().starts_with("failed to parse STT response: "));
    else
      EXPECT_EQ(e.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarvik
