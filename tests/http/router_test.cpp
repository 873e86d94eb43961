/*
 * Exercises the path from a raw request target to an answer, without a socket. The first table
 * pins path cleaning alone; the later tests pass targets through the dispatcher, which answers 400
 * for a bad target, 301 for an unclean path, 404 for an unknown one and 405 for a method the route
 * does not serve. The last test holds the route lookup to the same decisions, so a target that
 * would be redirected or refused finds no route.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct CleanCase {
  const char* path;
  const char* clean;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanCase. It makes a failing case show its path instead of raw bytes.
void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.path;
}

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) {
  EXPECT_EQ(cleanPath(GetParam().path), GetParam().clean);
}

// Parent steps beyond the root stop there: /a/b/../../.. gives /. A trailing slash survives, with
// repeats folded into one, but a trailing dot segment leaves none, so /a/./b/. becomes /a/b. A
// name that merely begins with two dots, as in /a/..b, is an ordinary segment.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"/health", "/health"},
                    CleanCase{"health", "/health"}, CleanCase{"//health", "/health"},
                    CleanCase{"/health/", "/health/"}, CleanCase{"/health//", "/health/"},
                    CleanCase{"/./health", "/health"}, CleanCase{"/record/../health", "/health"},
                    CleanCase{"/../health", "/health"}, CleanCase{"/a/b/../../..", "/"},
                    CleanCase{"/a/./b/.", "/a/b"}, CleanCase{"/a/..b", "/a/..b"},
                    CleanCase{"/record/..", "/"}, CleanCase{"/record/../", "/"}));

std::vector<Route> testRoutes() {
  return {{"/health", [](const ControlRequest&, ControlResponse& r) { r.body = "health\n"; }},
          {"/echo", [](const ControlRequest& q, ControlResponse& r) {
             r.body = std::string(q.method) + ":" + std::string(q.body);
           }}};
}

// These routes name no methods, so their handlers run for DELETE and lower-case post too. Matching
// uses the decoded path, where %65 is the letter e, and an absolute URL counts by its path alone.
TEST(HandleControlRequestTest, RoutesByExactPathWhateverTheMethodAndQuery) {
  const auto routes = testRoutes();
  EXPECT_EQ(handleControlRequest(routes, "GET", "/health", "").body, "health\n");
  EXPECT_EQ(handleControlRequest(routes, "DELETE", "/health?x=1", "").body, "health\n");
  EXPECT_EQ(handleControlRequest(routes, "post", "/echo", "b").body, "post:b");
  EXPECT_EQ(handleControlRequest(routes, "GET", "/h%65alth", "").body, "health\n");
  EXPECT_EQ(handleControlRequest(routes, "GET", "http://example.test/health", "").body, "health\n");
}

// A route that names its methods answers any other 405 with them in Allow,
// before its handler runs; methods are compared letter case included.
TEST(HandleControlRequestTest, ARouteAnswersAMethodItDoesNotServe405WithAllow) {
  int ran = 0;
  const std::vector<Route> routes = {
      {.path = "/read",
       .handler = [&](auto&, ControlResponse& r) { r.body = "read\n", ++ran; },
       .methods = "GET, HEAD"},
      {.path = "/write",
       .handler = [&](auto&, ControlResponse& r) { r.body = "write\n", ++ran; },
       .methods = "POST"}};
  // POS is a prefix of POST and must still be refused, so looking for the method as a substring of
  // the route's list would fail here.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;  // nullptr: none
  } cases[] = {
      {"GET", "/read", 200, nullptr},        {"HEAD", "/read?x=1", 200, nullptr},
      {"POST", "/read", 405, "GET, HEAD"},   {"get", "/read", 405, "GET, HEAD"},
      {"DELETE", "/read", 405, "GET, HEAD"}, {"POST", "/write", 200, nullptr},
      {"GET", "/write", 405, "POST"},        {"POS", "/write", 405, "POST"},
  };
  for (const auto& c : cases) {
    // Both handlers share this counter, so it starts from zero for each case; a 405 must leave it
    // there.
    ran = 0;
    const ControlResponse response = handleControlRequest(routes, c.method, c.target, "");
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(ran, c.status == 200 ? 1 : 0) << c.method << " " << c.target;
    const std::string* allow = response.header("Allow");
    if (c.allow == nullptr) {
      EXPECT_EQ(allow, nullptr) << c.method << " " << c.target;
    } else {
      // A fatal assertion, because the next line dereferences the pointer.
      ASSERT_NE(allow, nullptr) << c.method << " " << c.target;
      EXPECT_EQ(*allow, c.allow);
      EXPECT_EQ(response.body, "405 Method Not Allowed\n");
    }
  }
}

// A trailing slash is part of a clean path, so /health/ is neither redirected to /health nor
// matched with it. Letter case counts as well.
TEST(HandleControlRequestTest, UnknownPathsAnswer404) {
  const auto routes = testRoutes();
  for (const char* target : {"/health/", "/Health", "/", "/record", "/health%2F"}) {
    const ControlResponse r = handleControlRequest(routes, "GET", target, "");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(r.header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
  }
}

// The redirect comes before the route lookup: /c%20d/ has no route here, yet its unclean form
// answers 301 and not 404. The location is escaped again, so a raw space becomes %20, and a bare
// question mark is kept.
TEST(HandleControlRequestTest, UncleanPathsRedirectToCleanPathKeepingQuery) {
  const auto routes = testRoutes();
  struct {
    const char* target;
    const char* location;
  } cases[] = {{"//health", "/health"},
               {"/record/../health", "/health"},
               {"//health?a=b", "/health?a=b"},
               {"/x/..?", "/?"},
               {"/a%20b/../c d/", "/c%20d/"}};
  for (const auto& c : cases) {
    const ControlResponse r = handleControlRequest(routes, "GET", c.target, "");
    EXPECT_EQ(r.status, 301) << c.target;
    ASSERT_NE(r.header("Location"), nullptr) << c.target;
    EXPECT_EQ(*r.header("Location"), c.location);
  }
}

// Path cleaning would turn health into /health, but a target without its leading slash is refused,
// not redirected. The last two have an escape that is not hexadecimal and one cut short.
TEST(HandleControlRequestTest, BadTargetsAnswer400) {
  const auto routes = testRoutes();
  for (const char* target : {"*", "health", "/%zz", "/%4"}) {
    EXPECT_EQ(handleControlRequest(routes, "GET", target, "").status, 400) << target;
  }
}

// The lookup takes no method, only the target, and decodes it as dispatch does: %68 is the letter
// h, so /%68ealth finds /health.
TEST(RouteOfTest, NamesTheRouteHandleControlRequestWouldRun) {
  const std::vector<Route> routes = {{"/health", [](auto&, auto&) {}, true},
                                     {"/record/start", [](auto&, auto&) {}}};
  const struct {
    const char* target;
    const char* route;  // nullptr: none
  } cases[] = {
      {"/health", "/health"},
      {"/health?probe=1", "/health"},
      {"/%68ealth", "/health"},
      {"http://host:9090/health", "/health"},
      {"/record/start", "/record/start"},
      {"//health", nullptr},  // redirected, not run
      {"/x/../health", nullptr},
      {"/health/", nullptr},
      {"/%zz", nullptr},
      {"*", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Route* route = routeOf(routes, c.target);
    if (c.route == nullptr) {
      EXPECT_EQ(route, nullptr) << c.target;
    } else {
      ASSERT_NE(route, nullptr) << c.target;
      EXPECT_EQ(route->path, c.route) << c.target;
    }
  }
}

}  // namespace

}  // namespace streamrec
