#include "tools/documents.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fribidi.h>
#include <pango/pangocairo.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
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

namespace {

// Owners of the Cairo and GLib objects of one PDF.
struct CairoSurfaceDel {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDel {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectDel {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDescDel {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectDel>;

// Fonts come from fontconfig; Pango falls back along the list (and beyond)
// for each script: Persian and Arabic from Noto Sans Arabic.
constexpr const char* kPdfFonts = "DejaVu Sans, Noto Sans, Noto Sans Arabic, Noto Sans Hebrew";
constexpr double kPageWidth = 595, kPageHeight = 842;
constexpr double kLeft = 50, kTextWidth = kPageWidth - 2 * kLeft;
// Baselines measured from the top of the page (Cairo's direction): the
// title's first at 80 points, the body's 28 points below the title's last,
// body lines 15 points apart, the lowest 59 points above the bottom.
constexpr double kTitleBaseline = 80, kTitlePitch = 20, kTitleGap = 28;
constexpr double kBodyPitch = 15;
constexpr double kLowestBaseline = kPageHeight - 59;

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

// One Pango context for all layouts of a document: sizes in PDF points, and
// positions not snapped to a screen's pixels.
std::unique_ptr<PangoContext, GObjectDel> makeContext(cairo_t* cr) {
  std::unique_ptr<PangoContext, GObjectDel> pc(pango_cairo_create_context(cr));
  pango_cairo_context_set_resolution(pc.get(), 72);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pc.get(), fo);
  cairo_font_options_destroy(fo);
  pango_context_set_round_glyph_positions(pc.get(), FALSE);
  return pc;
}

LayoutPtr makeLayout(PangoContext* pc, const std::string& text, bool bold, double size) {
  LayoutPtr layout(pango_layout_new(pc));
  std::unique_ptr<PangoFontDescription, FontDescDel> font(pango_font_description_from_string(kPdfFonts));
  pango_font_description_set_size(font.get(), static_cast<gint>(size * PANGO_SCALE));
  if (bold) pango_font_description_set_weight(font.get(), PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_width(layout.get(), static_cast<int>(kTextWidth * PANGO_SCALE));
  // By words, and inside a word only when it is wider than the page.
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  // Each paragraph takes its direction from its text; right-to-left ones
  // are aligned to the right.
  pango_layout_set_auto_dir(layout.get(), TRUE);
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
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

// One laid-out line and where it starts horizontally (alignment included).
struct PlacedLine {
  PangoLayoutLine* line;
  double x;
};

std::vector<PlacedLine> linesOf(PangoLayout* layout) {
  std::vector<PlacedLine> out;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    out.push_back({pango_layout_iter_get_line_readonly(it), static_cast<double>(logical.x) / PANGO_SCALE});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

Result<std::string> GeneratePDFFile(std::string_view title, std::string_view content) {
  std::string pdf;
  std::unique_ptr<cairo_surface_t, CairoSurfaceDel> surface(
      cairo_pdf_surface_create_for_stream(appendToString, &pdf, kPageWidth, kPageHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return fail(Error::io(std::string("pdf: ") + cairo_status_to_string(cairo_surface_status(surface.get()))));
  cairo_pdf_surface_restrict_to_version(surface.get(), CAIRO_PDF_VERSION_1_4);
  std::unique_ptr<cairo_t, CairoDel> cr(cairo_create(surface.get()));

  auto pc = makeContext(cr.get());

  // The title (untrimmed) is wrapped too, and repeated at the top of every
  // page; the body starts below it.
  LayoutPtr titleLayout;
  std::vector<PlacedLine> titleLines;
  double firstBaseline = kTitleBaseline;
  if (!title.empty()) {
    titleLayout = makeLayout(pc.get(), layoutText(title), true, 16);
    titleLines = linesOf(titleLayout.get());
    firstBaseline += kTitlePitch * static_cast<double>(titleLines.size() - 1) + kTitleGap;
  }
  const double room = std::max(0.0, kLowestBaseline - firstBaseline);
  const size_t perPage =
      std::min<size_t>(kPdfLinesPerPage, static_cast<size_t>(room / kBodyPitch) + 1);

  cairo_set_source_rgb(cr.get(), 0, 0, 0);
  double y = 0;
  size_t onPage = 0;
  auto startPage = [&] {
    double ty = kTitleBaseline;
    for (const auto& l : titleLines) {
      cairo_move_to(cr.get(), kLeft + l.x, ty);
      pango_cairo_show_layout_line(cr.get(), l.line);
      ty += kTitlePitch;
    }
    y = firstBaseline;
    onPage = 0;
  };
  startPage();
  // One layout per paragraph (as the other writers see them: trimmed, one
  // per line feed) keeps the work linear in the length of the text.
  for (const auto& para : paragraphs(layoutText(content))) {
    for (std::string_view piece : layoutPieces(para)) {
    LayoutPtr layout = makeLayout(pc.get(), std::string(piece), false, 11);
    for (const auto& l : linesOf(layout.get())) {
      if (onPage == perPage) {
        cairo_show_page(cr.get());
        startPage();
      }
      cairo_move_to(cr.get(), kLeft + l.x, y);
      pango_cairo_show_layout_line(cr.get(), l.line);
      y += kBodyPitch;
      ++onPage;
    }
   }
  }
  cairo_show_page(cr.get());
  titleLayout.reset();
  pc.reset();
  cr.reset();
  cairo_surface_finish(surface.get());
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
    return fail(Error::io(std::string("pdf: ") + cairo_status_to_string(st)));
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
    bool allowed = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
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
  doc += R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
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
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::io(fmt::format("mkdir {}: {}", folder, std::strerror(errno))));
  // The temporary folder is shared: a folder of that name made by someone
  // else, or a link planted there, must not receive the user's files.
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(Error::io(fmt::format("stat {}: {}", folder, std::strerror(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(Error::io(fmt::format("{} is not a private folder of this user", folder)));
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(Error::io(fmt::format("chmod {}: {}", folder, std::strerror(errno))));
  return folder;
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
