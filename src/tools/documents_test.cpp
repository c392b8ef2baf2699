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

void put(const std::string& path, std::string_view data) { fakes::writeTestFile(path, data); }

std::string slurp(const std::string& path) { return fakes::readTestFile(path); }

struct ToolRun {
  int code = -1;
  std::string output;
};

// Runs one of the real readers (qpdf, pdftotext, xmllint, unzip).
ToolRun tool(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  auto r = runCaptured(Context::withTimeout(Context::background(), std::chrono::seconds(60)), o);
  if (!r) return {-1, r.error().message()};
  return {r->status.exited ? r->status.code : -1, r->output};
}

struct Member {
  std::string content;
  int32_t method;
};

// Every member of an archive read back with libzip after a consistency check.
std::map<std::string, Member> readZip(const std::string& bytes) {
  std::map<std::string, Member> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  EXPECT_NE(src, nullptr);
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << zip_error_strerror(&err);
  if (!za) {
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
      zip_fclose(f);
    }
    out[st.name] = {data, st.comp_method};
  }
  zip_close(za);
  zip_error_fini(&err);
  return out;
}

// ---- wrapping and escaping ----

TEST(WrapTextTest, Table) {
  std::string w200(200, 'w');
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"", 82, {""}},
      {"   \n  ", 82, {""}},
      {w200, 82, {std::string(82, 'w'), std::string(82, 'w'), std::string(36, 'w')}},
      {std::string(100, 'x'), 0, {std::string(80, 'x'), std::string(20, 'x')}},
      {"hello world", 5, {"hello", "world"}},
      {"a b c", 3, {"a b", "c"}},
      {"a bb", 4, {"a bb"}},
      {"short verylongword end", 5, {"short", "veryl", "ongwo", "rd", "end"}},
      {"ab verylong", 5, {"ab", "veryl", "ong"}},
      {"  one\r\n\r\ntwo   three \n  ", 80, {"one", "", "two three"}},
      {"a\tb\xc2\xa0" "c\xe3\x80\x80" "d", 80, {"a b c d"}},
      // Bytes, not characters: the cut may fall inside a character.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, {"\xc3\xa9\xc3", "\xa9\xc3\xa9", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text) + " width " + std::to_string(c.width));
    EXPECT_EQ(wrapText(c.text, c.width), c.want);
  }
}

TEST(PdfEscapeTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"f(x) = \\y", "f\\(x\\) = \\\\y"},
      {"\\(", "\\\\\\("},
      {"caf\xc3\xa9", "caf?"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "??"},
      {"\xf0\x9f\x98\x80!", "?!"},
      {"\xff\xfe", "??"},
      {"a\xe6\x97", "a??"},
      {"tab\there", "tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdfEscape(c.in), c.want) << quote(c.in);
}

TEST(XmlEscapeTest, Table) {
  EXPECT_EQ(xmlEscape("A & B <C> \"q\" 'a'"), "A &amp; B &lt;C&gt; &quot;q&quot; &apos;a&apos;");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xmlEscape("\x01 stays"), "\x01 stays");
}

// ---- PDF ----

// The structure every reader relies on: offsets in the cross-reference table
// point at their objects, stream lengths are right, startxref is right.
void checkPdfStructure(const std::string& pdf, size_t objects) {
  ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  size_t xref = pdf.rfind("\nxref\n") + 1;
  auto sx = pdf.rfind("startxref\n");
  EXPECT_EQ(std::stoul(pdf.substr(sx + 10)), xref);
  EXPECT_EQ(pdf.substr(xref, 5 + std::to_string(objects + 1).size() + 3),
            fmt::format("xref\n0 {}\n", objects + 1));
  EXPECT_NE(pdf.find(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\n", objects + 1)),
            std::string::npos);
  size_t table = pdf.find("0000000000 65535 f \n", xref);
  ASSERT_NE(table, std::string::npos);
  for (size_t i = 1; i <= objects; ++i) {
    std::string entry = pdf.substr(table + 20 * i, 20);
    ASSERT_TRUE(entry.ends_with(" 00000 n \n")) << entry;
    size_t off = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(pdf.substr(off, fmt::format("{} 0 obj\n", i).size()), fmt::format("{} 0 obj\n", i));
  }
  const std::string marker = "<< /Length ";
  size_t streams = 0;
  for (size_t at = pdf.find(marker); at != std::string::npos; at = pdf.find(marker, at + 1)) {
    size_t len = std::stoul(pdf.substr(at + marker.size()));
    size_t start = pdf.find(" >>\nstream\n", at) + 11;
    EXPECT_EQ(pdf.substr(start + len, 11), "\nendstream\n");
    ++streams;
  }
  EXPECT_EQ(streams, (objects - 4) / 2);
}

struct PdfCheck {
  std::string text;  // pdftotext output
  int pages = 0;
};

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
  out.pages = std::atoi(pages.output.c_str());
  auto text = tool({"pdftotext", "-layout", "-enc", "UTF-8", file, "-"});
  EXPECT_EQ(text.code, 0) << text.output;
  out.text = text.output;
  return out;
}

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST(GeneratePDFFileTest, TwoPagesWithTitleOnEach) {
  std::string content;
  for (int i = 1; i <= 47; ++i) content += fmt::format("line {}\n", i);
  auto pdf = GeneratePDFFile("Report (draft)", content);
  ASSERT_TRUE(pdf);
  checkPdfStructure(*pdf, 8);
  EXPECT_NE(pdf->find("/Kids [5 0 R 7 0 R] /Count 2"), std::string::npos);
  EXPECT_EQ(count(*pdf, "BT /F2 16.0 Tf 50.0 762.0 Td (Report \\(draft\\)) Tj ET\n"), 2u);
  EXPECT_NE(pdf->find("BT /F1 11.0 Tf 50.0 734.0 Td (line 1) Tj ET\nBT /F1 11.0 Tf 50.0 719.0 Td (line 2)"),
            std::string::npos);
  EXPECT_NE(pdf->find("50.0 59.0 Td (line 46) Tj ET\n\nendstream"), std::string::npos);
  EXPECT_NE(pdf->find("50.0 734.0 Td (line 47) Tj ET\n\nendstream"), std::string::npos);
  EXPECT_NE(pdf->find("/MediaBox [0 0 595.0 842.0]"), std::string::npos);
  EXPECT_NE(pdf->find("/Contents 8 0 R"), std::string::npos);

  auto read = checkWithReaders(*pdf);
  EXPECT_EQ(read.pages, 2);
  EXPECT_EQ(count(read.text, "Report (draft)"), 2u);
  EXPECT_NE(read.text.find("line 46"), std::string::npos);
  EXPECT_NE(read.text.find("line 47"), std::string::npos);
}

TEST(GeneratePDFFileTest, EmptyContentAndNoTitle) {
  auto pdf = GeneratePDFFile("", "");
  ASSERT_TRUE(pdf);
  checkPdfStructure(*pdf, 6);
  EXPECT_NE(pdf->find("/Count 1"), std::string::npos);
  EXPECT_EQ(pdf->find("/F2 16.0"), std::string::npos);
  std::string stream = "BT /F1 11.0 Tf 50.0 762.0 Td ( ) Tj ET\n";
  EXPECT_NE(pdf->find(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream)),
            std::string::npos);
  EXPECT_EQ(checkWithReaders(*pdf).pages, 1);
}

TEST(GeneratePDFFileTest, EscapingWrappingAndManyPages) {
  std::string word(200, 'q');
  std::string content = "f(x) = a\\b (caf\xc3\xa9)\n" + word + "\n";
  for (int i = 0; i < 300; ++i) content += "The quick brown fox jumps over the lazy dog again and again and again. ";
  auto lines = wrapText(content, 82);
  size_t pages = (lines.size() + 45) / 46;
  auto pdf = GeneratePDFFile("  Title kept untrimmed  ", content);
  ASSERT_TRUE(pdf);
  checkPdfStructure(*pdf, 2 * pages + 4);
  EXPECT_NE(pdf->find("(f\\(x\\) = a\\\\b \\(caf?\\)) Tj"), std::string::npos);
  EXPECT_NE(pdf->find("(" + std::string(82, 'q') + ") Tj"), std::string::npos);
  EXPECT_NE(pdf->find("(" + std::string(36, 'q') + ") Tj"), std::string::npos);
  EXPECT_NE(pdf->find("Td (  Title kept untrimmed  ) Tj"), std::string::npos);
  auto read = checkWithReaders(*pdf);
  EXPECT_EQ(read.pages, static_cast<int>(pages));
  EXPECT_GT(pages, 5u);
  EXPECT_NE(read.text.find("f(x) = a\\b (caf?)"), std::string::npos) << read.text.substr(0, 400);
}

// ---- Word ----

struct DocxParts {
  std::map<std::string, Member> members;
  std::string document;
};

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
    std::string file = dir.file("part" + std::to_string(i++) + ".xml");
    put(file, m.content);
    auto lint = tool({"xmllint", "--noout", file});
    EXPECT_EQ(lint.code, 0) << name << ": " << lint.output;
  }
  parts.document = parts.members["word/document.xml"].content;
  return parts;
}

TEST(GenerateDocxFileTest, PackageAndParagraphs) {
  auto docx = GenerateDocxFile("A & B <C>", "First line\n\n\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 world\r\nlast");
  ASSERT_TRUE(docx);
  auto parts = checkDocx(*docx);
  ASSERT_TRUE(parts.members.count("[Content_Types].xml"));
  ASSERT_TRUE(parts.members.count("_rels/.rels"));
  EXPECT_NE(parts.members["[Content_Types].xml"].content.find(
                R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"),
            std::string::npos);
  EXPECT_NE(parts.members["_rels/.rels"].content.find(R"(Id="rId1")"), std::string::npos);
  const std::string p = R"(<w:p><w:r><w:t xml:space="preserve">)";
  const std::string e = "</w:t></w:r></w:p>";
  EXPECT_EQ(parts.document,
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
            R"(<w:p><w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">)"
            "A &amp; B &lt;C&gt;" + e + p + "First line" + e + p + e + p +
                "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 world" + e + p + "last" + e +
                "</w:body></w:document>");
}

TEST(GenerateDocxFileTest, BlankTitleHasNoHeading) {
  for (std::string title : {"", "   "}) {
    auto docx = GenerateDocxFile(title, "");
    ASSERT_TRUE(docx);
    auto parts = checkDocx(*docx);
    EXPECT_EQ(parts.document.find("<w:b/>"), std::string::npos);
    EXPECT_EQ(count(parts.document, "<w:p>"), 1u);
  }
}

// ---- CSV ----

TEST(GenerateCSVFileTest, QuotingRules) {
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
  EXPECT_EQ(*GenerateCSVFile({"name", "age"}, {{"Ann", "30"}, {"Bo", ""}}),
            "name,age\r\nAnn,30\r\nBo,\r\n");
  EXPECT_EQ(*GenerateCSVFile({"only"}, {}), "only\r\n");
  EXPECT_EQ(*GenerateCSVFile({}, {{"x"}}), "x\r\n");
  auto none = GenerateCSVFile({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no rows to write");
}

// ---- ZIP ----

TEST(GenerateZipFileTest, EntriesAndBlankNames) {
  std::string big(100000, 'r');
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
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members["index.html"].content, "<p>hi</p>");
  EXPECT_EQ(members["css/style.css"].content, "body{}");
  EXPECT_EQ(members["empty.txt"].content, "");
  EXPECT_EQ(members["big.txt"].content, big);
  EXPECT_EQ(members["dup.txt"].content, "second");
  for (const auto& [name, m] : members) EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << name;
  EXPECT_LT(zip->size(), 5000u);  // deflate did its work on the repeated bytes

  fakes::TempDir dir;
  put(dir.file("a.zip"), *zip);
  auto t = tool({"unzip", "-t", dir.file("a.zip")});
  EXPECT_EQ(t.code, 0) << t.output;
}

TEST(GenerateZipFileTest, OnlyBlankNamesGiveAValidEmptyArchive) {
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
  EXPECT_EQ(fs::status(f->absPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(SaveGeneratedFileTest, WithoutAWorkspaceAndSizeLimits) {
  fakes::TempDir tmp;
  fakes::ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  auto f = saveGeneratedFile("  ", "data.csv", "text/csv; charset=utf-8", "a,b\r\n");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path, "");
  EXPECT_EQ(f->absPath, tmp.path() + "/tarvik-generated/data.csv");
  EXPECT_EQ(f->dataUri, "data:text/csv; charset=utf-8;base64,YSxiDQo=");
  EXPECT_EQ(slurp(f->absPath), "a,b\r\n");

  auto empty = saveGeneratedFile("", "empty.zip", "application/zip", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dataUri, "");
  EXPECT_EQ(empty->size, 0);
  EXPECT_TRUE(fs::exists(empty->absPath));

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

TEST(SaveGeneratedFileTest, FolderFailureIsReported) {
  fakes::TempDir ws;
  put(ws.file("generated"), "a file where the folder should be");
  auto f = saveGeneratedFile(ws.path(), "x.pdf", "application/pdf", "x");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("mkdir " + ws.path() + "/generated: "))
      << f.error().message();
}

}  // namespace
}  // namespace tarvik
