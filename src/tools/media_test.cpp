#include "tools/media.h"

#include <gtest/gtest.h>

#include <set>

#include "core/appdir.h"
#include "core/crypto.h"
#include "core/json.h"
#include "fake_server.h"
#include "service_fakes.h"
#include "test_env.h"

namespace tarvik {
namespace {

using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::FormRequest;
using fakes::RecordedRequest;

FakeResponse answer(std::string body, std::string type = "application/json", int status = 200) {
  FakeResponse r;
  r.status = status;
  r.contentType = std::move(type);
  r.body = std::move(body);
  return r;
}

class MediaTest : public ::testing::Test {
 protected:
  fakes::IsolatedAppDir iso;
  FakeServer server;
};

// --- images ---

TEST_F(MediaTest, ImagePromptIsOneEscapedSegmentWithChangingSeed) {
  fakes::FormFakeServer images;
  iso.env().set("TARVIK_IMAGE_BASE_URL", images.baseUrl());
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  images.on("*", [&](const FormRequest&) { return answer(png, "image/png"); });
  auto first = GenerateImagePollinations(Context::background(), "  a cat / on mars?  ");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, "data:image/png;base64," + base64Encode(png));
  auto second = GenerateImagePollinations(Context::background(), "a cat / on mars?");
  ASSERT_TRUE(second.has_value());

  auto reqs = images.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> seeds;
  for (auto& r : reqs) {
    const std::string prefix =
        "/prompt/a%20cat%20%2F%20on%20mars%3F?width=1024&height=1024&nologo=true&model=flux&seed=";
    ASSERT_TRUE(r.target.starts_with(prefix)) << r.target;
    std::string seed = r.target.substr(prefix.size());
    ASSERT_FALSE(seed.empty());
    EXPECT_LT(std::stoll(seed), 1000000);
    seeds.insert(seed);
    EXPECT_EQ(r.header("user-agent"), "TarvikAi/2.5");
  }
  EXPECT_EQ(seeds.size(), 2u);
}

TEST_F(MediaTest, ImageTypesAndFailures) {
  iso.env().set("TARVIK_IMAGE_BASE_URL", server.baseUrl());
  server.on("/prompt/plain",
            [](const RecordedRequest&) { return answer("JFIFdata", "application/octet-stream"); });
  server.on("/prompt/down",
            [](const RecordedRequest&) { return answer("busy", "text/plain", 503); });
  server.on("/prompt/empty", [](const RecordedRequest&) { return answer("", "image/png"); });
  auto plain = GenerateImagePollinations(Context::background(), "plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "data:image/jpeg;base64," + base64Encode("JFIFdata"));
  struct {
    const char* prompt;
    const char* error;
  } cases[] = {{"  ", "empty image prompt"},
               {"down", "image service returned 503 Service Unavailable"},
               {"empty", "empty image response"}};
  for (auto& c : cases) {
    auto r = GenerateImagePollinations(Context::background(), c.prompt);
    ASSERT_FALSE(r.has_value()) << c.prompt;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// --- music ---

class MusicTest : public MediaTest {
 protected:
  void SetUp() override {
    iso.env().set("TARVIK_MUSIC_GATEWAY_BASE_URL", server.baseUrl() + "/");
    iso.env().set("TARVIK_MUSIC_API_KEY", " music-secret-0123456789 ");
    server.on("/clip.mp3", [](const RecordedRequest&) { return answer("MP3DATA", "audio/mpeg"); });
    server.on("/song.ogg", [](const RecordedRequest&) { return answer("OGGDATA", "audio/ogg"); });
    server.on("/raw.wav",
              [](const RecordedRequest&) { return answer("RAW", "application/octet-stream"); });
    server.on("/page.mp3",
              [](const RecordedRequest&) { return answer("<html>login</html>", "text/html"); });
    server.on("/stream",
              [](const RecordedRequest&) { return answer("<html>player</html>", "text/html"); });
  }
  void gatewayAnswers(std::string body, int status = 200) {
    server.on("/v1/images/generations", [body, status](const RecordedRequest&) {
      return answer(body, "application/json", status);
    });
  }
  std::string url(const std::string& path) { return server.baseUrl() + path; }
};

TEST_F(MusicTest, RequestShape) {
  gatewayAnswers(R"({"data":[{"b64_json":"QUJD"}]})");
  auto r = GenerateMusic(Context::background(), "  calm piano ", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "data:audio/mpeg;base64,QUJD");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // nothing downloaded
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/images/generations");
  EXPECT_EQ(
      reqs[0].body,
      R"j({"model":"suno-v4.5","n":1,"prompt":"calm piano (instrumental, no vocals)","response_format":"url"})j");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer music-secret-0123456789");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "TarvikAi/2.5");
}

TEST_F(MusicTest, PicksAndInlinesTheAudio) {
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"data url, downloaded", R"({"data":[{"url":")" + url("/clip.mp3") + R"("}]})",
       "data:audio/mpeg;base64," + base64Encode("MP3DATA")},
      {"audio_url before url",
       R"({"audio_url":")" + url("/song.ogg") + R"(","url":")" + url("/clip.mp3") + R"("})",
       "data:audio/ogg;base64," + base64Encode("OGGDATA")},
      {"choices with an .ogg link",
       R"({"choices":[{"message":{"content":"Your track: )" + url("/song.ogg") + R"( enjoy"}}]})",
       "data:audio/ogg;base64," + base64Encode("OGGDATA")},
      {"application type becomes mpeg", R"({"url":")" + url("/raw.wav") + R"("})",
       "data:audio/mpeg;base64," + base64Encode("RAW")},
      {"a web page stays a link", R"({"url":")" + url("/page.mp3") + R"("})", url("/page.mp3")},
      {"content that is a bare link",
       R"({"choices":[{"message":{"content":")" + url("/stream") + R"j(?id=7 (ready)"}}]})j",
       url("/stream") + "?id=7"},
  };
  for (auto& c : cases) {
    gatewayAnswers(c.body);
    auto r = GenerateMusic(Context::background(), "song", false);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto dl = server.requestsTo("/clip.mp3");
  ASSERT_FALSE(dl.empty());
  EXPECT_EQ(dl[0].header("user-agent"), "TarvikAi/2.5");
}

TEST_F(MusicTest, Failures) {
  struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"first data entry without audio", R"({"data":[{}],"audio_url":"https://x/a.mp3"})", 200,
       "music service returned no audio URL"},
      {"nothing usable", R"({"choices":[{"message":{"content":"sorry, no"}}]})", 200,
       "music service returned no audio URL"},
      {"not an object", "[1,2]", 200, "music service returned unexpected format"},
      {"wrong type", R"({"data":"x"})", 200, "music service returned unexpected format"},
      {"status", "quota exceeded", 402,
       "music service returned 402 Payment Required: quota exceeded"},
      {"credential echoed", "bad key music-secret-0123456789", 401,
       "music service returned 401 Unauthorized: bad key [redacted]"},
      {"long body", std::string(301, 'e'), 500,
       "music service returned 500 Internal Server Error: " + std::string(300, 'e') + "…"},
  };
  for (auto& c : cases) {
    gatewayAnswers(c.body, c.status);
    auto r = GenerateMusic(Context::background(), "song", false);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  auto blank = GenerateMusic(Context::background(), " ", false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "empty music prompt");

  iso.env().unset("TARVIK_MUSIC_GATEWAY_BASE_URL");
  auto unset = GenerateMusic(Context::background(), "song", false);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(),
            "music gateway is not configured (deployment setting \"music_gateway_base_url\")");
}

TEST(ExtractAudioURL, FirstAudioLink) {
  struct {
    const char* text;
    const char* url;
  } cases[] = {
      {"listen at https://cdn.x/a/song.mp3 now", "https://cdn.x/a/song.mp3"},
      {"<a href=\"http://h/t.wav\">x</a> and https://h/u.ogg", "http://h/t.wav"},
      {"https://h/track.mp3?sig=1", "https://h/track.mp3"},
      {"https://h/page.html then https://h/x.m4a", "https://h/x.m4a"},
      {"https://h/a.MP3", ""},
      {"ftp://h/a.mp3", ""},
      {"no links", ""},
  };
  for (auto& c : cases) EXPECT_EQ(extractAudioURL(c.text), c.url) << c.text;
}

// --- image description ---

TEST_F(MediaTest, DescribeImageRequestAndAnswers) {
  ModelConfig vision;
  vision.model = "vision-model-1";
  vision.apiKey = "vision-key-abcdef0123";
  vision.apiBaseUrl = server.baseUrl() + "//";
  std::string content = "  A red bicycle leans on a wall.  ";
  server.on("/v1/chat/completions",
            [&](const RecordedRequest&) { return answer(fakes::chatCompletionAnswer(content)); });
  auto d = DescribeImage(Context::background(), " data:image/png;base64,AAAA ", vision);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, "A red bicycle leans on a wall.");
  auto req = server.requestsTo("/v1/chat/completions").at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer vision-key-abcdef0123");
  EXPECT_EQ(req.header("x-client-id"), ClientID());
  EXPECT_EQ(req.header("content-type"), "application/json");
  Json body = *parseJSON(req.body);
  EXPECT_EQ(body["model"], "vision-model-1");
  EXPECT_EQ(body["max_tokens"], 600);
  EXPECT_EQ(body.value("stream", false), false);
  const Json& parts = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_TRUE(parts[0]["text"].get<std::string>().starts_with("Describe this image in detail."));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,AAAA");

  // A base address that already names the version is not doubled.
  vision.apiBaseUrl = server.baseUrl() + "/v1";
  content = "";
  auto empty = DescribeImage(Context::background(), "https://img/x.png", vision);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(MediaTest, DescribeImageFailures) {
  ModelConfig vision;
  vision.model = "m";
  vision.apiKey = "vision-key-abcdef0123";
  vision.apiBaseUrl = server.baseUrl();
  struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no choices", R"({"choices":[]})", 200, "vision API returned no choices"},
      {"status with echoed key", "invalid key vision-key-abcdef0123", 401,
       "vision API returned 401 Unauthorized: invalid key [redacted]"},
  };
  for (auto& c : cases) {
    std::string body = c.body;
    int status = c.status;
    server.on("/v1/chat/completions",
              [=](const RecordedRequest&) { return answer(body, "application/json", status); });
    auto r = DescribeImage(Context::background(), "https://img/x.png", vision);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  server.on("/v1/chat/completions", [](const RecordedRequest&) { return answer("{not json"); });
  EXPECT_FALSE(DescribeImage(Context::background(), "https://img/x.png", vision).has_value());
  auto blank = DescribeImage(Context::background(), "   ", vision);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "empty image url");
}

// --- credentials ---

TEST_F(MediaTest, SecretValuesInTableOrderAndRedaction) {
  EXPECT_TRUE(SecretValues().empty());
  iso.env().set("TARVIK_ROUTE_KEY_GOOGLE_AISTUDIO", "gemini-key-1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_LOW", "shared-key-1");
  iso.env().set("TARVIK_ROUTE_KEY_KELVRA_ULTRA", "shared-key-1");
  iso.env().set("TARVIK_ROUTE_KEY_DORVANE", "dorvane-key");
  iso.env().set("TARVIK_MUSIC_API_KEY", "  music-key  ");
  iso.env().set("TARVIK_GROQ_API_KEY", "groq-key");
  EXPECT_EQ(SecretValues(), (std::vector<std::string>{"shared-key-1", "shared-key-1", "dorvane-key",
                                                      "gemini-key-1", "music-key", "groq-key"}));
  EXPECT_EQ(redactSecrets("a shared-key-1 b groq-key c extra"),
            "a [redacted] b [redacted] c extra");
  EXPECT_EQ(redactSecrets("x extra", {"extra"}), "x [redacted]");
  Error e = redactSecrets(Error("HTTP 401: music-key", ErrorKind::kHttp));
  EXPECT_EQ(e.message(), "HTTP 401: [redacted]");
  EXPECT_EQ(e.kind(), ErrorKind::kHttp);
}

}  // namespace
}  // namespace tarvik
