/*
 * Checks that clip records reach the backend in order within each stream, and that they outlast a
 * backend outage and the loss of the sender. The tests push records through send(), which need not
 * have delivered or stored anything when it returns, so they wait for the drain or poll the store
 * before looking at the result. The ClipStoreTest cases add a fake store, where a record lies as
 * an object until it is delivered and from where loadPending() takes it up again. The segment
 * number travels as the record's size, which is how the order is read back.
 */
#include "recorder/clip_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

// Start and key come from the same millisecond count, one second further for each n: n = 1 gives
// 1797330001000 in both, so a greater n means a later start and a later key.
ClipRecord recordOf(const std::string& stream, int n) {
  const WallTime start{std::chrono::milliseconds(1797330000000LL + n * 1000LL)};
  return segmentClipRecord("cam-" + stream, "bucket",
                           fmt::format("2026/12/15/{}.mp4", 1797330000000LL + n * 1000LL), n, 1,
                           start);
}

// The delivered records of `stream`, by their sizes (the segment numbers).
std::vector<std::int64_t> deliveredOf(FakeBackend& backend, const std::string& stream) {
  std::vector<std::int64_t> out;
  for (const ClipRecord& r : backend.delivered()) {
    if (r.cameraId == "cam-" + stream) out.push_back(r.sizeBytes);
  }
  return out;
}

constexpr ClipDelivery kQuick{.senders = 8, .backoffBase = 1ms, .backoffCap = 20ms};

TEST(ClipSenderTest, SlowBackendIsServedConcurrentlyEachStreamInOrder) {
  FakeBackend backend;
  backend.answerAfter = 50ms;
  ClipSender sender(backend, kQuick);
  const auto began = std::chrono::steady_clock::now();
  // A stream's five records must follow one another, so it takes eight streams to keep eight
  // senders busy.
  for (int n = 0; n < 5; ++n) {
    for (int s = 0; s < 8; ++s)
      sender.send(fmt::format("s{}", s), recordOf(fmt::format("s{}", s), n));
  }
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 10s));
  // 40 records of 50 ms each: 2 s one at a time, a quarter of a second eight at a time.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  for (int s = 0; s < 8; ++s) {
    EXPECT_THAT(deliveredOf(backend, fmt::format("s{}", s)), testing::ElementsAre(0, 1, 2, 3, 4));
  }
}

TEST(ClipSenderTest, AbsentBackendHoldsOneStreamBackNotTheOthersAndNeverGivesUp) {
  FakeBackend backend;
  // Six records share 20 failures, so at least one of them is refused four times or more and must
  // still be posted again.
  backend.transientFailures = 20;  // the first posts, whichever they are
  ClipSender sender(backend, ClipDelivery{.senders = 2, .backoffBase = 1ms, .backoffCap = 5ms});
  for (int n = 0; n < 3; ++n) {
    sender.send("a", recordOf("a", n));
    sender.send("b", recordOf("b", n));
  }
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 10s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(0, 1, 2));
  EXPECT_THAT(deliveredOf(backend, "b"), testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(sender.givenUp(), 0u);
}

TEST(ClipSenderTest, PendingRecordsRoundTrip) {
  const ClipRecord record = recordOf("x", 7);
  // The quotes, the slash and the non-ASCII character would expose missing escaping in the encoded
  // form.
  const auto decoded = ClipSender::decodePending(ClipSender::encodePending("cam \"1\"/分", record));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, "cam \"1\"/分");
  EXPECT_EQ(encodeClipRecord(decoded->second), encodeClipRecord(record));
  EXPECT_FALSE(ClipSender::decodePending("{\"s3Key\":\"k\"}"));  // numbers missing
  EXPECT_FALSE(ClipSender::decodePending("not json"));
}

class ClipStoreTest : public testing::Test {
 protected:
  // Each call makes a new handle on the same store, so a second sender finds what the first one
  // left. Lane{1, 3} places the records under pending/1/.
  PendingRecords pending() { return PendingRecords{&store, "bucket", "pending/", Lane{1, 3}}; }
  std::vector<std::string> storedKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, body] : store.objectsNow()) keys.push_back(key);
    return keys;
  }

  FakeStore store;
  FakeBackend backend;
  LogCapture log;
};

TEST_F(ClipStoreTest, RecordWaitsInTheStoreUntilDeliveredThenGoes) {
  backend.down = true;
  ClipSender sender(backend, kQuick, pending());
  sender.send("a", recordOf("a", 1));
  // The stored copy may appear only after send() has returned, so this polls, for about a second
  // at most.
  for (int i = 0; i < 200 && storedKeys().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The key is the prefix, the lane, the start in milliseconds and the clip's own key, then .json.
  EXPECT_THAT(storedKeys(),
              testing::ElementsAre("pending/1/1797330001000/2026/12/15/1797330001000.mp4.json"));
  EXPECT_FALSE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 100ms));
  backend.down = false;
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1));
  // Read without polling: once the sender reports itself drained, the stored copy must be gone
  // too.
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ClipStoreTest, RestartDeliversWhatAnEarlierRunLeftExactlyOnceInStartOrder) {
  backend.down = true;
  {
    ClipSender crashed(backend, kQuick, pending());
    // Sent out of order on purpose: the restarted sender has to deliver by start, not by the order
    // of these calls.
    for (int n : {3, 1, 2}) crashed.send("a", recordOf("a", n));
    for (int i = 0; i < 400 && storedKeys().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  }  // gone with its memory; the store keeps the three
  ASSERT_EQ(storedKeys().size(), 3u);
  backend.down = false;
  ClipSender restarted(backend, ClipDelivery{.senders = 1, .backoffBase = 1ms, .backoffCap = 5ms},
                       pending());
  restarted.loadPending();
  restarted.loadPending();  // a second look while they are in memory takes nothing twice
  ASSERT_TRUE(restarted.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1, 2, 3));
  EXPECT_TRUE(storedKeys().empty());
  restarted.loadPending();
  EXPECT_EQ(restarted.pending(), 0u);
}

TEST_F(ClipStoreTest, MemoryBoundSendsTheRestToTheStoreOnly) {
  backend.down = true;
  ClipSender sender(
      backend, ClipDelivery{.senders = 1, .memoryBound = 2, .backoffBase = 1ms, .backoffCap = 5ms},
      pending());
  // With a bound of 2, records 0 and 1 stay in memory and 2, 3 and 4 are in the store only;
  // pending() counts just the first two.
  for (int n = 0; n < 5; ++n) sender.send("a", recordOf("a", n));
  EXPECT_EQ(sender.pending(), 2u);
  for (int i = 0; i < 400 && storedKeys().size() < 5; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(storedKeys().size(), 5u);
  backend.down = false;
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  // The drain above delivered 0 and 1; the first sweep takes 2 and 3, the second takes 4.
  for (int sweep = 0; sweep < 2; ++sweep) {  // two at a time, as the next sweeps do
    sender.loadPending();
    // At most, not exactly, two: the backend is up, so a record may be delivered before this line
    // runs.
    EXPECT_LE(sender.pending(), 2u);
    ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  }
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(0, 1, 2, 3, 4));
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ClipStoreTest, OtherLanesRecordsAreNotTaken) {
  store.putObject("bucket", "pending/2/1797330001000/2026/12/15/1797330001000.mp4.json",
                  ClipSender::encodePending("a", recordOf("a", 1)), "application/json");
  ClipSender sender(backend, kQuick, pending());
  sender.loadPending();
  EXPECT_EQ(sender.pending(), 0u);
  // An empty pending() could also mean that the record was already delivered; the object still
  // lying in the store rules that out.
  EXPECT_EQ(storedKeys().size(), 1u);
}

}  // namespace

}  // namespace streamrec
