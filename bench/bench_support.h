// Helpers shared by the benchmarks that drive whole programs: each benchmark
// takes the programs to compare on its command line (a build before a change
// and after it), runs them side by side in one run and prints figures.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/http_client.h"
#include "core/json.h"
#include "http_connection.h"
#include "test_env.h"

namespace tarvik::bench {

using Steady = std::chrono::steady_clock;

inline double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// The value at fraction q (0..1) of the sorted values.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A number from /proc/PID/status ("VmRSS:", "Threads:"); -1 when missing.
inline long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

inline long openDescriptors(pid_t pid) {
  long n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Proportional set size in KiB (shared pages split among their users).
inline long pssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

// User plus system CPU time of a process, in milliseconds.
inline double cpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::vector<std::string> v;
  while (in >> field) v.push_back(field);
  if (v.size() < 13) return 0;
  // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
  return (std::stod(v[11]) + std::stod(v[12])) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process and every process below it.
inline std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(s.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      in >> state >> ppid;
      children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

inline std::string processName(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// One program in serve mode on a known port, with a private data folder
// whose outside services all point at `gatewayBase` (or nowhere).
class ServeChild {
 public:
  ServeChild(const std::string& bin, const std::string& gatewayBase = "http://127.0.0.1:9")
      : port_(freePort()),
        proc_({bin, "serve", "--port", std::to_string(port_)},
              {{"XDG_CONFIG_HOME", home_.path()},
               {"TARVIK_TOKEN", "bench"},
               {"DISPLAY", ""},
               {"TARVIK_MODULE_DIR", ""},  // the modules beside `bin`
               {"TARVIK_RELAY_BASE_URL", gatewayBase + "/relay/"},
               {"TARVIK_UPSTREAM_BASE_URL", gatewayBase + "/v1"}}) {
    line_ = proc_.readLine(20000);
  }
  bool ok() const { return line_.find("Serving on") != std::string::npos; }
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Result<HttpResponse> post(const std::string& path, const Json& body) const {
    HttpRequest r;
    r.method = "POST";
    r.url = base() + path;
    r.headers = {
        {"X-Tarvik-Token", "bench"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
    r.body = body.dump();
    return httpFetch(Context(), r);
  }

  // Starts a turn of a custom model at `gatewayV1`; its request id or "".
  std::string startTurn(const std::string& gatewayV1) const {
    Json turn = Json::object();
    turn["messages"] = Json::array({Json{{"role", "user"}, {"content", "go"}}});
    turn["customModel"] = Json{{"model", "m"}, {"baseUrl", gatewayV1}, {"apiKey", "k"}};
    turn["agentEngine"] = false;
    auto r = post("/api/chat", turn);
    if (!r || r->status != 200) return "";
    auto j = parseJSON(r->body);
    return j ? jsonText(*j, "reqId") : "";
  }

 private:
  fakes::TempDir home_;
  int port_;
  fakes::ChildProcess proc_;
  std::string line_;
};

// Requests with the token over a kept-alive connection, connecting again
// when the server closes it (as a browser does).
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  fakes::RawAnswer get(const std::string& target, int timeoutMs = 10000) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!conn_) {
        conn_ = std::make_unique<fakes::HttpConnection>(port_);
        ++connections_;
      }
      auto a = conn_->get(target, {{"X-Tarvik-Token", "bench"}}, timeoutMs);
      if (a.status == 0 || a.headers["connection"] == "close") conn_.reset();
      if (a.status != 0) return a;
    }
    return {};
  }
  int connections() const { return connections_; }

 private:
  int port_;
  std::unique_ptr<fakes::HttpConnection> conn_;
  int connections_ = 0;
};

// Polls a turn until it is done; answers the last poll's body ("" when the
// session went away).
inline std::string pollUntilDone(int port, const std::string& reqId) {
  Client conn(port);
  int64_t offset = 0;
  for (;;) {
    auto a = conn.get(
        "/api/chat/poll?reqId=" + reqId + "&offset=" + std::to_string(offset) + "&wait=25000",
        60000);
    if (a.status != 200) return "";
    auto j = parseJSON(a.body);
    if (!j) return "";
    offset = (*j)["offset"].get<int64_t>();
    if ((*j)["done"] == true) return a.body;
  }
}

// One server-sent chat-completions chunk carrying `text` as content.
inline std::string contentChunk(const std::string& text) {
  Json d = Json::object();
  d["choices"] = Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}});
  return "data: " + d.dump() + "\n\n";
}

inline std::string usageChunk() {
  return "data: "
         "{\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":9,\"total_tokens\":"
         "14}}\n\n";
}

// The programs named on the command line from argv[first] on; build/tarvik
// when there are none.
inline std::vector<std::string> programsFrom(int argc, char** argv, int first) {
  std::vector<std::string> bins;
  for (int i = first; i < argc; ++i) bins.emplace_back(argv[i]);
  if (bins.empty()) bins.emplace_back("build/tarvik");
  return bins;
}

// The label printed for a program: its path.
inline std::string label(const std::string& bin) {
  return bin;
}

}  // namespace tarvik::bench
