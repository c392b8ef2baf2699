// /api/chat/poll of a finished session, beside nginx serving the same bytes:
// - 50 sequential polls on one kept-alive connection, each timed;
// - requests per second with `wrk -t2 -c8 -d10s` (Debian wrk, nginx-light).
// Usage: poll_rate_bench [seconds] program... (e.g. an old and a new build)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "fake_server.h"

using namespace tarvik;
using namespace tarvik::bench;

namespace {

struct WrkResult {
  double rps = 0;
  std::string latency;  // "avg ± stdev"
};

// Runs wrk through the shell with stderr folded into stdout. If popen fails, both figures stay
// empty.
WrkResult runWrk(const std::string& url, int seconds) {
  std::string cmd = "wrk -t2 -c8 -d" + std::to_string(seconds) + "s -H 'X-Tarvik-Token: bench' '" +
                    url + "' 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    if (auto i = l.find("Requests/sec:"); i != std::string::npos)
      r.rps = std::atof(l.c_str() + i + 13);
    if (auto i = l.find("Latency"); i != std::string::npos) {
      char avg[32] = "", dev[32] = "";
      // Takes the first two tokens after "Latency", which are read as the average and the
      // deviation.
      std::sscanf(l.c_str() + i + 7, "%31s %31s", avg, dev);
      r.latency = std::string(avg) + " ± " + dev;
    }
  }
  ::pclose(p);
  return r;
}

struct Sequential {
  double median = 0, p90 = 0, max = 0;
  int connections = 0;
};

// Fifty GETs on one Client. A status other than 200 is reported but still timed, and connections
// shows whether the client had to reconnect.
Sequential sequentialPolls(int port, const std::string& target) {
  Client c(port);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Steady::now();
    auto a = c.get(target);
    if (a.status != 200) std::fprintf(stderr, "poll %d answered %d\n", i, a.status);
    ms.push_back(msSince(t0));
  }
  // Quantile 1 is the slowest poll.
  return {quantile(ms, 0.5), quantile(ms, 0.9), quantile(ms, 1), c.connections()};
}

void printRow(const std::string& name, const Sequential& s, const WrkResult& w, double nginxRps) {
  std::printf(
      "  %-40s 50 polls on one connection: median %6.2f ms, p90 %6.2f, max %6.2f (%d "
      "connection%s)\n",
      name.c_str(), s.median, s.p90, s.max, s.connections, s.connections == 1 ? "" : "s");
  std::printf("  %-40s wrk -c8: %9.0f req/s, latency %s", "", w.rps, w.latency.c_str());
  // The ratio is printed only when an nginx figure exists. The nginx row itself passes 0.
  if (nginxRps > 0) std::printf("  (%.2f of nginx)", w.rps / nginxRps);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seconds program...\n", argv[0]);
    return 2;
  }
  int seconds = std::atoi(argv[1]);
  std::vector<std::string> bins = programsFrom(argc, argv, 2);

  // A turn of 97 content chunks and the usage: a finished 99-event session.
  fakes::FakeServer gw;
  // Each turn streams 97 content chunks, a usage chunk and the [DONE] marker.
  gw.on("/v1/chat/completions", [](const fakes::RecordedRequest&) {
    fakes::FakeResponse r;
    r.contentType = "text/event-stream";
    for (int i = 0; i < 97; ++i) r.chunks.push_back(contentChunk("word" + std::to_string(i) + " "));
    r.chunks.push_back(usageChunk());
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
  });

  struct Row {
    std::string name;
    Sequential seq;
    WrkResult wrk;
  };
  std::vector<Row> rows;
  std::string body;
  for (auto& bin : bins) {
    ServeChild s(bin, gw.baseUrl());
    if (!s.ok()) {
      std::fprintf(stderr, "%s did not start\n", bin.c_str());
      return 1;
    }
    // Polling at offset 0 after the turn is done returns the whole session.
    std::string id = s.startTurn(gw.baseUrl() + "/v1");
    pollUntilDone(s.port(), id);
    std::string target = "/api/chat/poll?reqId=" + id + "&offset=0";
    // body is overwritten for each program, so nginx serves the last program's answer.
    body = Client(s.port()).get(target).body;
    Row row{bin, sequentialPolls(s.port(), target), runWrk(s.base() + target, seconds)};
    rows.push_back(row);
    auto events = parseJSON(body);
    std::fprintf(stderr, "%s: session of %zu events, %zu-byte answer\n", bin.c_str(),
                 events && (*events)["events"].is_array() ? (*events)["events"].size() : 0,
                 body.size());
  }

  // nginx serves the last program's answer as a static file.
  fakes::TempDir prefix;
  ::chmod(prefix.path().c_str(), 0755);
  // Placed at www/api/chat/poll so the request path maps onto this file under root. The query
  // string plays no part in finding it.
  fakes::writeTestFile(prefix.file("www/api/chat/poll"), body);
  // The folders and the file are opened up to other users so nginx can reach and read them.
  for (auto* d : {"www", "www/api", "www/api/chat"}) ::chmod(prefix.file(d).c_str(), 0755);
  ::chmod(prefix.file("www/api/chat/poll").c_str(), 0644);
  int port = freePort();
  // The pid file, logs and body temp folder all live under the prefix. default_type gives the
  // extension-less file a JSON content type.
  fakes::writeTestFile(prefix.file("nginx.conf"),
                       "worker_processes auto;\npid " + prefix.file("nginx.pid") + ";\nerror_log " +
                           prefix.file("error.log") +
                           ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                           "  client_body_temp_path " +
                           prefix.file("tmp") +
                           ";\n"
                           "  server {\n    listen 127.0.0.1:" +
                           std::to_string(port) + ";\n    root " + prefix.file("www") +
                           ";\n    default_type application/json;\n  }\n}\n");
  Row nginx{"nginx (same bytes)"};
  {
    // "daemon off;" keeps nginx in the foreground as this child process.
    fakes::ChildProcess n({"/usr/sbin/nginx", "-p", prefix.path(), "-c", prefix.file("nginx.conf"),
                           "-g", "daemon off;"},
                          {});
    // Waits up to 10 s, in 1 ms steps, until nginx accepts connections.
    auto t0 = Steady::now();
    while (!fakes::HttpConnection(port).connected() && msSince(t0) < 10000) ::usleep(1000);
    nginx.seq = sequentialPolls(port, "/api/chat/poll?reqId=x&offset=0");
    nginx.wrk = runWrk(
        "http://127.0.0.1:" + std::to_string(port) + "/api/chat/poll?reqId=x&offset=0", seconds);
  }

  std::printf("/api/chat/poll of a finished session (%zu-byte answer), %d s of wrk each\n",
              body.size(), seconds);
  // Each program's wrk rate is shown as a share of nginx's.
  for (auto& r : rows) printRow(r.name, r.seq, r.wrk, nginx.wrk.rps);
  printRow(nginx.name, nginx.seq, nginx.wrk, 0);
  return 0;
}
