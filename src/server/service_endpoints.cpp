// /api/download, /api/search, /api/music, /api/tts and /api/update: thin
// layers over the tools.

#include <optional>

#include "core/appdir.h"
#include "core/confined_fs.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "server/delivered_files.h"
#include "server/endpoints.h"
#include "tools/media.h"
#include "tools/speech.h"
#include "tools/update.h"
#include "tools/web.h"

namespace tarvik {

namespace {

// The last element of a name written with either separator; trailing
// separators do not count ("notes/" is "notes").
std::string lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // "dir\\file.txt" has its last separator at index 3 and yields "file.txt". A name made only of
  // separators ends up empty.
  auto p = name.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

// Saves a file into the user's Downloads folder. The bytes come either from a delivered file named
// by fileId or from the body's content, which may be a data URI. The name is cut down to its last
// element and checked, and the file is published under it.
ApiResponse download(const ApiRequest& req) {
  std::string filename, content, mime = "text/plain", fileId;
  bool isDataUri = false;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("filename", filename);
        f.get("content", content);
        f.get("mime", mime);
        f.get("isDataUri", isDataUri);
        f.get("fileId", fileId);
      }))
    return jsonError(400, "invalid body");
  // A file card's file is copied on this side by its identifier; the page
  // never holds its bytes.
  std::optional<std::string> source;
  // A fileId takes precedence over any content in the body. An unknown identifier gives 404.
  if (!fileId.empty()) {
    source = deliveredFilePath(fileId);
    if (!source) return jsonError(404, "file not found");
    // When no filename is given, the delivered file's own last path element is used.
    if (filename.empty()) filename = lastElement(*source);
  } else if (content.empty() || filename.empty()) {
    return jsonError(400, "filename and content required");
  }
  std::string bytes;
  if (!source) {
    bytes = content;
    // Content is decoded only when the flag is set and it really starts with "data:". Otherwise it
    // is saved exactly as sent.
    if (isDataUri && content.starts_with("data:")) {
      auto comma = content.find(',');
      if (comma == std::string::npos) return jsonError(400, "invalid data URI content");
      // Everything after the first comma is the payload. In "data:text/plain;base64,PAYLOAD", the
      // media type part is skipped and only PAYLOAD is trimmed and base64-decoded.
      auto decoded = base64Decode(trim(std::string_view(content).substr(comma + 1)));
      if (!decoded) return jsonError(400, "invalid data URI content");
      bytes = std::move(*decoded);
    }
  }
  // Any folders in the name are dropped: "../x.txt" becomes "x.txt". But "sub/.." becomes "..",
  // which is refused below.
  std::string name = lastElement(filename);
  // "." or ".." would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..")
    return jsonError(400, "filename and content required");
  if (auto st = checkPathText(name); !st) return jsonError(400, st.error().message());

  const std::string dir = getDownloadsDir();
  // The Downloads folder is opened as a descriptor and held by UniqueFd, which closes it on every
  // return path below.
  auto dirFd = openFolder(dir);
  if (!dirFd) return jsonError(500, "failed to save file: " + dirFd.error().message());
  UniqueFd folder(*dirFd);
  // The bytes go into a pending file in that folder first and only receive the user's name at
  // publish.
  auto file = PendingFile::create(folder.get(), dir, ".download");
  if (!file) return jsonError(500, "failed to save file: " + file.error().message());
  // A delivered file is copied from its path, while body content is written from memory.
  Status written = source ? file->appendFileContents(*source) : file->append(bytes);
  if (!written) return jsonError(500, "failed to save file: " + written.error().message());
  // The user's own files in Downloads are never replaced.
  auto used = file->publish(name, 0644);
  if (!used) return jsonError(500, "failed to save file: " + used.error().message());
  // The reply is built from the name publish actually used, which can differ from the name that
  // was asked for.
  const std::string path = joinPath(dir, *used);
  return writeJSON(200, jsonMap({{"ok", true}, {"path", path}}));
}

ApiResponse search(const ApiRequest& req) {
  std::string query;
  int64_t count = 0;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("query", query);
        f.get("count", count);
      }))
    return jsonError(400, "invalid body");
  // A search failure becomes a 500 carrying the tool's message.
  auto hits = WebSearch(req.ctx, query);
  if (!hits) return jsonError(500, hits.error().message());
  // Starting from an empty array means no hits give "results":[] rather than null.
  Json results = Json::array();
  for (auto& h : *hits)
    results.push_back(jsonMap({{"title", h.title},
                               {"url", h.url},
                               {"snippet", h.snippet},
                               {"host", searchResultHost(h.url)}}));
  return writeJSON(200, jsonMap({{"results", results}}));
}

ApiResponse music(const ApiRequest& req) {
  std::string prompt;
  bool instrumental = false;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("prompt", prompt);
        f.get("instrumental", instrumental);
      }))
    return jsonError(400, "invalid body");
  // A prompt of only spaces counts as missing.
  if (isBlank(prompt)) return jsonError(400, "prompt required");
  auto url = GenerateMusic(req.ctx, prompt, instrumental);
  // Generation failures answer 200 with ok false and the message, so the page reads the outcome
  // from "ok", not from the status.
  if (!url) return writeJSON(200, jsonMap({{"ok", false}, {"error", url.error().message()}}));
  return writeJSON(200, jsonMap({{"ok", true}, {"audio_url", *url}, {"title", prompt}}));
}

ApiResponse tts(const ApiRequest& req) {
  std::string text, voice;
  if (!readBodyFields(req, [&](JsonFields& f) {
        f.get("text", text);
        f.get("voice", voice);
      }))
    return jsonError(400, "invalid body");
  if (isBlank(text)) return jsonError(400, "text required");
  // The speech tool returns audio as a data URI, which is unpacked here into raw bytes.
  auto audio = generateAudio(req.ctx, text, voice, true);
  // A failure from the speech service is reported as 502, while a malformed answer from the tool
  // gives 500 below.
  if (!audio) return jsonError(502, audio.error().message());
  std::string_view uri = *audio;
  if (!uri.starts_with("data:")) return jsonError(500, "unexpected audio format");
  auto comma = uri.find(',');
  if (comma == std::string_view::npos) return jsonError(500, "invalid audio data URI");
  auto semi = uri.find(';');
  // The media type runs from index 5 (after "data:") to a ';' that comes before the comma, or to
  // the comma itself. In "data:audio/mpeg;base64,..." the ';' is at 15, so substr(5, 10) gives
  // "audio/mpeg".
  std::string mediaType(
      uri.substr(5, (semi != std::string_view::npos && semi < comma ? semi : comma) - 5));
  auto bytes = base64Decode(uri.substr(comma + 1));
  if (!bytes) return jsonError(500, "audio decode failed");
  // The answer is raw audio, not JSON. Its content type comes from the data URI, and no-cache is
  // set on it.
  ApiResponse r;
  r.contentType = mediaType;
  r.headers = {{"Cache-Control", "no-cache"}};
  r.body = std::move(*bytes);
  return r;
}

}  // namespace

// The services argument is not used; these endpoints depend only on the request and its context.
void registerServiceEndpoints(Router& router, const ApiServices&) {
  router.add("/api/download", download);
  router.add("/api/search", search);
  router.add("/api/music", music);
  router.add("/api/tts", tts);
  // The update check always answers 200, and any failure travels inside its JSON.
  router.add("/api/update",
             [](const ApiRequest& req) { return writeJSON(200, toJson(checkUpdate(req.ctx))); });
}

}  // namespace tarvik
