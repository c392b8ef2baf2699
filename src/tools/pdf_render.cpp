// The PDF renderer module (tarvik-pdf.so): lays out text with Pango and
// writes it with Cairo's PDF surface. Built as a module so only a process
// that makes a PDF loads these libraries.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tools/pdf_module.h"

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

LayoutPtr makeLayout(PangoContext* pc, std::string_view text, bool bold, double size) {
  LayoutPtr layout(pango_layout_new(pc));
  std::unique_ptr<PangoFontDescription, FontDescDel> font(
      pango_font_description_from_string(kPdfFonts));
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
    out.push_back(
        {pango_layout_iter_get_line_readonly(it), static_cast<double>(logical.x) / PANGO_SCALE});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

int fail(const tarvik::PdfRenderCall& call, cairo_status_t status) {
  *call.error = std::string("pdf: ") + cairo_status_to_string(status);
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tarvik_pdf_render(
    const tarvik::PdfRenderCall* call) {
  if (!call || call->version != tarvik::kPdfModuleVersion || !call->pieces || !call->pdf ||
      !call->error) {
    return 2;
  }
  std::string& pdf = *call->pdf;
  std::unique_ptr<cairo_surface_t, CairoSurfaceDel> surface(
      cairo_pdf_surface_create_for_stream(appendToString, &pdf, kPageWidth, kPageHeight));
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
    return fail(*call, st);
  cairo_pdf_surface_restrict_to_version(surface.get(), CAIRO_PDF_VERSION_1_4);
  std::unique_ptr<cairo_t, CairoDel> cr(cairo_create(surface.get()));

  auto pc = makeContext(cr.get());

  // The title (untrimmed) is wrapped too, and repeated at the top of every
  // page; the body starts below it.
  LayoutPtr titleLayout;
  std::vector<PlacedLine> titleLines;
  double firstBaseline = kTitleBaseline;
  if (!call->title.empty()) {
    titleLayout = makeLayout(pc.get(), call->title, true, 16);
    titleLines = linesOf(titleLayout.get());
    firstBaseline += kTitlePitch * static_cast<double>(titleLines.size() - 1) + kTitleGap;
  }
  const double room = std::max(0.0, kLowestBaseline - firstBaseline);
  const size_t perPage =
      std::min<size_t>(call->linesPerPage, static_cast<size_t>(room / kBodyPitch) + 1);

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
  for (const auto& piece : *call->pieces) {
    LayoutPtr layout = makeLayout(pc.get(), piece, false, 11);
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
  cairo_show_page(cr.get());
  titleLayout.reset();
  pc.reset();
  cr.reset();
  cairo_surface_finish(surface.get());
  if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS)
    return fail(*call, st);
  return 0;
}
