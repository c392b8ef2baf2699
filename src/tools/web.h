// Web tools for chat models: search, page text, downloads and remote code
// execution. None keeps state between calls; every function may be called
// from several threads at once.
//
// Deployment settings (see README): "search_base_url", "search_results_page_url",
// "piston_base_url".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_client.h"
#include "records/records.h"

namespace tarvik {

// Scrapes the search engine's HTML results page into at most eight hits, or
// one hit pointing at the ordinary results page when nothing parses.
Result<std::vector<WebSearchResult>> WebSearch(const Context& ctx, std::string_view query);

// The hits of a results page, in page order (no cap): titles and snippets
// as plain text, redirect links resolved; hits without a title or an http(s)
// link are dropped. Both turn paths read search pages through this parser.
std::vector<WebSearchResult> parseDDGHTML(std::string_view page);

// The entities page text decodes (&amp; &lt; &gt; &quot; &#39; &nbsp;
// &mdash; &ndash;); nothing else is touched.
std::string decodeHtmlEntities(std::string_view text);

// The host shown on a search card: the URL without its scheme, cut at the
// next "/".
std::string searchResultHost(std::string_view url);

// The search engine's base URL (deployment setting "search_base_url").
std::string searchEngineBase();

// The target of a result link on the search engine's page: the "uddg" value
// of a redirect link (path "/l/"); other links are kept as they are.
std::string resolveResultLink(std::string_view link, std::string_view searchBase);

// How stripTags treats markup. The defaults drop each tag, every ">" and
// everything after a "<" that never closes; page text puts `tagReplacement`
// where a tag was and keeps a stray "<" or ">" as text.
struct TagStripping {
  std::string_view tagReplacement;
  bool keepStrayBrackets = false;
};
// Strips tags as `how` says and collapses white space.
std::string stripTags(std::string_view text, TagStripping how = {});

// Cuts every element of one tag name with its content: from "<name" (any
// case) up to the closing tag, which must match in case unless `foldClose`.
// Each cut element is replaced by `replacement`. An element that is never
// closed stays, and so does everything after it.
std::string removeElements(std::string_view text, std::string_view name, bool foldClose = false,
                           std::string_view replacement = "");

// The address of the search engine's results page for a query.
std::string searchPageUrl(std::string_view query);

// One GET of a web address for a tool, the one way both turn paths fetch
// pages: this user agent, redirects followed but never from a public
// address into a local or private one, the body cut at maxBytes.
struct PageRequest {
  std::string_view userAgent;
  Clock::duration timeout;
  size_t maxBytes;
};
Result<HttpResponse> fetchPage(const Context& ctx, std::string_view url, const PageRequest& how);

// The visible text of a web page, at most 50000 bytes plus "…". Redirects
// from a public address to a local or private one are refused.
Result<std::string> WebFetch(const Context& ctx, std::string_view url);

// Fetches a file as a file card. It is saved in the workspace (or its
// subfolder `path`), or without a workspace in the private generated
// folder, streamed through a temporary file. A file of the same name is
// never replaced: the next free name ("report (1).pdf") is used, and the
// card names it. Failing to save, or a body over 100 MiB, fails the call and
// leaves no file. Redirects into local addresses are refused as in WebFetch.
Result<GeneratedFile> DownloadFile(const Context& ctx, std::string_view workspace,
                                   std::string_view url, std::string_view filename,
                                   std::string_view path);

// The outcome of a remote code run. On failure `error` is set and
// `errorText` holds the text meant for the page.
struct CodeRun {
  std::string language;
  std::string output;
  int exitCode = 0;
  std::string errorText;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs a snippet on the code-execution service (own 30 s time-out; not
// cancellable by a caller).
CodeRun RunCode(std::string_view code, std::string_view language, std::string_view version);

// The language name sent to the service and the source file's extension.
std::string normalizeCodeLanguage(std::string_view language);
std::string codeFileExtension(std::string_view normalizedLanguage);

}  // namespace tarvik
