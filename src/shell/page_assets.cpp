/*
 * Maps a page path to an embedded file's bytes and a content type chosen from its extension. The
 * data are views into embeddedPageFiles(). When the build has no bundle, only the index path
 * answers, with a built-in placeholder page.
 */
#include "shell/page_assets.h"

#include <string>

namespace tarvik {

namespace {

constexpr std::string_view kPlaceholder = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tarvik Ai</title>
<style>body{background:rgb(18,4,6);color:#ffe9ea;font-family:sans-serif;display:grid;place-items:center;height:100vh;margin:0}</style>
</head><body><main><h1>Tarvik Ai</h1><p>The page bundle was not built into this program. The API is available under /api/.</p></main></body></html>
)";

// Uses the text after the last dot. A path without one, such as "/LICENSE", gets "". The
// comparison is case-sensitive, so "/logo.PNG" also falls through to application/octet-stream.
std::string_view contentTypeFor(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<PageAsset> findPageAsset(std::string_view path) {
  // Both "" and "/" become "/index.html". Any other path must equal an embedded path exactly, with
  // no decoding or normalising.
  if (path.empty() || path == "/") path = "/index.html";
  const auto& files = embeddedPageFiles();
  if (files.empty()) {
    if (path == "/index.html") return PageAsset{kPlaceholder, "text/html; charset=utf-8"};
    return std::nullopt;
  }
  // Linear scan; the first matching path wins.
  for (auto& f : files)
    if (f.path == path) return PageAsset{f.data, contentTypeFor(path)};
  return std::nullopt;
}

}  // namespace tarvik
