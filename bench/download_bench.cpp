// Peak memory and time of one download_file of a file just under the
// 100 MiB limit, streamed from a local fake into a workspace.
// Usage: download_bench [MiB]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_server.h"
#include "test_env.h"
#include "tools/web.h"

using namespace tarvik;

namespace {
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 99;
  fakes::FakeServer server;
  server.on("/big.bin", [mib](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "application/octet-stream";
    r.chunks = {std::string(1 << 20, 'd')};
    r.chunkRounds = static_cast<size_t>(mib);
    return r;
  });
  fakes::TempDir ws;
  long before = peakRssKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto f = DownloadFile(Context::background(), ws.path(), server.baseUrl() + "/big.bin", "", "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!f) {
    std::fprintf(stderr, "download failed: %s\n", f.error().message().c_str());
    return 1;
  }
  std::printf("downloaded %d MiB in %.2f s; peak resident memory %.1f MiB (%.1f MiB before)\n", mib,
              secs, peakRssKiB() / 1024.0, before / 1024.0);
  return 0;
}
