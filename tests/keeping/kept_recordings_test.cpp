#include "keeping/kept_recordings.h"

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

class KeptRecordingsTest : public testing::Test {
 protected:
  std::vector<std::string> storedStreams() {
    std::vector<std::string> streams;
    for (const auto& [key, body] : store.objectsNow()) {
      if (auto order = StandingOrders::decode(body)) streams.push_back(order->stream);
    }
    return streams;
  }
  // The streams a fresh process would resume from what the store holds.
  std::vector<std::string> resumedByANewProcess() {
    KeptRecordings next(orders, clock);
    std::vector<std::string> started;
    next.resume([&](Recording order) { started.push_back(order.stream); }, [] { return false; });
    std::sort(started.begin(), started.end());
    return started;
  }
  // The backoffs pass on the test clock, minutes of it: the wait allows an hour.
  bool settled() { return kept.waitUntilSettled(clock.monoNow() + 1h).empty(); }

  // A store that answers small-object calls from the `calls`-th on; every
  // call is noted with the test clock's time. Every backoff between them
  // passes at once on that clock.
  void storeBackFromCall(int calls) {
    store.storeDown = true;
    store.onSmallCall = [this, calls] {
      std::lock_guard lock(callsMu);
      callTimes.push_back(clock.monoNow());
      if (static_cast<int>(callTimes.size()) == calls) store.storeDown = false;
    };
  }
  std::mutex callsMu;
  std::vector<std::chrono::steady_clock::time_point> callTimes;

  FakeStore store;
  FakeClock clock;
  StandingOrders orders{store, "bucket", "recordings/", Lane{}};
  LogCapture log;
  KeptRecordings kept{orders, clock};
};

// The order's life: written on a start, deleted on a stop, kept by a drain
// (which stops recorders, not orders), resumed by the next process.
TEST_F(KeptRecordingsTest, StartKeepsStopDropsAndTheNextProcessResumesWhatIsKept) {
  kept.keep({"a", "cam-a", "dev", "ch"});
  kept.keep({"b", "cam-b", "dev", "ch"});
  ASSERT_TRUE(settled());
  kept.drop("b");
  ASSERT_TRUE(settled());
  EXPECT_THAT(storedStreams(), testing::ElementsAre("a"));
  EXPECT_THAT(resumedByANewProcess(), testing::ElementsAre("a"));
  EXPECT_TRUE(log.waitFor("录制任务恢复完毕: 1 个"));
}

// A stop while the store is away returns at once, is tried again until it
// lands, and is never undone: neither by the start's write landing late nor
// by a resume in this process meanwhile.
TEST_F(KeptRecordingsTest, StopWhileTheStoreIsAwayLandsWhenItIsBackAndStaysStopped) {
  // Held until the test has looked: the store stays away while it does.
  std::promise<void> looked;
  std::shared_future<void> lookedDone = looked.get_future().share();
  store.storeDown = true;
  // Held from the wait after the first failed delete: the waits pass at once
  // on the test clock, so the keeper may try the start's write several
  // times before the stop comes.
  clock.onWait = [&] {
    if (log.count("[a] 录制任务无法从对象存储删除，") == 0) return;
    lookedDone.wait();
    store.storeDown = false;
  };
  // Every store call is made on the keeper's thread, never on the caller's.
  std::atomic<bool> calledHere{false};
  const auto caller = std::this_thread::get_id();
  store.onSmallCall = [&] {
    if (std::this_thread::get_id() == caller) calledHere = true;
  };
  kept.keep({"a", "cam-a", "dev", "ch"});
  kept.drop("a");
  EXPECT_THAT(kept.waitUntilSettled(clock.monoNow() + 50ms), testing::ElementsAre("a"));
  EXPECT_TRUE(log.waitForPrefix("[a] 录制任务无法从对象存储删除，"));
  // An order a previous run left: this process stopped the stream, so a
  // resume does not bring it back.
  store.putObjectDirect("recordings/0/a.json", StandingOrders::encode({"a", "cam-a", "dev", "ch"}));
  std::vector<std::string> started;
  std::thread resumer([&] {
    kept.resume([&](Recording order) { started.push_back(order.stream); }, [] { return false; });
  });
  looked.set_value();
  resumer.join();
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(settled());
  EXPECT_FALSE(calledHere);
  EXPECT_TRUE(storedStreams().empty());
  EXPECT_TRUE(log.waitFor("[a] 录制任务已从对象存储删除"));
  EXPECT_TRUE(resumedByANewProcess().empty());
}

// The latest change of a stream wins, whatever order the store took them in.
TEST_F(KeptRecordingsTest, LatestChangeWins) {
  storeBackFromCall(5);
  kept.drop("a");
  kept.keep({"a", "cam-a", "dev", "ch"});
  kept.keep({"b", "cam-b", "dev", "ch"});
  kept.drop("b");
  ASSERT_TRUE(settled());
  EXPECT_THAT(storedStreams(), testing::ElementsAre("a"));
}

// A change the store does not take is tried again on the store's
// schedule: 1 s, doubling to 10 s, each wait over the upper half of its step.
TEST_F(KeptRecordingsTest, AChangeIsTriedAgainOnTheBackoffSchedule) {
  storeBackFromCall(7);
  kept.keep({"a", "cam-a", "dev", "ch"});
  ASSERT_TRUE(settled());
  EXPECT_THAT(storedStreams(), testing::ElementsAre("a"));
  const auto tries = [&] {
    std::lock_guard lock(callsMu);
    return callTimes;
  }();
  ASSERT_EQ(tries.size(), 7u);
  const std::vector<std::chrono::milliseconds> steps{1s, 2s, 4s, 8s, 10s, 10s};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto waited = tries[i + 1] - tries[i];
    EXPECT_GE(waited, steps[i] / 2) << i;
    EXPECT_LE(waited, steps[i]) << i;
  }
}

// A resume lists again while the store fails, and a drain ends it at once.
TEST_F(KeptRecordingsTest, ResumeWaitsForTheStoreAndEndsOnADrain) {
  store.putObjectDirect("recordings/0/a.json", StandingOrders::encode({"a", "cam-a", "dev", "ch"}));
  storeBackFromCall(3);
  std::vector<std::string> started;
  kept.resume([&](Recording order) { started.push_back(order.stream); }, [] { return false; });
  EXPECT_THAT(started, testing::ElementsAre("a"));
  EXPECT_EQ(log.count("无法列出录制任务，稍后重试: "), 2);

  // Closed during its first wait: it ends there, having started nothing.
  store.storeDown = true;
  bool closed = false;
  clock.onWait = [&] { closed = true; };
  started.clear();
  kept.resume([&](Recording order) { started.push_back(order.stream); }, [&] { return closed; });
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(log.count("无法列出录制任务，稍后重试: "), 3);
}

}  // namespace

}  // namespace streamrec
