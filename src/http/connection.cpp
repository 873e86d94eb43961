#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/ascii.h"
#include "util/log.h"

namespace streamrec {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Socket waits are on the socket's own monotonic clock.
using SocketClock = std::chrono::steady_clock;

// A connection's socket with a deadline on every wait, as Beast's
// synchronous reads and writes use it: a read or write that would wait past
// the deadline fails with beast::error::timeout. The socket is non-blocking;
// the waits are poll() with what is left of the deadline.
class TimedSocket {
 public:
  explicit TimedSocket(tcp::socket& socket) : socket_(socket) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  void expiresAt(SocketClock::time_point deadline) { deadline_ = deadline; }

  // Waits until a byte can be read; false at the deadline or on an error.
  bool awaitReadable() {
    beast::error_code ec;
    return wait(POLLIN, ec);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    while (true) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!wait(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    while (true) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  bool wait(short events, beast::error_code& ec) {
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SocketClock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd watched{socket_.native_handle(), events, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  SocketClock::time_point deadline_ = SocketClock::time_point::max();
};

// The route's header fields on `head`, and the type of a body that names
// none.
template <typename Body>
void setFields(http::response<Body>& head, const ControlResponse& answer) {
  for (const auto& [name, value] : answer.headers) head.set(name, value);
  if (!answer.body.empty() && !answer.header("Content-Type")) {
    head.set(http::field::content_type, "text/plain; charset=utf-8");
  }
}

void writeAnswer(TimedSocket& socket, unsigned version, bool keepAlive,
                 const ControlResponse& answer, beast::error_code& ec) {
  http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
  setFields(response, answer);
  response.body() = answer.body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  http::write(socket, response, ec);
}

// The answer to a HEAD: its head alone, with the length its body would
// have (a route that knows it set it; a streamed body's is not known), and
// never the body, streamed or not.
void writeHeadOnly(TimedSocket& socket, unsigned version, bool keepAlive,
                   const ControlResponse& answer, beast::error_code& ec) {
  http::response<http::empty_body> head(static_cast<http::status>(answer.status), version);
  setFields(head, answer);
  // A 1xx, 204 or 304 has no length, as its GET has none.
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  if (!answer.stream && !bodiless && !answer.header("Content-Length")) {
    head.content_length(answer.body.size());
  }
  head.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> serializer(head);
  http::write_header(socket, serializer, ec);
}

// A streamed answer's body: each write one chunk, each within the write
// limit from its start.
class SocketChunks : public ChunkSink {
 public:
  SocketChunks(TimedSocket& socket, SocketClock::duration writeLimit)
      : socket_(socket), writeLimit_(writeLimit) {}

  bool write(std::span<const char> bytes) override {
    if (failed_ || bytes.empty()) return !failed_;
    const std::string size = fmt::format("{:x}\r\n", bytes.size());
    const std::array<asio::const_buffer, 3> buffers{
        asio::buffer(size), asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
    return send(buffers);
  }

  void trailer(std::string name, std::string value) override {
    // A line break would end the field: what a route put in is cut there.
    const auto line = [](std::string& text) { text = text.substr(0, text.find_first_of("\r\n")); };
    line(name);
    line(value);
    trailers_ += name + ": " + value + "\r\n";
  }

  // The last chunk and the trailers.
  bool finish() {
    const std::string end = "0\r\n" + trailers_ + "\r\n";
    return send(std::array<asio::const_buffer, 1>{asio::buffer(end)});
  }

 private:
  template <typename Buffers>
  bool send(const Buffers& buffers) {
    if (failed_) return false;
    socket_.expiresAt(SocketClock::now() + writeLimit_);
    beast::error_code ec;
    asio::write(socket_, buffers, ec);
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }

  TimedSocket& socket_;
  const SocketClock::duration writeLimit_;
  std::string trailers_;
  bool failed_ = false;
};

// Sends a streamed answer: its head (chunked, closing the connection), the
// chunks its route writes, then the last chunk when the route says the
// body is whole. False when the body was cut (by the route or the client).
bool writeStreamed(TimedSocket& socket, unsigned version, const ControlResponse& answer,
                   SocketClock::duration writeLimit) {
  http::response<http::empty_body> head(static_cast<http::status>(answer.status), version);
  setFields(head, answer);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  socket.expiresAt(SocketClock::now() + writeLimit);
  http::write_header(socket, serializer, ec);
  if (ec) return false;
  SocketChunks chunks(socket, writeLimit);
  return answer.stream(chunks) && chunks.finish();
}

// Whether a request to `route` carries a link's signature, which the route
// checks itself in place of the token.
bool signedRequest(const Route& route, beast::string_view target) {
  if (!route.signedLinks) return false;
  const std::string_view t(target.data(), target.size());
  const std::size_t question = t.find('?');
  if (question == std::string_view::npos) return false;
  const std::string_view query = t.substr(question + 1);
  return query.starts_with("signature=") || query.find("&signature=") != std::string_view::npos;
}

// A request the parser refused, as opposed to a connection that went away.
bool isMalformedRequest(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

void answerAndClose(TimedSocket& socket, SocketClock::duration writeLimit, int status,
                    std::string_view message) {
  ControlResponse answer;
  writeErrorAnswer(answer, status, message);
  beast::error_code ec;
  socket.expiresAt(SocketClock::now() + writeLimit);
  writeAnswer(socket, 11, false, answer, ec);
}

// Answers 401 before the request's body is read, and closes the
// connection (what is left of the request cannot be told from the next
// one). The refusal is logged as ControlAccess::logRefusal() allows; only
// the peer's address is, never what it sent.
void refuseUnauthorized(TimedSocket& socket, tcp::socket& tcpSocket,
                        SocketClock::duration writeLimit, ControlAccess& access,
                        const Clock& clock) {
  beast::error_code ec;
  const auto peer = tcpSocket.remote_endpoint(ec);
  auto from = peer.address();
  // An IPv4 peer of the dual-stack socket, as it is written everywhere else.
  if (from.is_v6() && from.to_v6().is_v4_mapped()) {
    from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  }
  const std::string address = ec ? std::string("?") : from.to_string();
  if (const auto unlogged = access.logRefusal(address, clock.monoNow())) {
    if (*unlogged > 0) {
      logf("控制接口拒绝未授权的请求: 来自 {}（上一分钟内另有 {} 次未记录）", address, *unlogged);
    } else {
      logf("控制接口拒绝未授权的请求: 来自 {}", address);
    }
  }
  ControlResponse answer;
  writeErrorAnswer(answer, 401, "unauthorized");
  answer.setHeader("WWW-Authenticate", "Bearer");
  socket.expiresAt(SocketClock::now() + writeLimit);
  writeAnswer(socket, 11, false, answer, ec);
  tcpSocket.shutdown(tcp::socket::shutdown_send, ec);
}

// Dead peers (a crashed client, a NAT that forgot the connection) are found
// by the kernel: probes after a minute of silence, every 10 s, 6 at most.
void keepAlive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(defaults::kKeepAliveIdle.count());
  const int interval = static_cast<int>(defaults::kKeepAliveInterval.count());
  const int count = defaults::kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

void serveConnection(tcp::socket& tcpSocket, const std::vector<Route>& routes,
                     std::atomic<std::int64_t>& open, Metrics& metrics, const ControlLimits& limits,
                     ControlAccess& access, const Clock& clock) {
  struct Closed {
    std::atomic<std::int64_t>& open;
    ~Closed() { open.fetch_sub(1); }
  } closed{open};
  keepAlive(tcpSocket);
  TimedSocket socket(tcpSocket);
  beast::flat_buffer buffer;
  auto headDeadline = SocketClock::now() + limits.head;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeadBytes);
    parser.body_limit(kMaxRequestBodyBytes);

    beast::error_code ec;
    socket.expiresAt(headDeadline);
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      return answerAndClose(socket, limits.write, 413, "413 Request Entity Too Large");
    }
    if (ec == http::error::header_limit) {
      return answerAndClose(socket, limits.write, 431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
    if (ec) {
      if (isMalformedRequest(ec)) {
        answerAndClose(socket, limits.write, 400, "400 Bad Request");
      }
      break;
    }

    const auto& head = parser.get();
    if (access.required()) {
      const Route* route = routeOf(routes, std::string_view(head.target()));
      if ((route == nullptr || !route->open) &&
          !(route != nullptr && signedRequest(*route, head.target())) &&
          !access.allows(std::string_view(head[http::field::authorization]))) {
        metrics.controlRequests(route != nullptr ? route->path : "other", 401).Increment();
        return refuseUnauthorized(socket, tcpSocket, limits.write, access, clock);
      }
    }
    if (equalsIgnoreCase(std::string_view(head[http::field::expect]), "100-continue") &&
        head.version() >= 11) {
      http::response<http::empty_body> goOn(http::status::continue_, head.version());
      socket.expiresAt(SocketClock::now() + limits.write);
      http::write(socket, goOn, ec);
      if (ec) break;
    }

    socket.expiresAt(SocketClock::now() + limits.body);
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      return answerAndClose(socket, limits.write, 413, "413 Request Entity Too Large");
    }
    if (ec) {
      if (isMalformedRequest(ec)) {
        answerAndClose(socket, limits.write, 400, "400 Bad Request");
      }
      break;
    }

    const auto request = parser.release();
    const ControlResponse answer = handleControlRequest(
        routes, std::string_view(request.method_string()), std::string_view(request.target()),
        request.body(), [&request](std::string_view name) {
          const auto found = request.find(beast::string_view(name.data(), name.size()));
          return found == request.end()
                     ? std::string_view()
                     : std::string_view(found->value().data(), found->value().size());
        });
    metrics.controlRequests(answer.route, answer.status).Increment();
    socket.expiresAt(SocketClock::now() + limits.write);
    if (request.method() == http::verb::head) {
      // A streamed answer holds what its body would need (a playback
      // worker among them): it ends with its connection, as after a GET.
      writeHeadOnly(socket, request.version(), request.keep_alive() && !answer.stream, answer, ec);
      if (answer.stream) break;
    } else if (answer.stream) {
      writeStreamed(socket, request.version(), answer, limits.write);
      break;  // a streamed answer ends its connection
    } else {
      writeAnswer(socket, request.version(), request.keep_alive(), answer, ec);
    }
    if (ec || !request.keep_alive()) break;

    // Idle until the next request begins; its head is then timed from its
    // first byte, unless it is already here.
    if (buffer.size() == 0) {
      socket.expiresAt(SocketClock::now() + limits.idle);
      if (!socket.awaitReadable()) break;
    }
    headDeadline = SocketClock::now() + limits.head;
  }
  beast::error_code ignored;
  tcpSocket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace streamrec
