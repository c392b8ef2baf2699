/*
 * Builds the bodies that fake web and media services send back: an HTML results page, JSON answers
 * for code execution, audio generation and chat completion, and a silent WAV file. Each function
 * returns a complete body as a string, built either by string concatenation or from an
 * nlohmann::json object dumped without indentation. Two private helpers sit beneath them: one
 * percent-escapes a query value for the search redirect links, and one writes little-endian
 * integers for the WAV header. None of the functions keeps any state between calls.
 */
#include "service_fakes.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace tarvik::fakes {

namespace {

// Keeps the RFC 3986 unreserved characters and writes every other byte as %XX with uppercase hex,
// so "a b/" becomes "a%20b%2F". Each byte is escaped on its own, so a two-byte UTF-8 character
// turns into two %XX groups.
std::string escapeQueryValue(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Writes the lowest `bytes` bytes of v, least significant first, so 52 with bytes=4 appends 0x34,
// 0, 0, 0.
void putLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string ddgResultsPage(const std::vector<SearchHit>& hits) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><title>results at DuckDuckGo</title></head><body>\n"
      "<div id=\"links\" class=\"results\">\n";
  int n = 0;
  for (const auto& h : hits) {
    // Only redirect hits use up a rut number, so the hits [redirect, direct, redirect] get
    // rut=1000, the plain url, and then rut=1001. The "&amp;" is how the ampersand is written
    // inside an HTML attribute.
    std::string link = h.redirect ? "//duckduckgo.com/l/?uddg=" + escapeQueryValue(h.url) +
                                        "&amp;rut=" + std::to_string(1000 + n++)
                                  : h.url;
    page +=
        "<div class=\"result results_links results_links_deep web-result \">\n"
        "  <div class=\"links_main links_deep result__body\">\n"
        "    <h2 class=\"result__title\">\n"
        "      <a rel=\"nofollow\" class=\"result__a\" href=\"" +
        link + "\">" + h.titleHtml + "</a>\n    </h2>\n";
    // The engine leaves the snippet element out when it has none.
    if (!h.snippetHtml.empty())
      page += "    <a class=\"result__snippet\" href=\"" + link + "\">" + h.snippetHtml + "</a>\n";
    page += "  </div>\n</div>\n";
  }
  page += "</div></body></html>\n";
  return page;
}

std::string pistonAnswer(const std::string& language, const std::string& version,
                         const PistonStage* compile, const PistonStage& run,
                         const std::string& message) {
  // Every stage reports a null signal. When no combined output is given, "output" is stdout
  // followed by stderr, so ("hi\n", "err\n") gives "hi\nerr\n".
  auto stage = [](const PistonStage& s) {
    return nlohmann::json{{"stdout", s.stdoutText},
                          {"stderr", s.stderrText},
                          {"code", s.code},
                          {"signal", nullptr},
                          {"output", s.output.empty() ? s.stdoutText + s.stderrText : s.output}};
  };
  nlohmann::json j = {{"language", language}, {"version", version}, {"run", stage(run)}};
  // The "compile" key appears only when a compile stage is passed, and "message" only when it is
  // not empty.
  if (compile) j["compile"] = stage(*compile);
  if (!message.empty()) j["message"] = message;
  return j.dump();
}

std::string geminiAudioAnswer(const std::string& mimeType, const std::string& base64Data) {
  nlohmann::json part = {{"inlineData", {{"mimeType", mimeType}, {"data", base64Data}}}};
  nlohmann::json j = {
      {"candidates",
       {{{"content", {{"role", "model"}, {"parts", {part}}}}, {"finishReason", "STOP"}}}},
      {"modelVersion", "gemini-2.5-flash-preview-tts"}};
  return j.dump();
}

std::string chatCompletionAnswer(const std::string& content) {
  nlohmann::json j = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", content}}},
                         {"finish_reason", "stop"}}}}};
  return j.dump();
}

std::string tinyWav(size_t samples) {
  std::string s = "RIFF";
  // Each sample is 16-bit mono, so it takes two bytes. With the default of 8 samples there are 16
  // data bytes, the RIFF size is 36+16=52, and the file is 44+16=60 bytes long.
  uint32_t data = static_cast<uint32_t>(samples * 2);
  putLE(s, 36 + data, 4);
  s += "WAVEfmt ";
  putLE(s, 16, 4);
  putLE(s, 1, 2);      // PCM
  putLE(s, 1, 2);      // mono
  putLE(s, 22050, 4);  // rate
  // The byte rate is 22050 samples a second times 2 bytes per sample. The next two fields are the
  // block align (2 bytes) and the bits per sample (16).
  putLE(s, 44100, 4);  // byte rate
  putLE(s, 2, 2);
  putLE(s, 16, 2);
  s += "data";
  putLE(s, data, 4);
  s.append(data, '\0');
  return s;
}

}  // namespace tarvik::fakes
