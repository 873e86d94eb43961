#include "recorder/kept_recordings.h"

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
    KeptRecordings next(orders);
    std::vector<std::string> started;
    next.resume([&](Recording order) { started.push_back(order.stream); }, [] { return false; });
    std::sort(started.begin(), started.end());
    return started;
  }
  bool settled() { return kept.waitUntilSettled(std::chrono::steady_clock::now() + 10s).empty(); }

  FakeStore store;
  StandingOrders orders{store, "bucket", "recordings/", Lane{}};
  KeptRecordings kept{orders};
  LogCapture log;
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
  store.storeDown = true;
  const auto began = std::chrono::steady_clock::now();
  kept.keep({"a", "cam-a", "dev", "ch"});
  kept.drop("a");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);  // never on the caller's thread
  EXPECT_THAT(kept.waitUntilSettled(std::chrono::steady_clock::now() + 50ms),
              testing::ElementsAre("a"));
  EXPECT_TRUE(log.waitForPrefix("[a] 录制任务无法从对象存储删除，"));
  // An order a previous run left: this process stopped the stream, so a
  // resume does not bring it back.
  store.storeDown = false;
  store.putObject("bucket", "recordings/0/a.json",
                  StandingOrders::encode({"a", "cam-a", "dev", "ch"}), "application/json");
  std::vector<std::string> started;
  kept.resume([&](Recording order) { started.push_back(order.stream); }, [] { return false; });
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(settled());
  EXPECT_TRUE(storedStreams().empty());
  EXPECT_TRUE(log.waitFor("[a] 录制任务已从对象存储删除"));
  EXPECT_TRUE(resumedByANewProcess().empty());
}

// The latest change of a stream wins, whatever order the store took them in.
TEST_F(KeptRecordingsTest, LatestChangeWins) {
  store.storeDown = true;
  kept.drop("a");
  kept.keep({"a", "cam-a", "dev", "ch"});
  kept.keep({"b", "cam-b", "dev", "ch"});
  kept.drop("b");
  store.storeDown = false;
  ASSERT_TRUE(settled());
  EXPECT_THAT(storedStreams(), testing::ElementsAre("a"));
}

// A resume lists again while the store fails, and a drain ends it at once.
TEST_F(KeptRecordingsTest, ResumeWaitsForTheStoreAndEndsOnADrain) {
  store.putObject("bucket", "recordings/0/a.json",
                  StandingOrders::encode({"a", "cam-a", "dev", "ch"}), "application/json");
  store.storeDown = true;
  std::atomic<bool> closed{false};
  std::vector<std::string> started;
  std::thread resumer([&] {
    kept.resume([&](Recording order) { started.push_back(order.stream); },
                [&] { return closed.load(); });
  });
  EXPECT_TRUE(log.waitForPrefix("无法列出录制任务，稍后重试: "));
  store.storeDown = false;
  resumer.join();
  EXPECT_THAT(started, testing::ElementsAre("a"));

  store.storeDown = true;
  std::thread drained([&] { kept.resume([](Recording) {}, [&] { return closed.load(); }); });
  closed = true;
  const auto began = std::chrono::steady_clock::now();
  drained.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

}  // namespace

}  // namespace streamrec
