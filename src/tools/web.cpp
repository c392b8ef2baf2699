/*
 * Implements the web tools: searching through a scraped HTML results page, fetching a page as
 * plain text, downloading a file into the workspace or a private folder, and running code on a
 * remote execution service. WebSearch builds its address with searchPageUrl, fetches it with
 * fetchPage and parses the hits with parseDDGHTML, which relies on stripTags, decodeHtmlEntities
 * and resolveResultLink. WebFetch shares fetchPage, then cleans the page with removeElements and
 * stripTags. Service addresses come from deployment settings with public defaults, and each body
 * is read under a fixed size limit.
 */
#include "tools/web.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/deployment.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "tools/documents.h"
#include "tools/net_helpers.h"
#include "tools/workspace.h"

namespace tarvik {

namespace {

using std::chrono::seconds;

// The browser-like agent is sent for searches and page fetches; the short product agent is sent
// for downloads and the code service.
constexpr const char* kBrowserUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvikAi/2.5";
constexpr const char* kProductUA = "TarvikAi/2.5";

// Byte caps are 1 MiB for the search page, 512000 for a fetched page, 100 MiB for a download and
// 512 KiB for the code service's reply. kPageTextLimit caps the text WebFetch returns, and
// kMaxHits caps the hits WebSearch keeps.
constexpr size_t kSearchBodyLimit = 1048576;
constexpr size_t kFetchBodyLimit = 512000;
constexpr size_t kPageTextLimit = 50000;
constexpr size_t kDownloadLimit = 104857600;
constexpr size_t kPistonBodyLimit = 524288;
constexpr size_t kMaxHits = 8;

// The page a user is sent to when scraping finds no hits.
std::string searchResultsPage() {
  return deploymentSetting("search_results_page_url", "https://duckduckgo.com/");
}
std::string pistonBase() {
  return deploymentSetting("piston_base_url", "https://emkc.org");
}

// Drops every trailing slash, so an appended path starts with exactly one: "base//" gives "base".
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string withScheme(std::string_view url) {
  std::string u = trim(url);
  if (u.starts_with("http://") || u.starts_with("https://")) return u;
  return "https://" + u;
}

}  // namespace

std::string searchEngineBase() {
  return deploymentSetting("search_base_url", "https://html.duckduckgo.com");
}

// The link is resolved against the search base. Only links whose path starts with "/l/" and that
// carry a non-empty "uddg" value are replaced; every other link comes back unchanged.
std::string resolveResultLink(std::string_view link, std::string_view searchBase) {
  if (auto u = parseUrl(link, searchBase); u && u->path.starts_with("/l/")) {
    // Only the "uddg" value: the redirector's own parameters follow it.
    std::string target = queryValue(u->query, "uddg");
    if (!target.empty()) return target;
  }
  return std::string(link);
}

// Each "<...>" becomes how.tagReplacement. Outside tags, a stray '>' is dropped unless
// keepStrayBrackets is set. An unclosed '<' ends the scan, and what follows it is kept only with
// keepStrayBrackets. Spaces are collapsed last, so with replacement " " the text "a<b>c" gives "a
// c".
std::string stripTags(std::string_view text, TagStripping how) {
  std::string out;
  out.reserve(text.size());
  auto keep = [&](std::string_view plain) {
    // void(...) lets the lambda return early while still returning void.
    if (how.keepStrayBrackets) return void(out.append(plain));
    for (char c : plain)
      if (c != '>') out.push_back(c);
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    keep(text.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      if (how.keepStrayBrackets) out.append(text.substr(lt));
      break;
    }
    out.append(how.tagReplacement);
    i = gt + 1;
  }
  return collapseSpaces(out);
}

// Cuts each run from an opening "<name" to the next closing tag, content included, and puts
// replacement in its place. foldClose chooses findFold over exact find for the closing tag. An
// element with no closing tag stops the scan and stays in the output, along with everything after
// it.
std::string removeElements(std::string_view text, std::string_view name, bool foldClose,
                           std::string_view replacement) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t start = findFold(text, open, pos);
    if (start == std::string_view::npos) break;
    size_t end = foldClose ? findFold(text, close, start) : text.find(close, start);
    if (end == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos)).append(replacement);
    pos = end + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string searchResultHost(std::string_view url) {
  auto p = url.find("://");
  if (p != std::string_view::npos) url = url.substr(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

// Decodes only these eight entities, in one pass; any other '&' is kept as is. Decoded text is not
// scanned again, so "&amp;lt;" yields "&lt;", not "<".
std::string decodeHtmlEntities(std::string_view text) {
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

// Scans for "result__a" markers. A hit's link is the next href value and its title the text up to
// "</a>". Its snippet is the text after a "result__snippet" marker, up to that element's "</a>". A
// missing piece ends the whole scan but keeps the hits already found. Tags are stripped before
// entities are decoded, so an encoded "&lt;b&gt;" survives as text.
std::vector<WebSearchResult> parseDDGHTML(std::string_view page) {
  std::vector<WebSearchResult> hits;
  const std::string base = searchEngineBase();
  auto plain = [](std::string_view markup) {
    return collapseSpaces(decodeHtmlEntities(stripTags(markup)));
  };
  size_t cursor = 0;
  for (;;) {
    size_t a = page.find("result__a", cursor);
    if (a == std::string_view::npos) break;
    size_t href = page.find("href=\"", a);
    if (href == std::string_view::npos) break;
    // 6 skips the six characters of href=".
    size_t linkStart = href + 6;
    size_t linkEnd = page.find('"', linkStart);
    if (linkEnd == std::string_view::npos) break;
    std::string url = resolveResultLink(page.substr(linkStart, linkEnd - linkStart), base);

    size_t gt = page.find('>', linkEnd);
    if (gt == std::string_view::npos) break;
    size_t titleEnd = page.find("</a>", gt + 1);
    if (titleEnd == std::string_view::npos) break;
    std::string title = plain(page.substr(gt + 1, titleEnd - gt - 1));
    // Later searches start past this title, so its markers are not read twice.
    cursor = titleEnd;

    // A hit's snippet lies before the next hit's link; a hit without one
    // must not take its neighbour's.
    size_t nextHit = page.find("result__a", cursor);
    std::string snippet;
    size_t sn = page.find("result__snippet", cursor);
    // When there is no later hit, nextHit is npos and any later snippet marker counts.
    if (sn != std::string_view::npos && sn < nextHit) {
      size_t sgt = page.find('>', sn);
      if (sgt != std::string_view::npos) {
        size_t send = page.find("</a>", sgt + 1);
        if (send != std::string_view::npos) snippet = plain(page.substr(sgt + 1, send - sgt - 1));
      }
    }
    // Hits with a blank title, or with a link not starting with "http" (such as a relative link
    // left unresolved), are dropped.
    if (!isBlank(title) && url.starts_with("http"))
      hits.push_back({std::move(title), std::move(url), std::move(snippet)});
  }
  return hits;
}

std::string searchPageUrl(std::string_view query) {
  // The query is trimmed and escaped into the q parameter of the "/html/" path.
  return trimSlashes(searchEngineBase()) + "/html/?q=" + queryEscape(trim(query));
}

// The status is not checked here; each caller decides what a non-success response means. how
// carries the user agent, the timeout and the body cap.
Result<HttpResponse> fetchPage(const Context& ctx, std::string_view url, const PageRequest& how) {
  HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"User-Agent", std::string(how.userAgent)}};
  req.timeout = how.timeout;
  req.maxBodyBytes = how.maxBytes;
  // A hostile page must not steer the model into local services.
  req.refusePrivateRedirects = true;
  return httpFetch(ctx, req);
}

// A blank query is refused. The body is parsed whatever its status. Hits beyond kMaxHits are cut
// to the first eight, and no hits gives one placeholder hit pointing at the results page, so a
// success always carries at least one hit.
Result<std::vector<WebSearchResult>> WebSearch(const Context& ctx, std::string_view query) {
  std::string q = trim(query);
  if (q.empty()) return fail("empty query", ErrorKind::kInvalid);
  auto resp = fetchPage(ctx, searchPageUrl(q), {kBrowserUA, seconds(15), kSearchBodyLimit});
  if (!resp) return fail(resp.error());
  auto hits = parseDDGHTML(resp->body);
  if (!hits.empty()) {
    if (hits.size() > kMaxHits) hits.resize(kMaxHits);
    return hits;
  }
  return std::vector<WebSearchResult>{{
      "Search the web for: " + q,
      searchResultsPage() + "?q=" + queryEscape(q),
      "No instant results were returned. Open this URL to see full results.",
  }};
}

Result<std::string> WebFetch(const Context& ctx, std::string_view url) {
  if (isBlank(url)) return fail("empty url", ErrorKind::kInvalid);
  // A bare host gets https; the fetch has 30 s and a body cap of 512000 bytes.
  auto resp = fetchPage(ctx, withScheme(url), {kBrowserUA, seconds(30), kFetchBodyLimit});
  if (!resp) return fail(resp.error());
  if (!resp->ok()) return fail("HTTP " + resp->statusLine, ErrorKind::kHttp);
  std::string text = std::move(resp->body);
  // Scripts, styles, noscript blocks and svg are cut out before tags are stripped, so their
  // contents never become page text.
  for (std::string_view name : {"script", "style", "noscript", "svg"})
    text = removeElements(text, name);
  text = collapseSpaces(stripTags(text));
  // Text beyond kPageTextLimit is cut and marked with "…".
  return truncateWithMark(text, kPageTextLimit, "…");
}

Result<GeneratedFile> DownloadFile(const Context& ctx, std::string_view workspace,
                                   std::string_view url, std::string_view filename,
                                   std::string_view path) {
  if (isBlank(url)) return fail("empty URL", ErrorKind::kInvalid);
  // The folder comes first: the body streams into it, and a download that
  // cannot be kept anywhere is a failure, not a card without a file. In the
  // workspace it is confined like any model path and held open, so the
  // files below are made in that very folder.
  UniqueFd dirFd;
  std::string dir;
  // With no workspace, the file goes to the private generated folder and is later published with
  // mode 0600 rather than 0644.
  if (!isBlank(workspace)) {
    auto folder = OpenWorkspaceFolder(workspace, path);
    if (!folder) return fail(folder.error());
    dirFd = std::move(folder->fd);
    dir = std::move(folder->path);
  } else {
    auto priv = privateGeneratedFolder();
    if (!priv) return fail(priv.error());
    auto fd = openFolder(*priv);
    if (!fd) return fail(fd.error());
    dirFd = UniqueFd(*fd);
    dir = *priv;
  }

  HttpRequest req;
  req.url = withScheme(url);
  // No body cap is set on the request; the size limit is enforced while streaming below.
  req.headers = {{"User-Agent", kProductUA}};
  req.timeout = seconds(60);
  req.refusePrivateRedirects = true;
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(Error::wrap("download failed", stream.error()));
  const HttpResponse& head = (*stream)->response();
  if (!head.ok()) return fail("download returned " + head.statusLine, ErrorKind::kHttp);

  // The body goes to a temporary file beside its target, so memory stays
  // bounded and nothing half-written ever carries the file's name.
  auto tmp = createTempFileIn(dirFd.get(), ".download", dir);
  if (!tmp) return fail(tmp.error());
  bool kept = false;
  // Runs on every return once the temp file exists: it closes the descriptor if still open and
  // unlinks the file unless kept is set. It is declared after tmp, so it is destroyed first and
  // its references stay valid.
  struct Cleanup {
    int dir;
    TempFileIn& t;
    bool& kept;
    ~Cleanup() {
      if (t.fd >= 0) ::close(t.fd);
      if (!kept) ::unlinkat(dir, t.name.c_str(), 0);
    }
  } cleanup{dirFd.get(), *tmp, kept};
  auto writeError = [&](int err) {
    return fail(
        Error::io(fmt::format("write {}: {}", joinPath(dir, tmp->name), std::strerror(err))));
  };

  std::string sniffHead;  // the first bytes, for content sniffing
  uint64_t total = 0;
  for (;;) {
    auto chunk = (*stream)->readChunk();
    // A failed read keeps the error's kind but not its text.
    if (!chunk) return fail("failed to read downloaded file", chunk.error().kind());
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    total += (*chunk)->size();
    // The running total is checked before the chunk is written, so nothing past the limit reaches
    // disk, and Cleanup removes what did.
    if (total > kDownloadLimit) {
      return fail(fmt::format("file is larger than the download limit of {} bytes (100 MiB); "
                              "nothing was saved",
                              kDownloadLimit),
                  ErrorKind::kTooLarge);
    }
    std::string_view data = **chunk;
    // Keeps up to 512 bytes across chunks, for sniffing when the server sends no Content-Type.
    if (sniffHead.size() < 512) sniffHead += data.substr(0, 512 - sniffHead.size());
    // write may take only part of the data or be interrupted; the loop retries until the whole
    // chunk is written.
    while (!data.empty()) {
      ssize_t n = ::write(tmp->fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return writeError(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A body of zero bytes is a failure, and Cleanup removes the empty temp file.
  if (total == 0) return fail("downloaded file is empty");
  // Small files also travel inline for the page to show, read back from
  // the file just written; big ones are fetched by reference.
  std::string small;
  // pread reads at explicit offsets, so the write position need not be reset; a zero return means
  // the file holds less than was written.
  if (total <= kMaxDataUriBytes) {
    small.resize(total);
    size_t got = 0;
    while (got < small.size()) {
      ssize_t n = ::pread(tmp->fd, small.data() + got, small.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return fail(Error::io(fmt::format("read back {}: {}", joinPath(dir, tmp->name),
                                          n < 0 ? std::strerror(errno) : "file shrank")));
      got += static_cast<size_t>(n);
    }
  }
  // Taking the descriptor out of tmp stops Cleanup from closing it again. fsync runs before
  // publishing so the named file's data is already on disk.
  int fd = std::exchange(tmp->fd, -1);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return writeError(err);
  }
  if (::close(fd) != 0) return writeError(errno);

  // Name order: the caller's filename, then the filename parameter of Content-Disposition, then
  // the last element of the URL path, else "downloaded-file".
  std::string name = lastPathElement(filename);
  if (name.empty()) {
    if (auto cd = parseMediaType(head.header("Content-Disposition")))
      if (auto it = cd->params.find("filename"); it != cd->params.end())
        name = lastPathElement(it->second);
  }
  if (name.empty()) {
    // A URL path ending in "/" names a folder, not a file.
    std::string urlName = urlPath(req.url);
    if (!urlName.ends_with('/')) name = lastPathElement(urlName);
  }
  // "." and ".." name folders; a NUL or an overlong name cannot be created.
  if (name == "." || name == ".." || !checkPathText(name)) name.clear();
  if (name.empty()) name = "downloaded-file";

  std::string type = head.header("Content-Type");
  if (type.empty()) type = sniffContentType(sniffHead);
  // Media-type parameters are dropped: "text/csv; charset=utf-8" becomes "text/csv".
  type = type.substr(0, type.find(';'));

  // Never over a file that is already there: the user did not name it.
  auto saved =
      publishWithoutReplacing(dirFd.get(), dir, tmp->name, name, isBlank(workspace) ? 0600 : 0644);
  kept = true;  // published, or already removed by the call
  if (!saved) return fail(saved.error());

  GeneratedFile file;
  file.kind = "file";
  // The card takes the name the publishing call returned, not name itself.
  file.name = *saved;
  file.size = static_cast<int64_t>(total);
  file.absPath = joinPath(dir, *saved);
  // Only small files get a data URI, built from the copy read back above.
  if (total <= kMaxDataUriBytes) {
    file.dataUri = dataURI(type, small);
  }
  return file;
}

// Maps exact lower-case aliases to the service's language names. An empty language means python;
// anything else passes through unchanged, case included.
std::string normalizeCodeLanguage(std::string_view language) {
  if (language.empty() || language == "py" || language == "py3") return "python";
  if (language == "sh" || language == "zsh" || language == "shell") return "bash";
  if (language == "ts") return "typescript";
  if (language == "cs") return "csharp";
  if (language == "js" || language == "node") return "javascript";
  if (language == "golang") return "go";
  return std::string(language);
}

// Looks up normalized names only: "c++" gives "cpp", while an alias such as "py" or any unknown
// name gives "txt".
std::string codeFileExtension(std::string_view lang) {
  static const std::pair<std::string_view, std::string_view> kExt[] = {
      {"c", "c"},       {"go", "go"},         {"c++", "cpp"},       {"lua", "lua"},
      {"php", "php"},   {"ruby", "rb"},       {"bash", "sh"},       {"rust", "rs"},
      {"java", "java"}, {"swift", "swift"},   {"csharp", "cs"},     {"kotlin", "kt"},
      {"python", "py"}, {"javascript", "js"}, {"typescript", "ts"},
  };
  for (auto& [l, e] : kExt)
    if (l == lang) return std::string(e);
  return "txt";
}

// Posts one file, main.<extension>, with empty stdin, compile and run limits of 10 s and 5 s
// (given in ms) and memory limits of 0. The request runs under a background context with a 30 s
// timeout rather than under a caller's context. Failures set both error and errorText; for a bad
// status, errorText adds the status line and the body cut to 300 with a mark.
CodeRun RunCode(std::string_view code, std::string_view language, std::string_view version) {
  CodeRun run;
  auto failWith = [&run](Error e, std::string text) {
    run.error = std::move(e);
    run.errorText = std::move(text);
    return run;
  };
  if (isBlank(code)) return failWith(Error::invalid("no code provided"), "no code provided");

  std::string lang = normalizeCodeLanguage(language);
  Json body = {
      {"language", lang},
      {"version", std::string(version)},
      {"files", Json::array({Json{{"name", "main." + codeFileExtension(lang)},
                                  {"content", std::string(code)}}})},
      {"stdin", ""},
      {"args", Json::array()},
      {"compile_timeout", 10000},
      {"run_timeout", 5000},
      {"compile_memory_limit", 0},
      {"run_memory_limit", 0},
  };
  HttpRequest req;
  req.method = "POST";
  req.url = trimSlashes(pistonBase()) + "/api/v1/piston/execute";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", kProductUA}};
  req.body = encodeJSON(body);
  req.timeout = seconds(30);
  req.maxBodyBytes = kPistonBodyLimit;
  auto resp = httpFetch(Context::background(), req);
  if (!resp) {
    Error e = Error::wrap("code execution service unreachable", resp.error());
    return failWith(e, e.message());
  }
  if (!resp->ok()) {
    return failWith(Error(fmt::format("piston returned {}", resp->status), ErrorKind::kHttp),
                    fmt::format("piston returned {}: {}", resp->statusLine,
                                truncateWithMark(resp->body, 300, "…")));
  }
  auto parsed = parseJSON(resp->body);
  if (!parsed || !parsed->is_object()) {
    Error cause = parsed ? Error("response is not an object") : parsed.error();
    return failWith(Error::wrap("failed to parse piston response", cause),
                    "failed to parse piston response");
  }
  const Json& j = *parsed;
  // Missing or non-object sections read as empty objects, and a missing or non-integer exit code
  // reads as 0.
  auto section = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : Json::object();
  };
  auto code_of = [](const Json& s) {
    auto it = s.find("code");
    return it != s.end() && it->is_number_integer() ? it->get<int>() : 0;
  };
  Json compile = section("compile"), runSec = section("run");
  // A section adds its label, stdout and stderr only when either of them is non-empty.
  auto appendSection = [&run](const char* label, const Json& s) {
    std::string out = jsonText(s, "stdout"), err = jsonText(s, "stderr");
    if (out.empty() && err.empty()) return;
    run.output += label;
    if (!out.empty()) run.output += out + "\n";
    if (!err.empty()) run.output += err + "\n";
  };
  appendSection("[compile]\n", compile);
  appendSection("[run]\n", runSec);
  // With no section output, the run's combined output is used, then the top-level message.
  if (run.output.empty()) run.output = jsonText(runSec, "output");
  if (run.output.empty()) run.output = jsonText(j, "message");
  run.language = jsonText(j, "language");
  int runCode = code_of(runSec), compileCode = code_of(compile);
  // The run's exit code wins unless it is 0; otherwise the compile code is used. For example,
  // compile code 1 with run code 0 gives 1.
  run.exitCode = runCode != 0 ? runCode : compileCode;
  return run;
}

}  // namespace tarvik
