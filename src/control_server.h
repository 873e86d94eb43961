#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

// What a route sees of a request: the method as sent (case kept) and the
// whole body.
struct ControlRequest {
  std::string_view method;
  std::string_view body;
};

// What a route writes. A body without a "Content-Type" header goes out as
// "text/plain; charset=utf-8", which is what the JSON answers of this API
// look like to a content sniffer.
struct ControlResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

using RouteHandler = std::function<void(const ControlRequest&, ControlResponse&)>;

struct Route {
  std::string path;
  RouteHandler handler;
};

// The one form of every error answer: plain text, not to be sniffed, the
// message and a line feed.
void writeErrorAnswer(ControlResponse& response, int status, std::string_view message);

// A JSON answer: the text and a line feed, status 200.
void writeJsonAnswer(ControlResponse& response, std::string json);

// The clean form of a request path: a leading "/", no runs of "/", no "."
// segments, each ".." taken away with the segment before it; a trailing "/"
// stays.
std::string cleanPath(std::string_view path);

// Routes one request by its target (path and query, as sent). Paths match
// route entries byte for byte after percent-decoding; a path that is not in
// clean form is redirected to its clean form.
ControlResponse handleControlRequest(const std::vector<Route>& routes, std::string_view method,
                                     std::string_view target, std::string_view body);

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
