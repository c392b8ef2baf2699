/*
 * Implements HTTP-side text and byte helpers: percent and query unescaping, URL splitting through
 * the curl URL handle API reached via httpModule(), media-type and disposition parsing, content
 * sniffing, path-element extraction and a multipart body builder. The media-type parser runs small
 * tokenizers over a shrinking string_view, keeps starred parameters apart while scanning and
 * merges them into the result afterwards. Sniffing tries HTML and XML on the whitespace-trimmed
 * prefix, then binary signatures, then MP4, then later signatures, then a control-byte scan, so
 * the order of these steps and of each table decides overlaps. MultipartForm grows body_ with each
 * add call, and finish() appends the closing boundary without changing that state.
 */
#include "tools/net_helpers.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.h"
#include "core/http_module.h"
#include "core/text.h"

namespace tarvik {

namespace {

// Gives the value 0 to 15 of one hex digit in either case, or -1, which the caller treats as a
// malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte and, only when plusIsSpace, each '+' into a space; every other byte
// is copied. With plusIsSpace, "a+b%2F" becomes "a b/". Fails at the first '%' not followed by two
// hex digits, as in "%4", "%zz" or a trailing "%".
Result<std::string> percentUnescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Each digit is bounds-checked on its own, so a short tail yields -1 instead of a read past
      // the view.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // The quoted excerpt is at most three bytes and stops at the end of the input, so "100%"
        // reports just "%".
        return fail("invalid URL escape " + quote(s.substr(i, std::min<size_t>(3, s.size() - i))),
                    ErrorKind::kInvalid);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just used; the loop's ++i then moves to the byte after them.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// --- media type parameters ---

bool isSpecial(char c) {
  // The '\0' test is needed because strchr also finds the set's terminator, which would make NUL
  // count as special.
  return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c);
}

// Token bytes are printable ASCII above space, minus the specials; controls, space, DEL and bytes
// from 0x80 end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return !isSpecial(c);
}

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// Returns the longest token prefix, possibly empty, and advances s past it; callers treat an empty
// token as a parse error.
std::string_view consumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string. False when malformed. In a quoted string a
// backslash escapes only a special character; before anything else it is a
// literal backslash, as in unescaped Windows paths ("C:\dev\a.txt").
bool consumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view tok = consumeToken(s);
    out = std::string(tok);
    return !tok.empty();
  }
  out.clear();
  // Scans from index 1, past the opening quote. s is advanced only when the closing quote is
  // found; on failure the caller rejects the whole header.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // For a\;c the backslash before ';' is dropped, giving a;c. For C:\dev the backslash stays
    // because 'd' is not special.
    if (c == '\\' && i + 1 < s.size() && isSpecial(s[i + 1])) {
      out.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      return false;
    } else {
      out.push_back(c);
    }
  }
  return false;  // no closing quote
}

// charset'lang'%XX-value; only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
  // Splits on the first two apostrophes: the charset before the first, a language between them
  // that is ignored, and the percent-encoded value after the second. "utf-8'en'caf%C3%A9.csv"
  // yields "café.csv".
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerASCII(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  // '+' stays literal here, unlike in queries. A broken escape gives nullopt, so the caller keeps
  // whatever plain value it has.
  auto dec = percentUnescape(v.substr(b + 1), false);
  if (!dec) return std::nullopt;
  return *dec;
}

// --- sniffing ---

bool isWS(unsigned char b) {
  // The sniffing whitespace set is tab, LF, FF, CR and space; vertical tab is not in it.
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool hasPrefix(std::string_view d, std::string_view p) {
  // substr clamps to the data's length, so data shorter than p compares unequal instead of
  // throwing.
  return d.substr(0, p.size()) == p;
}

// Each data byte is ANDed with its mask byte before being compared with the pattern, so a zero
// mask byte accepts any value there. Data shorter than the pattern never matches.
bool maskedMatch(std::string_view d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

// Matches case-insensitively only where the signature has an uppercase letter, by clearing bit
// 0x20 of the data byte; other signature bytes must match exactly. The byte after the signature
// must be a space or '>', so "<p>" matches "<P" but "<pre>" does not, and data ending right after
// the tag never matches.
bool htmlMatch(std::string_view d, std::string_view sig) {
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    auto b = static_cast<unsigned char>(sig[i]);
    auto db = static_cast<unsigned char>(d[i]);
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  char next = d[sig.size()];
  return next == ' ' || next == '>';
}

bool mp4Match(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes, read big-endian, give the size of the leading box; 00 00 00 18 gives 24.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                 (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie inside the data, which is at most 512 bytes here, and its size must be
  // a multiple of four.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Four-byte slots follow "ftyp": the one at offset 8, the one at 12 (skipped), then the rest up
  // to the box size. A slot starting "mp4" matches; in a 24-byte box whose offset 8 holds "mp42"
  // it does.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// One signature row: pat is compared with the start of the data, through mask when mask is not
// empty, and type is the answer on a match.
struct Sig {
  std::string_view pat, mask;  // empty mask: exact prefix
  const char* type;
};

// Tried in order after the HTML and XML checks; the first matching row wins. Masked rows use zero
// mask bytes to accept any value at those offsets.
const Sig kBinarySigs[] = {
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "", "image/png"},
    {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view kEotPat =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr std::string_view kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// Tried only after kBinarySigs and the MP4 test fail, so an earlier row wins any overlap.
const Sig kLateSigs[] = {
    {"\x1A\x45\xDF\xA3"sv, "", "video/webm"},
    {kEotPat, kEotMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    {"PK\x03\x04"sv, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "", "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "", "application/wasm"},
};

// An empty mask selects a plain prefix test; otherwise the masked comparison runs over the
// pattern's length.
bool sigMatch(std::string_view d, const Sig& s) {
  return s.mask.empty() ? hasPrefix(d, s.pat) : maskedMatch(d, s.mask, s.pat);
}

// Matched through htmlMatch against the data with leading whitespace removed, so letters match in
// any case.
const char* const kHtmlSigs[] = {"<!DOCTYPE HTML",
                                 "<HTML",
                                 "<HEAD",
                                 "<SCRIPT",
                                 "<IFRAME",
                                 "<H1",
                                 "<DIV",
                                 "<FONT",
                                 "<TABLE",
                                 "<A",
                                 "<STYLE",
                                 "<TITLE",
                                 "<B",
                                 "<BODY",
                                 "<BR",
                                 "<P",
                                 "<!--"};

}  // namespace

std::string dataURI(std::string_view mediaType, std::string_view bytes) {
  return "data:" + std::string(mediaType) + ";base64," + base64Encode(bytes);
}

Result<std::string> queryUnescape(std::string_view s) {
  return percentUnescape(s, true);
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  // Walks the '&'-separated pairs left to right. It returns at the first pair whose unescaped name
  // equals key and whose value unescapes. With key "uddg", "kh=1&uddg=x+y&uddg=second" gives "x
  // y".
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The last pair has no '&'; emptying rawQuery ends the loop after it.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = queryUnescape(pair.substr(0, eq));
    // A pair whose name fails to unescape or differs is skipped. A matching pair with a broken
    // value also falls through and the scan goes on, so "uddg=%zz&uddg=ok" yields "ok".
    if (!name || *name != key) continue;
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return "";
}

std::string UrlParts::origin() const {
  std::string out = scheme + "://" + host;
  // The port is added only when curl reports one, so a port absent from the URL stays absent.
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<UrlParts> parseUrl(std::string_view url, std::string_view base) {
  // The curl functions come through the HttpModuleApi table; when it cannot be obtained, its error
  // is passed on.
  auto curl = httpModule();
  if (!curl) return fail(curl.error());
  const HttpModuleApi& c = **curl;
  // url_cleanup releases the handle on every return path.
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(c.url(), c.url_cleanup);
  if (!h) return fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it was not built to support.
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  // Setting the base first and the reference second makes curl resolve the reference against the
  // base. Without a base, url must be absolute, so "example.com/page" fails.
  if (!base.empty() &&
      c.url_set(h.get(), CURLUPART_URL, std::string(base).c_str(), kFlags) != CURLUE_OK) {
    return fail("invalid base URL " + quote(base), ErrorKind::kInvalid);
  }
  if (CURLUcode rc = c.url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), kFlags);
      rc != CURLUE_OK) {
    return fail(fmt::format("parse {}: {}", quote(url), c.url_strerror(rc)), ErrorKind::kInvalid);
  }
  // Fetches one part as a string, "" when the part is absent or the call fails. Any text curl
  // returned is released with c.free.
  auto part = [&h, &c](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (c.url_get(h.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    c.free(text);
    return out;
  };
  UrlParts parts;
  // Only the scheme is lower-cased; host, path and query are kept as curl returns them.
  parts.scheme = toLowerASCII(part(CURLUPART_SCHEME));
  parts.host = part(CURLUPART_HOST);
  parts.port = part(CURLUPART_PORT);
  parts.path = part(CURLUPART_PATH);
  parts.query = part(CURLUPART_QUERY);
  return parts;
}

Result<MediaType> parseMediaType(std::string_view header) {
  MediaType mt;
  // The base value ends at the first ';' or at the end of the header; everything from that ';' on
  // is parameter text.
  size_t semi = header.find(';');
  std::string_view base = trimView(header.substr(0, semi));
  {
    std::string_view rest = base;
    // A type/subtype or a bare disposition token.
    std::string_view major = consumeToken(rest);
    if (major.empty()) return fail("mime: no media type", ErrorKind::kInvalid);
    if (!rest.empty()) {
      if (rest[0] != '/') return fail("mime: expected token after slash", ErrorKind::kInvalid);
      rest.remove_prefix(1);
      if (consumeToken(rest).empty() || !rest.empty())
        return fail("mime: expected token after slash", ErrorKind::kInvalid);
    }
  }
  mt.value = toLowerASCII(base);
  if (semi == std::string_view::npos) return mt;

  // Starred parameters, keyed first by the name before the '*', then by the full key: "filename*0"
  // and "filename*" both land under "filename".
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::string_view v = header.substr(semi);
  for (;;) {
    v = skipSpace(v);
    if (v.empty()) break;
    if (v[0] != ';') return fail("mime: invalid media parameter", ErrorKind::kInvalid);
    v.remove_prefix(1);
    v = skipSpace(v);
    // A trailing semicolon ends the list without error, as in "text/html; charset=UTF-8;".
    if (v.empty()) break;  // a trailing semicolon
    std::string key = toLowerASCII(consumeToken(v));
    v = skipSpace(v);
    if (key.empty() || v.empty() || v[0] != '=')
      return fail("mime: invalid media parameter", ErrorKind::kInvalid);
    v.remove_prefix(1);
    v = skipSpace(v);
    std::string value;
    if (!consumeValue(v, value)) return fail("mime: invalid media parameter", ErrorKind::kInvalid);
    auto star = key.find('*');
    std::map<std::string, std::string>& target =
        star == std::string::npos ? mt.params : continued[key.substr(0, star)];
    // Duplicates are checked within each target map. "filename" and "filename*" may both appear,
    // but a second "filename" fails.
    if (!target.emplace(key, value).second)
      return fail("mime: duplicate parameter name", ErrorKind::kInvalid);
  }
  for (auto& [name, pieces] : continued) {
    // An extended name* value wins over numbered pieces. If its charset is not understood or its
    // escapes break, nothing is stored, and a plain name=value, if any, stays.
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (auto dec = decodeExtended(it->second)) mt.params[name] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Joins name*0, name*1, and so on until an index is missing in both forms, so a gap ends the
    // join. Plain pieces are used as they are; starred ones are percent-decoded, and only piece 0
    // carries the charset'lang' prefix. "filename*0*=UTF-8''%C3%A9t%C3%A9; filename*1=".txt""
    // gives "été.txt".
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        // A starred piece that fails to decode adds nothing but still counts as present, so the
        // join continues.
        if (auto dec = decodeExtended(it->second)) joined += *dec;
      } else if (auto dec = percentUnescape(it->second, false)) {
        joined += *dec;
      }
    }
    // Joined pieces replace a plain value of the same name.
    if (valid) mt.params[name] = joined;
  }
  return mt;
}

std::string sniffContentType(std::string_view data) {
  // Only the first 512 bytes take part in any check.
  data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);
  for (const char* sig : kHtmlSigs)
    if (htmlMatch(trimmed, sig)) return "text/html; charset=utf-8";
  if (hasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  for (const Sig& s : kBinarySigs)
    if (sigMatch(data, s)) return s.type;
  if (mp4Match(data)) return "video/mp4";
  for (const Sig& s : kLateSigs)
    if (sigMatch(data, s)) return s.type;
  // Any control byte other than tab, LF, FF, CR and ESC marks the data as binary. Empty data
  // reaches the text/plain answer.
  for (unsigned char b : trimmed) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string lastPathElement(std::string_view name) {
  // Trailing separators do not count: "notes/" is "notes".
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Both separators count, so "..\..\evil.txt" gives "evil.txt".
  size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  last = trimView(last);
  // Rejects names that point at the current or parent directory, e.g. "dir/../" once its trailing
  // '/' is removed.
  if (last.empty() || last == "." || last == "..") return "";
  return std::string(last);
}

// Unlike parseUrl it takes no base, so only absolute URLs give a path, and every failure returns
// "". CURLU_URLDECODE decodes %XX, so "/a%20b.txt" becomes "/a b.txt".
std::string urlPath(std::string_view url) {
  auto curl = httpModule();
  if (!curl) return "";
  const HttpModuleApi& c = **curl;
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(c.url(), c.url_cleanup);
  if (!h) return "";
  std::string u(url);
  if (c.url_set(h.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  char* path = nullptr;
  if (c.url_get(h.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return "";
  std::string out(path);
  c.free(path);
  return out;
}

namespace {

// Puts a backslash before each backslash and double quote, so a name cannot end its quoted header
// parameter early; audio".wav is written as audio\".wav.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The boundary is the hex of 30 random bytes, 60 characters. If randomBytes fails, a fixed 30-byte
// filler is encoded instead.
MultipartForm::MultipartForm() {
  auto r = randomBytes(30);
  boundary_ = hexEncode(r ? *r : std::string(30, '\x5a'));
}

void MultipartForm::addFile(std::string_view field, std::string_view filename,
                            std::string_view bytes) {
  // The first part starts with "--boundary". Later parts put CRLF first, because the previous
  // part's content is written without a trailing line break.
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(field) + "\"; filename=\"" +
           escapeQuotes(filename) + "\"\r\n";
  body_ += "Content-Type: application/octet-stream\r\n\r\n";
  body_.append(bytes);
}

void MultipartForm::addField(std::string_view name, std::string_view value) {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
  body_.append(value);
}

std::string MultipartForm::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Closes with "--boundary--" and CRLF; an empty form yields just that delimiter. The method is
// const, so more parts can be added and finish called again.
std::string MultipartForm::finish() const {
  return body_ + (body_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
}

}  // namespace tarvik
