// /api/title and /api/history.
#include "core/appdir.h"
#include "core/files.h"
#include "core/text.h"
#include "engine/secrets/secrets.h"
#include "server/endpoints.h"

namespace tarvik {

// Removes each span from a case-insensitive "<think" up to the next "</think>" (8 bytes, hence the
// +8); an opening tag with no close drops everything from it to the end, and the loop repeats
// until no opening tag is left.
std::string stripThinkTags(std::string_view in) {
  std::string s(in);
  for (;;) {
    size_t open = findFold(s, "<think");
    if (open == std::string::npos) return s;
    size_t close = findFold(s, "</think>", open);
    if (close == std::string::npos) return s.substr(0, open);
    s.erase(open, close + 8 - open);
  }
}

// Whole fenced blocks go first, and a fence with no partner cuts the text at it. Inline backtick
// spans go next, pair by pair, and a lone backtick is kept. Then the characters # * > _ are
// dropped and runs of spaces are collapsed.
std::string stripMarkdown(std::string_view in) {
  std::string s(in);
  for (;;) {
    size_t a = s.find("```");
    if (a == std::string::npos) break;
    size_t b = s.find("```", a + 3);
    if (b == std::string::npos) {
      s.resize(a);
      break;
    }
    s.erase(a, b + 3 - a);
  }
  for (;;) {
    size_t a = s.find('`');
    if (a == std::string::npos) break;
    size_t b = s.find('`', a + 1);
    if (b == std::string::npos) break;
    s.erase(a, b + 1 - a);
  }
  std::erase_if(s, [](char c) { return c == '#' || c == '*' || c == '>' || c == '_'; });
  return collapseSpaces(s);
}

std::string makeTitle(std::string_view userText, std::string_view aiText) {
  std::string u = trim(userText);
  std::string source = u;
  // Only user text under 20 bytes can count as a greeting, and the check is a prefix match. So
  // "hey, weather?" matches, and a title is then taken from the model's answer: its first line up
  // to the first period, if that is 3 to 60 bytes, else "Greeting".
  if (u.size() < 20) {
    std::string lower = toLowerASCII(u);
    bool greeting = false;
    for (const char* g : {"hi", "hello", "hey", "yo", "sup", "salam", "hello there", "hey there"})
      greeting = greeting || lower.starts_with(g);
    if (greeting) {
      source = "Greeting";
      std::string a = trim(stripThinkTags(aiText));
      if (a.size() > 10) {
        std::string line = a.substr(0, a.find('\n'));
        std::string first = trim(line.substr(0, line.find('.')));
        if (first.size() >= 3 && first.size() <= 60) source = first;
      }
    }
  }
  std::string t = stripMarkdown(source);
  // A title over 50 bytes is cut at the last space among its first 47 bytes if that space is at
  // byte 21 or later, else at 47, and then gets the ellipsis. For example, a 70-byte title whose
  // last such space is at byte 40 becomes 40 bytes plus "…".
  if (t.size() > 50) {
    std::string_view head(t.data(), 47);
    size_t sp = head.rfind(' ');
    size_t cut = (sp != std::string_view::npos && sp >= 21) ? sp : 47;
    // Never leave half a character before the mark.
    t = std::string(truncateUTF8(t, cut)) + "…";
  }
  // Text left with under 2 bytes (for example, input that was all markdown) falls back to "New
  // chat".
  if (t.size() < 2) return "New chat";
  return t;
}

namespace {

ApiResponse title(const ApiRequest& req) {
  std::string user, ai;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("userText", user);
        f.get("aiText", ai);
      }))
    return jsonError(400, "invalid body");
  return writeJSON(200, jsonMap({{"title", makeTitle(user, ai)}}));
}

// On GET, the stored file is returned verbatim as a JSON string under "data", or as null when it
// can't be read. On POST, the given text replaces the file whole.
ApiResponse history(const ApiRequest& req) {
  std::string path = FilePath("chat-history.json");
  if (req.method == "GET") {
    auto text = readFile(path);
    if (!text) return writeJSON(200, jsonMap({{"data", nullptr}}));
    return writeJSON(200, jsonMap({{"data", *text}}));
  }
  if (req.method == "POST") {
    std::string data;
    if (!readBodyFields(req, [&](JsonFields& f) { f.get("data", data); }))
      return jsonError(400, "invalid body");
    // The app directory is created first so that the atomic write has somewhere to put its file.
    if (auto st = makeDirs(AppDir(), 0755); !st) return jsonError(500, st.error().message());
    // The conversations are the user's own: readable by the owner only, and
    // no credential kept in them (an error text may have quoted one).
    if (auto st = writeFileAtomic(path, engine::secrets::Redact(data), 0600); !st)
      return jsonError(500, st.error().message());
    return writeJSON(200, jsonMap({{"ok", true}}));
  }
  return jsonError(405, "method not allowed");
}

}  // namespace

void registerUtilityEndpoints(Router& router, const ApiServices&) {
  router.add("/api/title", title);
  router.add("/api/history", history);
}

}  // namespace tarvik
