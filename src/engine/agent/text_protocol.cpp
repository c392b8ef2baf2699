#include "engine/agent/text_protocol.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"
#include "engine/tools/runner.h"

namespace tarvik::engine::agent {

namespace {

namespace tools = tarvik::engine::tools;

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
constexpr size_t kResultClip = tools::kModelResultBytes;
constexpr size_t kEchoClip = 400;
constexpr size_t kSchemaLimit = 300;

re2::StringPiece piece(std::string_view v) {
  return re2::StringPiece(v.data(), v.size());
}
std::string_view view(re2::StringPiece p) {
  return std::string_view(p.data(), p.size());
}

const RE2& taggedBlock() {
  static const RE2 re("(?s)<tool_call>(.*?)</tool_call>");
  return re;
}

// A whole fenced block: the word right after the opening backticks, then the
// body up to the first line feed followed by three backticks. Fences of any
// language are matched (and only "", "tool_call" and "json" kept) so that the
// closing fence of a code block can never open a block of its own.
const RE2& fencedBlock() {
  static const RE2 re("(?s)```([^\\s`]*)[ \\t\\r\\f\\v]*\\n(.*?)\\n```");
  return re;
}

const RE2& bareCall() {
  static const RE2 re(
      "(?s)\\{\\s*\"name\"\\s*:\\s*\"[^\"]+\"\\s*,\\s*\"arguments\"\\s*:\\s*\\{.*?\\}\\s*\\}");
  return re;
}

const RE2& foreignCallTag() {
  static const RE2 re("<\\w*_tool_call>");
  return re;
}

// One block lifted out of a reply: where its match lies and its payload.
struct matchHit {
  size_t start = 0;
  size_t end = 0;
  std::string_view payload;
};

// Tagged and fenced blocks in the order they start. A block that starts
// inside an earlier one (a fence inside a tagged block, or the other way
// round) is dropped: the outer payload already holds the same call, and
// keeping both would run it twice.
std::vector<matchHit> orderedMatches(std::string_view reply) {
  std::vector<matchHit> hits;
  re2::StringPiece input = piece(reply);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= reply.size() &&
         taggedBlock().Match(input, pos, reply.size(), RE2::UNANCHORED, m, 2)) {
    size_t start = m[0].data() - reply.data();
    hits.push_back({start, start + m[0].size(), view(m[1])});
    pos = start + std::max<size_t>(m[0].size(), 1);
  }
  pos = 0;
  while (pos <= reply.size() &&
         fencedBlock().Match(input, pos, reply.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = m[0].data() - reply.data();
    std::string_view lang = view(m[1]);
    if (lang.empty() || lang == "tool_call" || lang == "json") {
      hits.push_back({start, start + m[0].size(), view(m[2])});
    }
    pos = start + std::max<size_t>(m[0].size(), 1);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const matchHit& a, const matchHit& b) { return a.start < b.start; });
  std::vector<matchHit> kept;
  for (const auto& h : hits) {
    if (!kept.empty() && h.start < kept.back().end) continue;
    kept.push_back(h);
  }
  return kept;
}

std::string stripTags(std::string_view reply) {
  return replaceAll(replaceAll(reply, kOpenTag, ""), kCloseTag, "");
}

std::vector<matchHit> bareCalls(std::string_view text) {
  std::vector<matchHit> hits;
  re2::StringPiece input = piece(text);
  re2::StringPiece m[1];
  size_t pos = 0;
  while (pos <= text.size() && bareCall().Match(input, pos, text.size(), RE2::UNANCHORED, m, 1)) {
    size_t start = m[0].data() - text.data();
    hits.push_back({start, start + m[0].size(), view(m[0])});
    pos = start + std::max<size_t>(m[0].size(), 1);
  }
  return hits;
}

// Zero-width and non-breaking characters that models slip into JSON.
std::string deleteInvisible(std::string_view text) {
  static constexpr std::string_view kInvisible[] = {
      "\u200B", "\u200C", "\u200D", "\uFEFF", "\u00A0", "\u2060",
  };
  std::string out(text);
  for (auto c : kInvisible) {
    if (out.find(c) != std::string::npos) out = replaceAll(out, c, "");
  }
  return out;
}

// One-past-the-end of the balanced object that opens at each position
// (npos where none closes), for every "{" at once. A scan from "{" counts
// braces outside double-quoted strings, where a backslash escapes the next
// byte, and ends when the depth returns to zero. Scanning afresh from every
// brace costs quadratic time on a reply full of unclosed braces, so the scans
// are shared: a scan's state is only (position, inside a string or not), and
// scans that reach the same state go on together. With the states as nodes of
// a forest (each has one successor), `up[v]` is the first later state where
// the depth counted from v has risen by one; the scan from a brace at p ends
// at up[successor of (p, outside)].
std::vector<size_t> balancedObjectEnds(std::string_view text) {
  constexpr uint32_t kNone = UINT32_MAX;
  const size_t n = text.size();
  auto node = [](size_t pos, bool inString) { return static_cast<uint32_t>(pos * 2 + inString); };
  auto next = [&](size_t i, bool inString) {
    char c = text[i];
    if (!inString) return node(i + 1, c == '"');
    if (c == '\\') return node(std::min(i + 2, n), true);
    return node(i + 1, c != '"');
  };
  std::vector<uint32_t> up(2 * (n + 1), kNone);
  for (size_t i = n; i-- > 0;) {
    for (bool inString : {false, true}) {
      uint32_t succ = next(i, inString);
      int step = inString ? 0 : text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
      uint32_t& u = up[node(i, inString)];
      if (step < 0) {
        u = succ;
      } else if (step == 0) {
        u = up[succ];
      } else {
        u = up[succ] == kNone ? kNone : up[up[succ]];
      }
    }
  }
  std::vector<size_t> ends(n, std::string_view::npos);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '{') continue;
    uint32_t end = up[next(i, false)];
    if (end != kNone) ends[i] = end / 2;
  }
  return ends;
}

}  // namespace

std::vector<std::string> scanJSONObjects(std::string_view raw) {
  std::string text = deleteInvisible(raw);
  std::vector<size_t> ends = balancedObjectEnds(text);
  std::vector<std::string> objects;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ends[i] == std::string_view::npos) continue;
    objects.emplace_back(text, i, ends[i] - i);
    i = ends[i] - 1;
  }
  return objects;
}

namespace {

struct payload {
  std::string name;
  Json input;
};

Result<payload> parseToolPayload(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail(Error::invalid("invalid JSON"));
  const Json& obj = *parsed;
  auto name = obj.find("name");
  if (name == obj.end()) return fail(Error::invalid("missing name"));
  if (!name->is_string()) return fail(Error::invalid("name is not a string"));
  std::string trimmed = trim(name->get<std::string>());
  if (trimmed.empty()) return fail(Error::invalid("missing name"));

  auto args = obj.find("arguments");
  if (args != obj.end() && args->is_object()) return payload{trimmed, *args};
  // No usable "arguments": the call's other members are its arguments.
  Json input = Json::object();
  for (const auto& [key, value] : obj.items()) {
    if (key == "name" || key == "arguments" || key == "id" || key == "type") continue;
    input[key] = value;
  }
  return payload{trimmed, std::move(input)};
}

// Closing tags that show an attempt at a call in some other syntax: every
// canonical name of the tool table and every alias of a built-in tool.
std::vector<std::string> closingTagNames() {
  std::vector<std::string> names;
  for (const auto& t : tools::Table()) {
    names.push_back(t.Name);
    std::string lower = toLowerASCII(t.Name);
    std::string bare = lower.starts_with("tarvik_") ? lower.substr(7) : "";
    for (const auto& alias : {lower, bare}) {
      if (!alias.empty() && tools::Normalize(alias) == t.Name && alias != t.Name) {
        names.push_back(alias);
      }
    }
  }
  return names;
}

}  // namespace

Result<std::vector<toolCall>> extractToolCalls(std::string_view reply) {
  std::vector<matchHit> blocks = orderedMatches(reply);
  std::string stripped;
  if (blocks.empty()) {
    if (reply.find(kOpenTag) != std::string_view::npos) {
      return fail(Error::invalid(
          "the tool call block was cut off before its closing tag — the reply appears truncated; "
          "resend one complete tool_call block"));
    }
    stripped = trim(stripTags(reply));
    blocks = bareCalls(stripped);
  }
  if (blocks.empty()) return std::vector<toolCall>{};

  std::vector<toolCall> calls;
  std::vector<std::string> problems;
  for (size_t k = 1; k <= blocks.size(); ++k) {
    std::vector<std::string> objects = scanJSONObjects(blocks[k - 1].payload);
    if (objects.empty()) {
      problems.push_back(fmt::format("call {}: no JSON object found between the tags", k));
      continue;
    }
    bool produced = false;
    for (const auto& object : objects) {
      auto p = parseToolPayload(object);
      if (!p) {
        problems.push_back(fmt::format("call {}: {}", k, p.error().message()));
        continue;
      }
      calls.push_back(toolCall{fmt::format("prompt_{}", calls.size() + 1), std::move(p->name),
                               std::move(p->input)});
      produced = true;
    }
    if (!produced) problems.push_back(fmt::format("call {}: no usable tool call in the block", k));
  }
  if (!calls.empty()) return calls;
  return fail(Error::invalid(joinStrings(problems, "; ")));
}

bool looksLikeBotchedToolCall(std::string_view reply) {
  if (RE2::PartialMatch(piece(reply), foreignCallTag())) return true;
  for (const auto& name : closingTagNames()) {
    if (reply.find("</" + name + ">") != std::string_view::npos) return true;
  }
  return false;
}

std::string toolCatalog(const std::vector<CatalogEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string schema = e.schema.is_object() ? encodeJSON(sortKeysDeep(e.schema)) : "null";
    if (schema.size() > kSchemaLimit) {
      schema = std::string(truncateUTF8(schema, kSchemaLimit - 1)) + "…";
    }
    out += fmt::format("- {}: {}\n  arguments: {}\n", e.name, e.description, schema);
  }
  return out;
}

std::string toolNames() {
  std::vector<std::string> names;
  for (const auto& t : tools::Table()) names.push_back(t.Name);
  return joinStrings(names, ", ");
}

std::string botchedCallNudge() {
  return "Your previous reply tried to call a tool but did not use the required format, so it was "
         "not executed. To call a tool, end your reply with exactly one block of the form: "
         "<tool_call>{\"name\": \"tool_name\", \"arguments\": {...}}</tool_call> (valid JSON on "
         "one "
         "line). Available tools: " +
         toolNames() +
         ". Please resend the tool call using that exact format. If the task is actually done, "
         "simply answer in plain text with no tool_call block.";
}

std::string protocolSection() {
  return fmt::format(
      "# Tool use protocol\n"
      "\n"
      "You control real tools on this computer. To run one, end your reply with exactly one "
      "block of the form:\n"
      "<tool_call>{{\"name\": \"tool_name\", \"arguments\": {{ ... }}}}</tool_call>\n"
      "\n"
      "Rules:\n"
      "- The block holds valid JSON on a single line.\n"
      "- One tool call per reply; wait for its result before you take the next step.\n"
      "- Every call is answered in the form "
      "<tool_result name=\"...\" status=\"ok|error\">output</tool_result>.\n"
      "- Never invent a result, and never write a tool_result yourself.\n"
      "\n"
      "{0} returns one window of a file plus the file's total line count. To read a large file "
      "entirely, call {0} again with an increasing offset until you are past the total; to read "
      "only the second half, start at offset = total/2. Never fall back to {1} just to view a "
      "file.\n"
      "\n"
      "When the task is complete or no tool is needed, answer in plain prose with no tool_call "
      "block.",
      tools::kReadFile, tools::kBash);
}

std::string resultBlock(const toolCall& call, std::string_view result, bool failed) {
  return fmt::format("<tool_result name={} id={} status={}>\n{}\n</tool_result>\n",
                     quote(call.Name), quote(call.ID), quote(failed ? "error" : "ok"),
                     clip(result, kResultClip));
}

std::optional<std::string> compactResultBlocks(std::string_view text, size_t cap,
                                               std::string_view note, size_t& saved) {
  constexpr std::string_view kOpen = "<tool_result name=";
  constexpr std::string_view kClose = "\n</tool_result>\n";
  std::string out;
  saved = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, kOpen.size()) != kOpen) return std::nullopt;
    size_t status = text.find(" status=\"", pos);
    if (status == std::string_view::npos) return std::nullopt;
    size_t headerEnd = text.find("\">\n", status);
    if (headerEnd == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(status + 9, headerEnd - status - 9);
    if (value != "ok" && value != "error") return std::nullopt;
    size_t body = headerEnd + 3;
    // The block ends where the next one (or the text) begins; an output
    // may itself hold the closing tag.
    size_t end = body;
    for (;;) {
      end = text.find(kClose, end);
      if (end == std::string_view::npos) return std::nullopt;
      size_t after = end + kClose.size();
      if (after == text.size() || text.substr(after, kOpen.size()) == kOpen) break;
      ++end;
    }
    std::string_view output = text.substr(body, end - body);
    out.append(text.substr(pos, body - pos));
    if (output.size() > cap) {
      out.append(clip(output, cap)).append(note);
      saved += output.size() - cap;
    } else {
      out.append(output);
    }
    out.append(kClose);
    pos = end + kClose.size();
  }
  if (saved == 0) return std::nullopt;
  return out;
}

std::string unparsableReplyBlock(std::string_view reply, const Error& extractionError,
                                 int unparsableInARow, std::string_view catalog) {
  std::string hint;
  if (reply.find("node -e") != std::string_view::npos ||
      reply.find("python -c") != std::string_view::npos) {
    hint =
        "Inline scripts with nested quotes break JSON. Instead: use Tarvik_Write_File to save a "
        "temp .js/.py file, then run it with Tarvik_Bash.";
  } else if (reply.find("\\\"") == std::string_view::npos) {
    hint =
        "Reply with exactly one <tool_call>{\"name\": ..., \"arguments\": {...}}</tool_call> "
        "block.";
  } else {
    hint =
        "Escape quotes carefully or prefer single quotes inside command strings; simpler commands "
        "parse more reliably.";
  }
  if (unparsableInARow >= 2) {
    hint +=
        "\n\nYour previous calls did not parse. Use the EXACT argument names from these schemas "
        "and do not invent fields:\n";
    hint += catalog;
  }
  return fmt::format(
      "<tool_result status=\"error\">your tool call could not be parsed: {}\nYou wrote:\n{}\n{}"
      "</tool_result>",
      extractionError.message(), clip(reply, kEchoClip), hint);
}

std::string clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return tools::Truncate(text, n) + "\n…[truncated]";
}

}  // namespace tarvik::engine::agent
