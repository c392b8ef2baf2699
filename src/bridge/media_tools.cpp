/*
 * Lends seven chat tools (image, audio, music, PDF, Word, CSV, ZIP) to the agent engine.
 * mediaToolRecords builds their engine records with JSON schemas, and RegisterMediaTools adds them
 * once, together with runMediaTool as their runner. On each call runMediaTool maps the engine name
 * to the chat name through kMediaTools, encodes the input as JSON arguments, and runs the chat
 * tool through safeExecuteTool in the runner's root. It then returns the text together with the
 * cards the page should show.
 */
#include "bridge/media_tools.h"

#include <mutex>

#include "core/text.h"
#include "engine/tools/runner.h"
#include "tools/dispatcher.h"
#include "tools/tool_info.h"

namespace tarvik::bridge {

namespace {

namespace et = engine::tools;

// Pairs an engine tool name with the chat dispatcher name used to run it; looked up by a linear
// scan.
struct MediaTool {
  const char* engine;
  const char* chat;
};
constexpr MediaTool kMediaTools[] = {
    {"Tarvik_Generate_Image", "generate_image"}, {"Tarvik_Generate_Audio", "generate_audio"},
    {"Tarvik_Generate_Music", "generate_music"}, {"Tarvik_Create_Pdf", "create_pdf"},
    {"Tarvik_Create_Docx", "create_docx"},       {"Tarvik_Create_Csv", "create_csv"},
    {"Tarvik_Create_Zip", "create_zip"},
};

// A schema property holding only a type and a description; callers add "items" for arrays.
Json prop(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Json schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  // Keys are sorted at every depth, nested item schemas included.
  return sortKeysDeep(std::move(s));  // as the engine's own schemas
}

// Shared pieces: one body description for PDF and Word, CSV headers as an array of strings, rows
// as an array of string arrays, and ZIP files as objects that require both name and content.
std::vector<et::Tool> mediaToolRecords() {
  const char* body = "The document body. Plain text; line breaks are preserved.";
  Json stringArray = prop("array", "Column names.");
  stringArray["items"] = Json{{"type", "string"}};
  Json rows = prop("array", "One array of cell values per row.");
  rows["items"] = Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  Json files = prop("array", "The files to include.");
  files["items"] = schema(Json{{"name", prop("string", "Path inside the archive.")},
                               {"content", prop("string", "File contents.")}},
                          {"name", "content"});
  return {
      {"Tarvik_Generate_Image", "Generate an image from a text prompt and show it to the user.",
       false,
       schema(Json{{"prompt", prop("string", "What the image should depict, in detail.")}},
              {"prompt"})},
      {"Tarvik_Generate_Audio", "Turn text into spoken audio and play it to the user.", false,
       schema(Json{{"text", prop("string", "The text to read aloud.")},
                   {"voice", prop("string", "Optional voice name. Omit for the default.")}},
              {"text"})},
      {"Tarvik_Generate_Music",
       "Generate a short music track from a description and play it to the user.", false,
       schema(Json{{"prompt", prop("string", "Style, mood and instrumentation.")},
                   {"instrumental", prop("boolean", "True for no vocals.")}},
              {"prompt"})},
      {"Tarvik_Create_Pdf",
       "Create a PDF document from a title and body text, and offer it to the user as a download.",
       false,
       schema(Json{{"title", prop("string", "Document title.")},
                   {"content", prop("string", body)},
                   {"filename", prop("string", "Optional file name, e.g. report.pdf.")}},
              {"title", "content"})},
      {"Tarvik_Create_Docx",
       "Create a Word (.docx) document from a title and body text, and offer it to the user as a "
       "download.",
       false,
       schema(Json{{"title", prop("string", "Document title.")},
                   {"content", prop("string", body)},
                   {"filename", prop("string", "Optional file name, e.g. report.docx.")}},
              {"title", "content"})},
      {"Tarvik_Create_Csv",
       "Create a CSV file from headers and rows, and offer it to the user as a download.", false,
       schema(Json{{"headers", stringArray},
                   {"rows", rows},
                   {"filename", prop("string", "Optional file name, e.g. data.csv.")}},
              {"headers", "rows"})},
      {"Tarvik_Create_Zip",
       "Bundle several files (name + content) into a zip archive and offer it to the user as a "
       "download.",
       false, schema(Json{{"files", files}}, {"files"})},
  };
}

// Returns null for any name not in kMediaTools.
const char* chatNameOf(std::string_view engineName) {
  for (auto& t : kMediaTools)
    if (engineName == t.engine) return t.chat;
  return nullptr;
}

}  // namespace

void RegisterMediaTools() {
  static std::once_flag once;
  // Extend runs once, even if several threads call this at the same time.
  std::call_once(once, [] { et::Extend({mediaToolRecords(), runMediaTool}); });
}

std::optional<et::ToolOutput> runMediaTool(const Context& ctx, const et::Runner& runner,
                                           const std::string& name, const Json& input) {
  const char* chat = chatNameOf(name);
  // Names outside the table get nullopt, not an error.
  if (!chat) return std::nullopt;
  std::string args;
  try {
    // Null input is encoded as {}, so the chat tool always receives an object.
    args = encodeJSON(input.is_null() ? Json::object() : input);
  } catch (const std::exception& e) {
    // An encoding failure becomes a tool error instead of an escaping exception.
    return et::toolError(std::string("could not encode arguments: ") + e.what());
  }
  ToolResult r = safeExecuteTool(ctx, "ext", chat, args, runner.Root);
  // On failure the content becomes the error text, and no cards are attached.
  if (r.isError) return et::toolError(r.content);
  // A non-blank aiMessage, trimmed, is preferred for the model; otherwise the content is used.
  et::ToolOutput out(isBlank(r.aiMessage) ? r.content : trim(r.aiMessage));
  // Cards are derived from the chat tool name and its full result.
  out.cards = cardsOf(chat, r);
  return out;
}

}  // namespace tarvik::bridge
