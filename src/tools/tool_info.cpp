/*
 * Resolves a tool name, whether a page name, an engine name or an alias, to one row of a shared
 * table, then turns each call into a progress title and each finished result into display cards.
 * findRow maps any spelling to a row. stepTitle joins the row's verb pair with a subject taken
 * from the call's arguments, shaped for the chat or agent style. cardsOf parses a tool's JSON
 * result and builds cards through the card helpers. toolPromptLines builds the chat prompt's tool
 * list from the same table, so a new row with a prompt line appears there too.
 */
#include "tools/tool_info.h"

#include <array>

#include "core/text.h"
#include "tools/web.h"

namespace tarvik {

namespace {

// Generated files above this travel without their data URI.
constexpr int64_t kMaxInlineFileBytes = 20 << 20;

// Which argument a title names after its verb; kNone rows use doing and did as whole titles
// instead.
enum class Subject { kNone, kPath, kDir, kHost, kQuery, kCommand };

struct ToolRow {
  std::string_view page;    // the page's and the chat path's name
  std::string_view engine;  // the agent engine's name, "" when it has none
  // Picks the argument subjectOf reads and the fallback word it uses when that argument is
  // missing.
  Subject subject;
  std::string_view doing, did;  // around the subject, or whole titles without one
  // The chat system prompt's line for models that call tools in text; rows
  // with one come first, in the prompt's order.
  std::string_view promptLine = {};
};

// findRow searches this table front to back, so the first row whose page or engine name matches
// wins; toolPromptLines walks it in the same order.
constexpr std::array kTools = {
    ToolRow{"web_search", "Tarvik_Web_Search", Subject::kQuery, "Searching: ", "Searched: ",
            "web_search(query): search the web; English queries work best, even for "
            "Persian-speaking users."},
    ToolRow{"web_fetch", "Tarvik_Web_Fetch", Subject::kHost, "Reading ", "Read ",
            "web_fetch(url): read the text of a web page."},
    ToolRow{"download_file", "", Subject::kNone, "download_file", "download_file",
            "download_file(url, filename?, path?): download a file and hand it to the user."},
    ToolRow{"generate_image", "Tarvik_Generate_Image", Subject::kNone, "Generating image",
            "Image generated",
            "generate_image(prompt): make an image; it is shown automatically, so your reply only "
            "says \"Here's the "
            "image:\"."},
    ToolRow{"generate_audio", "Tarvik_Generate_Audio", Subject::kNone, "Generating voice",
            "Voice ready", "generate_audio(text, voice?): turn text into speech."},
    ToolRow{"generate_music", "Tarvik_Generate_Music", Subject::kNone, "Generating music",
            "Music ready", "generate_music(prompt, instrumental?): make a short piece of music."},
    ToolRow{"describe_image", "Tarvik_Image_Reader", Subject::kNone, "Analyzing image",
            "Image analyzed", "describe_image(image_url): describe an image."},
    ToolRow{"run_code", "", Subject::kNone, "run_code", "run_code",
            "run_code(code, language?, version?): run code in a sandbox (many languages); returns "
            "the output and the "
            "exit code."},
    ToolRow{"write_file", "Tarvik_Write_File", Subject::kPath, "Writing ", "Saved ",
            "write_file(path, content, append?): write a file in the workspace; it overwrites "
            "unless append is true "
            "and creates missing subfolders."},
    ToolRow{"delete_file", "Tarvik_Delete_File", Subject::kPath, "Deleting ", "Deleted ",
            "delete_file(path): delete a file in the workspace."},
    ToolRow{"read_file", "Tarvik_Read_File", Subject::kPath, "Reading ", "Read ",
            "read_file(path): read a file in the workspace."},
    ToolRow{"list_files", "", Subject::kDir, "Listing ", "Listed ",
            "list_files(path?): list a folder of the workspace."},
    ToolRow{"run_command", "Tarvik_Bash", Subject::kCommand, "Running: ", "Ran: ",
            "run_command(command): run a command line inside the workspace, for installs, builds, "
            "tests, git and "
            "scripts; never start long-running servers."},
    ToolRow{"create_zip", "Tarvik_Create_Zip", Subject::kNone, "Creating ZIP archive",
            "ZIP archive ready", "create_zip(files, path?): files is a list of {name, content}."},
    ToolRow{"create_pdf", "Tarvik_Create_Pdf", Subject::kNone, "Creating PDF", "PDF document ready",
            "create_pdf(title?, content, filename?): any language."},
    ToolRow{"create_docx", "Tarvik_Create_Docx", Subject::kNone, "Creating Word document",
            "Word document ready", "create_docx(title?, content, filename?): any language."},
    ToolRow{"create_csv", "Tarvik_Create_Csv", Subject::kNone, "Creating CSV",
            "CSV spreadsheet ready", "create_csv(filename?, headers?, rows)."},
    ToolRow{"transcribe_audio", "", Subject::kNone, "Transcribing audio", "Audio transcribed"},
    ToolRow{"list_dir", "Tarvik_List_Dir", Subject::kDir, "Listing ", "Listed "},
    ToolRow{"edit_file", "Tarvik_Edit_File", Subject::kPath, "Editing ", "Edited "},
    ToolRow{"search_files", "Tarvik_Search_Files", Subject::kNone, "search_files", "search_files"},
    ToolRow{"grep", "Tarvik_Grep", Subject::kNone, "grep", "grep"},
    ToolRow{"glob", "Tarvik_Glob", Subject::kNone, "glob", "glob"},
    ToolRow{"ask_user", "Tarvik_Ask_User", Subject::kNone, "Asked you a question",
            "Asked you a question"},
    ToolRow{"todo_write", "Tarvik_Todo_Write", Subject::kNone, "Updating the task list",
            "Updated the task list"},
    ToolRow{"read_mcp_resource", "Tarvik_Read_Mcp_Resource", Subject::kNone,
            "Reading a plugin resource", "Read a plugin resource"},
};

// Other names the chat dispatcher accepts for a tool.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases = {{
    {"bash", "run_command"},
    {"shell", "run_command"},
    {"run_cmd", "run_command"},
    {"terminal", "run_command"},
    {"audio_to_text", "transcribe_audio"},
    {"code", "run_code"},
    {"exec_code", "run_code"},
    {"execute_code", "run_code"},
}};

// Trims and lowercases the name, swaps an alias for its page name, then matches page names exactly
// and engine names case-insensitively, so " Tarvik_Bash " and "Shell" both reach run_command. Rows
// with no engine name never match on it, so a blank name returns null, as any unknown name does.
const ToolRow* findRow(std::string_view name) {
  std::string lower = toLowerASCII(trimView(name));
  for (auto& [alias, page] : kAliases)
    if (lower == alias) lower = page;
  for (auto& row : kTools)
    if (lower == row.page || (!row.engine.empty() && lower == toLowerASCII(row.engine)))
      return &row;
  return nullptr;
}

// Subjects whose rows carry no verb pair of their own show names, not titles.
bool hasTitle(const ToolRow& row) {
  // Rows such as run_code, grep and download_file repeat their page name as doing, and that
  // equality marks them.
  return row.doing != row.page;
}

// The first of these arguments that is a text and not blank.
std::string argText(const Json& input, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so for web_search "query" beats "q"; non-object input, a
  // missing key, a non-string value and a blank string all fall through to "".
  if (!input.is_object()) return "";
  for (const char* k : keys) {
    auto it = input.find(k);
    if (it != input.end() && it->is_string() && !isBlank(it->get_ref<const std::string&>()))
      return *it;
  }
  return "";
}

std::string hostOf(std::string_view url) {
  auto p = url.find("://");
  if (p != std::string_view::npos) url = url.substr(p + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// White space collapsed; more than n characters keep n and "…" (chat) or
// n − 3 and "..." (agent).
std::string cut(std::string_view text, size_t n, TitleStyle style) {
  std::string t = collapseSpaces(text);
  // Length is counted with charCount, not bytes: a 50-character query with n = 48 becomes 48
  // characters plus "…" in chat, or 45 plus "..." in agent style.
  if (charCount(t) <= n) return t;
  if (style == TitleStyle::kChat) return std::string(firstChars(t, n)) + "…";
  // With n of 3 or less the agent style keeps n characters and adds no dots.
  return std::string(firstChars(t, n > 3 ? n - 3 : n)) + (n > 3 ? "..." : "");
}

// Each subject that can be missing falls back to a word that keeps the title readable ("file",
// "the workspace", "page", "the web"); commands are the exception.
std::string subjectOf(const ToolRow& row, const Json& input, std::string_view name,
                      TitleStyle style) {
  switch (row.subject) {
    case Subject::kNone:
      return "";
    case Subject::kPath: {
      std::string p = trim(argText(input, {"path"}));
      return p.empty() ? "file" : p;
    }
    case Subject::kDir: {
      std::string p = trim(argText(input, {"path"}));
      // "." and "/" both count as the workspace root.
      return p.empty() || p == "." || p == "/" ? "the workspace" : p;
    }
    case Subject::kHost: {
      std::string u = trim(argText(input, {"url"}));
      return u.empty() ? "page" : hostOf(u);
    }
    case Subject::kQuery: {
      std::string q = trim(argText(input, {"query", "q", "search_query"}));
      // Queries are shortened to 48 characters and commands to 60.
      return q.empty() ? "the web" : cut(q, 48, style);
    }
    case Subject::kCommand: {
      std::string c = argText(input, {"command"});
      // In chat, a blank command falls back to the tool name as the caller spelled it, so the
      // alias "bash" gives "Running: bash"; the agent style gets an empty subject.
      if (isBlank(c) && style == TitleStyle::kChat) return std::string(trimView(name));
      return cut(c, 60, style);
    }
  }
  // Reached only if subject holds a value outside the enum.
  return "";
}

}  // namespace

// Gives the canonical page name for any accepted spelling; unknown names come back trimmed and
// lowercased, which keeps the comparisons in cardsOf consistent.
std::string pageToolName(std::string_view name) {
  if (const ToolRow* row = findRow(name)) return std::string(row->page);
  return toLowerASCII(trimView(name));
}

// done picks did over doing, and only running titles get the ending, "…" in chat or "." in agent
// style. For web_search with query "cats", chat shows "Searching: cats…" while running and
// "Searched: cats" when done; agent read_file on a.txt shows "Reading a.txt.".
std::string stepTitle(std::string_view name, const Json& input, bool done, TitleStyle style) {
  const ToolRow* row = findRow(name);
  std::string_view ending = style == TitleStyle::kChat ? "…" : ".";
  // ask_user shows the same sentence in every style and state, whether done or not.
  if (row && row->page == "ask_user") return "Asked you a question.";
  // Unknown tools and rows without a title: agent style gets the page name, while chat gets the
  // name as given plus " finished" or "…".
  if (!row || !hasTitle(*row)) {
    if (style == TitleStyle::kAgent) return pageToolName(name);
    return done ? std::string(name) + " finished" : std::string(name) + "…";
  }
  std::string subject = subjectOf(*row, input, name, style);
  std::string title = std::string(done ? row->did : row->doing) + subject;
  // A running command shows the command itself; the chat path adds nothing.
  bool bare = row->subject == Subject::kCommand && style == TitleStyle::kChat;
  if (!done && !bare) title += ending;
  return title;
}

std::string toolPromptLines() {
  std::string out;
  for (const auto& row : kTools) {
    if (row.promptLine.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- ";
    out += row.promptLine;
  }
  return out;
}

// The query is left empty; each hit's host comes from searchResultHost on its URL.
ToolCard searchResultsCard(const std::vector<WebSearchResult>& hits) {
  Json results = Json::array();
  for (const auto& h : hits) {
    results.push_back(jsonMap({{"title", h.title},
                               {"url", h.url},
                               {"snippet", h.snippet},
                               {"host", searchResultHost(h.url)}}));
  }
  return {"search_results", jsonMap({{"query", ""}, {"results", results}})};
}

ToolCard fileWrittenCard(std::string_view path, bool ok) {
  return {"file_written", jsonMap({{"path", std::string(path)}, {"ok", ok}})};
}

// A file larger than kMaxInlineFileBytes (20 << 20, that is 20,971,520 bytes) keeps its path but
// gets an empty url; a file of exactly that size is still inlined.
ToolCard fileGeneratedCard(const GeneratedFile& f) {
  return {"file_generated", jsonMap({{"kind", f.kind},
                                     {"name", f.name},
                                     {"size", f.size},
                                     {"url", f.size > kMaxInlineFileBytes ? "" : f.dataUri},
                                     {"path", f.absPath}})};
}

// Returns no cards when the result isn't valid JSON or lacks the fields a card needs. tool is the
// canonical name, so aliases and engine names get the same cards.
std::vector<ToolCard> cardsOf(std::string_view name, const ToolResult& result) {
  std::string tool = pageToolName(name);
  auto parsed = parseJSON(result.content);
  if (!parsed) return {};
  const Json& j = *parsed;
  // A result that isn't an object reads as an empty string for every key.
  auto text = [&](const char* k) { return j.is_object() ? jsonText(j, k) : std::string(); };

  // Writes and edits get a card even on error, with ok false, as long as a path came back; this
  // check must stay before the error return below.
  if (tool == "write_file" || tool == "edit_file") {
    std::string path = trim(text("path"));
    if (path.empty()) return {};
    return {fileWrittenCard(path, !result.isError)};
  }
  if (result.isError) return {};
  if (tool == "web_search") {
    if (!j.is_array() || j.empty()) return {};
    std::vector<WebSearchResult> hits;
    for (const auto& h : j) {
      // One non-object entry drops the whole card rather than only that entry.
      if (!h.is_object()) return {};
      hits.push_back({jsonText(h, "title"), jsonText(h, "url"), jsonText(h, "snippet")});
    }
    return {searchResultsCard(hits)};
  }
  if (tool == "generate_image" || tool == "generate_audio" || tool == "generate_music") {
    // The inline data URI is preferred, with the url field as the fallback.
    std::string media = text("dataUri");
    if (media.empty()) media = text("url");
    if (media.empty()) return {};
    if (tool == "generate_image")
      return {{"image_generated", jsonMap({{"prompt", text("prompt")}, {"url", media}})}};
    if (tool == "generate_music")
      return {
          {"audio_generated", jsonMap({{"text", "music"}, {"url", media}, {"voice", "music"}})}};
    // A missing voice shows as "alloy".
    std::string voice = text("voice");
    return {{"audio_generated", jsonMap({{"text", text("text")},
                                         {"url", media},
                                         {"voice", voice.empty() ? "alloy" : voice}})}};
  }
  if (tool == "create_csv" || tool == "create_pdf" || tool == "create_zip" ||
      tool == "create_docx" || tool == "download_file") {
    auto f = generatedFileFromJson(j);
    // Needs a parsed file with a name; its size then decides inlining in fileGeneratedCard.
    if (!f || f->name.empty()) return {};
    return {fileGeneratedCard(*f)};
  }
  // Every other tool, such as read_file or run_command, produces no card.
  return {};
}

}  // namespace tarvik
