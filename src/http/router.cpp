/*
 * Turns a request target into an answer by running it through a route table. The scheme and
 * authority of an absolute target are cut off, the query is split from the path, and the path is
 * percent-decoded and compared with its clean form before the table is searched in order, the
 * first match winning. The matched handler then fills the response; failures and redirects are
 * written here instead. The lookup that returns only a route applies the same path steps, so both
 * agree on which entry a target names.
 */
#include "http/router.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/uri.h"

namespace streamrec {

namespace {

// Escapes in one pass over the input, so the ampersands it adds are not escaped again. The quotes
// matter because the redirect page puts the result inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Replaces the first field whose name matches in any letter case, keeping its position and
// original spelling.
void ControlResponse::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into the header list, so a later setHeader() that adds a field can invalidate
// it.
const std::string* ControlResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

void writeErrorAnswer(ControlResponse& response, int status, std::string_view message) {
  response.status = status;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

void writeJsonAnswer(ControlResponse& response, std::string json) {
  response.status = 200;
  response.body = std::move(json);
  response.body.push_back('\n');
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Walk the segments, keeping a stack of the ones that stay.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // The bound includes path.size(), so the empty segment after a trailing slash is visited too.
  // "/a//b/../c/" keeps a and c and gives "/a/c/".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and the result
      // cannot climb above the root.
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string clean;
  for (const std::string_view segment : kept) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty() || path.back() == '/') clean.push_back('/');
  if (clean == "//") clean = "/";
  return clean;
}

namespace {

// A proxy-style absolute target carries the path after its authority.
std::string_view originForm(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

}  // namespace

// Null for targets that would be answered 400, 301 or 404. The method is not considered, so a
// route is returned even where the request would get 405. The pointer refers into `routes`.
const Route* routeOf(const std::vector<Route>& routes, std::string_view target) {
  target = originForm(target);
  const auto path = percentDecode(target.substr(0, target.find('?')));
  if (!path || path->empty() || path->front() != '/' || cleanPath(*path) != *path) return nullptr;
  for (const Route& route : routes) {
    if (route.matches(*path)) return &route;
  }
  return nullptr;
}

bool Route::matches(std::string_view clean) const {
  if (clean == path) return true;
  // Something must follow the slash: with path "/files", "/files/a" matches, while "/files/" and
  // "/filesystem" do not.
  return below && clean.size() > path.size() + 1 && clean.starts_with(path) &&
         clean[path.size()] == '/';
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // The name is compared as sent, without decoding.
    if (pair.substr(0, eq) != name) continue;
    // A parameter without "=" yields an empty string, which differs from the none of an absent
    // one.
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Must precede decoding, so that an escaped plus survives: "a%2Bb+c" gives "a+b c".
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded = percentDecode(value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

namespace {

// Whether an Allow field's list ("GET, HEAD") names `method`, letter case
// included (methods are case-sensitive).
bool listsMethod(std::string_view allow, std::string_view method) {
  while (!allow.empty()) {
    const std::size_t comma = allow.find(',');
    std::string_view one = allow.substr(0, comma);
    while (one.starts_with(' ')) one.remove_prefix(1);
    while (one.ends_with(' ')) one.remove_suffix(1);
    if (one == method) return true;
    allow = comma == std::string_view::npos ? std::string_view() : allow.substr(comma + 1);
  }
  return false;
}

}  // namespace

ControlResponse handleControlRequest(const std::vector<Route>& routes, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     const HeaderLookup& header) {
  ControlResponse response;

  target = originForm(target);
  if (target.empty() || target.front() != '/') {
    writeErrorAnswer(response, 400, "400 Bad Request");
    return response;
  }

  const std::size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // Decoded only after the split at "?", so an escaped "%3F" stays part of the path.
  auto path = percentDecode(rawPath);
  if (!path) {
    writeErrorAnswer(response, 400, "400 Bad Request");
    return response;
  }

  // Checked before the table is searched, so unknown paths are redirected too. "/a/%2E%2E/b"
  // decodes to "/a/../b" and is sent to "/b".
  if (const std::string clean = cleanPath(*path); clean != *path) {
    // Escapes what may not stand in a URL path.
    std::string location = uriEncode(clean, "!$&'()*+,;=:@/");
    if (question != std::string_view::npos) location += "?" + std::string(query);
    response.status = 301;
    if (method == "GET" || method == "HEAD") {
      response.setHeader("Content-Type", "text/html; charset=utf-8");
      response.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    response.setHeader("Location", std::move(location));
    return response;
  }

  for (const Route& route : routes) {
    if (route.matches(*path)) {
      // Set before the method check, so a 405 is also counted under this route; 400, 301 and 404
      // keep the default.
      response.route = route.path;
      if (route.methods != nullptr && !listsMethod(route.methods, method)) {
        writeErrorAnswer(response, 405, "405 Method Not Allowed");
        response.setHeader("Allow", route.methods);
        return response;
      }
      ControlRequest request{method, body, query, *path};
      // An empty lookup would throw when called, so the request then keeps its default, which
      // returns empty values.
      if (header) request.header = header;
      route.handler(request, response);
      return response;
    }
  }
  writeErrorAnswer(response, 404, "404 page not found");
  return response;
}

}  // namespace streamrec
