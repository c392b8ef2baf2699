// /api/download, /api/search, /api/music, /api/tts and /api/update: thin
// layers over the tools.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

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

std::string getDownloadsDir() {
  std::error_code ec;
  if (const char* up = std::getenv("USERPROFILE"); up && *up) {
    std::string d = joinPath(up, "Downloads");
    if (std::filesystem::is_directory(d, ec)) return d;
  }
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR");
      x && *x && std::filesystem::is_directory(x, ec))
    return x;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".";
  std::string d = joinPath(home, "Downloads");
  (void)makeDirs(d, 0755);
  return d;
}

namespace {

// The last element of a name written with either separator; trailing
// separators do not count ("notes/" is "notes").
std::string lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto p = name.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

// Writes everything to `fd`; errno tells a failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies a delivered file to `out`. The source is opened without following
// a final link and must be a regular file.
Status copyFileTo(const std::string& source, int out) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(Error::io("open " + source + ": " + std::strerror(errno)));
  UniqueFd held(in);
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Error::io(source + " is not a regular file"));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 ||
        !writeAll(out, std::string_view(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)))))
      return fail(Error::io("copy " + source + ": " + std::strerror(errno)));
    if (n == 0) return {};
  }
}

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
  if (!fileId.empty()) {
    source = deliveredFilePath(fileId);
    if (!source) return jsonError(404, "file not found");
    if (filename.empty()) filename = lastElement(*source);
  } else if (content.empty() || filename.empty()) {
    return jsonError(400, "filename and content required");
  }
  std::string bytes;
  if (!source) {
    bytes = content;
    if (isDataUri && content.starts_with("data:")) {
      auto comma = content.find(',');
      if (comma == std::string::npos) return jsonError(400, "invalid data URI content");
      auto decoded = base64Decode(trim(std::string_view(content).substr(comma + 1)));
      if (!decoded) return jsonError(400, "invalid data URI content");
      bytes = std::move(*decoded);
    }
  }
  std::string name = lastElement(filename);
  // "." or ".." would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..")
    return jsonError(400, "filename and content required");
  if (auto st = checkPathText(name); !st) return jsonError(400, st.error().message());

  const std::string dir = getDownloadsDir();
  auto dirFd = openFolder(dir);
  if (!dirFd) return jsonError(500, "failed to save file: " + dirFd.error().message());
  UniqueFd folder(*dirFd);
  auto tmp = createTempFileIn(folder.get(), ".download", dir);
  if (!tmp) return jsonError(500, "failed to save file: " + tmp.error().message());
  Status written = source ? copyFileTo(*source, tmp->fd) : Status{};
  if (written && !source && !writeAll(tmp->fd, bytes))
    written = fail(Error::io("write " + joinPath(dir, tmp->name) + ": " + std::strerror(errno)));
  if (::close(tmp->fd) != 0 && written)
    written = fail(Error::io("close " + joinPath(dir, tmp->name) + ": " + std::strerror(errno)));
  if (!written) {
    ::unlinkat(folder.get(), tmp->name.c_str(), 0);
    return jsonError(500, "failed to save file: " + written.error().message());
  }
  // The user's own files in Downloads are never replaced.
  auto used = publishWithoutReplacing(folder.get(), dir, tmp->name, name, 0644);
  if (!used) return jsonError(500, "failed to save file: " + used.error().message());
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
  auto hits = WebSearch(req.ctx, query);
  if (!hits) return jsonError(500, hits.error().message());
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
  if (isBlank(prompt)) return jsonError(400, "prompt required");
  auto url = GenerateMusic(req.ctx, prompt, instrumental);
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
  auto audio = generateAudio(req.ctx, text, voice, true);
  if (!audio) return jsonError(502, audio.error().message());
  std::string_view uri = *audio;
  if (!uri.starts_with("data:")) return jsonError(500, "unexpected audio format");
  auto comma = uri.find(',');
  if (comma == std::string_view::npos) return jsonError(500, "invalid audio data URI");
  auto semi = uri.find(';');
  std::string mediaType(
      uri.substr(5, (semi != std::string_view::npos && semi < comma ? semi : comma) - 5));
  auto bytes = base64Decode(uri.substr(comma + 1));
  if (!bytes) return jsonError(500, "audio decode failed");
  ApiResponse r;
  r.contentType = mediaType;
  r.headers = {{"Cache-Control", "no-cache"}};
  r.body = std::move(*bytes);
  return r;
}

}  // namespace

void registerServiceEndpoints(Router& router, const ApiServices&) {
  router.add("/api/download", download);
  router.add("/api/search", search);
  router.add("/api/music", music);
  router.add("/api/tts", tts);
  router.add("/api/update",
             [](const ApiRequest& req) { return writeJSON(200, toJson(checkUpdate(req.ctx))); });
}

}  // namespace tarvik
