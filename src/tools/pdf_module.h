// The PDF renderer (Pango and Cairo) lives in a module of its own,
// tarvik-pdf.so beside the binary, loaded the first time a PDF is made: the
// libraries it needs (fontconfig, HarfBuzz, GLib, X11 client libraries) then
// cost nothing to a start that makes no PDF. The module is self-contained:
// the program hands it text that is ready to lay out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

inline constexpr const char* kPdfModuleName = "tarvik-pdf.so";
inline constexpr const char* kPdfModuleEntry = "tarvik_pdf_render";
inline constexpr int kPdfModuleVersion = 1;

struct PdfRenderCall {
  int version = kPdfModuleVersion;
  // Valid UTF-8 with line feeds and tabs only; the title is repeated at the
  // top of every page.
  std::string_view title;
  // The body: each piece is laid out on its own and starts a new line.
  const std::vector<std::string>* pieces = nullptr;
  size_t linesPerPage = 0;
  std::string* pdf = nullptr;    // receives the document
  std::string* error = nullptr;  // set when the entry answers non-zero
};

using PdfModuleEntry = int (*)(const PdfRenderCall*);

}  // namespace tarvik
