// Web search, web fetch (with downloads into the workspace), page text and
// image headers.
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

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

// The two body limits are passed to fetchPage for search pages and fetched pages. kFetchTextLimit
// caps the text handed back, and kMaxSearchResults caps how many hits are listed.
constexpr size_t kSearchBodyLimit = 1048576;
constexpr size_t kMaxSearchResults = 8;
constexpr size_t kFetchBodyLimit = 20971520;
constexpr size_t kFetchTextLimit = 40000;

// Reads the image header through stb, straight from the file.
struct FileReader {
  int fd;
  // This is the position where readCallback reads next; skipCallback moves it without reading.
  uint64_t offset = 0;
  // This is set once a read fails or returns nothing, and eofCallback reports it.
  bool eof = false;
};
int readCallback(void* user, char* data, int size) {
  auto* r = static_cast<FileReader*>(user);
  auto n = readAt(r->fd, data, static_cast<size_t>(size), r->offset, "");
  // A read error and end of file both come back to stb as 0 bytes with eof set.
  if (!n || *n == 0) {
    r->eof = true;
    return 0;
  }
  r->offset += *n;
  return static_cast<int>(*n);
}
void skipCallback(void* user, int n) {
  auto* r = static_cast<FileReader*>(user);
  // A backward skip past the start clamps to 0 instead of wrapping: offset 4 with n = -10 gives 0,
  // and with n = -3 gives 1.
  r->offset = n < 0 && static_cast<uint64_t>(-static_cast<int64_t>(n)) > r->offset
                  ? 0
                  : r->offset + static_cast<uint64_t>(static_cast<int64_t>(n));
}
int eofCallback(void* user) {
  return static_cast<FileReader*>(user)->eof ? 1 : 0;
}

// The format named by the file's first bytes, or "".
std::string_view imageFormat(std::string_view head) {
  // The longest signature tested here is 8 bytes, the size of the head buffer that imageReader
  // reads.
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (head.starts_with("\xff\xd8")) return "jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  return "";
}

}  // namespace

// First drops script, style and noscript elements, then works line by line. Each trimmed,
// non-empty line that does not start with "<!" has its tags stripped, its entities decoded and its
// spaces collapsed. Lines left empty are dropped, and every kept line ends with a newline.
std::string htmlToText(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript"})
    text = removeElements(text, name, true, " ");
  std::string out;
  std::string_view rest = text;
  for (;;) {
    // On the last segment find returns npos, and substr then takes the rest; the break comes only
    // after that segment is processed.
    size_t nl = rest.find('\n');
    std::string_view line = trimView(rest.substr(0, nl));
    if (!line.empty() && !line.starts_with("<!")) {
      std::string plain = collapseSpaces(decodeHtmlEntities(stripTags(line, {" ", true})));
      if (!plain.empty()) out.append(plain).push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

ToolOutput webSearch(const Context& ctx, const Json& input) {
  // hasArg is checked first because textArg returns kNil for an absent query, which would
  // otherwise be searched as text.
  std::string query = hasArg(input, "query") ? trim(textArg(input, "query")) : "";
  if (query.empty()) return toolError("missing search query");

  auto resp = fetchPage(ctx, searchPageUrl(query), {kWebUserAgent, seconds(20), kSearchBodyLimit});
  if (!resp) return toolError("web search failed: " + resp.error().message());
  // A status of 300 or above is reported with its status line and the body is not parsed.
  if (resp->status >= 300) return toolError("search endpoint returned " + resp->statusLine);

  auto hits = parseDDGHTML(resp->body);
  if (hits.empty()) return "No results for: " + query;
  // The list is cut before both the text and the card are built, so both show the same hits.
  if (hits.size() > kMaxSearchResults) hits.resize(kMaxSearchResults);
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    // Each hit reads as "1. Title", then the URL on a line indented three spaces, then the snippet
    // if there is one.
    out += fmt::format("{}. {}\n   {}", i + 1, hits[i].title, hits[i].url);
    if (!hits[i].snippet.empty()) out += "\n   " + hits[i].snippet;
    out += "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  ToolOutput result(std::move(out));
  result.cards.push_back(searchResultsCard(hits));
  return result;
}

ToolOutput webFetch(const Context& ctx, const Runner& runner, const Json& input) {
  // The hasArg check keeps an absent url from becoming the kNil text.
  std::string url = hasArg(input, "url") ? trim(textArg(input, "url")) : "";
  if (url.empty()) return toolError("missing url");
  auto parts = parseUrl(url);
  // The URL is rejected unless it parses with an http or https scheme and a non-empty host.
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return toolError("url must be an absolute http(s) URL: " + url);
  }

  auto resp = fetchPage(ctx, url, {kWebUserAgent, seconds(60), kFetchBodyLimit});
  if (!resp) return toolError("fetch failed: " + resp.error().message());
  if (resp->status >= 300)
    return toolError(fmt::format("server returned {} for {}", resp->statusLine, url));

  // With save_to, the body is written unchanged whatever its type, and only a summary is returned;
  // an empty save_to counts as absent.
  if (!argMissing(input, "save_to")) {
    std::string saveTo = textArg(input, "save_to");
    auto target = confine(runner, saveTo);
    if (!target) return toolError(target.error().message());
    // Parent folders of the relative path are created first with mode 0755; a path without a slash
    // is written straight into the root.
    if (auto slash = target->rel.rfind('/'); slash != std::string::npos) {
      if (auto made = target->root.makeDirs(target->rel.substr(0, slash), 0755); !made)
        return toolError(confinedError(made.error(), saveTo).message());
    }
    if (auto written = target->root.writeFile(target->rel, resp->body, false, 0644); !written)
      return toolError(confinedError(written.error(), saveTo).message());
    return fmt::format("OK: saved {} bytes to {} (HTTP {})", resp->body.size(), target->abs,
                       resp->statusLine);
  }

  std::string type = resp->header("Content-Type");
  // Any Content-Type containing "html" is converted to text before the cap, including xhtml types.
  if (type.find("html") != std::string::npos)
    return limitText(htmlToText(resp->body), kFetchTextLimit);
  // Other bodies are checked for zero bytes; binary content is described instead of returned.
  if (isBinary(resp->body)) {
    return fmt::format("Binary content ({}, {} bytes) — use save_to to download it to a file", type,
                       resp->body.size());
  }
  return limitText(resp->body, kFetchTextLimit);
}

ToolOutput imageReader(const Runner& runner, const Json& input) {
  // There is no presence check, so an absent path reaches confine as the kNil text.
  std::string requested = textArg(input, "path");
  auto ws = confine(runner, requested);
  if (!ws) return toolError(ws.error().message());
  // O_NONBLOCK and O_NOCTTY keep the open from blocking on a FIFO or taking a terminal as the
  // controlling terminal.
  auto opened = ws->root.openFile(ws->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return toolError(confinedError(opened.error(), requested).message());
  const std::string* path = &ws->abs;
  const int fd = opened->get();
  std::string error;
  std::string_view format;
  int width = 0, height = 0, channels = 0;
  char head[8] = {};
  // A file shorter than 8 bytes yields fewer bytes, and got holds the count that is passed to
  // imageFormat.
  auto got = readAt(fd, head, sizeof head, 0, *path);
  auto size = openFileSize(fd, *path);
  // Errors are checked in order (size, then the header read, then the signature), and only the
  // first one is reported.
  if (!size) {
    error = size.error().message();
  } else if (!got) {
    error = got.error().message();
  } else if (format = imageFormat(std::string_view(head, *got)); format.empty()) {
    error = "unknown format";
  } else {
    // The reader starts again at offset 0, and stb reads only as far as the header it needs for
    // the dimensions.
    FileReader reader{fd};
    stbi_io_callbacks io{readCallback, skipCallback, eofCallback};
    if (!stbi_info_from_callbacks(&io, &reader, &width, &height, &channels))
      error = stbi_failure_reason();
  }
  if (!error.empty()) return toolError("not a readable image (png, jpeg, gif): " + error);
  // For example, a 1920x1080 image gives 2.0736, printed as 2.07 MP.
  double megapixels = static_cast<double>(width) * static_cast<double>(height) / 1e6;
  return fmt::format("{}: {} {}x{} ({:.2f} MP, {} bytes)",
                     std::filesystem::path(*path).filename().string(), format, width, height,
                     megapixels, static_cast<int64_t>(*size));
}

}  // namespace tarvik::engine::tools
