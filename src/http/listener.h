#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "metrics/metrics.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// Request bodies above this size are refused with 413 before they are read.
inline constexpr std::uint64_t kMaxRequestBodyBytes = 1 << 20;

// The port of a listen address: decimal digits with a value from 0 to 65535,
// or a name the system's services database knows for TCP ("http"). Anything
// else (a larger number, a sign, blanks, hex) is an error in the listener's
// words, as "listen tcp: address 70000: invalid port".
Result<std::uint16_t> parseListenPort(const std::string& port);

// How long a control connection may take over each step; past a limit it is
// closed without an answer, and its thread and slot are free again.
struct ControlLimits {
  // A request's head, from the connection's start or from its first byte
  // after an answer.
  std::chrono::milliseconds head = defaults::kControlHeadLimit;
  std::chrono::milliseconds body = defaults::kControlBodyLimit;  // from the end of the head
  // Between an answer and the next request's first byte.
  std::chrono::milliseconds idle = defaults::kControlIdleLimit;
  std::chrono::milliseconds write =
      defaults::kControlWriteLimit;  // an answer, to a peer that reads
};

// Request heads above this size are refused with 431 before they are read.
inline constexpr std::uint32_t kMaxRequestHeadBytes = 64 << 10;

// Whether `text` is an address the listener can bind (see listen()).
Status checkListenAddress(std::string_view text);

// The control listener: plain HTTP/1.0 and 1.1 on one TCP port of all local
// addresses or of one, one thread per connection, keep-alive, the time limits of
// `limits`, TCP keepalive on every accepted connection. The listener owns
// its connection threads: close() (and the destructor) ends serve(), shuts
// every connection down and joins their threads.
//
// At most `maxConnections` connections are served at once: further ones are
// closed as soon as they are accepted, so that a flood of idle connections
// cannot take the descriptors that recordings need. A connection whose
// thread cannot be made is closed and the listener goes on.
class ControlServer {
 public:
  // With a `token`, every route not marked open requires it (see
  // ControlAccess): other requests are answered 401 before their body is
  // read.
  ControlServer(std::vector<Route> routes, std::int64_t maxConnections,
                Metrics& metrics = Metrics::unused(), ControlLimits limits = {},
                std::string_view token = {}, const Clock& clock = Clock::real());
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener on `port` (see parseListenPort; 0 picks a free port)
  // of `address` (an IPv4 or IPv6 literal, the latter also in brackets;
  // empty: every local address of both families). The error is the
  // system's text, as "listen tcp :PORT: ...".
  Status listen(const std::string& port, const std::string& address = {});

  // The port the listener is bound to, and the address with it, as
  // "127.0.0.1:9090", "[::1]:9090", or "*:9090" for every address.
  std::uint16_t boundPort() const;
  std::string boundAddress() const;

  // Accepts connections until accepting fails for good or close() is
  // called, and returns why. Running out of descriptors is not for good:
  // accepting backs off from 5 ms, doubling up to 1 s, until a descriptor is
  // free again.
  Error serve();

  // Ends serve() and every connection, an answer under way cut off, and
  // returns once their threads have ended. From any thread; the routes may
  // be destroyed after it.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace streamrec
