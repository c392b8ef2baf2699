#include "tools/documents.h"

#include <zip.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include <fribidi.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/module.h"
#include "core/text.h"
#include "tools/pdf_module.h"
#include "tools/workspace.h"

namespace tarvik {

namespace {

// Paragraphs of a trimmed text with CR LF taken as LF.
std::vector<std::string> paragraphs(std::string_view text) {
  return splitString(replaceAll(trim(text), "\r\n", "\n"), "\n");
}

// Builds an archive in memory with libzip.
class ZipBuilder {
 public:
  ZipBuilder() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_) {
      // The archive must not free the buffer on close: we read it afterwards.
      zip_source_keep(source_);
      archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
      if (!archive_) zip_source_free(source_);  // drops the open's reference
    }
  }
  ~ZipBuilder() {
    if (archive_) zip_discard(archive_);
    if (source_) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // `data` must stay alive until finish().
  Status add(const std::string& name, std::string_view data) {
    if (!archive_) return failure("create");
    zip_source_t* s = zip_source_buffer(archive_, data.data(), data.size(), 0);
    if (!s) return failure("add " + name);
    zip_int64_t idx = zip_file_add(archive_, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(s);
      return failure("add " + name);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0)
      return failure("compress " + name);
    // No modification time: the archive depends on its content only.
    if (zip_file_set_dostime(archive_, i, 0, 0, 0) != 0) return failure("time " + name);
    ++members_;
    return {};
  }

  Result<std::string> finish() {
    if (!archive_) return failure("create");
    if (members_ == 0) {
      // libzip writes nothing for an archive without members; an empty ZIP
      // is just the end-of-central-directory record.
      return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    if (zip_close(archive_) != 0) return failure("close");
    archive_ = nullptr;
    zip_stat_t st;
    if (zip_source_stat(source_, &st) != 0 || zip_source_open(source_) != 0) {
      return failure("read back");
    }
    std::string out(static_cast<size_t>(st.size), '\0');
    zip_int64_t n = zip_source_read(source_, out.data(), out.size());
    zip_source_close(source_);
    if (n < 0 || static_cast<size_t>(n) != out.size()) return failure("read back");
    return out;
  }

 private:
  std::unexpected<Error> failure(const std::string& what) {
    const char* detail = archive_ ? zip_strerror(archive_) : zip_error_strerror(&error_);
    return fail(Error::io("zip " + what + ": " + detail));
  }
  zip_error_t error_;
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  int members_ = 0;
};

bool csvNeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  char32_t cp = 0;
  size_t n = decodeUTF8(f, 0, &cp);
  return n > 0 && isUnicodeSpace(cp);
}

void appendCSVRecord(std::string& out, const std::vector<std::string>& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) out += ',';
    const std::string& f = record[i];
    if (!csvNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') {
        out += "\"\"";
      } else if (c == '\n') {
        out += "\r\n";
      } else if (c != '\r') {
        out += c;
      }
    }
    out += '"';
  }
  out += "\r\n";
}

constexpr std::string_view kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

}  // namespace

namespace {

// Text Pango can take: valid UTF-8 without control characters other than
// tab and line feed; CR LF pairs and lone CRs end lines.
std::string layoutText(std::string_view text) {
  std::string t = replaceAll(replaceAll(toValidUTF8(text), "\r\n", "\n"), "\r", "\n");
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\t') continue;
    if (u == 0x7f) continue;
    out += c;
  }
  return out;
}

// Layout time grows faster than linearly with the length of a paragraph, so
// very long ones are laid out in pieces cut at a space (or, without one, at
// a character boundary).
std::vector<std::string_view> layoutPieces(std::string_view para) {
  constexpr size_t kPiece = 16384;
  std::vector<std::string_view> out;
  while (para.size() > kPiece) {
    size_t cut = para.rfind(' ', kPiece);
    if (cut == std::string_view::npos || cut == 0) cut = truncateUTF8(para, kPiece).size();
    if (cut == 0) cut = kPiece;
    out.push_back(para.substr(0, cut));
    para.remove_prefix(cut);
    while (!para.empty() && para.front() == ' ') para.remove_prefix(1);
  }
  out.push_back(para);
  return out;
}

}  // namespace

Result<std::string> GeneratePDFFile(std::string_view title, std::string_view content) {
  static const auto entry = loadModuleEntry(kPdfModuleName, kPdfModuleEntry, "the PDF module");
  if (!entry) return fail(Error::io("pdf: " + entry.error().message()));
  // One layout per paragraph (as the other writers see them: trimmed, one
  // per line feed) keeps the work linear in the length of the text.
  std::vector<std::string> pieces;
  for (const auto& para : paragraphs(layoutText(content))) {
    for (std::string_view piece : layoutPieces(para)) pieces.emplace_back(piece);
  }
  std::string titleText = layoutText(title);
  std::string pdf, error;
  PdfRenderCall call;
  call.title = titleText;
  call.pieces = &pieces;
  call.linesPerPage = kPdfLinesPerPage;
  call.pdf = &pdf;
  call.error = &error;
  if (reinterpret_cast<PdfModuleEntry>(*entry)(&call) != 0)
    return fail(Error::io(error.empty() ? "pdf: the PDF module refused the call" : error));
  return pdf;
}

std::string xmlEscape(std::string_view text) {
  std::string s = replaceAll(text, "&", "&amp;");
  s = replaceAll(s, "<", "&lt;");
  s = replaceAll(s, ">", "&gt;");
  s = replaceAll(s, "\"", "&quot;");
  s = replaceAll(s, "'", "&apos;");
  // Characters XML 1.0 does not allow would make the part ill-formed, and
  // Word refuses the whole file for one of them.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUTF8(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // an invalid byte: U+FFFD
      ++i;
      continue;
    }
    bool allowed =
        cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (allowed) out.append(s, i, n);
    i += n;
  }
  return out;
}

bool isRightToLeft(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUTF8(text, i, &cp);
    i += n ? n : 1;
    if (n == 0) continue;
    FriBidiCharType t = fribidi_get_bidi_type(static_cast<FriBidiChar>(cp));
    if (FRIBIDI_IS_STRONG(t)) return FRIBIDI_IS_RTL(t);
  }
  return false;
}

namespace {

// The inside of one run: tabs and line breaks left inside a paragraph become
// Word's own elements, the rest is text.
std::string runContent(std::string_view line) {
  std::string out = R"(<w:t xml:space="preserve">)";
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != '\t' && line[i] != '\r') continue;
    out += xmlEscape(line.substr(start, i - start));
    if (i < line.size()) {
      out += "</w:t>";
      out += line[i] == '\t' ? "<w:tab/>" : "<w:br/>";
      out += R"(<w:t xml:space="preserve">)";
    }
    start = i + 1;
  }
  return out + "</w:t>";
}

// One paragraph; right-to-left text (Persian, Arabic, Hebrew) is marked so
// that Word lays it out from the right.
std::string docxParagraph(std::string_view text, std::string_view runProps) {
  const bool rtl = isRightToLeft(text);
  std::string rPr = std::string(runProps) + (rtl ? "<w:rtl/>" : "");
  std::string p = "<w:p>";
  if (rtl || !runProps.empty()) {
    p += "<w:pPr>";
    if (rtl) p += "<w:bidi/>";
    if (!rPr.empty()) p += "<w:rPr>" + rPr + "</w:rPr>";
    p += "</w:pPr>";
  }
  p += "<w:r>";
  if (!rPr.empty()) p += "<w:rPr>" + rPr + "</w:rPr>";
  return p + runContent(text) + "</w:r></w:p>";
}

}  // namespace

Result<std::string> GenerateDocxFile(std::string_view title, std::string_view content) {
  std::string doc(kXmlDecl);
  doc +=
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  if (!isBlank(title)) doc += docxParagraph(title, R"(<w:b/><w:sz w:val="32"/>)");
  for (const auto& line : paragraphs(content)) doc += docxParagraph(line, "");
  doc += "</w:body></w:document>";

  const std::string types =
      std::string(kXmlDecl) +
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)";
  const std::string rels =
      std::string(kXmlDecl) +
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";

  ZipBuilder zip;
  if (auto s = zip.add("[Content_Types].xml", types); !s) return fail(s.error());
  if (auto s = zip.add("_rels/.rels", rels); !s) return fail(s.error());
  if (auto s = zip.add("word/document.xml", doc); !s) return fail(s.error());
  return zip.finish();
}

Result<std::string> GenerateCSVFile(const std::vector<std::string>& headers,
                                    const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  if (!headers.empty()) appendCSVRecord(out, headers);
  for (const auto& row : rows) appendCSVRecord(out, row);
  if (out.empty()) return fail(Error::invalid("no rows to write"));
  return out;
}

std::vector<std::string> zipMemberNames(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    // A safe relative name: either separator, no drive, root, "." or ".."
    // parts, so that unpacking cannot write outside its folder.
    std::vector<std::string> parts;
    for (auto& part : splitString(replaceAll(trim(e.name), "\\", "/"), "/")) {
      if (part.empty() || part == "." || part == "..") continue;
      if (parts.empty() && part.size() == 2 && part[1] == ':' &&
          std::isalpha(static_cast<unsigned char>(part[0])))
        continue;
      parts.push_back(part);
    }
    std::string name = joinStrings(parts, "/");
    if (name.empty()) {
      names.emplace_back();
      continue;
    }
    // A second member of the same name is kept under the next free one.
    const std::string folder = parts.size() > 1 ? name.substr(0, name.rfind('/') + 1) : "";
    std::string unique = name;
    for (int n = 1; taken.count(unique); ++n) unique = folder + numberedName(parts.back(), n);
    taken.insert(unique);
    names.push_back(unique);
  }
  return names;
}

Result<std::string> GenerateZipFile(const std::vector<ZipEntry>& entries) {
  ZipBuilder zip;
  const auto names = zipMemberNames(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (names[i].empty()) continue;
    if (auto s = zip.add(names[i], entries[i].content); !s) return fail(s.error());
  }
  auto bytes = zip.finish();
  if (bytes && bytes->empty()) return fail(Error::invalid("no files to zip"));
  return bytes;
}

Result<std::string> privateGeneratedFolder() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  std::string folder = joinPath(ec ? "/tmp" : tmp.string(), "tarvik-generated");
  // The temporary folder is shared: a folder of that name made by someone
  // else, or a link planted there, must not receive the user's files.
  if (auto st = makePrivateFolder(folder); !st) return fail(st.error());
  return folder;
}

Result<GeneratedFile> saveGeneratedFile(std::string_view workspace, std::string_view name,
                                        std::string_view mediaType, std::string_view bytes) {
  // "report\0.pdf" would be saved as "report" and the card would name a file
  // that is not there.
  if (auto st = checkPathText(name); !st) return fail(st.error());
  GeneratedFile f;
  f.kind = "file";
  f.name = std::string(name);
  f.size = static_cast<int64_t>(bytes.size());
  if (!bytes.empty() && bytes.size() <= kMaxDataUriBytes) {
    f.dataUri = "data:" + std::string(mediaType) + ";base64," + base64Encode(bytes);
  }
  if (!isBlank(workspace)) {
    // Confined like any model path: a "generated" link leading out of the
    // workspace is refused.
    auto saved = SaveIntoWorkspace(workspace, "generated", f.name, bytes);
    if (!saved) return fail(saved.error());
    f.path = "generated/" + f.name;
    f.absPath = *saved;
    return f;
  }
  auto folder = privateGeneratedFolder();
  if (!folder) return fail(folder.error());
  std::string abs = joinPath(*folder, f.name);
  if (auto s = writeFileAtomic(abs, bytes, 0600); !s) return fail(s.error());
  f.absPath = abs;
  return f;
}

}  // namespace tarvik
