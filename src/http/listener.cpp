#include "http/listener.h"

#include <netdb.h>
#include <netinet/in.h>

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

#include "http/access.h"
#include "http/connection.h"
#include "util/ascii.h"
#include "util/ended_threads.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/scheduling.h"

namespace streamrec {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ControlServer::Impl {
  Impl(std::vector<Route> r, std::int64_t max, Metrics& m, ControlLimits l, std::string_view token,
       const Clock& c)
      : routes(std::move(r)),
        maxConnections(max),
        metrics(m),
        limits(l),
        access(token),
        clock(c),
        acceptor(io) {}

  const std::vector<Route> routes;
  const std::int64_t maxConnections;
  Metrics& metrics;
  const ControlLimits limits;
  ControlAccess access;
  const Clock& clock;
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
  EndedThreads ended;   // its lock is taken under threadsMu
  CondVar threadEnded;  // told, under threadsMu, as each thread hands itself over

  void connectionEnded(std::uint64_t id) EXCLUDES(threadsMu) {
    MutexLock lock(threadsMu);
    if (auto node = threads.extract(id)) ended.add(std::move(node.mapped().first));
    threadEnded.notifyAll();
  }
};

ControlServer::ControlServer(std::vector<Route> routes, std::int64_t maxConnections,
                             Metrics& metrics, ControlLimits limits, std::string_view token,
                             const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(routes), maxConnections, metrics, limits, token,
                                   clock)) {}

ControlServer::~ControlServer() {
  close();
}

void ControlServer::close() {
  Impl& impl = *impl_;
  {
    MutexLock lock(impl.threadsMu);
    impl.closing = true;
    // A blocked accept() and every connection's wait return at once.
    if (impl.acceptor.is_open()) ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
    for (auto& [id, entry] : impl.threads) ::shutdown(entry.second, SHUT_RDWR);
    // Each ends within one poll of its socket and hands itself over as its
    // last step.
    while (!impl.threads.empty()) impl.clock.wait(impl.threadsMu, impl.threadEnded);
  }
  impl.ended.joinAll();  // outside the lock, which each thread's last step takes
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

// Failures of accept that pass once descriptors or memory are free again.
bool isExhaustion(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Error ControlServer::serve() {
  Backoff backoff(defaults::kAcceptBackoff);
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
        impl.clock.sleepFor(backoff.next());
        continue;
      }
      return Error{fmt::format("accept tcp: {}", ec.message())};
    }
    backoff.reset();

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

    impl.ended.joinAll();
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
                                                           impl.metrics, impl.limits, impl.access,
                                                           impl.clock);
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
        impl.ended.joinAll();
        impl.clock.sleepFor(std::chrono::milliseconds(20));
        impl.ended.joinAll();
      }
    }
    if (!started) impl.open.fetch_sub(1);
  }
}

}  // namespace streamrec
