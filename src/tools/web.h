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
#include "records/records.h"

namespace tarvik {

// Scrapes the search engine's HTML results page into at most eight hits, or
// one hit pointing at the ordinary results page when nothing parses.
Result<std::vector<WebSearchResult>> WebSearch(const Context& ctx, std::string_view query);

// The hits of a results page, in page order (no cap).
std::vector<WebSearchResult> parseDDGHTML(std::string_view page);

// The host shown on a search card: the URL without its scheme, cut at the
// next "/".
std::string searchResultHost(std::string_view url);

// Drops everything between "<" and ">" and collapses white space.
std::string stripTags(std::string_view text);

// The visible text of a web page, at most 50000 bytes plus "…".
Result<std::string> WebFetch(const Context& ctx, std::string_view url);

// Fetches a file as a file card; when `workspace` is set it is also saved
// there (or in the subfolder `path`). Saving problems never fail the call.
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
