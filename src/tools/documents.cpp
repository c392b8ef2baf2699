#include "tools/documents.h"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "tools/workspace.h"

namespace tarvik {

namespace {

// Words separated by runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = decodeUTF8(s, i, &cp);
    bool space = n > 0 && isUnicodeSpace(cp);
    if (n == 0) n = 1;
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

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
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) != 0) return failure("compress " + name);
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

std::vector<std::string> wrapText(std::string_view text, int width) {
  if (width < 1) width = 80;
  const auto w = static_cast<size_t>(width);
  std::vector<std::string> lines;
  for (const auto& para : paragraphs(text)) {
    auto words = fields(para);
    if (words.empty()) {
      lines.emplace_back();
      continue;
    }
    std::string cur;
    for (std::string_view word : words) {
      if (!cur.empty() && cur.size() + 1 + word.size() > w) {
        lines.push_back(std::move(cur));
        cur.clear();
      } else if (!cur.empty()) {
        cur += ' ';
      }
      if (word.size() > w) {
        if (!cur.empty()) {
          lines.push_back(std::move(cur));
          cur.clear();
        }
        while (word.size() > w) {
          lines.emplace_back(word.substr(0, w));
          word.remove_prefix(w);
        }
      }
      cur += word;
    }
    lines.push_back(std::move(cur));
  }
  return lines;
}

std::string pdfEscape(std::string_view text) {
  std::string s = replaceAll(replaceAll(replaceAll(text, "\\", "\\\\"), "(", "\\("), ")", "\\)");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUTF8(s, i, &cp);
    if (n == 1) {
      out += s[i];
    } else {
      out += '?';
    }
    i += n ? n : 1;
  }
  return out;
}

Result<std::string> GeneratePDFFile(std::string_view title, std::string_view content) {
  const auto lines = wrapText(content, kPdfWrapWidth);
  const size_t pages = std::max<size_t>(1, (lines.size() + kPdfLinesPerPage - 1) / kPdfLinesPerPage);
  const size_t objects = 2 * pages + 4;

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  offsets.reserve(objects);
  auto object = [&](std::string_view body) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };

  std::vector<std::string> kids;
  for (size_t m = 0; m < pages; ++m) kids.push_back(fmt::format("{} 0 R", 2 * m + 5));
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", joinStrings(kids, " "), pages));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");

  const double left = 50, top = 762;
  for (size_t m = 0; m < pages; ++m) {
    std::string stream;
    double y = top;
    if (!title.empty()) {
      stream += fmt::format("BT /F2 {:.1f} Tf {:.1f} {:.1f} Td ({}) Tj ET\n", 16.0, left, top,
                            pdfEscape(title));
      y = 734;
    }
    size_t first = m * kPdfLinesPerPage;
    size_t last = std::min(lines.size(), first + kPdfLinesPerPage);
    for (size_t i = first; i < last; ++i) {
      std::string text = lines[i].empty() ? " " : pdfEscape(lines[i]);
      stream += fmt::format("BT /F1 {:.1f} Tf {:.1f} {:.1f} Td ({}) Tj ET\n", 11.0, left, y, text);
      y -= 15;
    }
    object(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.1f} {:.1f}] /Resources << /Font << /F1 3 "
        "0 R /F2 4 0 R >> >> /Contents {} 0 R >>",
        595.0, 842.0, 2 * m + 6));
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }

  const size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n", objects + 1);
  pdf += "0000000000 65535 f \n";
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects + 1, xref);
  return pdf;
}

std::string xmlEscape(std::string_view text) {
  std::string s = replaceAll(text, "&", "&amp;");
  s = replaceAll(s, "<", "&lt;");
  s = replaceAll(s, ">", "&gt;");
  s = replaceAll(s, "\"", "&quot;");
  return replaceAll(s, "'", "&apos;");
}

Result<std::string> GenerateDocxFile(std::string_view title, std::string_view content) {
  std::string doc(kXmlDecl);
  doc += R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  if (!isBlank(title)) {
    doc += R"(<w:p><w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">)";
    doc += xmlEscape(title);
    doc += "</w:t></w:r></w:p>";
  }
  for (const auto& line : paragraphs(content)) {
    doc += R"(<w:p><w:r><w:t xml:space="preserve">)";
    doc += xmlEscape(line);
    doc += "</w:t></w:r></w:p>";
  }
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

Result<std::string> GenerateZipFile(const std::vector<ZipEntry>& entries) {
  ZipBuilder zip;
  for (const auto& e : entries) {
    std::string name = trim(e.name);
    if (name.empty()) continue;
    if (auto s = zip.add(name, e.content); !s) return fail(s.error());
  }
  auto bytes = zip.finish();
  if (bytes && bytes->empty()) return fail(Error::invalid("no files to zip"));
  return bytes;
}

Result<GeneratedFile> saveGeneratedFile(std::string_view workspace, std::string_view name,
                                        std::string_view mediaType, std::string_view bytes) {
  GeneratedFile f;
  f.kind = "file";
  f.name = std::string(name);
  f.size = static_cast<int64_t>(bytes.size());
  if (!bytes.empty() && bytes.size() <= kMaxDataUriBytes) {
    f.dataUri = "data:" + std::string(mediaType) + ";base64," + base64Encode(bytes);
  }
  if (!isBlank(workspace)) {
    auto saved = SaveIntoWorkspace(workspace, "generated", f.name, bytes);
    if (!saved) return fail(saved.error());
    f.path = "generated/" + f.name;
    f.absPath = *saved;
    return f;
  }
  std::string folder;
  {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    folder = joinPath(ec ? "/tmp" : tmp.string(), "tarvik-generated");
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::io(fmt::format("mkdir {}: {}", folder, ec.message())));
  std::string abs = joinPath(folder, f.name);
  if (auto s = writeFileAtomic(abs, bytes, 0644); !s) return fail(s.error());
  f.absPath = abs;
  return f;
}

}  // namespace tarvik
