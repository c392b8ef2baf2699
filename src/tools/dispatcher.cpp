/*
 * Dispatches a model's tool calls to their handlers and builds the JSON schemas the model is
 * offered. ExecuteTool trims and lowercases the name, then checks tools registered by tests, then
 * a static table in which several aliases share one handler. Each handler decodes its arguments
 * with Args and calls a workspace, web, document, media or speech function. It wraps the outcome
 * as a ToolResult whose content goes to the user and whose aiMessage steers the model.
 * safeExecuteTool turns exceptions into error results, and two mutexes guard the shared vision
 * model source and the test tool map.
 */
#include "tools/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "tools/documents.h"
#include "tools/media.h"
#include "tools/speech.h"
#include "tools/web.h"
#include "tools/workspace.h"

namespace tarvik {

namespace {

// ---------------------------------------------------------------------------
// Catalogue

Json stringParam(std::string_view description = {}) {
  // A string parameter schema; the description key is left out when the description is empty.
  Json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// The same as stringParam, for any JSON type name such as "boolean" or "integer".
Json typedParam(const char* type, std::string_view description = {}) {
  Json p = {{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// An array schema whose items schema is moved in.
Json arrayParam(Json items, std::string_view description = {}) {
  Json p = {{"type", "array"}};
  if (!description.empty()) p["description"] = description;
  p["items"] = std::move(items);
  return p;
}

// required == nullopt leaves the "required" key out altogether. The
// definitions are maps, so their keys (parameter names too) go out ascending.
Json toolDef(const char* name, std::string_view description, Json properties,
             std::optional<std::vector<std::string>> required) {
  Json params = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty vector still writes "required": [], which transcribe_audio relies on because either
  // of its two keys will do.
  if (required) params["required"] = *required;
  Json fn = {{"name", name}, {"description", description}, {"parameters", std::move(params)}};
  return sortKeysDeep(Json{{"type", "function"}, {"function", std::move(fn)}});
}

using Required = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Results

ToolResult errorResult(std::string_view id, std::string_view name, std::string text) {
  // An error result carries no aiMessage, so the model sees only the content text.
  ToolResult r;
  r.id = id;
  r.name = name;
  r.content = std::move(text);
  r.isError = true;
  return r;
}

ToolResult okResult(std::string_view id, std::string_view name, std::string content,
                    std::string aiMessage = {}) {
  ToolResult r;
  r.id = id;
  r.name = name;
  r.content = std::move(content);
  r.aiMessage = std::move(aiMessage);
  return r;
}

// Holds one call's context and identity. The views borrow from ExecuteTool's arguments, so a Call
// must not outlive that call.
struct Call {
  const Context& ctx;
  std::string_view id, name, rawArgs, workspace;

  ToolResult error(std::string text) const { return errorResult(id, name, std::move(text)); }
  // Encodes the JSON value to text as the result content.
  ToolResult ok(const Json& content, std::string aiMessage = {}) const {
    return okResult(id, name, encodeJSON(content), std::move(aiMessage));
  }
  ToolResult okText(std::string content, std::string aiMessage = {}) const {
    return okResult(id, name, std::move(content), std::move(aiMessage));
  }
};

// ---------------------------------------------------------------------------
// Argument decoding: unknown keys ignored, missing keys and null keep the
// zero value, a value of the wrong type is an error.

class Args {
 public:
  // If parsing fails, the message is kept and fields_ stays empty. Every later get then does
  // nothing, and error() reports the parse message.
  explicit Args(std::string_view raw) {
    auto parsed = parseJSON(raw);
    if (!parsed) {
      error_ = parsed.error().message();
      return;
    }
    doc_ = std::move(*parsed);
    // fields_ is created only once doc_ holds the parsed document.
    fields_.emplace(doc_);
  }

  template <typename T>
  Args& get(const char* key, T& out) {
    // Calls return *this so they can be chained; JsonFields keeps its own decoding errors, and
    // error() reads them through status().
    if (fields_) fields_->get(key, out);
    return *this;
  }

  // An array of strings; null values read as empty.
  Args& getStrings(const char* key, std::vector<std::string>& out) {
    // present() yields nullptr for a missing or null key, which leaves out at its prior value.
    const Json* v = present(key);
    if (!v) return *this;
    if (!v->is_array()) return typeError(key, "an array");
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (item.is_null())
        items.emplace_back();
      else if (item.is_string())
        items.push_back(item.get<std::string>());
      else
        return typeError(key, "an array of strings");
    }
    // out is assigned only after the whole array has decoded, so a bad element leaves out
    // unchanged.
    out = std::move(items);
    return *this;
  }

  // An array of arrays of strings; null rows and values read as empty.
  Args& getRows(const char* key, std::vector<std::vector<std::string>>& out) {
    const Json* v = present(key);
    if (!v) return *this;
    if (!v->is_array()) return typeError(key, "an array");
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : *v) {
      std::vector<std::string> cells;
      if (!row.is_null()) {
        // [["a", null], null] decodes to {{"a", ""}, {}}; a row that is neither null nor an array
        // is an error.
        if (!row.is_array()) return typeError(key, "an array of arrays of strings");
        for (const auto& cell : row) {
          if (cell.is_null())
            cells.emplace_back();
          else if (cell.is_string())
            cells.push_back(cell.get<std::string>());
          else
            return typeError(key, "an array of arrays of strings");
        }
      }
      rows.push_back(std::move(cells));
    }
    out = std::move(rows);
    return *this;
  }

  // Null items become default ZipEntry values. Objects go through zipEntryFromJson, and its first
  // failure stops decoding and leaves out unchanged.
  Args& getEntries(const char* key, std::vector<ZipEntry>& out) {
    const Json* v = present(key);
    if (!v) return *this;
    if (!v->is_array()) return typeError(key, "an array");
    std::vector<ZipEntry> entries;
    for (const auto& item : *v) {
      if (item.is_null()) {
        entries.emplace_back();
        continue;
      }
      if (!item.is_object()) return typeError(key, "an array of objects");
      auto e = zipEntryFromJson(item);
      if (!e) {
        // Only the first error is kept, so a later one does not replace it.
        if (error_.empty()) error_ = e.error().message();
        return *this;
      }
      entries.push_back(std::move(*e));
    }
    out = std::move(entries);
    return *this;
  }

  // The decoder's message, or empty when everything decoded.
  std::string error() const {
    // Args' own errors take priority over those JsonFields recorded.
    if (!error_.empty()) return error_;
    if (fields_) {
      if (auto st = fields_->status(); !st) return st.error().message();
    }
    return "";
  }

 private:
  const Json* present(const char* key) {
    if (!fields_) return nullptr;
    const Json* v = fields_->raw(key);
    return v && !v->is_null() ? v : nullptr;
  }
  // Records only the first type error, for example: json: field "rows" is not an array.
  Args& typeError(const char* key, const char* want) {
    if (error_.empty()) error_ = std::string("json: field \"") + key + "\" is not " + want;
    return *this;
  }

  Json doc_;
  std::optional<JsonFields> fields_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// File names of the generated documents

std::string lastPathElement(std::string_view name) {
  // "a\\b/c.pdf" gives "c.pdf"; either slash kind separates path elements.
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string outputName(std::string_view requested, std::string_view ext,
                       std::string_view fallback) {
  std::string name = trim(requested);
  // The trimmed name is kept only if it ends with the lowercase ext in any letter case.
  // "out/Report.PDF" becomes "Report.PDF", while "notes.txt" asked for as a PDF becomes the
  // fallback. The last path element is taken either way.
  if (!toLowerASCII(name).ends_with(ext)) name = fallback;
  return lastPathElement(name);
}

// tool prefixes the error messages, kind is stamped on the saved card, and mediaType is used when
// saving.
struct DocKind {
  const char* tool;
  const char* kind;
  const char* mediaType;
};

// Saves generated bytes and serialises the card with the tool's kind.
ToolResult deliver(const Call& c, const DocKind& k, std::string_view fileName,
                   const Result<std::string>& bytes, std::string aiMessage) {
  // A generation failure and a save failure both become error results prefixed with the tool name.
  if (!bytes) return c.error(std::string(k.tool) + " failed: " + bytes.error().message());
  auto saved = saveGeneratedFile(c.workspace, fileName, k.mediaType, *bytes);
  if (!saved) return c.error(std::string(k.tool) + " failed to save: " + saved.error().message());
  // The card's kind is set from the tool rather than from whatever saveGeneratedFile returned.
  saved->kind = k.kind;
  return c.ok(toJson(*saved), std::move(aiMessage));
}

// ---------------------------------------------------------------------------
// Tools

constexpr std::string_view kWriteCutOff =
    "Your write_file call was CUT OFF by the output length limit — the JSON arguments never "
    "finished, so NOTHING was written. Do NOT retry the same giant call. Split the file into "
    "chunks: first call write_file with the FIRST part only (under ~300 lines), then continue "
    "with {\"path\":\"<same path>\",\"content\":\"<next part>\",\"append\":true} until the file "
    "is complete.";

// Used instead of WriteFile's own message whenever that message mentions a missing workspace
// folder.
constexpr std::string_view kNoWorkspace =
    "No workspace folder selected. The user was asked to pick a folder but none is available "
    "yet. Tell the user: click the Folder button to select a workspace folder, then say "
    "\"continue\". Until a folder is selected, output the code as a fenced code block in your "
    "reply instead of calling write_file.";

ToolResult badArguments(const Call& c, const std::string& why) {
  return c.error("bad arguments: " + why);
}

ToolResult readFileTool(const Call& c) {
  std::string path;
  Args a(c.rawArgs);
  if (auto e = a.get("path", path).error(); !e.empty()) return badArguments(c, e);
  auto text = ReadFile(c.workspace, path);
  if (!text) return c.error("read_file failed: " + text.error().message());
  // Echoes the requested path back with the file content.
  return c.ok(jsonMap({{"content", *text}, {"path", path}}));
}

ToolResult webFetchTool(const Call& c) {
  std::string url;
  Args a(c.rawArgs);
  if (auto e = a.get("url", url).error(); !e.empty()) return badArguments(c, e);
  auto text = WebFetch(c.ctx, url);
  if (!text) return c.error("web_fetch failed: " + text.error().message());
  // The fetched text is returned as it is, not wrapped in JSON.
  return c.okText(std::move(*text));
}

ToolResult listFilesTool(const Call& c) {
  // Arguments that do not decode list the root instead of failing.
  std::string path;
  Args(c.rawArgs).get("path", path);
  auto names = ListFiles(c.workspace, path);
  if (!names) return c.error("list_files failed: " + names.error().message());
  // An empty listing encodes as null rather than [].
  Json files = names->empty() ? Json(nullptr) : Json(*names);
  return c.ok(jsonMap({{"files", std::move(files)}, {"path", path}}));
}

ToolResult webSearchTool(const Call& c) {
  std::string query;
  Args a(c.rawArgs);
  if (auto e = a.get("query", query).error(); !e.empty()) return badArguments(c, e);
  auto hits = WebSearch(c.ctx, query);
  if (!hits) return c.error("web_search failed: " + hits.error().message());
  // The hit list is encoded as a JSON list.
  return c.ok(toJsonList(*hits));
}

ToolResult writeFileTool(const Call& c) {
  std::string path, content;
  bool append = false;
  Args a(c.rawArgs);
  if (auto e = a.get("path", path).get("content", content).get("append", append).error();
      !e.empty()) {
    // If decoding failed and the raw arguments look truncated, the model gets chunking
    // instructions instead of the decoder's message.
    if (isTruncatedJSON(c.rawArgs)) return c.error(std::string(kWriteCutOff));
    return badArguments(c, e);
  }
  if (auto st = WriteFile(c.workspace, path, content, append); !st) {
    const std::string& why = st.error().message();
    // Recognised by a substring of WriteFile's message text.
    if (why.find("no workspace folder") != std::string::npos)
      return c.error(std::string(kNoWorkspace));
    return c.error("write_file failed: " + why);
  }
  // The write just confined this path, so the join cannot fail here.
  std::string absPath = safeJoin(c.workspace, path).value_or("");
  std::string bytes = std::to_string(content.size());
  std::string ai = std::string("File ") + (append ? "appended" : "written") + " successfully at " +
                   absPath + " (" + bytes +
                   " bytes). If the file is still incomplete, continue with {\"path\":\"" + path +
                   "\",\"content\":\"<next part>\",\"append\":true}. Verify with read_file once "
                   "complete, and tell the user the absolute file path.";
  // Every value is a string: append and ok as "true" or "false", and bytes as a decimal count.
  return c.ok(jsonMap({{"absPath", absPath},
                       {"append", append ? "true" : "false"},
                       {"bytes", bytes},
                       {"ok", "true"},
                       {"path", path}}),
              std::move(ai));
}

ToolResult createCsvTool(const Call& c) {
  std::string filename;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  Args a(c.rawArgs);
  a.get("filename", filename).getStrings("headers", headers).getRows("rows", rows);
  if (auto e = a.error(); !e.empty()) return badArguments(c, e);
  // Missing or null rows decode as empty and are refused here. Headers may stay empty.
  if (rows.empty()) return c.error("create_csv: provide at least one row of data.");
  static constexpr DocKind kCsv{"create_csv", "csv", "text/csv; charset=utf-8"};
  return deliver(c, kCsv, outputName(filename, ".csv", "data.csv"), GenerateCSVFile(headers, rows),
                 fmt::format("CSV file created and delivered to the user ({} data rows). Tell the "
                             "user it's ready and summarize its contents briefly. Do NOT include "
                             "the data URI in your response.",
                             rows.size()));
}

// Shared by the PDF and Word tools, which differ only in DocKind, extension, fallback name,
// generator and message.
ToolResult textDocumentTool(const Call& c, const DocKind& k, std::string_view ext,
                            std::string_view fallback,
                            Result<std::string> (*generate)(std::string_view, std::string_view),
                            std::string aiMessage) {
  std::string title, content, filename;
  Args a(c.rawArgs);
  if (auto e = a.get("title", title).get("content", content).get("filename", filename).error();
      !e.empty())
    return badArguments(c, e);
  // The size is checked in bytes of text before the generator runs.
  if (static_cast<int64_t>(content.size()) > kMaxDocumentTextBytes)
    return c.error(std::string(k.tool) + ": content too large (max 2 MB of text).");
  return deliver(c, k, outputName(filename, ext, fallback), generate(title, content),
                 std::move(aiMessage));
}

ToolResult createPdfTool(const Call& c) {
  static constexpr DocKind kPdf{"create_pdf", "pdf", "application/pdf"};
  return textDocumentTool(c, kPdf, ".pdf", "document.pdf", GeneratePDFFile,
                          "PDF document created and delivered to the user. Tell the user it's "
                          "ready and what it contains. Do NOT include the data URI in your "
                          "response.");
}

ToolResult createDocxTool(const Call& c) {
  static constexpr DocKind kDocx{
      "create_docx", "docx",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
  return textDocumentTool(c, kDocx, ".docx", "document.docx", GenerateDocxFile,
                          "Word document created and delivered to the user. Tell the user it's "
                          "ready and what it contains. Do NOT include the data URI in your "
                          "response.");
}

ToolResult createZipTool(const Call& c) {
  std::vector<ZipEntry> files;
  std::string path;
  Args a(c.rawArgs);
  if (auto e = a.getEntries("files", files).get("path", path).error(); !e.empty())
    return badArguments(c, e);
  if (files.empty()) return c.error("create_zip: provide at least one file (name + content).");
  int64_t total = 0;
  // Sums content bytes over all entries, including empty placeholders from null items.
  for (const auto& f : files) total += static_cast<int64_t>(f.content.size());
  if (total > kMaxZipContentBytes)
    return c.error("create_zip: total content too large (max 25 MB).");
  static constexpr DocKind kZip{"create_zip", "zip", "application/zip"};
  auto bytes = GenerateZipFile(files);
  // The members really stored: entries without a usable name are left out.
  auto names = zipMemberNames(files);
  size_t members = std::count_if(names.begin(), names.end(), [](auto& n) { return !n.empty(); });
  std::string ai;
  // The message is built only when generation succeeded; on failure deliver returns the error
  // first.
  if (bytes)
    ai = fmt::format(
        "Zip archive created and delivered to the user ({} files, {}). Tell the user "
        "it's ready and what it contains. Do NOT include the data URI in your "
        "response.",
        members, fmtBytes(static_cast<int64_t>(bytes->size())));
  return deliver(c, kZip, outputName(path, ".zip", "archive.zip"), bytes, std::move(ai));
}

ToolResult commandTool(const Call& c) {
  std::string command;
  int64_t timeoutMs = 0;
  Args a(c.rawArgs);
  if (auto e = a.get("command", command).get("timeout_ms", timeoutMs).error(); !e.empty())
    return badArguments(c, e);
  if (isBlank(command))
    return c.error("run_command: no command provided. Pass {\"command\": \"npm install\"}.");
  // RunCommand turns anything outside (0, 300 s] into its default; a huge
  // value would overflow the conversion, so it goes there directly.
  if (timeoutMs < 0 || timeoutMs > 24LL * 3600 * 1000) timeoutMs = 0;
  CommandOutcome run =
      RunCommand(c.ctx, c.workspace, command, std::chrono::milliseconds(timeoutMs));
  std::string errorText = run.error ? run.error->message() : "";
  // Success requires both no run error and exit code 0.
  bool ok = !run.error && run.exitCode == 0;
  // The content holds the full output and the error text even when the command fails.
  ToolResult r = c.ok(jsonMap({{"command", command},
                               {"error", errorText},
                               {"exitCode", run.exitCode},
                               {"ok", ok},
                               {"output", run.output}}));
  if (ok) {
    r.aiMessage =
        "Command finished with exit code 0. Output:\n" + truncateWithMark(run.output, 4000, "…");
  } else {
    // Set after ok(), so a failed run still carries its JSON card.
    r.isError = true;
    r.aiMessage = "Command failed: " +
                  (errorText.empty() ? "exit code " + std::to_string(run.exitCode) : errorText) +
                  "\nOutput so far:\n" + truncateWithMark(run.output, 1500, "…");
  }
  return r;
}

ToolResult deleteFileTool(const Call& c) {
  std::string path;
  Args a(c.rawArgs);
  if (auto e = a.get("path", path).error(); !e.empty()) return badArguments(c, e);
  if (auto st = DeleteFile(c.workspace, path); !st)
    return c.error("delete_file failed: " + st.error().message());
  // Reports the path as given, not the resolved one.
  return c.ok(Json{{"ok", true}, {"deleted", path}});
}

ToolResult codeTool(const Call& c) {
  std::string code, language, version;
  Args a(c.rawArgs);
  if (auto e = a.get("code", code).get("language", language).get("version", version).error();
      !e.empty())
    return badArguments(c, e);
  if (isBlank(code))
    return c.error(
        "run_code: no code provided. Pass {\"code\": \"...\", \"language\": \"python\"}");
  // Runs on the service's own time-out, whatever the caller's context.
  CodeRun run = RunCode(code, language, version);
  // The run's own errorText is preferred; otherwise the message of run.error is used.
  if (!run.ok())
    return c.error("run_code failed: " +
                   (run.errorText.empty() ? run.error->message() : run.errorText));
  std::string ai = fmt::format("Code executed ({}, exit code {}). Output:\n{}", run.language,
                               run.exitCode, truncateWithMark(run.output, 4000, "…"));
  // Success always reports an empty error field.
  return c.ok(jsonMap({{"error", ""},
                       {"exitCode", run.exitCode},
                       {"language", run.language},
                       {"output", run.output}}),
              std::move(ai));
}

ToolResult downloadFileTool(const Call& c) {
  std::string url, filename, path;
  Args a(c.rawArgs);
  if (auto e = a.get("url", url).get("filename", filename).get("path", path).error(); !e.empty())
    return badArguments(c, e);
  if (isBlank(url))
    return c.error("download_file: no URL provided. Pass {\"url\": \"https://...\"}");
  auto file = DownloadFile(c.ctx, c.workspace, url, filename, path);
  if (!file) return c.error("download_file failed: " + file.error().message());
  // The name may differ from the one asked for: an existing file is never
  // replaced.
  std::string ai = fmt::format(
      "File downloaded and delivered to the user ({}, {}), saved at {}. Tell the user it's "
      "ready. Do NOT include the data URI in your response.",
      file->name, fmtBytes(file->size), file->absPath);
  return c.ok(toJson(*file), std::move(ai));
}

ToolResult generateMusicTool(const Call& c) {
  static constexpr std::string_view kUnavailable =
      "The music service is temporarily unavailable. Please try again later.";
  std::string prompt;
  bool instrumental = false;
  Args a(c.rawArgs);
  if (auto e = a.get("prompt", prompt).get("instrumental", instrumental).error(); !e.empty())
    return badArguments(c, e);
  // The service's own error text stays hidden from the model.
  auto audio = GenerateMusic(c.ctx, prompt, instrumental);
  // Any failure maps to this one fixed text.
  if (!audio) return c.error(std::string(kUnavailable));
  return c.ok(jsonMap({{"url", *audio}}),
              "Music generated successfully and played to the user. Do NOT include the audio "
              "data or URL in your response.");
}

ToolResult generateAudioTool(const Call& c) {
  static constexpr std::string_view kUnavailable =
      "The audio service is temporarily unavailable. Please try again later.";
  std::string text, voice;
  Args a(c.rawArgs);
  if (auto e = a.get("text", text).get("voice", voice).error(); !e.empty())
    return badArguments(c, e);
  auto audio = generateAudio(c.ctx, text, voice, true);
  // As with music, any failure gives the fixed text.
  if (!audio) return c.error(std::string(kUnavailable));
  return c.ok(jsonMap({{"dataUri", *audio}}),
              "Audio generated successfully and played to the user. Do NOT include the audio "
              "data in your response.");
}

std::mutex visionMu;
// The shared pointer lets a caller take a snapshot under the lock and run it without holding the
// lock, while setVisionModelSource swaps in another.
std::shared_ptr<const std::function<ModelConfig()>> visionSource;  // guarded by visionMu

ToolResult describeImageTool(const Call& c) {
  std::string image;
  Args a(c.rawArgs);
  if (auto e = a.get("image_url", image).error(); !e.empty()) return badArguments(c, e);
  std::shared_ptr<const std::function<ModelConfig()>> source;
  {
    std::lock_guard lock(visionMu);
    // Copied under the lock and called after release, so a slow model call does not block
    // setVisionModelSource.
    source = visionSource;
  }
  if (!source) return c.error("describe_image failed: vision model is not configured");
  auto text = DescribeImage(c.ctx, image, (*source)());
  if (!text) return c.error("describe_image failed: " + text.error().message());
  return c.ok(jsonMap({{"description", *text}}));
}

ToolResult generateImageTool(const Call& c) {
  std::string prompt;
  Args a(c.rawArgs);
  if (auto e = a.get("prompt", prompt).error(); !e.empty()) return badArguments(c, e);
  auto image = GenerateImagePollinations(c.ctx, prompt);
  if (!image) return c.error("generate_image failed: " + image.error().message());
  return c.ok(jsonMap({{"dataUri", *image}, {"prompt", prompt}}),
              "Image generated successfully and displayed to the user. Do NOT include the image "
              "data or URL in your response.");
}

ToolResult transcribeTool(const Call& c) {
  std::string audio, url;
  Args a(c.rawArgs);
  if (auto e = a.get("audio", audio).get("url", url).error(); !e.empty()) return badArguments(c, e);
  // Audio data takes priority; the URL is used only when audio is empty.
  std::string source = !audio.empty() ? audio : url;
  if (source.empty())
    return c.error("transcribe_audio: no audio provided. Pass the audio data URI or URL.");
  // Runs on the service's own time-out, whatever the caller's context.
  auto text = GroqSTT(source);
  if (!text) return c.error("transcribe_audio failed: " + text.error().message());
  return c.ok(jsonMap({{"text", *text}}),
              "Audio transcribed successfully. The transcription is: " + *text);
}

using Handler = ToolResult (*)(const Call&);

const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built once on first use. Keys are lowercase because ExecuteTool lowercases before looking up.
  // bash, shell, run_cmd, terminal and run_command share one handler, and the code-running aliases
  // share another.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"read_file", readFileTool},
      {"web_fetch", webFetchTool},
      {"list_files", listFilesTool},
      {"web_search", webSearchTool},
      {"write_file", writeFileTool},
      {"create_csv", createCsvTool},
      {"create_pdf", createPdfTool},
      {"create_docx", createDocxTool},
      {"create_zip", createZipTool},
      {"bash", commandTool},
      {"shell", commandTool},
      {"run_cmd", commandTool},
      {"terminal", commandTool},
      {"run_command", commandTool},
      {"delete_file", deleteFileTool},
      {"code", codeTool},
      {"run_code", codeTool},
      {"exec_code", codeTool},
      {"execute_code", codeTool},
      {"download_file", downloadFileTool},
      {"generate_music", generateMusicTool},
      {"generate_audio", generateAudioTool},
      {"describe_image", describeImageTool},
      {"generate_image", generateImageTool},
      {"audio_to_text", transcribeTool},
      {"transcribe_audio", transcribeTool},
  };
  return table;
}

// Test seam: extra tools by normalised name. Declared only by the tests.
using TestTool =
    std::function<ToolResult(const Context&, std::string_view id, std::string_view name,
                             std::string_view rawArgs, std::string_view workspace)>;
std::mutex testToolsMu;
std::map<std::string, TestTool, std::less<>> testTools;  // guarded by testToolsMu

std::optional<TestTool> findTestTool(std::string_view key) {
  std::lock_guard lock(testToolsMu);
  // The empty check skips the search when no test tool is registered.
  if (testTools.empty()) return std::nullopt;
  auto it = testTools.find(key);
  if (it == testTools.end()) return std::nullopt;
  // Returns a copy, so the function runs after the lock is released.
  return it->second;
}

}  // namespace

namespace dispatcher_testing {
// Passing an empty function removes the entry for that name.
void registerTestTool(const std::string& normalizedName, TestTool tool) {
  std::lock_guard lock(testToolsMu);
  if (tool)
    testTools[normalizedName] = std::move(tool);
  else
    testTools.erase(normalizedName);
}
}  // namespace dispatcher_testing

Json ToolSchemas(bool includeWorkspaceTools) {
  // Twelve tools are always offered. Only run_code and run_command are advertised, not their
  // aliases.
  Json tools = Json::array();
  tools.push_back(
      toolDef("web_search",
              "Search the live web for fresh information. Use when the user asks about something "
              "time-sensitive or factual and you are not certain.",
              {{"query", stringParam("The search query.")}}, Required{"query"}));
  tools.push_back(toolDef("generate_image",
                          "Generate an image from a text prompt and embed it in your reply.",
                          {{"prompt", stringParam("The image prompt.")}}, Required{"prompt"}));
  tools.push_back(
      toolDef("generate_audio",
              "Synthesize speech from text. Returns a data URI you can reference in your reply.",
              {{"text", stringParam()},
               {"voice", stringParam("Optional voice name (e.g. alloy, echo, nova).")}},
              Required{"text"}));
  tools.push_back(toolDef(
      "generate_music", "Generate a short music clip from a text prompt. Returns a URL.",
      {{"prompt", stringParam()}, {"instrumental", typedParam("boolean")}}, Required{"prompt"}));
  tools.push_back(
      toolDef("describe_image", "Get a detailed textual description of an image the user attached.",
              {{"image_url", stringParam("The image URL or data URI.")}}, Required{"image_url"}));
  tools.push_back(toolDef(
      "run_code",
      "Execute code in a sandboxed environment. Supports Python, JavaScript, Go, Rust, C++, "
      "Java, Bash, Ruby, PHP, and more. Use it when the user asks you to run code, test a "
      "function, compute something or execute a script. Returns stdout, stderr, and exit code.",
      {{"code", stringParam("The code to execute.")},
       {"language",
        stringParam("Language: python, javascript, go, rust, cpp, java, bash, ruby, php, swift, "
                    "kotlin, lua, typescript, csharp. Default: python.")},
       {"version", stringParam("Optional runtime version (e.g., \"3.10\", \"1.20\").")}},
      Required{"code"}));
  tools.push_back(
      toolDef("transcribe_audio",
              "Transcribe audio to text using Whisper. Pass an audio data URI or URL. Returns the "
              "transcribed text. Supports Persian, English, Arabic, and all languages.",
              {{"audio", stringParam("The audio data URI (data:audio/...) or URL to transcribe.")},
               {"url", stringParam("Alternative: audio URL.")}},
              Required{}));
  // Item schema for create_zip entries; it sets no required keys.
  Json zipEntry = {
      {"type", "object"},
      {"properties",
       {{"name", stringParam("File name inside the zip, e.g. index.html or css/style.css.")},
        {"content", stringParam("File content.")}}}};
  tools.push_back(toolDef(
      "create_zip",
      "Bundle several text files into a downloadable .zip archive, delivered to the user as a "
      "file card. Use it when the user asks for a zip, an archive, or all files as one package. "
      "Each file is {name, content}; the name may include subfolders like css/style.css.",
      {{"files", arrayParam(std::move(zipEntry))},
       {"path", stringParam("Optional zip file name (must end in .zip). Default: archive.zip")}},
      Required{"files"}));
  tools.push_back(toolDef(
      "create_pdf",
      "Create a downloadable PDF document from text, delivered to the user as a file card. Use "
      "it for a PDF, a printable document, a report or an essay as a file. Supports Persian, "
      "English, and all languages.",
      {{"title", stringParam("Document title (shown at the top).")},
       {"content", stringParam("Full body text. Newlines become paragraphs.")},
       {"filename", stringParam("Optional file name (must end in .pdf). Default: document.pdf")}},
      Required{"content"}));
  tools.push_back(toolDef(
      "create_docx",
      "Create a downloadable Word (.docx) document from text, delivered to the user as a file "
      "card. Supports Persian, English, and all languages. Use it for a Word file, a letter, a "
      "resume or any formatted document.",
      {{"title", stringParam("Document title (bold heading).")},
       {"content", stringParam("Full body text. Newlines become paragraphs.")},
       {"filename", stringParam("Optional file name (must end in .docx). Default: document.docx")}},
      Required{"content"}));
  tools.push_back(toolDef(
      "create_csv",
      "Create a downloadable CSV spreadsheet, delivered to the user as a file card. Use it for a "
      "CSV, an Excel export, a table or a list of data as a file. Pass the data as rows of "
      "string values; the first row is the header.",
      {{"filename", stringParam("Optional file name (must end in .csv). Default: data.csv")},
       {"headers", arrayParam(stringParam(), "Column headers.")},
       {"rows", arrayParam(arrayParam(stringParam()), "Data rows, one array of values per row.")}},
      Required{"rows"}));
  tools.push_back(toolDef(
      "download_file",
      "Download a file from a URL and deliver it to the user as a downloadable file card. Use "
      "when the user asks to download an image, document, or any file from a link.",
      {{"url", stringParam("The URL of the file to download.")},
       {"filename", stringParam("Optional file name (inferred from URL if empty).")},
       {"path", stringParam("Optional workspace subfolder to save to.")}},
      Required{"url"}));
  // Without a workspace, the five file and command tools are not offered.
  if (!includeWorkspaceTools) return tools;

  tools.push_back(toolDef(
      "write_file",
      "Write a file inside the user's selected workspace folder. Overwrites the file unless "
      "append:true is given. For large files (over about 300 lines) ALWAYS write in chunks: the "
      "first call with part 1, then follow-up calls with append:true for the next parts, "
      "because one giant call gets cut off by the output limit and fails.",
      {{"path", stringParam()},
       {"content", stringParam()},
       {"append", typedParam("boolean",
                             "When true, add content to the END of the file instead of "
                             "overwriting. Use for chunked writing of large files.")}},
      Required{"path", "content"}));
  tools.push_back(
      toolDef("delete_file", "Delete a file from the workspace folder.",
              {{"path", stringParam("The file path to delete (relative to workspace).")}},
              Required{"path"}));
  tools.push_back(toolDef("read_file", "Read a file from the workspace folder.",
                          {{"path", stringParam()}}, Required{"path"}));
  // nullopt leaves out the "required" key entirely, unlike the empty list of transcribe_audio.
  tools.push_back(toolDef("list_files", "List files in the workspace folder (default: root).",
                          {{"path", stringParam()}}, std::nullopt));
  // The model has to know which interpreter runs its command lines.
#ifdef _WIN32
  constexpr std::string_view kShell =
      "(Windows cmd.exe; most PowerShell-style one-liners also work)";
#else
  constexpr std::string_view kShell = "(POSIX /bin/sh)";
#endif
  tools.push_back(toolDef(
      "run_command",
      fmt::format("Run a shell command inside the selected workspace folder {}. Use it to "
                  "install dependencies, build and run tests, initialise projects or inspect the "
                  "environment. Do NOT start long-running dev servers: the command times out. "
                  "Returns combined stdout/stderr and the exit code so you can verify your work.",
                  kShell),
      {{"command",
        stringParam("The command line to run, e.g. \"npm install\" or \"python main.py\".")},
       {"timeout_ms",
        typedParam("integer", "Optional timeout in milliseconds (max 300000, default 120000).")}},
      Required{"command"}));
  return tools;
}

ToolResult ExecuteTool(const Context& ctx, std::string_view id, std::string_view name,
                       std::string_view rawArgs, std::string_view workspace) {
  // " Bash " becomes "bash"; the original name is still used in results and messages.
  std::string key = toLowerASCII(trimView(name));
  Call call{ctx, id, name, rawArgs, workspace};
  // Test tools are checked before the table, so they can replace real tools, and they receive the
  // name as given.
  if (auto test = findTestTool(key)) return (*test)(ctx, id, name, rawArgs, workspace);
  const auto& table = handlers();
  auto it = table.find(key);
  // An unknown tool is an error result, not an exception.
  if (it == table.end()) return errorResult(id, name, "unknown tool: " + std::string(name));
  return it->second(call);
}

ToolResult safeExecuteTool(const Context& ctx, std::string_view id, std::string_view name,
                           std::string_view rawArgs, std::string_view workspace) {
  std::string what;
  try {
    // The std::exception message is used when there is one; anything else is reported as "unknown
    // exception".
    return ExecuteTool(ctx, id, name, rawArgs, workspace);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  return errorResult(id, name, "tool " + std::string(name) + " crashed internally: " + what);
}

// 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB"; negative values fall into
// the bytes case.
std::string fmtBytes(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

void setVisionModelSource(std::function<ModelConfig()> source) {
  std::shared_ptr<const std::function<ModelConfig()>> next;
  // An empty function leaves next null, which clears the source, and describe_image then reports
  // the model as not configured.
  if (source) next = std::make_shared<const std::function<ModelConfig()>>(std::move(source));
  std::lock_guard lock(visionMu);
  visionSource = std::move(next);
}

}  // namespace tarvik
