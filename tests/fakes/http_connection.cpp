/*
 * Speaks HTTP/1.1 by hand over one TCP socket to a loopback port, sending GET requests and parsing
 * answers from a byte buffer that persists across calls. readMore appends whatever one recv
 * returns to buf_. get cuts the header block off the front of that buffer, then Content-Length
 * bytes of body, leaving any later bytes for the next answer. A failed connect leaves fd_ at -1;
 * connected() reports that and get answers with an empty RawAnswer.
 */
#include "http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tarvik::fakes {

HttpConnection::HttpConnection(int port) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Requests go out whole at once; only the server's side is under test.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::readMore(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  // False on timeout or poll error; a recv of 0 below means the peer closed.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

RawAnswer HttpConnection::get(const std::string& target,
                              const std::map<std::string, std::string>& headers, int timeoutMs) {
  RawAnswer a;
  if (fd_ < 0) return a;
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE; a
  // short send counts as failure.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return a;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout would make poll wait without end, while 0 returns at
    // once.
    return static_cast<int>(std::max<long>(0, ms.count()));
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(left())) return a;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto sp = statusLine.find(' ');
  if (sp == std::string::npos) return a;
  // The number after the first space: "HTTP/1.1 204 No Content" gives 204.
  int status = std::atoi(statusLine.c_str() + sp + 1);
  // Walks the lines after the status line. Lines without a colon are skipped, names are
  // lower-cased, leading spaces are trimmed from values, and a repeated name keeps its last value.
  while (lineEnd != std::string::npos) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string line = head.substr(
        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    lineEnd = next;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t v = line.find_first_not_of(' ', colon + 1);
    a.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  // With no Content-Length the body is empty and nothing more is read.
  size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  // A body cut short returns a fresh RawAnswer, so status is 0 even though the headers arrived;
  // status is set only at the end.
  while (buf_.size() < length)
    if (!readMore(left())) return RawAnswer{};
  a.body = buf_.substr(0, length);
  buf_.erase(0, length);
  a.status = status;
  return a;
}

bool HttpConnection::closedByPeer() {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // MSG_PEEK leaves any waiting byte in the socket, and a zero return means end of file. With no
  // data pending, poll returns 0 and the peer counts as open.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

}  // namespace tarvik::fakes
