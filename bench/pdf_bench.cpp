// Time and size of create_pdf's layout for growing documents (the tool
// allows up to 2 MiB of text), in Latin and in Persian. With a path, also
// writes a short mixed-script sample there to look at.
// Usage: pdf_bench [sample.pdf]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "tools/documents.h"

using namespace tarvik;

namespace {

std::string paragraphs(const std::string& sentence, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    for (int i = 0; i < 6 && out.size() < bytes; ++i) out += sentence;
    out += "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string latin = "The quick brown fox jumps over the lazy dog, again and again. ";
  // "this is a sentence in Persian for testing the layout" (in Persian)
  const std::string persian =
      "\xd8\xa7\xdb\x8c\xd9\x86 \xdb\x8c\xda\xa9 \xd8\xac\xd9\x85\xd9\x84\xd9\x87 \xd8\xa8\xd9\x87 "
      "\xd9\x81\xd8\xa7\xd8\xb1\xd8\xb3\xdb\x8c \xd8\xa7\xd8\xb3\xd8\xaa. ";
  for (const auto& [name, sentence] : {std::pair{"latin", latin}, std::pair{"persian", persian}}) {
    for (size_t kib : {16, 128, 512, 2048}) {
      std::string content = paragraphs(sentence, kib * 1024);
      auto t0 = std::chrono::steady_clock::now();
      auto pdf = GeneratePDFFile("Benchmark", content);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!pdf) {
        std::fprintf(stderr, "%s %zu KiB failed: %s\n", name, kib, pdf.error().message().c_str());
        return 1;
      }
      std::printf("%-8s %5zu KiB of text: %7.2f s, %8.1f KiB of PDF\n", name, kib, secs,
                  pdf->size() / 1024.0);
    }
  }
  if (argc > 1) {
    std::string sample =
        "English first, then Persian:\n" + persian + "\n" + paragraphs(latin, 600) +
        "caf\xc3\xa9 na\xc3\xafve \xce\xba\xce\xb1\xce\xbb\xce\xb7"
        "\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n" +
        paragraphs(persian, 900);
    auto pdf = GeneratePDFFile(
        "\xda\xaf\xd8\xb2\xd8\xa7\xd8\xb1\xd8\xb4 Report " + std::string(6, 'W'), sample);
    if (!pdf || !writeFileAtomic(argv[1], *pdf, 0644)) return 1;
    std::printf("sample written to %s\n", argv[1]);
  }
  return 0;
}
