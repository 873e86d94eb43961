#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace streamrec {

// A request's header field by name (any case): its value, empty when absent.
using HeaderLookup = std::function<std::string_view(std::string_view)>;

// What a route sees of a request: the method as sent (case kept), the whole
// body, the query (after "?", as sent), the path (clean) and its header
// fields.
struct ControlRequest {
  std::string_view method;
  std::string_view body;
  std::string_view query{};
  std::string_view path{};
  HeaderLookup header = [](std::string_view) { return std::string_view(); };
};

// The value of the first parameter called `name` in a query
// ("a=1&b=two+words"), percent-decoded with "+" read as a blank; none when
// it is absent or its encoding is broken.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// Where a streamed answer writes its body, on the connection's thread: each
// write() goes out as one chunk (a client that takes nothing for the
// connection's write limit is given up); trailer() sets a trailer sent
// after the last chunk.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // False once the client cannot be written to: the answer ends there.
  virtual bool write(std::span<const char> bytes) = 0;
  virtual void trailer(std::string name, std::string value) = 0;
};

// What a route writes. A body without a "Content-Type" header goes out as
// "text/plain; charset=utf-8", which is what the JSON answers of this API
// look like to a content sniffer.
struct ControlResponse {
  int status = 200;
  std::string route = "other";  // the route table's path that answered, for metrics
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed instead (chunked, the connection closed
  // after it): called once the head is out. True when the answer is whole:
  // its last chunk and trailers are sent; false sends no last chunk, so the
  // client sees a cut transfer, not a short body that looks whole. Routes
  // that stream declare their trailers in a "Trailer" header.
  std::function<bool(ChunkSink&)> stream{};

  void setHeader(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

using RouteHandler = std::function<void(const ControlRequest&, ControlResponse&)>;

struct Route {
  std::string path;
  RouteHandler handler;
  // Answered without the control token when one is set (see ControlAccess).
  bool open = false;
  // A request whose query carries a signature (LinkSigner) is let through
  // without the token too: the route checks the signature itself.
  bool signedLinks = false;
  // The paths below it ("<path>/...") are its too.
  bool below = false;
  // The methods it serves, as an Allow field lists them ("GET, HEAD"):
  // another is answered 405 with that Allow before the handler runs. None:
  // the handler judges the method itself.
  const char* methods = nullptr;

  // Whether a clean request path is this route's.
  bool matches(std::string_view clean) const;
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

// The route a request's target names exactly (its path percent-decoded and
// already in clean form), if any: the one handleControlRequest() runs.
const Route* routeOf(const std::vector<Route>& routes, std::string_view target);

// Routes one request by its target (path and query, as sent). Paths match
// route entries byte for byte after percent-decoding; a path that is not in
// clean form is redirected to its clean form.
ControlResponse handleControlRequest(const std::vector<Route>& routes, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     const HeaderLookup& header = {});

}  // namespace streamrec
