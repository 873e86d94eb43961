#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"
#include "util/error.h"

namespace streamrec {

// Request bodies above this size are refused with 413 before they are read.
inline constexpr std::uint64_t kMaxRequestBodyBytes = 1 << 20;

// The control listener: plain HTTP/1.0 and 1.1 on one TCP port of all local
// addresses, one detached thread per connection, keep-alive, no time limits.
class ControlServer {
 public:
  explicit ControlServer(std::vector<Route> routes);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener on `port` (a number or a service name; 0 picks a free
  // port). The error is the system's text, as "listen tcp :PORT: ...".
  Status listen(const std::string& port);

  // The port the listener is bound to.
  std::uint16_t boundPort() const;

  // Accepts connections until accepting fails for good, and returns why.
  Error serve();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace streamrec
