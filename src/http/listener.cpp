#include "http/listener.h"

#include <netdb.h>

#include <thread>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/ascii.h"

namespace streamrec {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ControlServer::Impl {
  explicit Impl(std::vector<Route> r) : routes(std::move(r)), acceptor(io) {}

  const std::vector<Route> routes;
  asio::io_context io;
  tcp::acceptor acceptor;
};

ControlServer::ControlServer(std::vector<Route> routes)
    : impl_(std::make_unique<Impl>(std::move(routes))) {}

ControlServer::~ControlServer() = default;

namespace {

Result<std::uint16_t> resolvePort(const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(nullptr, port.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("listen tcp :{}: unknown port", port));
  }
  const auto number = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
  freeaddrinfo(found);
  return number;
}

}  // namespace

Status ControlServer::listen(const std::string& port) {
  auto number = resolvePort(port);
  if (!number) return std::unexpected(number.error());

  const auto open = [&](const tcp::endpoint& endpoint) -> boost::system::error_code {
    boost::system::error_code ec;
    auto& acceptor = impl_->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };

  // Both address families on one socket where the system has IPv6.
  auto ec = open(tcp::endpoint(tcp::v6(), *number));
  if (ec == asio::error::address_family_not_supported) ec = open(tcp::endpoint(tcp::v4(), *number));
  if (ec) {
    const char* op = ec == asio::error::address_in_use ? "bind" : "listen";
    return fail(fmt::format("listen tcp :{}: {}: {}", port, op, ec.message()));
  }
  return {};
}

std::uint16_t ControlServer::boundPort() const {
  return impl_->acceptor.local_endpoint().port();
}

namespace {

void writeAnswer(tcp::socket& socket, unsigned version, bool keepAlive,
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

void answerAndClose(tcp::socket& socket, int status, std::string_view message) {
  ControlResponse answer;
  writeErrorAnswer(answer, status, message);
  beast::error_code ec;
  writeAnswer(socket, 11, false, answer, ec);
}

// Serves the requests of one connection, one after another, until the peer
// closes it, asks to close it, or sends what cannot be read.
void serveConnection(tcp::socket socket, const std::vector<Route>& routes) {
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(kMaxRequestBodyBytes);

    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::body_limit)
      return answerAndClose(socket, 413, "413 Request Entity Too Large");
    if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
    if (ec) {
      if (isMalformedRequest(ec)) {
        answerAndClose(socket, 400, "400 Bad Request");
      }
      break;
    }

    const auto& head = parser.get();
    if (equalsIgnoreCase(std::string_view(head[http::field::expect]), "100-continue") &&
        head.version() >= 11) {
      http::response<http::empty_body> goOn(http::status::continue_, head.version());
      http::write(socket, goOn, ec);
      if (ec) break;
    }

    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit)
      return answerAndClose(socket, 413, "413 Request Entity Too Large");
    if (ec) {
      if (isMalformedRequest(ec)) {
        answerAndClose(socket, 400, "400 Bad Request");
      }
      break;
    }

    const auto request = parser.release();
    const ControlResponse answer =
        handleControlRequest(routes, std::string_view(request.method_string()),
                             std::string_view(request.target()), request.body());
    writeAnswer(socket, request.version(), request.keep_alive(), answer, ec);
    if (ec || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Error ControlServer::serve() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    if (ec) {
      // A connection that went away before it was taken is not the
      // listener's failure.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error{fmt::format("accept tcp: {}", ec.message())};
    }
    std::thread(serveConnection, std::move(socket), std::cref(impl_->routes)).detach();
  }
}

}  // namespace streamrec
