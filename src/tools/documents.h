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

inline constexpr int kPdfLinesPerPage = 46;
// Larger files are saved but carry no data URI.
inline constexpr size_t kMaxDataUriBytes = 20 * 1024 * 1024;

// A4 pages laid out with Pango on Cairo's PDF surface, so every script is
// shaped and right-to-left paragraphs run from the right: the title (when
// non-empty) in bold at the top of every page, then the content in lines
// broken by the page width, at most 46 lines per page. Fonts (embedded as
// subsets) come from fontconfig.
Result<std::string> GeneratePDFFile(std::string_view title, std::string_view content);

// A minimal Word package: content types, package relationships and the main
// document with an optional bold heading and one paragraph per line.
Result<std::string> GenerateDocxFile(std::string_view title, std::string_view content);

// The five XML special characters as entities; characters XML 1.0 forbids
// (control characters other than tab and line breaks, U+FFFE, U+FFFF) are
// dropped and invalid bytes become U+FFFD.
std::string xmlEscape(std::string_view text);

// The paragraph direction by its first strong character (Unicode
// bidirectional classes): true for Persian, Arabic, Hebrew.
bool isRightToLeft(std::string_view text);

// Comma-separated, CR LF line ends, fields quoted only where needed.
// Fails with "no rows to write" when there is nothing at all.
Result<std::string> GenerateCSVFile(const std::vector<std::string>& headers,
                                    const std::vector<std::vector<std::string>>& rows);

// Deflate-compressed members under the names of zipMemberNames; entries
// whose name comes out empty are left out.
Result<std::string> GenerateZipFile(const std::vector<ZipEntry>& entries);

// The member name of each entry: relative with "/" separators, without
// drive, root, "." and ".." parts; a repeated name becomes "name (1).ext" in
// the same folder. Empty for an entry that is left out.
std::vector<std::string> zipMemberNames(const std::vector<ZipEntry>& entries);

// Saves the bytes as "generated/<name>" in the workspace (or in
// "tarvik-generated" in the temporary folder when the workspace is blank),
// replacing a file of that name, and returns the card with kind "file".
// The "generated" folder is confined to the workspace like any model path;
// the temporary one is private to the user (0700, files 0600).
Result<GeneratedFile> saveGeneratedFile(std::string_view workspace, std::string_view name,
                                        std::string_view mediaType, std::string_view bytes);

// "tarvik-generated" in the temporary folder, created 0700 when missing;
// refused when it is not a folder of this user. Files without a workspace
// go there.
Result<std::string> privateGeneratedFolder();

}  // namespace tarvik
