// Web search, web fetch (with downloads into the workspace), page text and
// image headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

// Only the decoders of the three formats the tool reads, kept private to
// this file.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/lookup_tools.h"
#include "engine/tools/runner.h"
#include "engine/tools/tool_support.h"
#include "tools/net_helpers.h"
#include "tools/web.h"

namespace tarvik::engine::tools {

namespace {

using std::chrono::seconds;

constexpr size_t kSearchBodyLimit = 1048576;
constexpr size_t kMaxSearchResults = 8;
constexpr size_t kFetchBodyLimit = 20971520;
constexpr size_t kFetchTextLimit = 40000;

// The entities page text decodes; nothing else is touched.
std::string decodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},        {"&gt;", ">"},         {"&quot;", "\""},
      {"&#39;", "'"}, {"&nbsp;", "\u00A0"}, {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"},
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    bool decoded = false;
    for (auto [name, value] : kEntities) {
      if (text.substr(amp).starts_with(name)) {
        out.append(value);
        i = amp + name.size();
        decoded = true;
        break;
      }
    }
    if (!decoded) out.push_back('&');
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> findAllPairs(const re2::RE2& re,
                                                              std::string_view page) {
  std::vector<std::pair<std::string, std::string>> found;
  re2::StringPiece rest(page.data(), page.size());
  std::string a, b;
  while (re2::RE2::FindAndConsume(&rest, re, &a, &b)) found.emplace_back(a, b);
  return found;
}

std::vector<std::string> findAll(const re2::RE2& re, std::string_view page) {
  std::vector<std::string> found;
  re2::StringPiece rest(page.data(), page.size());
  std::string a;
  while (re2::RE2::FindAndConsume(&rest, re, &a)) found.push_back(a);
  return found;
}

// Reads the image header through stb, straight from the file.
struct FileReader {
  int fd;
  bool eof = false;
};
int readCallback(void* user, char* data, int size) {
  auto* r = static_cast<FileReader*>(user);
  ssize_t n;
  do n = ::read(r->fd, data, static_cast<size_t>(size));
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    r->eof = true;
    return 0;
  }
  return static_cast<int>(n);
}
void skipCallback(void* user, int n) {
  ::lseek(static_cast<FileReader*>(user)->fd, n, SEEK_CUR);
}
int eofCallback(void* user) {
  return static_cast<FileReader*>(user)->eof ? 1 : 0;
}

// The format named by the file's first bytes, or "".
std::string_view imageFormat(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.starts_with("\xff\xd8")) return "jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  return "";
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript"})
    text = removeElements(text, name, true, " ");
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = trimView(rest.substr(0, nl));
    if (!line.empty() && !line.starts_with("<!")) {
      std::string plain = collapseSpaces(decodeEntities(stripTags(line, {" ", true})));
      if (!plain.empty()) out.append(plain).push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string webSearch(const Context& ctx, const Json& input) {
  std::string query = hasArg(input, "query") ? trim(textArg(input, "query")) : "";
  if (query.empty()) return "ERROR: missing search query";

  std::string base = searchEngineBase();
  while (base.ends_with('/')) base.pop_back();
  HttpRequest req;
  req.url = base + "/html/?q=" + queryEscape(query);
  req.headers = {{"User-Agent", kWebUserAgent}};
  req.timeout = seconds(20);
  req.maxBodyBytes = kSearchBodyLimit;
  auto resp = httpFetch(ctx, req);
  if (!resp) return "ERROR: web search failed: " + resp.error().message();
  if (resp->status >= 300) return "ERROR: search endpoint returned " + resp->statusLine;

  static const re2::RE2 kLink(
      "<a[^>]+class=\"[^\"]*result__a[^\"]*\"[^>]*href=\"([^\"]*)\"[^>]*>(.*?)</a>");
  static const re2::RE2 kSnippet("<a[^>]+class=\"[^\"]*result__snippet[^\"]*\"[^>]*>(.*?)</a>");
  auto links = findAllPairs(kLink, resp->body);
  if (links.empty()) return "No results for: " + query;
  auto snippets = findAll(kSnippet, resp->body);

  std::string out;
  for (size_t i = 0; i < links.size() && i < kMaxSearchResults; ++i) {
    out += fmt::format("{}. {}\n   {}", i + 1, htmlToText(links[i].second),
                       resolveResultLink(links[i].first, base, true));
    if (i < snippets.size()) out += "\n   " + trim(htmlToText(snippets[i]));
    out += "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string webFetch(const Context& ctx, const Runner& runner, const Json& input) {
  std::string url = hasArg(input, "url") ? trim(textArg(input, "url")) : "";
  if (url.empty()) return "ERROR: missing url";
  auto parts = parseUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return "ERROR: url must be an absolute http(s) URL: " + url;
  }

  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kWebUserAgent}};
  req.timeout = seconds(60);
  req.maxBodyBytes = kFetchBodyLimit;
  req.followRedirects = true;
  auto resp = httpFetch(ctx, req);
  if (!resp) return "ERROR: fetch failed: " + resp.error().message();
  if (resp->status >= 300)
    return fmt::format("ERROR: server returned {} for {}", resp->statusLine, url);

  if (!argMissing(input, "save_to")) {
    std::string saveTo = textArg(input, "save_to");
    auto target = confine(runner, saveTo);
    if (!target) return "ERROR: " + target.error().message();
    if (auto slash = target->rel.rfind('/'); slash != std::string::npos) {
      if (auto made = target->root.makeDirs(target->rel.substr(0, slash), 0755); !made)
        return "ERROR: " + confinedError(made.error(), saveTo).message();
    }
    if (auto written = target->root.writeFile(target->rel, resp->body, false, 0644); !written)
      return "ERROR: " + confinedError(written.error(), saveTo).message();
    return fmt::format("OK: saved {} bytes to {} (HTTP {})", resp->body.size(), target->abs,
                       resp->statusLine);
  }

  std::string type = resp->header("Content-Type");
  if (type.find("html") != std::string::npos)
    return limitText(htmlToText(resp->body), kFetchTextLimit);
  if (isBinary(resp->body)) {
    return fmt::format("Binary content ({}, {} bytes) — use save_to to download it to a file", type,
                       resp->body.size());
  }
  return limitText(resp->body, kFetchTextLimit);
}

std::string imageReader(const Runner& runner, const Json& input) {
  std::string requested = textArg(input, "path");
  auto ws = confine(runner, requested);
  if (!ws) return "ERROR: " + ws.error().message();
  auto opened = ws->root.openFile(ws->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return "ERROR: " + confinedError(opened.error(), requested).message();
  const std::string* path = &ws->abs;
  int fd = opened->release();
  struct stat st;
  std::string error;
  std::string_view format;
  int width = 0, height = 0, channels = 0;
  char head[8] = {};
  ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (::fstat(fd, &st) != 0) {
    error = fmt::format("stat {}: {}", *path, std::strerror(errno));
  } else if (got < 0) {
    error = fmt::format("read {}: {}", *path, std::strerror(errno));
  } else if (format = imageFormat(std::string_view(head, static_cast<size_t>(got)));
             format.empty()) {
    error = "unknown format";
  } else {
    FileReader reader{fd};
    stbi_io_callbacks io{readCallback, skipCallback, eofCallback};
    if (!stbi_info_from_callbacks(&io, &reader, &width, &height, &channels))
      error = stbi_failure_reason();
  }
  ::close(fd);
  if (!error.empty()) return "ERROR: not a readable image (png, jpeg, gif): " + error;
  double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1e6;
  return fmt::format("{}: {} {}x{} ({:.2f} MP, {} bytes)",
                     std::filesystem::path(*path).filename().string(), format, width, height,
                     megapixels, static_cast<int64_t>(st.st_size));
}

}  // namespace tarvik::engine::tools
