/*
 * Runs a loopback HTTP server whose replies are scripted by a handler. One thread accepts
 * connections and gives each its own thread, which reads a request, records it, asks the handler
 * for a Reply and writes its bytes unchanged. The flags of the Reply then decide whether the
 * connection closes, stays open or reads another request. The recorded requests, open sockets and
 * threads are shared under mu_, while stopping_ tells the loops to end. Destruction joins the
 * acceptor first, then wakes and joins the connection threads.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "util/ascii.h"

namespace streamrec {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

const std::string* CapturedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

// Extra headers come without their line ending, which is added here. For example, answer(404,
// "no") gives the status line "HTTP/1.1 404 Not Found", Content-Length 2, Connection: close, a
// blank line and "no". The other Reply fields keep their defaults, so the connection closes after
// the write, as the header announces.
Reply Reply::answer(int status, std::string body, std::vector<std::string> headers) {
  std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                status, reason(status), body.size());
  for (const std::string& h : headers) raw += h + "\r\n";
  raw += "\r\n" + body;
  return Reply{std::move(raw)};
}

TestHttpServer::TestHttpServer(std::function<Reply(const CapturedRequest&, int)> handler)
    : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses listenFd_ as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Once the acceptor is joined, nothing adds to openFds_ or threads_ any more, so the lists taken
  // below are final.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutting a socket down makes a blocked recv return, which lets its thread finish.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without mu_, which a finishing serve() needs to take its fd off
    // the list; joining under the lock could deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listenFd_);
}

std::vector<CapturedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stopping_ when no client
    // connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    // Listed before its thread starts, so the destructor can find the socket and serve() can
    // remove it.
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  std::string data;
  char buffer[65536];
  const auto fill = [&]() {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    return true;
  };
  // Requests one after another on the connection, while the peer keeps it.
  while (!stopping_) {
    std::size_t headEnd;
    // A head may arrive in several pieces, or already sit in data behind the previous request.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    CapturedRequest request;
    std::string_view head(data.data(), headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    request.method = std::string(requestLine.substr(0, requestLine.find(' ')));
    const std::size_t targetStart = requestLine.find(' ') + 1;
    // The target lies between the first and last space: in "GET /a HTTP/1.1" it starts at 4 and
    // the last space is at 6, giving "/a".
    request.target =
        std::string(requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart));
    // lineEnd is the line break before the next header; the last header has none after it, so next
    // becomes npos and ends the loop.
    while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      std::string_view line =
          head.substr(lineEnd + 2, next == std::string_view::npos ? head.npos : next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(std::string(line.substr(0, colon)), value);
      lineEnd = next;
    }
    // What remains is the start of the body or of a following request.
    data.erase(0, headEnd + 4);
    if (const std::string* expect = request.header("Expect");
        expect && equalsIgnoreCase(*expect, "100-continue")) {
      const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      // A client that sent Expect may hold its body back until this arrives, so it goes out before
      // the body is read. The minus 1 leaves out the terminating NUL.
      send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    if (const std::string* length = request.header("Content-Length")) {
      const std::size_t want = std::stoul(*length);
      while (data.size() < want) {
        if (!fill()) return;
      }
      request.body = data.substr(0, want);
      data.erase(0, want);
    }

    int index;
    {
      std::lock_guard lock(mu_);
      // Index and record are taken under one lock, so the index is the request's position in
      // requests(). The handler runs after the lock is released and may be called from several
      // connections at once.
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    const Reply reply = handler_(request, index);
    if (reply.drop) break;
    send(fd, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
    if (reply.stall) {
      // Discards what the peer sends until it closes or the destructor shuts the socket down.
      while (!stopping_ && recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
    }
    if (!reply.keepAlive) break;
  }
  shutdown(fd, SHUT_WR);
  // The fd is closed by whoever removes it from openFds_.
  std::lock_guard lock(mu_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  close(fd);
}

}  // namespace streamrec
