/*
 * Runs HTTP requests through libcurl, reached through a loaded module's function table, with one
 * multi handle per stream driven by a pump loop rather than blocking calls. HttpStream::open
 * configures the easy handle, pumps until response headers arrive and follows redirects itself.
 * When the origin changes it drops credential headers, and with refusePrivateRedirects it refuses
 * a public start that leads to a local address. readLine, readChunk and readAll then pump further
 * body bytes into one buffer consumed from `head`. Timeouts, cancellation and curl errors all come
 * out of pump as Error values naming the method and URL.
 */
#include "core/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/http_client_testing.h"
#include "core/http_module.h"
#include "core/module.h"
#include "core/text.h"

namespace tarvik {

namespace {

// One connection cache, DNS cache and TLS session cache for the process.
class SharedCaches {
 public:
  // configure hands this share object to every easy handle, so DNS lookups, TLS sessions and open
  // connections are reused across requests; the lock callbacks receive `this` as user data.
  explicit SharedCaches(const HttpModuleApi& curl) {
    share_ = curl.share_init();
    curl.share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  CURLSH* get() { return share_; }

 private:
  // Each kind of shared data maps to one of eight mutexes by its enum value; shared and exclusive
  // access both lock it exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = 8;
  std::mutex mu_[kLocks];
  CURLSH* share_;
};

// The first call builds the caches with its `curl`; later calls get the same object whatever they
// pass.
SharedCaches& caches(const HttpModuleApi& curl) {
  static SharedCaches* c = new SharedCaches(curl);  // lives for the process
  return *c;
}

std::string methodWord(const std::string& method) {
  // Go's error texts spell the method "Get", "Post".
  std::string m = toLowerASCII(method);
  // "POST" is lowered to "post" and its first letter raised, giving "Post".
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// The response after the tenth followed redirect may not redirect again.
constexpr int kMaxRedirects = 10;

// Scheme, host and port of an absolute URL ("" when it does not parse).
std::string originOf(const HttpModuleApi& curl, const std::string& url) {
  CURLU* u = curl.url();
  if (!u) return "";
  std::string out;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl.url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl.url_get(u, CURLUPART_HOST, &host, 0);
    curl.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host)
      out = toLowerASCII(scheme) + "://" + toLowerASCII(host) + ":" + (port ? port : "");
    curl.free(scheme);
    curl.free(host);
    curl.free(port);
  }
  curl.url_cleanup(u);
  return out;
}

bool sameOrigin(const HttpModuleApi& curl, const std::string& a, const std::string& b) {
  std::string oa = originOf(curl, a);
  // A URL that does not parse counts as a different origin, so credentials are dropped for it.
  return !oa.empty() && oa == originOf(curl, b);
}

std::string addressText(const sockaddr* sa);

std::mutex gTestPublicMu;
// Entries are keyed by address and port; an empty set skips the lookup.
std::set<std::string> gTestPublic;  // "address:port"

// Loopback, link-local, private and other addresses that do not lead out
// to the internet.
bool isPublicAddress(const sockaddr* sa) {
  {
    std::lock_guard lock(gTestPublicMu);
    if (!gTestPublic.empty()) {
      uint16_t port = sa->sa_family == AF_INET
                          ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                          : ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
      if (gTestPublic.count(addressText(sa) + ":" + std::to_string(port))) return true;
    }
  }
  auto v4Public = [](uint32_t a) {
    uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
    if (b0 == 0 || b0 == 10 || b0 == 127) return false;
    if (b0 == 169 && b1 == 254) return false;
    if (b0 == 172 && (b1 & 0xf0) == 16) return false;
    if (b0 == 192 && b1 == 168) return false;
    if (b0 == 100 && (b1 & 0xc0) == 64) return false;  // shared address space
    if (b0 >= 224) return false;                       // multicast, reserved
    return true;
  };
  if (sa->sa_family == AF_INET) {
    return v4Public(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      uint32_t v4;
      std::memcpy(&v4, a.s6_addr + 12, 4);
      return v4Public(ntohl(v4));
    }
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a))
      return false;
    if ((a.s6_addr[0] & 0xfe) == 0xfc) return false;  // unique local fc00::/7
    return true;
  }
  // Any other family counts as not public.
  return false;
}

std::string addressText(const sockaddr* sa) {
  // The buffer starts zeroed, so another family yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

bool isHeadersTimeout(const Error& e) {
  // Only pump's headers-timeout branch attaches a HeadersTimedOut detail.
  return e.as<HeadersTimedOut>() != nullptr;
}

Result<const HttpModuleApi*> loadHttpModuleAt(const std::string& path) {
  auto symbol = loadModuleEntryAt(path, kHttpModuleEntry, "the HTTP module");
  if (!symbol) return fail(symbol.error());
  // A null table or another version is refused before libcurl is started.
  const HttpModuleApi* api = reinterpret_cast<HttpModuleEntry>(*symbol)();
  if (!api || api->version != kHttpModuleVersion)
    return fail("the HTTP module " + path + " does not match this program", ErrorKind::kInvalid);
  if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail("the HTTP module " + path + " cannot start libcurl", ErrorKind::kIo);
  return api;
}

Result<const HttpModuleApi*> httpModule() {
  // The module is loaded and libcurl started once, on first use; a failure is kept too and
  // answered on every later call.
  static const Result<const HttpModuleApi*> loaded =
      loadHttpModuleAt(moduleDirectory() + "/" + kHttpModuleName);
  return loaded;
}

bool isCredentialHeader(std::string_view name) {
  std::string n = toLowerASCII(name);
  // Substring match after lower-casing: "Authorization", "X-Api-Key" and "Set-Cookie" all count.
  for (const char* word : {"auth", "cookie", "key", "token", "secret", "session", "password"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

std::string redactCredentials(std::string_view text, const HttpHeaders& sent) {
  std::string out(text);
  for (const auto& [name, value] : sent) {
    if (!isCredentialHeader(name)) continue;
    std::string_view v = trimView(value);
    // Longest first: the whole value, then the token after its scheme.
    for (std::string_view secret :
         {v, v.substr(v.find(' ') == std::string_view::npos ? 0 : v.find(' ') + 1)}) {
      secret = trimView(secret);
      // Pieces under 8 bytes are not replaced, which keeps short values from blanking out ordinary
      // text.
      if (secret.size() >= 8 && out.find(secret) != std::string::npos)
        out = replaceAll(out, secret, "[redacted]");
    }
  }
  return out;
}

void treatAsPublicAddressForTesting(const std::string& addressAndPort) {
  std::lock_guard lock(gTestPublicMu);
  // An empty argument clears every entry.
  if (addressAndPort.empty())
    gTestPublic.clear();
  else
    gTestPublic.insert(addressAndPort);
}

std::string statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string statusLine(int code) {
  std::string t = statusText(code);
  // 200 gives "200 OK"; an unlisted code such as 299 gives "299" alone.
  return t.empty() ? std::to_string(code) : fmt::format("{} {}", code, t);
}

std::string HttpResponse::header(std::string_view name) const {
  // Names compare without ASCII case and the first match wins; an absent header and an empty one
  // both give "".
  for (auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return v;
  return "";
}

// Holds one transfer's state: the curl handles, the request as redirects left it, and the body
// buffer the read methods consume from `head`. The curl callbacks get a pointer to it, so it stays
// at one address for the life of the stream.
struct HttpStream::Impl {
  const HttpModuleApi* curl = nullptr;
  Context ctx;
  HttpRequest req;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  CancelHook hook;
  HttpResponse resp;
  Clock::time_point start;
  // Set only for a positive req.timeout; it covers redirects and body as well.
  std::optional<Clock::time_point> wholeDeadline;
  // The request as it goes to the current address (redirects change these).
  std::string url, method, body;
  HttpHeaders headers;
  Clock::time_point lastData;  // headers or the latest body bytes arrived

  bool headersDone = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // refusePrivateRedirects: whether the first address connected to was
  // public, and the local address a redirect was refused for.
  std::optional<bool> startedPublic;
  std::string refusedAddress;

  std::string buf;  // body bytes not yet handed out, from `head`
  size_t head = 0;
  size_t scanned = 0;    // bytes after `head` already searched for '\n'
  size_t keepLimit = 0;  // readAll cap: stop the transfer past it
  bool capped = false;

  // The cancel hook goes first so a late cancel cannot wake a multi handle being freed; the easy
  // handle leaves the multi handle before either is cleaned up.
  ~Impl() {
    hook.reset();
    if (multi && easy) curl->multi_remove_handle(multi, easy);
    if (easy) curl->easy_cleanup(easy);
    if (multi) curl->multi_cleanup(multi);
    if (headerList) curl->slist_free_all(headerList);
  }

  // False when a public start may not lead to this address.
  bool admit(const sockaddr* sa) {
    bool pub = isPublicAddress(sa);
    // The first address decides: a private start may go anywhere, a public one only to public
    // addresses.
    if (!startedPublic) startedPublic = pub;
    if (*startedPublic && !pub) {
      refusedAddress = addressText(sa);
      return false;
    }
    return true;
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* s = static_cast<Impl*>(self);
    // CURL_SOCKET_BAD makes curl fail this connection; pump then reports the address kept in
    // refusedAddress.
    if (!s->admit(&addr->addr)) return CURL_SOCKET_BAD;
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/") && s->req.refusePrivateRedirects) {
      // Each response is checked against the address it came from too.
      char* ip = nullptr;
      long port = 0;
      // The address the response came from is rebuilt as a sockaddr so admit judges it like a new
      // connection.
      s->curl->easy_getinfo(s->easy, CURLINFO_PRIMARY_IP, &ip);
      s->curl->easy_getinfo(s->easy, CURLINFO_PRIMARY_PORT, &port);
      sockaddr_storage ss{};
      auto* sa = reinterpret_cast<sockaddr*>(&ss);
      if (ip && inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr) == 1) {
        sa->sa_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(static_cast<uint16_t>(port));
      } else if (ip &&
                 inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr) == 1) {
        sa->sa_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
      }
      // Returning fewer bytes than given makes curl abort; an address parsing as neither family
      // passes.
      if (sa->sa_family != AF_UNSPEC && !s->admit(sa)) return 0;
    }
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or a 100 Continue): start over.
      s->resp.headers.clear();
      return size * n;
    }
    std::string_view t = trimView(line);
    if (t.empty()) {
      long code = 0;
      s->curl->easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      // The blank line after a 1xx response is skipped; only a final status marks the headers done
      // and starts the idle clock.
      if (code >= 200) {
        s->headersDone = true;
        s->lastData = Clock::now();
      }
      return size * n;
    }
    auto colon = t.find(':');
    // Split at the first colon and trimmed on both sides; a line without a colon is dropped.
    if (colon != std::string_view::npos)
      s->resp.headers.emplace_back(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Impl*>(self);
    if (!s->headersDone) s->headersDone = true;
    if (s->req.idleTimeout.count() > 0) s->lastData = Clock::now();
    size_t len = size * n;
    if (s->keepLimit) {
      size_t have = s->buf.size() - s->head;
      // With keepLimit 10, 6 bytes held and 8 arriving, 4 are kept and the transfer stops; pump
      // ignores the CURLE_WRITE_ERROR that follows because `capped` is set.
      if (have + len >= s->keepLimit) {
        s->buf.append(data, s->keepLimit - have);
        s->capped = true;
        return 0;  // ends the transfer; reported as a cut body, not an error
      }
    }
    s->buf.append(data, len);
    return len;
  }

  Error transferError(const std::string& reason, ErrorKind kind) const {
    return Error(fmt::format("{} \"{}\": {}", methodWord(req.method), req.url, reason), kind);
  }

  // Drives the transfer until `ready()` or the end. Errors: cancel, deadlines,
  // transport failures.
  template <typename Pred>
  Status pump(Pred ready) {
    // ready() is checked before each step, so data already buffered returns at once.
    while (!ready() && !finished) {
      int running = 0;
      CURLMcode mc = curl->multi_perform(multi, &running);
      if (mc != CURLM_OK)
        return fail(transferError(curl->multi_strerror(mc), ErrorKind::kTransport));
      int left = 0;
      // The multi handle holds only this easy handle, so DONE means this transfer ended.
      while (CURLMsg* m = curl->multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (finished) break;
      if (ready()) break;
      if (auto e = ctx.err()) {
        if (e->isTimeout())
          return fail(transferError("context deadline exceeded", ErrorKind::kTimeout));
        return fail(transferError("context canceled", ErrorKind::kCancelled));
      }
      auto now = Clock::now();
      // The poll waits at most one second and no longer than the nearest deadline.
      auto wait = std::chrono::milliseconds(1000);
      auto bound = [&](Clock::time_point t) {
        // The cast truncates to whole milliseconds; the extra millisecond makes the poll wake just
        // after the deadline, so the next pass sees it passed.
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) +
                 std::chrono::milliseconds(1);
        if (d < wait) wait = d;
      };
      if (wholeDeadline) {
        if (now >= *wholeDeadline)
          return fail(transferError(headersDone
                                        ? "context deadline exceeded (Client.Timeout or context "
                                          "cancellation while reading body)"
                                        : "context deadline exceeded (Client.Timeout exceeded "
                                          "while awaiting headers)",
                                    ErrorKind::kTimeout));
        bound(*wholeDeadline);
      }
      if (!headersDone && req.headersTimeout.count() > 0) {
        auto t = start + req.headersTimeout;
        if (now >= t)
          return fail(transferError("timeout awaiting response headers", ErrorKind::kTimeout)
                          .withDetail(std::make_shared<HeadersTimedOut>()));
        bound(t);
      }
      if (headersDone && req.idleTimeout.count() > 0) {
        auto t = lastData + req.idleTimeout;
        if (now >= t)
          return fail(
              transferError(fmt::format("no data from the server for {:g} s",
                                        std::chrono::duration<double>(req.idleTimeout).count()),
                            ErrorKind::kTimeout));
        bound(t);
      }
      if (auto d = ctx.deadline()) bound(*d);
      // A deadline already past gives a negative wait, clamped to a poll that does not block.
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
      // multi_poll also returns when the cancel hook calls multi_wakeup, so cancellation is seen
      // without waiting out the poll.
      curl->multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Checked before the curl result, because a refused socket ends the transfer with a curl error
    // and the refusal is the reason to report.
    if (finished && !refusedAddress.empty()) {
      return fail(
          transferError("redirect to a local or private address refused (" + refusedAddress + ")",
                        ErrorKind::kTransport));
    }
    // A write error caused by the readAll cap is the expected end of a cut body.
    if (finished && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && capped)) {
      // curl's own message in errbuf is preferred over the generic text for the code.
      std::string reason = errbuf[0] ? std::string(errbuf) : curl->easy_strerror(result);
      ErrorKind kind =
          result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kTransport;
      return fail(transferError(reason, kind));
    }
    return {};
  }

  void fillStatus() {
    long code = 0;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    resp.statusLine = statusLine(resp.status);
    char* url = nullptr;
    curl->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    // Each hop is its own transfer, so this is the URL of the latest one.
    if (url) resp.finalUrl = url;
  }

  // Sets up the easy handle for the current url, method, body and headers.
  void configure() {
    CURL* e = easy;
    curl->easy_setopt(e, CURLOPT_URL, url.c_str());
    curl->easy_setopt(e, CURLOPT_SHARE, caches(*curl).get());
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // HTTP/2 is negotiated over TLS only; plain http stays HTTP/1.1.
    curl->easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // An empty string offers every encoding curl supports and has curl decode the body.
    curl->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are handled in open, so curl must not follow them itself.
    curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (req.refusePrivateRedirects) {
      // Every hop is checked on the address it really connects to.
      curl->easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
      curl->easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
      // A pooled connection would skip the address check.
      curl->easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl->easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl->easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (req.connectTimeout.count() > 0)
      curl->easy_setopt(
          e, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::chrono::duration_cast<Millis>(req.connectTimeout).count()));
    bool hasUA = false;
    bool hasExpect = false;
    // Rebuilt on every hop, since the headers may have lost credentials since the last one.
    if (headerList) curl->slist_free_all(headerList);
    headerList = nullptr;
    for (auto& [k, v] : headers) {
      hasUA = hasUA || equalFoldASCII(k, "User-Agent");
      hasExpect = hasExpect || equalFoldASCII(k, "Expect");
      headerList = curl->slist_append(headerList, (k + ": " + v).c_str());
    }
    if (!hasUA)
      headerList =
          curl->slist_append(headerList, (std::string("User-Agent: ") + kUserAgent).c_str());
    // curl would otherwise wait for "100 Continue" on large uploads.
    if (!hasExpect) headerList = curl->slist_append(headerList, "Expect:");
    curl->easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
    if (method == "GET") {
      curl->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // curl reads the body from `body` during the transfer rather than copying it here, so `body`
      // must not change until the transfer ends.
      curl->easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Other methods, such as PUT or DELETE, keep this body setup with the method word replaced.
      if (method != "POST") curl->easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // Drops the finished response so the handle can go to the next address.
  void restart() {
    curl->multi_remove_handle(multi, easy);
    // easy_reset clears every option, which is why open calls configure again on each pass.
    curl->easy_reset(easy);
    headersDone = finished = capped = false;
    result = CURLE_OK;
    errbuf[0] = 0;
    buf.clear();
    head = scanned = 0;
    // The redirect response is discarded; only the last hop's response is kept.
    resp = HttpResponse{};
  }

  void compact() {
    // Erases consumed bytes only once they make up half the buffer: head 60 of 100 erases, head 30
    // of 100 waits.
    if (head > 0 && head * 2 >= buf.size()) {
      buf.erase(0, head);
      head = 0;
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;
const HttpResponse& HttpStream::response() const {
  return impl_->resp;
}

Result<std::unique_ptr<HttpStream>> HttpStream::open(const Context& ctx, const HttpRequest& req) {
  // The Impl comes first so even early failures get messages from transferError.
  auto s = std::make_unique<Impl>();
  s->ctx = ctx;
  s->req = req;
  s->start = Clock::now();
  if (req.timeout.count() > 0) s->wholeDeadline = s->start + req.timeout;
  if (auto e = ctx.err()) {
    return fail(s->transferError(e->isTimeout() ? "context deadline exceeded" : "context canceled",
                                 e->kind()));
  }
  auto curl = httpModule();
  if (!curl) return fail(s->transferError(curl.error().message(), curl.error().kind()));
  s->curl = *curl;
  s->easy = s->curl->easy_init();
  s->multi = s->curl->multi_init();
  if (!s->easy || !s->multi)
    return fail(s->transferError("cannot start transfer", ErrorKind::kTransport));
  s->url = req.url;
  s->method = toUpperASCII(req.method);
  s->body = req.body;
  s->headers = req.headers;
  CURLM* multi = s->multi;
  auto wakeup = s->curl->multi_wakeup;
  // Only the multi handle and the wakeup function are captured; a cancel wakes a pump blocked in
  // multi_poll.
  s->hook = ctx.onCancel([multi, wakeup] { wakeup(multi); });

  // Redirects are followed here rather than by curl, which would carry every
  // custom header (an API key, a token) to whatever host a server names.
  Impl* raw = s.get();
  for (int redirects = 0;; ++redirects) {
    s->configure();
    s->curl->multi_add_handle(s->multi, s->easy);
    // Only the headers are awaited; the body is left to the read methods.
    if (auto st = s->pump([raw] { return raw->headersDone; }); !st) return fail(st.error());
    s->fillStatus();
    int code = s->resp.status;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    char* next = nullptr;
    s->curl->easy_getinfo(s->easy, CURLINFO_REDIRECT_URL, &next);
    // A status that is not a redirect, no target URL from curl, or followRedirects off ends the
    // loop with this response.
    if (!req.followRedirects || !redirect || !next || !*next) break;
    // `redirects` counts hops already followed; at 10 a further redirect fails.
    if (redirects >= kMaxRedirects)
      return fail(s->transferError("stopped after 10 redirects", ErrorKind::kTransport));
    std::string nextUrl = next;
    if (!sameOrigin(*s->curl, s->url, nextUrl)) {
      // Dropped for good: a later hop back to the first origin goes without them too.
      std::erase_if(s->headers, [](const auto& h) { return isCredentialHeader(h.first); });
    }
    // 303 turns any method but HEAD into a GET without a body; 301 and 302 do so only for POST,
    // while 307 and 308 keep method and body.
    if ((code == 303 && s->method != "HEAD") ||
        ((code == 301 || code == 302) && s->method == "POST")) {
      s->method = "GET";
      s->body.clear();
    }
    s->url = std::move(nextUrl);
    s->restart();
  }
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(s)));
}

Result<std::optional<std::string>> HttpStream::readLine(size_t maxLineBytes) {
  Impl* s = impl_.get();
  for (;;) {
    // `scanned` skips bytes searched in an earlier call, so a line arriving in pieces is not
    // searched from its start each time.
    size_t from = s->head + s->scanned;
    size_t nl = s->buf.find('\n', from);
    if (nl != std::string::npos) {
      size_t end = nl;
      // A CR before the LF is dropped: buf "ab\r\ncd" gives "ab" and moves head to 4.
      if (end > s->head && s->buf[end - 1] == '\r') --end;
      if (end - s->head > maxLineBytes)
        return fail("bufio.Scanner: token too long", ErrorKind::kTooLarge);
      std::string line = s->buf.substr(s->head, end - s->head);
      s->head = nl + 1;
      s->scanned = 0;
      s->compact();
      return std::optional<std::string>(std::move(line));
    }
    s->scanned = s->buf.size() - s->head;
    // An unfinished line already past the limit fails at once rather than waiting for its end.
    if (s->scanned > maxLineBytes)
      return fail("bufio.Scanner: token too long", ErrorKind::kTooLarge);
    if (s->finished) {
      // A last line without LF is still returned ("cd" above); nothing left gives nullopt.
      if (s->scanned == 0) return std::optional<std::string>();
      std::string line = s->buf.substr(s->head);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s->head = s->buf.size();
      s->scanned = 0;
      s->compact();
      return std::optional<std::string>(std::move(line));
    }
    size_t before = s->buf.size();
    // Pumps until one more body byte arrives or the transfer ends, then searches again.
    if (auto st = s->pump([s, before] { return s->buf.size() > before; }); !st)
      return fail(st.error());
  }
}

Result<std::optional<std::string>> HttpStream::readChunk() {
  Impl* s = impl_.get();
  // Waits only when nothing is buffered; otherwise the buffer is handed out at once.
  if (s->buf.size() == s->head && !s->finished) {
    if (auto st = s->pump([s] { return s->buf.size() > s->head; }); !st) return fail(st.error());
  }
  if (s->buf.size() == s->head) return std::optional<std::string>();
  std::string out = s->buf.substr(s->head);
  s->buf.clear();
  s->head = 0;
  s->scanned = 0;
  return std::optional<std::string>(std::move(out));
}

Result<std::string> HttpStream::readAll(size_t limit) {
  Impl* s = impl_.get();
  // A limit of 0 means no cap.
  if (limit) {
    size_t have = s->buf.size() - s->head;
    // When `limit` bytes are already buffered, the network is not touched again and the result is
    // marked truncated.
    if (have >= limit) {
      s->capped = true;
    } else {
      s->keepLimit = limit;
    }
  }
  if (!s->capped) {
    if (auto st = s->pump([] { return false; }); !st) return fail(st.error());
  }
  std::string out =
      s->buf.substr(s->head, limit ? std::min(limit, s->buf.size() - s->head) : std::string::npos);
  impl_->resp.truncated = s->capped;
  s->buf.clear();
  s->head = 0;
  s->scanned = 0;
  return out;
}

Result<HttpResponse> httpFetch(const Context& ctx, const HttpRequest& req) {
  auto stream = HttpStream::open(ctx, req);
  if (!stream) return fail(stream.error());
  auto body = (*stream)->readAll(req.maxBodyBytes);
  if (!body) return fail(body.error());
  // The stream ends when this function returns, so the response is copied out first.
  HttpResponse resp = (*stream)->response();
  resp.body = std::move(*body);
  return resp;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Spaces become '+': "a b&c" gives "a+b%26c".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Also keeps $&+:=@, but escapes '/' and space: "a b/c" gives "a%20b%2Fc".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ':' || c == '=' || c == '@')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace tarvik
