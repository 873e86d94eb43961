#include "http/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <span>

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct PortCase {
  const char* text;
  int port;  // -1: refused
};

// GoogleTest finds this by argument-dependent lookup and prints the port's text for a failing
// case.
void PrintTo(const PortCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ListenPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ListenPortTest, AcceptsExactlyPortNumbersAndServiceNames) {
  const auto port = parseListenPort(GetParam().text);
  if (GetParam().port < 0) {
    // The streamed *port is evaluated only if the assertion fails, which is when there is a value
    // to read.
    ASSERT_FALSE(port.has_value()) << *port;
    EXPECT_NE(port.error().message.find(GetParam().text), std::string::npos);
  } else {
    ASSERT_TRUE(port.has_value()) << port.error().message;
    EXPECT_EQ(*port, GetParam().port);
  }
}

// Values past the range must not wrap: cut to 16 bits, 114631 would become 49095, a valid port.
// Leading zeros are still decimal, and "http" goes through the service names.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenPortTest,
    testing::Values(PortCase{"0", 0}, PortCase{"9090", 9090}, PortCase{"065535", 65535},
                    PortCase{"65535", 65535}, PortCase{"65536", -1}, PortCase{"70000", -1},
                    PortCase{"114631", -1}, PortCase{"99999999999999999999", -1},
                    PortCase{"-1", -1}, PortCase{"+80", -1}, PortCase{" 80", -1},
                    PortCase{"80 ", -1}, PortCase{"0x50", -1}, PortCase{"http", 80},
                    PortCase{"abc", -1}, PortCase{"ht tp", -1}));

TEST(ListenPortTest, RefusalNamesTheValue) {
  EXPECT_EQ(parseListenPort("70000").error().message, "listen tcp: address 70000: invalid port");
}

// A client socket connected to the listener on 127.0.0.1.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

// Limits no test reaches: only what a test does ends a connection.
const ControlLimits kPatient{std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1),
                             std::chrono::hours(1)};

// The listener owns its connection threads: closing it ends serve(), every
// connection (idle, or halfway through a request's head) and every thread,
// long before any of the connections' own time limits.
TEST(ControlServerTest, CloseEndsServingAndEveryConnectionThread) {
  int served = 0;
  std::vector<Route> routes{{"/health", [&](const ControlRequest&, ControlResponse& response) {
                               ++served;
                               response.body = "ok";
                             }}};
  ControlServer server(routes, 16, Metrics::unused(), kPatient);
  ASSERT_TRUE(server.listen("0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  const int answered = connectTo(server.boundPort());
  ASSERT_GE(answered, 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(answered, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  char answer[512];
  ASSERT_GT(::read(answered, answer, sizeof answer), 0);  // served, and kept alive
  const int halfway = connectTo(server.boundPort());
  ASSERT_GE(halfway, 0);
  ASSERT_EQ(::write(halfway, "GET /hea", 8), 8);

  server.close();
  EXPECT_EQ(serving.get().message, "accept tcp: listener closed");
  for (const int fd : {answered, halfway}) {
    EXPECT_LE(::read(fd, answer, sizeof answer), 0);  // closed (or reset) by the listener
    ::close(fd);
  }
  EXPECT_EQ(served, 1);
}

// A HEAD of a route that streams gets the head alone and then the
// connection ends, as after its GET: what the stream holds (a playback
// worker) is let go at once, not after the connection's idle limit.
TEST(ControlServerTest, AHeadOfAStreamedAnswerGetsItsHeadAndLetsTheStreamGo) {
  std::weak_ptr<int> watched;  // what the answer's stream holds
  std::vector<Route> routes{{"/s", [&watched](const ControlRequest&, ControlResponse& response) {
                               auto held = std::make_shared<int>(0);
                               watched = held;
                               response.stream = [held](ChunkSink& sink) {
                                 return sink.write(std::span<const char>("body", 4));
                               };
                             }}};
  ControlServer server(routes, 16, Metrics::unused(), kPatient);
  ASSERT_TRUE(server.listen("0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  const int fd = connectTo(server.boundPort());
  ASSERT_GE(fd, 0);
  const timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string request = "HEAD /s HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "the connection stayed open";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;  // no body
  EXPECT_TRUE(watched.expired());
  ::close(fd);
  server.close();
  serving.get();
}

}  // namespace

}  // namespace streamrec
