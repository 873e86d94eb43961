#include "http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/access.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/scheduling.h"

namespace streamrec {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ControlServer::Impl {
  Impl(std::vector<Route> r, std::int64_t max, Metrics& m, ControlLimits l, std::string_view token)
      : routes(std::move(r)),
        maxConnections(max),
        metrics(m),
        limits(l),
        access(token),
        acceptor(io) {}

  const std::vector<Route> routes;
  const std::int64_t maxConnections;
  Metrics& metrics;
  const ControlLimits limits;
  ControlAccess access;
  std::atomic<std::int64_t> open{0};  // connections being served
  asio::io_context io;
  tcp::acceptor acceptor;

  // The connection threads, by connection: each is started by serve() and
  // hands itself over to `ended` as its last step; close() shuts every
  // connection's socket down and joins them all.
  Mutex threadsMu;
  bool closing GUARDED_BY(threadsMu) = false;
  std::uint64_t nextId GUARDED_BY(threadsMu) = 0;
  std::map<std::uint64_t, std::pair<std::thread, int>> threads GUARDED_BY(threadsMu);  // and fd
  std::vector<std::thread> ended GUARDED_BY(threadsMu);

  // Joins the connection threads that have ended.
  void reapEnded() EXCLUDES(threadsMu) {
    std::vector<std::thread> done;
    {
      MutexLock lock(threadsMu);
      done.swap(ended);
    }
    for (std::thread& thread : done) thread.join();  // each is at its very end
  }
  void connectionEnded(std::uint64_t id) EXCLUDES(threadsMu) {
    MutexLock lock(threadsMu);
    if (auto node = threads.extract(id)) ended.push_back(std::move(node.mapped().first));
  }
};

ControlServer::ControlServer(std::vector<Route> routes, std::int64_t maxConnections,
                             Metrics& metrics, ControlLimits limits, std::string_view token)
    : impl_(std::make_unique<Impl>(std::move(routes), maxConnections, metrics, limits, token)) {}

ControlServer::~ControlServer() {
  close();
}

void ControlServer::close() {
  Impl& impl = *impl_;
  std::vector<std::thread> all;
  {
    MutexLock lock(impl.threadsMu);
    impl.closing = true;
    // A blocked accept() and every connection's wait return at once.
    if (impl.acceptor.is_open()) ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
    for (auto& [id, entry] : impl.threads) ::shutdown(entry.second, SHUT_RDWR);
  }
  // Each ends within one poll of its socket; waited for outside the lock,
  // which their last step takes.
  while (true) {
    impl.reapEnded();
    {
      MutexLock lock(impl.threadsMu);
      if (impl.threads.empty() && impl.ended.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

bool isServiceName(const std::string& port) {
  // Service names are letters, digits and hyphens with at least one letter
  // (RFC 6335); anything else is not looked up at all.
  bool letter = false;
  for (const char c : port) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    letter = letter || alpha;
    if (!alpha && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return letter;
}

}  // namespace

Result<std::uint16_t> parseListenPort(const std::string& port) {
  const auto invalid = [&] {
    return fail(fmt::format("listen tcp: address {}: invalid port", port));
  };
  if (port.empty()) return invalid();
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint32_t value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return invalid();
    }
    return static_cast<std::uint16_t>(value);
  }
  if (!isServiceName(port)) return invalid();
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr) {
    return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
  }
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

Result<std::optional<asio::ip::address>> parseListenAddress(std::string_view text) {
  if (text.empty()) return std::optional<asio::ip::address>();
  // An IPv6 literal may come in brackets, as in a URL.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return fail(fmt::format("listen tcp: address {}: not an IP address", text));
  return std::optional<asio::ip::address>(address);
}

Status checkListenAddress(std::string_view text) {
  if (auto parsed = parseListenAddress(text); !parsed) return std::unexpected(parsed.error());
  return {};
}

Status ControlServer::listen(const std::string& port, const std::string& address) {
  auto number = parseListenPort(port);
  if (!number) return std::unexpected(number.error());
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  const std::optional<asio::ip::address> chosen = *parsed;

  const auto open = [&](const tcp::endpoint& endpoint) -> boost::system::error_code {
    boost::system::error_code ec;
    auto& acceptor = impl_->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    // Every address: both families on one socket. One IPv6 address: that
    // one alone.
    if (endpoint.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(chosen.has_value()), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };

  boost::system::error_code ec;
  if (chosen.has_value()) {
    ec = open(tcp::endpoint(chosen.value(), *number));
  } else {
    // Both address families on one socket where the system has IPv6.
    ec = open(tcp::endpoint(tcp::v6(), *number));
    if (ec == asio::error::address_family_not_supported) {
      ec = open(tcp::endpoint(tcp::v4(), *number));
    }
  }
  if (ec) {
    const char* op =
        ec == asio::error::address_in_use || ec == boost::system::errc::address_not_available
            ? "bind"
            : "listen";
    std::string host;
    if (chosen.has_value()) {
      host = chosen->is_v6() ? "[" + chosen->to_string() + "]" : chosen->to_string();
    }
    return fail(fmt::format("listen tcp {}:{}: {}: {}", host, port, op, ec.message()));
  }
  return {};
}

std::string ControlServer::boundAddress() const {
  boost::system::error_code ec;
  const auto local = impl_->acceptor.local_endpoint(ec);
  if (ec) return "?";
  const auto address = local.address();
  if (address.is_v6() && !address.is_unspecified()) {
    return fmt::format("[{}]:{}", address.to_string(), local.port());
  }
  return fmt::format("{}:{}", address.is_unspecified() ? "*" : address.to_string(), local.port());
}

std::uint16_t ControlServer::boundPort() const {
  return impl_->acceptor.local_endpoint().port();
}

namespace {

using Clock = std::chrono::steady_clock;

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
  void expiresAt(Clock::time_point deadline) { deadline_ = deadline; }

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
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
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
  Clock::time_point deadline_ = Clock::time_point::max();
};

void writeAnswer(TimedSocket& socket, unsigned version, bool keepAlive,
                 const ControlResponse& answer, beast::error_code& ec) {
  http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  if (!answer.body.empty() && !answer.header("Content-Type")) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.body() = answer.body;
  response.keep_alive(keepAlive);
  response.prepare_payload();
  http::write(socket, response, ec);
}

// A request the parser refused, as opposed to a connection that went away.
bool isMalformedRequest(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

void answerAndClose(TimedSocket& socket, Clock::duration writeLimit, int status,
                    std::string_view message) {
  ControlResponse answer;
  writeErrorAnswer(answer, status, message);
  beast::error_code ec;
  socket.expiresAt(Clock::now() + writeLimit);
  writeAnswer(socket, 11, false, answer, ec);
}

// Answers 401 before the request's body is read, and closes the
// connection (what is left of the request cannot be told from the next
// one). The refusal is logged as ControlAccess::logRefusal() allows; only
// the peer's address is, never what it sent.
void refuseUnauthorized(TimedSocket& socket, tcp::socket& tcpSocket, Clock::duration writeLimit,
                        ControlAccess& access) {
  beast::error_code ec;
  const auto peer = tcpSocket.remote_endpoint(ec);
  auto from = peer.address();
  // An IPv4 peer of the dual-stack socket, as it is written everywhere else.
  if (from.is_v6() && from.to_v6().is_v4_mapped()) {
    from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  }
  const std::string address = ec ? std::string("?") : from.to_string();
  if (const auto unlogged = access.logRefusal(address, std::chrono::steady_clock::now())) {
    if (*unlogged > 0) {
      logf("控制接口拒绝未授权的请求: 来自 {}（上一分钟内另有 {} 次未记录）", address, *unlogged);
    } else {
      logf("控制接口拒绝未授权的请求: 来自 {}", address);
    }
  }
  ControlResponse answer;
  writeErrorAnswer(answer, 401, "unauthorized");
  answer.setHeader("WWW-Authenticate", "Bearer");
  socket.expiresAt(Clock::now() + writeLimit);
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

// Serves the requests of one connection, one after another, until the peer
// closes it, asks to close it, sends what cannot be read or overruns a time
// limit; then counts it as closed.
void serveConnection(tcp::socket& tcpSocket, const std::vector<Route>& routes,
                     std::atomic<std::int64_t>& open, Metrics& metrics, const ControlLimits& limits,
                     ControlAccess& access) {
  struct Closed {
    std::atomic<std::int64_t>& open;
    ~Closed() { open.fetch_sub(1); }
  } closed{open};
  keepAlive(tcpSocket);
  TimedSocket socket(tcpSocket);
  beast::flat_buffer buffer;
  auto headDeadline = Clock::now() + limits.head;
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
          !access.allows(std::string_view(head[http::field::authorization]))) {
        metrics.controlRequests(route != nullptr ? route->path : "other", 401).Increment();
        return refuseUnauthorized(socket, tcpSocket, limits.write, access);
      }
    }
    if (equalsIgnoreCase(std::string_view(head[http::field::expect]), "100-continue") &&
        head.version() >= 11) {
      http::response<http::empty_body> goOn(http::status::continue_, head.version());
      socket.expiresAt(Clock::now() + limits.write);
      http::write(socket, goOn, ec);
      if (ec) break;
    }

    socket.expiresAt(Clock::now() + limits.body);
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
    const ControlResponse answer =
        handleControlRequest(routes, std::string_view(request.method_string()),
                             std::string_view(request.target()), request.body());
    metrics.controlRequests(answer.route, answer.status).Increment();
    socket.expiresAt(Clock::now() + limits.write);
    writeAnswer(socket, request.version(), request.keep_alive(), answer, ec);
    if (ec || !request.keep_alive()) break;

    // Idle until the next request begins; its head is then timed from its
    // first byte, unless it is already here.
    if (buffer.size() == 0) {
      socket.expiresAt(Clock::now() + limits.idle);
      if (!socket.awaitReadable()) break;
    }
    headDeadline = Clock::now() + limits.head;
  }
  beast::error_code ignored;
  tcpSocket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

namespace {

// Failures of accept that pass once descriptors or memory are free again.
bool isExhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Error ControlServer::serve() {
  std::chrono::milliseconds backoff = defaults::kAcceptFirstBackoff;
  bool flooded = false;  // a flood was logged and has not ebbed yet
  Impl& impl = *impl_;
  // The control API answers beside recordings and a busy store: this thread
  // and the connection threads it starts run ahead of the long runners.
  asPromptWork();
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(impl.io);
    impl.acceptor.accept(socket, ec);
    if (ec) {
      // A connection that went away before it was taken is not the
      // listener's failure.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      {
        MutexLock lock(impl.threadsMu);
        if (impl.closing) return Error{"accept tcp: listener closed"};
      }
      if (isExhaustion(ec)) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, defaults::kAcceptLongestBackoff);
        continue;
      }
      return Error{fmt::format("accept tcp: {}", ec.message())};
    }
    backoff = defaults::kAcceptFirstBackoff;

    const std::int64_t open = impl.open.load();
    if (open >= impl.maxConnections) {
      if (!flooded) {
        logf("控制连接已达上限 {}，新连接将被直接关闭", impl.maxConnections);
        flooded = true;
      }
      continue;  // the socket closes as it goes out of scope
    }
    // Logged again only after the flood has clearly ebbed.
    if (flooded && open <= impl.maxConnections / 2) flooded = false;

    impl.reapEnded();
    impl.open.fetch_add(1);
    // The socket closes only after its entry is gone, so that close() never
    // shuts down a descriptor that was closed and given out again; shared,
    // so that a second try has it still.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    const int fd = shared->native_handle();
    const auto startConnection = [&impl, &shared, fd]() -> bool {
      MutexLock lock(impl.threadsMu);
      if (impl.closing) return false;
      const std::uint64_t id = impl.nextId++;
      // Stored before the thread can end: its last step waits for this lock.
      impl.threads.emplace(id, std::pair{std::thread([&impl, id, shared] {
                                           serveConnection(*shared, impl.routes, impl.open,
                                                           impl.metrics, impl.limits, impl.access);
                                           impl.connectionEnded(id);
                                         }),
                                         fd});
      return true;
    };
    bool started = false;
    for (int tries = 0; tries < 2 && !started; ++tries) {
      try {
        if (!startConnection()) return Error{"accept tcp: listener closed"};
        started = true;
      } catch (const std::system_error&) {
        // At the task limit, a connection that just closed may still be
        // ending its thread: join what has ended, give the rest a moment,
        // and try once more; then the connection is closed and serving goes
        // on.
        impl.reapEnded();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        impl.reapEnded();
      }
    }
    if (!started) impl.open.fetch_sub(1);
  }
}

}  // namespace streamrec
