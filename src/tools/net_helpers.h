// Small HTTP-adjacent helpers shared by the web, media and speech tools:
// data URIs, query unescaping, media-type parameters (Content-Disposition
// included), content sniffing, URL path names and multipart forms.
// All functions are pure and safe to call from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarvik {

// "data:" + type + ";base64," + standard Base64 of bytes.
std::string dataURI(std::string_view mediaType, std::string_view bytes);

// Undoes query escaping: "+" is a space, %XX a byte. A "%" not followed by
// two hex digits is an error.
Result<std::string> queryUnescape(std::string_view s);

// The first value of `key` in a raw query ("a=1&b=x+y"), unescaped; "" when
// absent. Pairs whose escapes are broken are passed over.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// The parts of a URL; path and query stay escaped, the scheme is lower-cased.
struct UrlParts {
  std::string scheme;
  std::string host;  // without user info or port
  std::string port;  // as written; "" when absent
  std::string path;
  std::string query;  // without "?"
  // scheme://host[:port]
  std::string origin() const;
};
// Parses an absolute URL of any scheme, or a reference ("/l/?q=1",
// "//host/p") resolved against the absolute URL `base`.
Result<UrlParts> parseUrl(std::string_view url, std::string_view base = "");

// A media type or disposition with its parameters. Parameter names are
// lower-cased; the extended form name*=charset'lang'value (RFC 2231/5987,
// UTF-8 and US-ASCII) and numbered continuations are decoded and win over the
// plain name=value.
struct MediaType {
  std::string value;  // lower-cased, "attachment" or "text/html"
  std::map<std::string, std::string> params;
};
Result<MediaType> parseMediaType(std::string_view header);

// The media type of some content by the standard sniffing rules (the first
// 512 bytes; "application/octet-stream" when nothing fits), parameters
// included, e.g. "text/html; charset=utf-8".
std::string sniffContentType(std::string_view data);

// The last element of a name or path, with "/" and "\" both taken as
// separators and trailing separators ignored ("a/b/" is "b"); empty when it
// is not a usable file name ("", ".", "..", only separators).
std::string lastPathElement(std::string_view name);

// The decoded path of an absolute URL, or "" when it does not parse.
std::string urlPath(std::string_view url);

// A multipart/form-data body written in order. Not thread-safe.
class MultipartForm {
 public:
  // Uses a random boundary.
  MultipartForm();
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}
  void addFile(std::string_view field, std::string_view filename, std::string_view bytes);
  void addField(std::string_view name, std::string_view value);
  // "multipart/form-data; boundary=...".
  std::string contentType() const;
  // The body with its closing boundary.
  std::string finish() const;
  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace tarvik
