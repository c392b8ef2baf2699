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
      : code(c), stdoutText(std::move(out)), stderrText(std::move(err)), output(std::move(combined)) {}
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

struct FormPart {
  std::string name, filename, contentType, content;
};
struct FormRequest {
  std::string method, path;
  std::string target;  // as sent: escaped path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<FormPart> parts;                 // multipart uploads
  std::string body;                            // anything else
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  const FormPart* part(const std::string& name) const {
    for (auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};
using FormHandler = std::function<FakeResponse(const FormRequest&)>;

// Like FakeServer, but decodes multipart/form-data bodies into parts.
class FormFakeServer {
 public:
  FormFakeServer();
  ~FormFakeServer();
  FormFakeServer(const FormFakeServer&) = delete;
  FormFakeServer& operator=(const FormFakeServer&) = delete;
  // Routes by exact (decoded) path; "*" catches every other path.
  void on(const std::string& path, FormHandler handler);
  std::string baseUrl() const;
  std::vector<FormRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::fakes
