/*
 * Calls the start, stop and status handlers directly, with no listener, on a real Registry whose
 * store, puller and backend are fakes. The fake puller blocks until cancelled, so a started stream
 * stays registered until something stops it, which lets the tests look at duplicates, stops and
 * shutdown without timing luck. The concurrent tests race starts against each other and against
 * close(), then compare the answers with what the registry holds.
 */
#include "api/recording_routes.h"

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "delivery/clip_sender.h"
#include "fakes.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

// Members are built in the order declared and destroyed in reverse, so the fakes and shared
// services exist before the registry that is given them and outlast it. Keep that order when
// adding one.
class RecordingRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    // With local time set to UTC, start times end in "Z", as the expected bodies require.
    setenv("TZ", "UTC", 1);
    tzset();
    config.mediaBase = "http://media.test";
    config.bucket = "bucket";
    config.segmentLength = 300s;
    config.partSize = 1 << 20;
    // Started recorders wait for the media server until they are stopped.
    puller.head.blockUntilCancelled = true;
  }

  void TearDown() override {
    // Recorders block until stopped, so each must be told to stop before the wait; otherwise the
    // wait would run out its five seconds and fail the test.
    for (const auto& recorder : registry.close()) recorder->stop();
    ASSERT_TRUE(registry.waitUntilIdle(std::chrono::steady_clock::now() + 5s));
  }

  // Takes the handler as a member pointer, so that all three routes share one way of building the
  // request and a fresh response.
  ControlResponse call(void (RecordingRoutes::*route)(const ControlRequest&, ControlResponse&),
                       std::string_view method, std::string_view body) {
    ControlResponse response;
    (routes.*route)(ControlRequest{method, body}, response);
    return response;
  }
  ControlResponse start(std::string_view body, std::string_view method = "POST") {
    return call(&RecordingRoutes::start, method, body);
  }
  ControlResponse stop(std::string_view body, std::string_view method = "POST") {
    return call(&RecordingRoutes::stop, method, body);
  }
  ControlResponse status(std::string_view method = "GET") {
    // The body is not JSON, so a status handler that began to decode it would show up in these
    // tests.
    return call(&RecordingRoutes::status, method, "ignored");
  }

  static void expectError(const ControlResponse& r, int code, const std::string& message) {
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, message + "\n");
    // The assertion guards the dereference on the next line; it leaves only this helper, and the
    // calling test runs on.
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(r.header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
  }

  RecorderConfig config;
  FakeStore store;
  FakePuller puller;
  FakeBackend backend;
  ClipSender clips{backend};
  LiveUploads live;
  KeyClaims claims;
  Registry registry{RecorderServices{store, puller, clips, live, claims}, config};
  RecordingRoutes routes{registry};
  LogCapture log;
};

TEST_F(RecordingRoutesTest, OnlyPostStartsOrStops) {
  // Lower-case "post" is in the list because methods are compared by exact case.
  for (const char* method : {"GET", "HEAD", "post", "PUT", "DELETE"}) {
    expectError(start(R"({"stream":"a"})", method), 405, "Method not allowed");
    expectError(stop(R"({"stream":"a"})", method), 405, "Method not allowed");
  }
  EXPECT_TRUE(registry.list().empty());
}

TEST_F(RecordingRoutesTest, BodiesThatDoNotDecodeAreRefused) {
  // Covers empty and blank text, JSON that is not an object, a cut-off object, and known fields
  // holding the wrong type.
  for (const char* body : {"", " \n", "[1]", "\"a\"", "{\"stream\":",
                           R"({"stream":"a","cameraId":5})", R"({"stream":"a","deviceId":{}})"}) {
    expectError(start(body), 400, "Bad request");
  }
  EXPECT_TRUE(registry.list().empty());
}

TEST_F(RecordingRoutesTest, StartAnswersAndRegisters) {
  // Field names match in any letter case and the unknown "x" is passed over. The name holds
  // characters that the JSON answer must escape but the registry must keep raw.
  const ControlResponse r = start(R"({"STREAM":"cam<1>&","CameraID":"c9","deviceId":"d","x":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), nullptr);  // the listener labels it
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(
          R"(\{"ok":true,"startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","stream":"cam\\u003c1\\u003e\\u0026"\}\n)")))
      << r.body;
  const auto items = registry.list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Stream, "cam<1>&");
  EXPECT_EQ(items[0].CameraID, "c9");
  EXPECT_TRUE(log.waitFor("HTTP /record/start: cam<1>& (camera=c9) — 连续录制模式"));
}

TEST_F(RecordingRoutesTest, NullOrEmptyBodyStartsTheEmptyName) {
  // "null" decodes to a request with no fields set, so "{}" afterwards names the same empty stream
  // and is refused as a duplicate.
  EXPECT_EQ(start("null").status, 200);
  expectError(start("{}"), 409, "already recording");
  ASSERT_EQ(registry.list().size(), 1u);
  EXPECT_EQ(registry.list()[0].Stream, "");
  // A stop with a body that does not decode looks up the empty name.
  EXPECT_EQ(stop("not json").status, 200);
}

TEST_F(RecordingRoutesTest, SecondStartOfARecordingStreamIsRefused) {
  ASSERT_EQ(start(R"({"stream":"a","cameraId":"first"})").status, 200);
  expectError(start(R"({"stream":"a","cameraId":"second"})"), 409, "already recording");
  EXPECT_EQ(registry.lookUp("a")->CameraID, "first");
  EXPECT_EQ(start(R"({"stream":"A"})").status, 200);  // names compare byte for byte
}

TEST_F(RecordingRoutesTest, ConcurrentStartsOfOneNameAcceptExactlyOne) {
  std::vector<std::future<int>> starts;
  for (int i = 0; i < 16; ++i) {
    // The async policy gives each start a thread of its own; the default policy could defer them
    // all to get() and run them one by one.
    starts.push_back(
        std::async(std::launch::async, [this] { return start(R"({"stream":"same"})").status; }));
  }
  int accepted = 0, refused = 0;
  for (auto& s : starts) (s.get() == 200 ? accepted : refused)++;
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 15);
}

TEST_F(RecordingRoutesTest, StopSignalsTheRecorderWhichStaysUntilItEnds) {
  expectError(stop(R"({"stream":"a"})"), 404, "not recording");
  // An empty body is not a 400 here as it is for start: stop looks up the empty name and finds
  // nothing.
  expectError(stop(""), 404, "not recording");
  ASSERT_EQ(start(R"({"stream":"a"})").status, 200);

  // The answer comes while the recorder may still be ending. No segment was completed, hence the
  // count of zero.
  const ControlResponse r = stop(R"({"Stream":"a"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"segmentCount\":0,\"stream\":\"a\"}\n");
  EXPECT_TRUE(log.waitFor("HTTP /record/stop: a (已完成 0 段，等待当前分段收尾)"));

  // The name is free only once the recorder has ended, so the 404 and the new start below have to
  // wait for it.
  ASSERT_TRUE(registry.waitUntilIdle(std::chrono::steady_clock::now() + 5s));
  expectError(stop(R"({"stream":"a"})"), 404, "not recording");
  EXPECT_EQ(start(R"({"stream":"a"})").status, 200);  // a new recorder may start
}

TEST_F(RecordingRoutesTest, StatusListsSnapshotsInFieldOrderForAnyMethod) {
  EXPECT_EQ(status().body, "{\"recordings\":[]}\n");

  // Registered but not yet started: the zero time.
  auto idle = registry.make({"i<d>", "c&", "", ""});
  ASSERT_EQ(registry.insert(idle), Registry::Insert::kAdded);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const ControlResponse r = status(method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"recordings\":[{\"stream\":\"i\\u003cd\\u003e\",\"cameraId\":\"c\\u0026\","
              "\"startedAt\":\"0001-01-01T00:00:00Z\",\"totalBytes\":0,\"segmentCount\":0}]}\n");
  }
  registry.launch(idle);  // lets TearDown's stop end it
}

TEST_F(RecordingRoutesTest, StartsAreRefusedWhileShuttingDown) {
  ASSERT_EQ(start(R"({"stream":"before"})").status, 200);
  // After close() the registry takes no new recorder but still lists the running one, which the
  // caller has to stop.
  const auto draining = registry.close();
  ASSERT_EQ(draining.size(), 1u);
  expectError(start(R"({"stream":"a"})"), 503, "shutting down");
  EXPECT_EQ(registry.list().size(), 1u);
  draining[0]->stop();
}

// The drain closes the registry and stops what it holds in one step: a start
// racing with it is either in the drain's list, and so stopped, or refused.
// (Checking "shutting down" apart from the insert left a window in which a
// start got in after the drain's snapshot and was never stopped.)
TEST_F(RecordingRoutesTest, NoStartSlipsPastTheDrain) {
  // Which starts win depends on thread timing, so the race is repeated. Each round needs a
  // registry of its own, as a closed one refuses every start.
  for (int round = 0; round < 20; ++round) {
    Registry fresh{RecorderServices{store, puller, clips, live, claims}, config};
    RecordingRoutes racing{fresh};
    std::vector<std::future<int>> starts;
    for (int i = 0; i < 8; ++i) {
      // `i` is captured by value because the loop changes it while the threads run. Doubled braces
      // are literal in fmt: i = 3 gives {"stream":"s3"}.
      starts.push_back(std::async(std::launch::async, [&racing, i] {
        ControlResponse r;
        racing.start(ControlRequest{"POST", fmt::format(R"({{"stream":"s{}"}})", i)}, r);
        return r.status;
      }));
    }
    // Runs while the starts may still be under way; waiting for them first would remove the race.
    const auto drained = fresh.close();
    for (const auto& recorder : drained) recorder->stop();
    int accepted = 0;
    for (auto& s : starts) {
      const int status = s.get();
      EXPECT_TRUE(status == 200 || status == 503) << status;
      accepted += status == 200;
    }
    // If five of the eight starts got in, the drain must hold five recorders and the other three
    // must have answered 503. A larger accepted count would mean a recorder nobody stops.
    EXPECT_EQ(static_cast<int>(drained.size()), accepted) << "round " << round;
    ASSERT_TRUE(fresh.waitUntilIdle(std::chrono::steady_clock::now() + 5s));
  }
}

}  // namespace

}  // namespace streamrec
