// Stand-ins for the outside web and media services: pages shaped like the
// search engine's HTML results, answers shaped like the speech, music,
// vision and code-execution services, and a server that also records the
// parts of multipart form uploads (the transcription service).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"

namespace tarvik::fakes {

// One hit of a results page. With `redirect` the link goes through the
// engine's redirector ("//duckduckgo.com/l/?uddg=" + escaped url + "&rut=…").
struct SearchHit {
  std::string url;
  std::string titleHtml;
  std::string snippetHtml;
  bool redirect = true;
};
// A results page in the engine's HTML layout.
std::string ddgResultsPage(const std::vector<SearchHit>& hits);

// The body the code-execution service answers for one run.
struct PistonStage {
  PistonStage(int c = 0, std::string out = "", std::string err = "", std::string combined = "")
      : code(c),
        stdoutText(std::move(out)),
        stderrText(std::move(err)),
        output(std::move(combined)) {}
  int code;
  std::string stdoutText, stderrText, output;
};
std::string pistonAnswer(const std::string& language, const std::string& version,
                         const PistonStage* compile, const PistonStage& run,
                         const std::string& message = "");

// Gemini generateContent with one inline audio part.
std::string geminiAudioAnswer(const std::string& mimeType, const std::string& base64Data);
// An OpenAI-style chat completion with one choice.
std::string chatCompletionAnswer(const std::string& content);

// The smallest valid WAV file (44-byte header, `samples` zero samples).
std::string tinyWav(size_t samples = 8);

// The shared fake server records multipart parts too.
using FormRequest = RecordedRequest;
using FormHandler = FakeHandler;
using FormFakeServer = FakeServer;

}  // namespace tarvik::fakes
