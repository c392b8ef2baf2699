// Small document writers for the chat tools: a hand-made PDF 1.4 file, a
// Word (.docx) package, CSV, ZIP, and the store that saves the bytes and
// builds the file card.
//
// All functions are pure apart from saveGeneratedFile's write, and safe to
// call from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/records.h"

namespace tarvik {

inline constexpr int kPdfWrapWidth = 82;
inline constexpr int kPdfLinesPerPage = 46;
// Larger files are saved but carry no data URI.
inline constexpr size_t kMaxDataUriBytes = 20 * 1024 * 1024;

// A4 pages of Helvetica text: the title (when non-empty) in bold at the top
// of every page, then the wrapped content, 46 lines per page. Characters
// outside ASCII print as "?".
Result<std::string> GeneratePDFFile(std::string_view title, std::string_view content);

// Backslash and parentheses escaped for a PDF string; everything outside
// ASCII (and every invalid byte) becomes "?".
std::string pdfEscape(std::string_view text);

// Greedy word wrap counted in bytes; paragraphs at line feeds; a width below
// 1 means 80. Words longer than the width are cut into pieces.
std::vector<std::string> wrapText(std::string_view text, int width);

// A minimal Word package: content types, package relationships and the main
// document with an optional bold heading and one paragraph per line.
Result<std::string> GenerateDocxFile(std::string_view title, std::string_view content);

// The five XML special characters as entities.
std::string xmlEscape(std::string_view text);

// Comma-separated, CR LF line ends, fields quoted only where needed.
// Fails with "no rows to write" when there is nothing at all.
Result<std::string> GenerateCSVFile(const std::vector<std::string>& headers,
                                    const std::vector<std::vector<std::string>>& rows);

// Deflate-compressed members named by the trimmed entry names; entries whose
// name is blank are left out. A later entry replaces an earlier one of the
// same name.
Result<std::string> GenerateZipFile(const std::vector<ZipEntry>& entries);

// Saves the bytes as "generated/<name>" in the workspace (or in
// "tarvik-generated" in the temporary folder when the workspace is blank),
// replacing a file of that name, and returns the card with kind "file".
Result<GeneratedFile> saveGeneratedFile(std::string_view workspace, std::string_view name,
                                        std::string_view mediaType, std::string_view bytes);

}  // namespace tarvik
