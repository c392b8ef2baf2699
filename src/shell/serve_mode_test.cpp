#include "shell/serve_mode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "http_connection.h"
#include "server/router.h"
#include "shell/page_assets.h"

namespace tarvik {
namespace {

class ServeModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add("/api/ping", [](const ApiRequest& r) {
      return writeJSON(200, jsonMap({{"method", r.method}}));
    });
    // Holds its worker until its context ends (or 60 s pass).
    router.add("/api/hold", [this](const ApiRequest& r) {
      {
        std::lock_guard l(holdMu);
        ++holding;
      }
      holdCv.notify_all();
      bool ended = !r.ctx.sleepFor(std::chrono::seconds(60));
      {
        std::lock_guard l(holdMu);
        --holding;
        if (ended) ++endedByHangup;
      }
      holdCv.notify_all();
      return writeJSON(200, jsonMap({{"ok", true}}));
    });
    router.add("/api/body", [](const ApiRequest& r) {
      if (!readBodyFields(r, [](JsonFields&) {})) return jsonError(400, "invalid body");
      return writeJSON(200, jsonMap({{"ok", true}}));
    });
    server = std::make_unique<LoopbackServer>(ServeOptions{
        0, "secret-token", [this](const ApiRequest& r) { return router.dispatch(r); }});
    auto p = server->start();
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
  }
  HttpResponse get(const std::string& path, HttpHeaders headers = {}) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = std::move(headers);
    // No idle keep-alive connection, so stopping the server does not wait.
    req.headers.emplace_back("Connection", "close");
    req.followRedirects = false;
    auto r = httpFetch(Context::background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(port); }

  // A raw connection that sent one request and has not read the answer.
  int sendRaw(const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort() +
                      "\r\nX-Tarvik-Token: secret-token\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return fd;
  }
  // Waits up to 20 s for the condition on the hold counters.
  template <typename Pred>
  bool waitHold(Pred pred) {
    std::unique_lock l(holdMu);
    return holdCv.wait_for(l, std::chrono::seconds(20), pred);
  }

  Router router;
  std::unique_ptr<LoopbackServer> server;
  int port = 0;
  std::mutex holdMu;
  std::condition_variable holdCv;
  int holding = 0;        // guarded by holdMu
  int endedByHangup = 0;  // guarded by holdMu
};

// 40 requests that hold their workers are abandoned by their clients: each
// one's context ends, its worker is free again, and the server answers the
// next request at once instead of after the holders' own time limit.
TEST_F(ServeModeTest, ClientHangupEndsTheRequestContext) {
  constexpr int kHolders = 40;
  std::vector<int> fds;
  for (int i = 0; i < kHolders; ++i) fds.push_back(sendRaw("/api/hold"));
  // The pool has 32 workers: that many holders are in their handlers.
  ASSERT_TRUE(waitHold([&] { return holding >= 32; }));
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(waitHold([&] { return endedByHangup == kHolders && holding == 0; }))
      << "ended " << endedByHangup << ", still holding " << holding;
  EXPECT_EQ(get("/api/ping", {{"X-Tarvik-Token", "secret-token"}}).status, 200);
}

// The watcher sleeps without a timeout once nothing has been watched for a
// while; the next request wakes it, and its hang-up is noticed as before.
TEST_F(ServeModeTest, HangupIsNoticedAfterAQuietSpell) {
  EXPECT_EQ(get("/api/ping", {{"X-Tarvik-Token", "secret-token"}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int fd = sendRaw("/api/hold");
  ASSERT_TRUE(waitHold([&] { return holding == 1; }));
  ::close(fd);
  ASSERT_TRUE(waitHold([&] { return endedByHangup == 1 && holding == 0; }))
      << "ended " << endedByHangup << ", still holding " << holding;
}

int threadCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
  return n;
}

// Workers start as requests need them: a run of requests one after another
// takes one or two, held requests take one each, up to 32 (the rest wait for
// a free worker), and workers left idle end.
TEST_F(ServeModeTest, WorkersStartAsRequestsNeedThemUpTo32AndIdleOnesEnd) {
  const int before = threadCount();
  ServeOptions opts{0, "secret-token", [this](const ApiRequest& r) { return router.dispatch(r); }};
  opts.idleWorkerEnd = std::chrono::milliseconds(500);
  LoopbackServer own(std::move(opts));
  auto started = own.start();
  ASSERT_TRUE(started) << started.error().message();
  port = *started;  // the helpers below talk to this one
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(get("/api/ping", {{"X-Tarvik-Token", "secret-token"}}).status, 200);
  // A few, not a fixed pool: on a slow build the next request may come
  // before the last worker is back among the idle ones.
  EXPECT_LE(threadCount(), before + 8);

  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) fds.push_back(sendRaw("/api/hold"));
  ASSERT_TRUE(waitHold([&] { return holding == 32; })) << "holding " << holding;
  // The 33rd holder would be in its handler by now if a worker were free.
  Context().sleepFor(std::chrono::milliseconds(300));
  {
    std::lock_guard l(holdMu);
    EXPECT_EQ(holding, 32);
  }
  EXPECT_GE(threadCount(), before + 32);
  EXPECT_LE(threadCount(), before + 32 + 4);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(waitHold([&] { return endedByHangup == 40 && holding == 0; }))
      << "ended " << endedByHangup << ", still holding " << holding;

  // Idle workers end; the next request starts one again.
  int now = threadCount();
  for (int i = 0; i < 100 && now > before + 4; ++i) {
    Context().sleepFor(std::chrono::milliseconds(100));
    now = threadCount();
  }
  EXPECT_LE(now, before + 4);
  EXPECT_EQ(get("/api/ping", {{"X-Tarvik-Token", "secret-token"}}).status, 200);
}

// The listening socket's backlog, as the kernel reports it (what "ss -lt"
// shows as Send-Q); -1 when not found.
int listenBacklog(int port) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;
  int found = -1;
  if (::send(nl, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[32768];
    for (bool more = true; more && found < 0;) {
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          more = false;
          break;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == port) found = static_cast<int>(m->idiag_wqueue);
      }
    }
  }
  ::close(nl);
  return found;
}

// The library listens with a backlog of 5, which resets bursts of new
// connections; the server raises it to the system's maximum.
TEST_F(ServeModeTest, ListensWithTheSystemsLargestBacklog) {
  int somaxconn = 0;
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  ASSERT_TRUE(f);
  ASSERT_EQ(std::fscanf(f, "%d", &somaxconn), 1);
  std::fclose(f);
  EXPECT_EQ(listenBacklog(port), somaxconn);
}

TEST_F(ServeModeTest, ApiNeedsTheToken) {
  struct Case {
    HttpHeaders headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"X-Tarvik-Token", "wrong"}}, 401},
      {{{"Cookie", "tarvik_token=wrong"}}, 401},
      {{{"X-Tarvik-Token", "secret-token"}}, 200},
      // A cookie is never a credential here, even with the right value.
      {{{"Cookie", "other=1; tarvik_token=secret-token"}}, 401},
  };
  for (auto& c : cases) {
    auto r = get("/api/ping", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  auto nf = get("/api/nope", {{"X-Tarvik-Token", "secret-token"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "{\"error\":\"not found: /api/nope\"}\n");
}

// A body over the limit gets the endpoint's own JSON answer, however far
// over it is, and the server is still there for the next request.
TEST_F(ServeModeTest, OversizedBodiesGetTheEndpointsJsonError) {
  auto post = [&](std::string body, HttpHeaders headers) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/body";
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.headers.emplace_back("Connection", "close");
    auto r = httpFetch(Context::background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  };
  HttpHeaders token{{"X-Tarvik-Token", "secret-token"}, {"Content-Type", "application/json"}};
  for (size_t size : {size_t(9) << 20, (size_t(64) << 20) + 1}) {
    auto r = post("[" + std::string(size, ' ') + "]", token);
    EXPECT_EQ(r.status, 400) << size;
    EXPECT_EQ(r.body, "{\"error\":\"invalid body\"}\n") << size;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << size;
  }
  // Without the token the size changes nothing.
  EXPECT_EQ(post(std::string((size_t(64) << 20) + 1, ' '), {}).status, 401);
  EXPECT_EQ(post("{}", token).status, 200);
}

TEST_F(ServeModeTest, ForeignHostOrOriginIsForbidden) {
  HttpHeaders tok = {{"X-Tarvik-Token", "secret-token"}};
  struct Case {
    HttpHeaders extra;
    int status;
  } cases[] = {
      {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "localhost:" + std::to_string(port)}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + hostPort()}}, 200},
  };
  for (auto& c : cases) {
    HttpHeaders h = tok;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = get("/api/ping", h);
    EXPECT_EQ(r.status, c.status) << c.extra[0].second;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
    }
  }
  // The page itself is also refused to a rebinding host.
  EXPECT_EQ(get("/", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
}

TEST_F(ServeModeTest, LaunchUrlServesThePageWithoutCookieOrFraming) {
  for (std::string path : {"/?token=secret-token", "/?token=nope", "/"}) {
    auto page = get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("Set-Cookie"), "") << path;
    EXPECT_TRUE(page.header("Content-Type").starts_with("text/html")) << path;
    EXPECT_NE(page.body.find("Tarvik Ai"), std::string::npos) << path;
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY") << path;
    std::string csp = page.header("Content-Security-Policy");
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("connect-src 'self'"), std::string::npos) << path;
  }
  // "/api" itself is outside the API: the plain page 404.
  auto api = get("/api", {{"X-Tarvik-Token", "secret-token"}});
  EXPECT_EQ(api.status, 404);
  EXPECT_TRUE(api.header("Content-Type").starts_with("text/plain"));
  auto missing = get("/no-such-file.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.header("Content-Type").starts_with("text/plain"));

  // Every file of the bundle comes back whole (the script is larger than one
  // write), and HEAD gives its length without it.
  for (const auto& f : embeddedPageFiles()) {
    auto r = get(std::string(f.path));
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_TRUE(r.body == f.data) << f.path << ": " << r.body.size() << " of " << f.data.size();
  }
  if (!embeddedPageFiles().empty()) {
    HttpRequest head;
    head.method = "HEAD";
    head.url = "http://" + hostPort() + "/";
    auto r = httpFetch(Context::background(), head);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(findPageAsset("/")->data.size()));
    EXPECT_EQ(r->body, "");
  }
}

// The page polls every 150 ms for as long as it is open; each poll must not
// cost a new connection.
TEST_F(ServeModeTest, OneConnectionServesAPagesWholeRunOfPolls) {
  {
    fakes::HttpConnection conn(port);
    ASSERT_TRUE(conn.connected());
    for (int i = 0; i < 50; ++i) {
      auto a = conn.get("/api/ping", {{"X-Tarvik-Token", "secret-token"}});
      ASSERT_EQ(a.status, 200) << "request " << i + 1 << " on the same connection";
      EXPECT_EQ(a.body, "{\"method\":\"GET\"}\n");
      EXPECT_NE(a.headers["connection"], "close") << "request " << i + 1;
    }
    EXPECT_FALSE(conn.closedByPeer());
    // A refused request does not end the connection either.
    EXPECT_EQ(conn.get("/api/ping", {}).status, 401);
    EXPECT_EQ(conn.get("/api/ping", {{"X-Tarvik-Token", "secret-token"}}).status, 200);
  }
}

// A relaunch takes the port of the last launch while it is free, and any
// other port while a listener holds it.
TEST_F(ServeModeTest, PreferredPortIsTakenOnlyWhenFree) {
  auto api = [](const ApiRequest&) { return writeJSON(200, jsonMap({{"ok", true}})); };
  ServeOptions busy{0, "t", api};
  busy.preferredPort = port;  // held by the fixture's server
  LoopbackServer second(busy);
  auto p2 = second.start();
  ASSERT_TRUE(p2) << p2.error().message();
  EXPECT_NE(*p2, port);
  second.stop();

  server->stop();
  server.reset();
  ServeOptions again{0, "t", api};
  again.preferredPort = port;
  LoopbackServer third(again);
  auto p3 = third.start();
  ASSERT_TRUE(p3) << p3.error().message();
  EXPECT_EQ(*p3, port);
  third.stop();
}

}  // namespace
}  // namespace tarvik
