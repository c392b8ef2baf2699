/*
 * Tests for the document writers. xmlEscape, isRightToLeft, the CSV writer and zipMemberNames are
 * checked by comparing their output strings. The PDF, Word and ZIP bytes are written to temporary
 * folders and read back by external readers (qpdf, pdftotext, xmllint, unzip) and by libzip. The
 * helpers tool, readZip, checkWithReaders and checkDocx run those readers and turn their results
 * into test expectations. The saving tests point TMPDIR at a test folder so that the no-workspace
 * path can be checked, including its permissions and its refusal of planted links.
 */
#include "tools/documents.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "test_env.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Writes the bytes to a path through the shared test helper.
void put(const std::string& path, std::string_view data) {
  fakes::writeTestFile(path, data);
}

// Reads a file back whole, so tests can compare saved bytes exactly.
std::string slurp(const std::string& path) {
  return fakes::readTestFile(path);
}

// A code of -1 means the reader could not be run or did not exit normally; output then holds the
// error message.
struct ToolRun {
  int code = -1;
  std::string output;
};

// Runs one of the real readers (qpdf, pdftotext, xmllint, unzip).
ToolRun tool(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  // Each reader gets 60 seconds, so a hung reader fails the test instead of stalling the run.
  auto r = runCaptured(Context::withTimeout(Context::background(), std::chrono::seconds(60)), o);
  if (!r) return {-1, r.error().message()};
  return {r->status.exited ? r->status.code : -1, r->output};
}

// method is libzip's compression method for the member, which tests compare with ZIP_CM_DEFLATE.
struct Member {
  std::string content;
  int32_t method;
};

// Every member of an archive read back with libzip after a consistency check.
std::map<std::string, Member> readZip(const std::string& bytes) {
  std::map<std::string, Member> out;
  zip_error_t err;
  zip_error_init(&err);
  // The last-but-one argument 0 tells libzip not to free the test's buffer.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  // ZIP_CHECKCONS makes libzip check the archive's directory for consistency, so a malformed
  // archive fails here and not later.
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  // No archive took over the source, so it is freed by hand before returning the empty map.
  if (!za) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer is sized from the uncompressed size, and the read must fill it exactly.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
      zip_fclose(f);
    }
    // Members are keyed by name, so two members of one name would collapse into one entry and show
    // up as a smaller count.
    out[st.name] = {data, st.comp_method};
  }
  zip_close(za);
  zip_error_fini(&err);
  return out;
}

// ---- escaping ----

TEST(XmlEscapeTest, Table) {
  // Each input is escaped on its own; the second case shows that an existing entity is escaped
  // again, because & is always replaced first.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"A & B <C> \"q\" 'a'", "A &amp; B &lt;C&gt; &quot;q&quot; &apos;a&apos;"},
      {"&amp;", "&amp;amp;"},
      // What XML 1.0 forbids goes; tab and line breaks stay.
      {"\x01 form\ffeed, bell\a, escape\x1b", " formfeed, bell, escape"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
      {"\xef\xbf\xbe\xef\xbf\xbfok", "ok"},
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
      {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
  };
  // quote prints the input readably when it holds control bytes.
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << quote(c.in);
}

TEST(IsRightToLeftTest, FirstStrongCharacterDecides) {
  EXPECT_TRUE(isRightToLeft("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 world"));  // Persian first
  EXPECT_TRUE(isRightToLeft("123 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"));    // digits are weak
  EXPECT_FALSE(isRightToLeft("world \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"));
  // Empty text, and text with only weak or neutral characters, defaults to left to right.
  EXPECT_FALSE(isRightToLeft(""));
  EXPECT_FALSE(isRightToLeft("42 !"));
}

// ---- PDF ----

struct PdfCheck {
  std::string text;  // pdftotext output
  int pages = 0;
};

// qpdf --check must exit 0 and print no WARNING. The page count comes from qpdf --show-npages.
// pdftotext writes UTF-8 text to standard output ("-"), with a form feed ending each page.
PdfCheck checkWithReaders(const std::string& pdf) {
  fakes::TempDir dir;
  std::string file = dir.file("doc.pdf");
  put(file, pdf);
  auto check = tool({"qpdf", "--check", file});
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
  PdfCheck out;
  auto pages = tool({"qpdf", "--show-npages", file});
  EXPECT_EQ(pages.code, 0);
  // atoi gives 0 for output that is not a number, which then fails the page-count expectations.
  out.pages = std::atoi(pages.output.c_str());
  auto text = tool({"pdftotext", "-enc", "UTF-8", file, "-"});
  EXPECT_EQ(text.code, 0) << text.output;
  out.text = text.output;
  return out;
}

// The search restarts one byte after each hit, so overlapping hits count: "aa" is found twice in
// "aaa".
size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Word boxes of one page as pdftotext -bbox reports them: x of the right
// edge of the widest word.
double rightmostEdge(const std::string& pdf) {
  fakes::TempDir dir;
  put(dir.file("doc.pdf"), pdf);
  auto box = tool({"pdftotext", "-bbox", dir.file("doc.pdf"), "-"});
  double edge = 0;
  // The scan visits every xMax attribute in the bbox output; the +6 skips the six characters of
  // xMax=" and atof stops at the closing quote.
  for (size_t at = box.output.find("xMax=\""); at != std::string::npos;
       at = box.output.find("xMax=\"", at + 1))
    edge = std::max(edge, std::atof(box.output.c_str() + at + 6));
  return edge;
}

TEST(GeneratePDFFileTest, A4PagesWithTheTitleOnEach) {
  std::string content;
  // 47 lines is one more than kPdfLinesPerPage (46), so exactly one line must spill onto a second
  // page.
  for (int i = 1; i <= 47; ++i) content += fmt::format("line {}\n", i);
  auto pdf = GeneratePDFFile("Report (draft)", content);
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_TRUE(pdf->starts_with("%PDF-1.4"));
  // 595 by 842 points is the A4 media box.
  EXPECT_NE(pdf->find("/MediaBox [ 0 0 595 842 ]"), std::string::npos);
  auto read = checkWithReaders(*pdf);
  EXPECT_EQ(read.pages, 2);
  // The title appears once on each of the two pages.
  EXPECT_EQ(count(read.text, "Report (draft)"), 2u);
  // 46 lines on the first page, the 47th on the second.
  auto second = read.text.find('\f');
  // pdftotext ends the first page with a form feed, so its position splits the text into the two
  // pages.
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(read.text.find("line 46"), std::string::npos);
  EXPECT_LT(read.text.find("line 46"), second);
  EXPECT_GT(read.text.find("line 47"), second);
}

TEST(GeneratePDFFileTest, EmptyContentAndNoTitle) {
  auto pdf = GeneratePDFFile("", "");
  ASSERT_TRUE(pdf);
  // Even empty input yields a valid one-page file.
  EXPECT_EQ(checkWithReaders(*pdf).pages, 1);
}

// Persian, accented Latin, Greek and Cyrillic read back as written; nothing
// becomes "?".
TEST(GeneratePDFFileTest, EveryScriptReadsBack) {
  // ketab farsi donya (no lam-alef: readers give that back as its ligature)
  const std::string persian =
      "\xda\xa9\xd8\xaa\xd8\xa7\xd8\xa8 \xd9\x81\xd8\xa7\xd8\xb1\xd8\xb3\xdb\x8c "
      "\xd8\xaf\xd9\x86\xdb\x8c\xd8\xa7";
  const std::string latin = "caf\xc3\xa9 na\xc3\xafve \xc3\x85ngstr\xc3\xb6m";
  const std::string greek = "\xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1";
  const std::string cyrillic = "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";
  auto pdf =
      GeneratePDFFile("\xda\xaf\xd8\xb2\xd8\xa7\xd8\xb1\xd8\xb4",  // gozaresh
                      persian + "\n" + latin + "\n" + greek + " " + cyrillic + "\nf(x) = a\\b");
  ASSERT_TRUE(pdf);
  auto read = checkWithReaders(*pdf);
  EXPECT_EQ(read.pages, 1);
  for (const auto& word : {std::string("\xda\xa9\xd8\xaa\xd8\xa7\xd8\xa8"),
                           std::string("\xd9\x81\xd8\xa7\xd8\xb1\xd8\xb3\xdb\x8c"),
                           std::string("\xd8\xaf\xd9\x86\xdb\x8c\xd8\xa7"),
                           std::string("\xda\xaf\xd8\xb2\xd8\xa7\xd8\xb1\xd8\xb4"), latin, greek,
                           cyrillic, std::string("f(x) = a\\b")})
    EXPECT_NE(read.text.find(word), std::string::npos) << word << "\n" << read.text;
  // None of the inputs holds a question mark, so one in the extracted text would mean a character
  // was lost.
  EXPECT_EQ(read.text.find('?'), std::string::npos) << read.text;
}

// Long lines, long words and a long title stay inside the page.
TEST(GeneratePDFFileTest, LinesBreakAtThePageWidth) {
  // 200 letters without a space force a break inside a word.
  std::string content = std::string(200, 'Q') + "\n";
  for (int i = 0; i < 300; ++i)
    content += "The quick brown fox jumps over the lazy dog again and again. ";
  std::string title;
  for (int i = 0; i < 12; ++i) title += "A long title word ";
  auto pdf = GeneratePDFFile(title, content);
  ASSERT_TRUE(pdf);
  auto read = checkWithReaders(*pdf);
  EXPECT_GT(read.pages, 5);
  // Every title word is there on every page, none clipped at the edge.
  EXPECT_EQ(count(read.text, "title"), static_cast<size_t>(12 * read.pages));
  // Every word box must end at least 49 points left of the 595-point page edge.
  EXPECT_LE(rightmostEdge(*pdf), 595 - 49);
  // The long word is split over lines, not lost.
  std::string letters;
  for (char c : read.text)
    if (c == 'Q') letters += c;
  // Counting the letters across all pages shows that the wrapped word kept all 200.
  EXPECT_EQ(letters.size(), 200u);
}

// ---- Word ----

struct DocxParts {
  std::map<std::string, Member> members;
  std::string document;
};

// Expects exactly three members, each deflated. The archive must pass unzip -t, and every part
// must be well-formed under xmllint.
DocxParts checkDocx(const std::string& bytes) {
  DocxParts parts;
  parts.members = readZip(bytes);
  EXPECT_EQ(parts.members.size(), 3u);
  fakes::TempDir dir;
  put(dir.file("doc.docx"), bytes);
  auto t = tool({"unzip", "-t", dir.file("doc.docx")});
  EXPECT_EQ(t.code, 0) << t.output;
  int i = 0;
  for (const auto& [name, m] : parts.members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << name;
    // Parts are written under numbered names because member names hold slashes and brackets.
    std::string file = dir.file("part" + std::to_string(i++) + ".xml");
    put(file, m.content);
    auto lint = tool({"xmllint", "--noout", file});
    EXPECT_EQ(lint.code, 0) << name << ": " << lint.output;
  }
  // operator[] inserts an empty member when the document part is missing, so later comparisons
  // fail instead of crashing.
  parts.document = parts.members["word/document.xml"].content;
  return parts;
}

TEST(GenerateDocxFileTest, PackageAndParagraphs) {
  // The input has an empty line and a CR LF line end, to check both in one document.
  auto docx =
      GenerateDocxFile("A & B <C>", "First line\n\n\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 world\r\nlast");
  ASSERT_TRUE(docx);
  auto parts = checkDocx(*docx);
  ASSERT_TRUE(parts.members.count("[Content_Types].xml"));
  ASSERT_TRUE(parts.members.count("_rels/.rels"));
  EXPECT_NE(
      parts.members["[Content_Types].xml"].content.find(
          R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"),
      std::string::npos);
  EXPECT_NE(parts.members["_rels/.rels"].content.find(R"(Id="rId1")"), std::string::npos);
  const std::string p = R"(<w:p><w:r><w:t xml:space="preserve">)";
  const std::string e = "</w:t></w:r></w:p>";
  // The Persian paragraph is marked right to left.
  const std::string rtl =
      R"(<w:p><w:pPr><w:bidi/><w:rPr><w:rtl/></w:rPr></w:pPr><w:r><w:rPr><w:rtl/></w:rPr><w:t xml:space="preserve">)";
  // The empty middle line becomes an empty paragraph. CR LF is folded to LF before splitting, so
  // "world" carries no break element. The heading's bold and size properties appear in both the
  // paragraph and the run properties.
  EXPECT_EQ(
      parts.document,
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
      R"(<w:p><w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">)"
      "A &amp; B &lt;C&gt;" +
          e + p + "First line" + e + p + e + rtl + "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 world" + e +
          p + "last" + e + "</w:body></w:document>");
}

// Control characters no longer make the document ill-formed (checkDocx runs
// xmllint); tabs and breaks inside a line become Word's elements.
TEST(GenerateDocxFileTest, ControlCharactersAndTabs) {
  // The bell, form feed and escape bytes are dropped by xmlEscape, leaving "[0m" as text. The tab
  // becomes a tab element, and the lone CR becomes a break, since only LF starts a new paragraph.
  auto docx = GenerateDocxFile("Bell\a title", "page\fbreak\x1b[0m\ncol1\tcol2\nsoft\rbreak");
  ASSERT_TRUE(docx);
  auto parts = checkDocx(*docx);
  EXPECT_NE(parts.document.find(">Bell title<"), std::string::npos) << parts.document;
  EXPECT_NE(parts.document.find(">pagebreak[0m<"), std::string::npos) << parts.document;
  EXPECT_NE(parts.document.find(R"(col1</w:t><w:tab/><w:t xml:space="preserve">col2)"),
            std::string::npos);
  EXPECT_NE(parts.document.find(R"(soft</w:t><w:br/><w:t xml:space="preserve">break<)"),
            std::string::npos);
  // A right-to-left title gets the marks too.
  auto fa = GenerateDocxFile("\xda\xaf\xd8\xb2\xd8\xa7\xd8\xb1\xd8\xb4", "x");
  ASSERT_TRUE(fa);
  // In the paragraph properties the bidi mark comes first, then the run properties with the
  // heading's bold before the rtl mark.
  EXPECT_NE(checkDocx(*fa).document.find("<w:pPr><w:bidi/><w:rPr><w:b/>"), std::string::npos);
}

TEST(GenerateDocxFileTest, BlankTitleHasNoHeading) {
  // A whitespace-only title counts as blank just like an empty one.
  for (std::string title : {"", "   "}) {
    auto docx = GenerateDocxFile(title, "");
    ASSERT_TRUE(docx);
    auto parts = checkDocx(*docx);
    EXPECT_EQ(parts.document.find("<w:b/>"), std::string::npos);
    // The one paragraph left comes from the empty content.
    EXPECT_EQ(count(parts.document, "<w:p>"), 1u);
  }
}

// ---- CSV ----

TEST(GenerateCSVFileTest, QuotingRules) {
  // Each field is written before a second field "z", so the separator and the record end are
  // checked too. Leading whitespace (space, tab, no-break space) forces quotes, while trailing
  // whitespace does not. A lone backslash-dot field is quoted, but not when more follows it. A
  // lone CR inside quotes is dropped, and LF becomes CR LF.
  struct Case {
    std::string field, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\", ok", "\"say \"\"hi\"\", ok\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"trail ", "trail "},
      {"two\nlines", "\"two\r\nlines\""},
      {"cr\r\nlf", "\"cr\r\nlf\""},
      {"lone\rcr", "\"lonecr\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto csv = GenerateCSVFile({}, {{c.field, "z"}});
    ASSERT_TRUE(csv);
    EXPECT_EQ(*csv, c.want + ",z\r\n") << quote(c.field);
  }
}

TEST(GenerateCSVFileTest, HeadersRowsAndEmptiness) {
  // An empty last field leaves nothing after its comma.
  EXPECT_EQ(*GenerateCSVFile({"name", "age"}, {{"Ann", "30"}, {"Bo", ""}}),
            "name,age\r\nAnn,30\r\nBo,\r\n");
  EXPECT_EQ(*GenerateCSVFile({"only"}, {}), "only\r\n");
  EXPECT_EQ(*GenerateCSVFile({}, {{"x"}}), "x\r\n");
  // With no headers and no rows the writer fails instead of returning an empty file.
  auto none = GenerateCSVFile({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rows to write");
}

// ---- ZIP ----

TEST(GenerateZipFileTest, EntriesAndBlankNames) {
  std::string big(100000, 'r');
  // Two entries have blank names and are dropped. The padded css name is trimmed. Empty content is
  // kept as a member, and the second dup.txt is renamed.
  auto zip = GenerateZipFile({{"index.html", "<p>hi</p>"},
                              {"   ", "dropped"},
                              {"", "dropped too"},
                              {"  css/style.css  ", "body{}"},
                              {"empty.txt", ""},
                              {"big.txt", big},
                              {"dup.txt", "first"},
                              {"dup.txt", "second"}});
  ASSERT_TRUE(zip);
  auto members = readZip(*zip);
  // Eight entries minus the two blank ones leave six members.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members["index.html"].content, "<p>hi</p>");
  EXPECT_EQ(members["css/style.css"].content, "body{}");
  EXPECT_EQ(members["empty.txt"].content, "");
  EXPECT_EQ(members["big.txt"].content, big);
  // Both members of the same name are kept.
  EXPECT_EQ(members["dup.txt"].content, "first");
  EXPECT_EQ(members["dup (1).txt"].content, "second");
  for (const auto& [name, m] : members) EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << name;
  // The 100000 repeated bytes must compress to well under 5000.
  EXPECT_LT(zip->size(), 5000u);  // deflate did its work on the repeated bytes

  fakes::TempDir dir;
  put(dir.file("a.zip"), *zip);
  auto t = tool({"unzip", "-t", dir.file("a.zip")});
  EXPECT_EQ(t.code, 0) << t.output;
}

// Names that would unpack outside the target folder are made relative.
TEST(GenerateZipFileTest, MemberNamesAreSafeAndUnique) {
  // Order matters because uniqueness depends on earlier names. "/css/style.css" becomes
  // css/style.css, whose plain and (1) forms are already taken, so it gets (2). The last "evil.sh"
  // collides with the first entry's stored name.
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"../../evil.sh", "evil.sh"},
      {"/etc/cron.d/x", "etc/cron.d/x"},
      {"C:\\Windows\\system32\\x.dll", "Windows/system32/x.dll"},
      {"a/./b/../c.txt", "a/b/c.txt"},
      {"..\\up.txt", "up.txt"},
      {"css/style.css", "css/style.css"},
      {"css/style.css", "css/style (1).css"},
      {"/css/style.css", "css/style (2).css"},
      {"../..", ""},
      {"evil.sh", "evil (1).sh"},
  };
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back({c.given, "content of " + c.given});
  auto names = zipMemberNames(entries);
  ASSERT_EQ(names.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(names[i], cases[i].stored) << cases[i].given;

  auto zip = GenerateZipFile(entries);
  ASSERT_TRUE(zip);
  auto members = readZip(*zip);
  // "../.." comes out empty and is left out, so ten entries give nine members.
  EXPECT_EQ(members.size(), entries.size() - 1);
  EXPECT_EQ(members["evil.sh"].content, "content of ../../evil.sh");
  EXPECT_EQ(members["etc/cron.d/x"].content, "content of /etc/cron.d/x");
  // Unpacking with the standard tool stays inside its folder.
  fakes::TempDir dir;
  put(dir.file("in/a.zip"), *zip);
  auto t = tool({"unzip", "-q", dir.file("in/a.zip"), "-d", dir.file("out")});
  EXPECT_EQ(t.code, 0) << t.output;
  EXPECT_TRUE(fs::exists(dir.file("out/etc/cron.d/x")));
  // Nothing was written next to the archive's folder, where the ".." parts would have led.
  EXPECT_FALSE(fs::exists(dir.file("evil.sh")));
}

TEST(GenerateZipFileTest, OnlyBlankNamesGiveAValidEmptyArchive) {
  // An empty list and whitespace-only names both end with zero members. ZipBuilder then returns
  // the 22-byte end record: the 4-byte signature plus 18 zero bytes. That result is not empty, so
  // "no files to zip" is not reached.
  for (const std::vector<ZipEntry>& entries :
       {std::vector<ZipEntry>{}, std::vector<ZipEntry>{{" ", "x"}, {"\t", "y"}}}) {
    auto zip = GenerateZipFile(entries);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->size(), 22u);
    EXPECT_TRUE(readZip(*zip).empty());
  }
}

// ---- saving ----

TEST(SaveGeneratedFileTest, IntoTheWorkspace) {
  fakes::TempDir ws;
  // Spaces around the workspace do not end up in the saved path, as absPath shows.
  auto f = saveGeneratedFile("  " + ws.path() + "  ", "document.pdf", "application/pdf", "first");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->kind, "file");
  EXPECT_EQ(f->name, "document.pdf");
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->dataUri, "data:application/pdf;base64," + base64Encode("first"));
  EXPECT_EQ(f->path, "generated/document.pdf");
  EXPECT_EQ(f->absPath, ws.path() + "/generated/document.pdf");
  EXPECT_EQ(slurp(f->absPath), "first");
  // The same name again replaces the file.
  auto again = saveGeneratedFile(ws.path(), "document.pdf", "application/pdf", "second!");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->absPath, f->absPath);
  EXPECT_EQ(slurp(f->absPath), "second!");
  // The workspace copy stays readable by group and others, unlike the 0600 files of the temporary
  // folder.
  EXPECT_EQ(fs::status(f->absPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// "report\0.pdf" would be saved as "report" and the card's download would
// find nothing: refused, with or without a workspace.
TEST(SaveGeneratedFileTest, ANameWithANulIsRefused) {
  fakes::TempDir ws, tmp;
  // TMPDIR points the temporary folder at a test folder, so the no-workspace branch never touches
  // the real one.
  fakes::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  const std::string name("report\0.pdf", 11);
  // The name check runs before either branch is chosen, so both fail with the same message.
  for (const std::string& workspace : {ws.path(), std::string()}) {
    auto f = saveGeneratedFile(workspace, name, "application/pdf", "%PDF");
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().message().starts_with("invalid path (holds a NUL byte)"))
        << f.error().message();
  }
  EXPECT_FALSE(fs::exists(ws.path() + "/generated/report"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/tarvik-generated/report"));
}

TEST(SaveGeneratedFileTest, WithoutAWorkspaceAndSizeLimits) {
  fakes::TempDir tmp;
  fakes::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  // A blank workspace sends the file to the temporary folder and leaves path empty. The media type
  // is copied into the data URI as given, parameters included.
  auto f = saveGeneratedFile("  ", "data.csv", "text/csv; charset=utf-8", "a,b\r\n");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path, "");
  EXPECT_EQ(f->absPath, tmp.path() + "/tarvik-generated/data.csv");
  EXPECT_EQ(f->dataUri, "data:text/csv; charset=utf-8;base64,YSxiDQo=");
  EXPECT_EQ(slurp(f->absPath), "a,b\r\n");

  // Empty bytes still produce a file on disk, but no data URI.
  auto empty = saveGeneratedFile("", "empty.zip", "application/zip", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dataUri, "");
  EXPECT_EQ(empty->size, 0);
  EXPECT_TRUE(fs::exists(empty->absPath));

  // At exactly kMaxDataUriBytes (20 MiB) the data URI is still built, because the check is "at
  // most". One more byte drops the URI, but the file is still saved at its full size.
  std::string limit(kMaxDataUriBytes, 'x');
  auto atLimit = saveGeneratedFile("", "limit.bin", "application/octet-stream", limit);
  ASSERT_TRUE(atLimit);
  EXPECT_FALSE(atLimit->dataUri.empty());
  limit.push_back('x');
  auto over = saveGeneratedFile("", "over.bin", "application/octet-stream", limit);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->dataUri, "");
  EXPECT_EQ(over->size, static_cast<int64_t>(kMaxDataUriBytes + 1));
  EXPECT_EQ(fs::file_size(over->absPath), kMaxDataUriBytes + 1);
}

// The generated folder is confined like any path: a link out of the
// workspace is refused, and nothing lands where it points.
TEST(SaveGeneratedFileTest, GeneratedLinkOutOfTheWorkspaceIsRefused) {
  fakes::TempDir ws, outside;
  // A generated folder that is a link to a folder outside the workspace must be refused.
  fs::create_directory_symlink(outside.path(), ws.file("generated"));
  auto f = saveGeneratedFile(ws.path(), "x.pdf", "application/pdf", "x");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "path escapes workspace: generated");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Without a workspace the files are for this user only, also when the
// folder already existed with loose permissions; a folder of that name that
// is a link is not used.
TEST(SaveGeneratedFileTest, TheTemporaryFolderIsPrivate) {
  fakes::TempDir tmp, elsewhere;
  fakes::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  fs::create_directory(tmp.file("tarvik-generated"));
  // The folder starts fully open, and the save must narrow it to 0700.
  fs::permissions(tmp.file("tarvik-generated"), fs::perms::all);
  auto f = saveGeneratedFile("", "secret.pdf", "application/pdf", "x");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(fs::status(tmp.file("tarvik-generated")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(f->absPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::remove_all(tmp.file("tarvik-generated"));
  // A link planted under the folder's name must be refused, and nothing may land where it points.
  fs::create_directory_symlink(elsewhere.path(), tmp.file("tarvik-generated"));
  auto planted = saveGeneratedFile("", "secret.pdf", "application/pdf", "x");
  ASSERT_FALSE(planted);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(SaveGeneratedFileTest, FolderFailureIsReported) {
  fakes::TempDir ws;
  // A regular file named "generated" makes creating the folder fail, and the error names the mkdir
  // path.
  put(ws.file("generated"), "a file where the folder should be");
  auto f = saveGeneratedFile(ws.path(), "x.pdf", "application/pdf", "x");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("mkdir " + ws.path() + "/generated: "))
      << f.error().message();
}

}  // namespace
}  // namespace tarvik
