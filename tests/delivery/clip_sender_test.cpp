#include "delivery/clip_sender.h"

#include <algorithm>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "layout/segment_object.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;

// The start of segment `n` in lane 1 of 3 (the fixture's), a millisecond
// before its key's: the key, not the start, names its record's key.
std::int64_t keyMsOf(int n) {
  return 1797330001000LL + n * 3000LL;
}
ClipRecord recordOf(const std::string& stream, int n) {
  const WallTime start{std::chrono::milliseconds(keyMsOf(n) - 1)};
  return segmentClipRecord("cam-" + stream, "bucket", fmt::format("2026/12/15/{}.mp4", keyMsOf(n)),
                           n, 1, start);
}

// The delivered records of `stream`, by their sizes (the segment numbers).
std::vector<std::int64_t> deliveredOf(FakeBackend& backend, const std::string& stream) {
  std::vector<std::int64_t> out;
  for (const ClipRecord& r : backend.delivered()) {
    if (r.cameraId == "cam-" + stream) out.push_back(r.sizeBytes);
  }
  return out;
}

const ClipDelivery kQuick{.senders = 8, .backoff = {1ms, 20ms}};

TEST(ClipSenderTest, SlowBackendIsServedConcurrentlyEachStreamInOrder) {
  FakeBackend backend;
  backend.answerWhenInFlight = 8;  // answered once eight posts are under way
  ClipSender sender(backend, kQuick);
  for (int n = 0; n < 5; ++n) {
    for (int s = 0; s < 8; ++s)
      sender.send(fmt::format("s{}", s), recordOf(fmt::format("s{}", s), n));
  }
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(backend.mostInFlight.load(), 8);  // eight senders at once, no more
  for (int s = 0; s < 8; ++s) {
    EXPECT_THAT(deliveredOf(backend, fmt::format("s{}", s)), testing::ElementsAre(0, 1, 2, 3, 4));
  }
}

TEST(ClipSenderTest, AbsentBackendHoldsOneStreamBackNotTheOthersAndNeverGivesUp) {
  FakeBackend backend;
  backend.transientFailures = 20;  // the first posts, whichever they are
  // The backoff as deployed (1 s doubling to 30 s), passing at once on the
  // test clock: twenty failures are minutes of it.
  const FakeClock clock;
  ClipSender sender(backend, ClipDelivery{.senders = 2, .clock = &clock});
  for (int n = 0; n < 3; ++n) {
    sender.send("a", recordOf("a", n));
    sender.send("b", recordOf("b", n));
  }
  // Twenty backoffs are minutes of the test clock.
  ASSERT_TRUE(sender.waitUntilDrained(clock.monoNow() + 1h));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(0, 1, 2));
  EXPECT_THAT(deliveredOf(backend, "b"), testing::ElementsAre(0, 1, 2));
  EXPECT_EQ(sender.refused(), 0u);
}

TEST(ClipSenderTest, PendingRecordsRoundTrip) {
  const ClipRecord record = recordOf("x", 7);
  for (const bool salvage : {false, true}) {
    const auto decoded =
        PendingRecordStore::decode(PendingRecordStore::encode({"cam \"1\"/分", record, salvage}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->stream, "cam \"1\"/分");
    EXPECT_EQ(encodeClipRecord(decoded->record), encodeClipRecord(record));
    EXPECT_EQ(decoded->salvage, salvage);
  }
  EXPECT_FALSE(PendingRecordStore::decode("{\"s3Key\":\"k\"}"));  // numbers missing
  EXPECT_FALSE(PendingRecordStore::decode("not json"));
}

class ClipStoreTest : public testing::Test {
 protected:
  PendingRecords pending() {
    return PendingRecords{&store, "bucket", "pending/", Lane{1, 3}, {}, {}};
  }
  std::vector<std::string> storedKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, body] : store.objectsNow()) keys.push_back(key);
    return keys;
  }

  FakeStore store;
  FakeBackend backend;
  LogCapture log;
};

TEST_F(ClipStoreTest, RecordIsInTheStoreWhenSendReturnsAndGoesOnceDelivered) {
  backend.down = true;
  ClipSender sender(backend, kQuick, pending());
  sender.startReadingBack();  // the service serves
  sender.send("a", recordOf("a", 1));
  // A kill from here on loses nothing: the store holds it already.
  EXPECT_THAT(storedKeys(),
              testing::ElementsAre("pending/1/1797330004000/2026/12/15/1797330004000.mp4.json"));
  EXPECT_FALSE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 100ms));
  backend.down = false;
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1));
  EXPECT_TRUE(storedKeys().empty());
}

// The store dies just as a record is delivered: its stored copy cannot be
// deleted. The read-back that finds it once the store is back deletes it and
// posts nothing: no record twice without a kill.
TEST_F(ClipStoreTest, DeliveredRecordWhoseCopyOutlivedItIsNeverPostedAgain) {
  ClipDelivery quick = kQuick;
  quick.readBackInterval = 10ms;
  // The delete after the delivery fails, and so does the first read-back's.
  store.failDeletes = 2;
  ClipSender sender(backend, quick, pending());
  sender.startReadingBack();
  sender.send("a", recordOf("a", 1));
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(
      log.waitFor("[a] 已送达的数据库记录无法从对象存储删除（稍后再删）: "
                  "pending/1/1797330004000/2026/12/15/1797330004000.mp4.json: connection refused"));
  for (int i = 0; i < 1000 && !storedKeys().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(storedKeys().empty());                                // deleted by a read-back...
  std::this_thread::sleep_for(50ms);                                // five more looks
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1));  // ...never posted again
}

TEST_F(ClipStoreTest, RecordTheStoreCannotTakeIsHeldAndWrittenWhenItCanAgain) {
  backend.down = true;
  store.storeDown = true;
  ClipSender sender(backend, kQuick, pending());
  sender.startReadingBack();  // the service serves
  sender.send("a", recordOf("a", 1));
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_EQ(sender.pending(), 1u);  // in memory meanwhile
  EXPECT_TRUE(
      log.waitFor("[a] 数据库记录无法暂存到对象存储: "
                  "pending/1/1797330004000/2026/12/15/1797330004000.mp4.json: "
                  "connection refused"));
  store.storeDown = false;
  // The next offer writes it first.
  for (int i = 0; i < 1000 && storedKeys().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(storedKeys().size(), 1u);
  backend.down = false;
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1));
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ClipStoreTest, RestartDeliversWhatAnEarlierRunLeftExactlyOnceInStartOrder) {
  backend.down = true;
  {
    ClipSender crashed(backend, kQuick, pending());
    crashed.startReadingBack();  // the service serves
    for (int n : {3, 1, 2}) crashed.send("a", recordOf("a", n));
  }  // gone with its memory; the store keeps the three
  ASSERT_EQ(storedKeys().size(), 3u);
  for (int n : {1, 2, 3}) store.addObject(recordOf("a", n).s3Key, n);
  backend.down = false;
  ClipSender restarted(backend, ClipDelivery{.senders = 1, .backoff = {1ms, 5ms}}, pending());
  restarted.startReadingBack();  // the service serves
  restarted.loadPending();       // beside the reader's own first look: nothing is taken twice
  ASSERT_TRUE(restarted.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1, 2, 3));
  EXPECT_TRUE(storedKeys().empty());
  restarted.loadPending();
  EXPECT_EQ(restarted.pending(), 0u);
}

TEST_F(ClipStoreTest, BacklogBeyondTheMemoryBoundFlowsInOrderAsRoomFrees) {
  backend.down = true;
  ClipSender sender(backend, ClipDelivery{.senders = 2, .memoryBound = 3, .backoff = {1ms, 5ms}},
                    pending());
  sender.startReadingBack();  // the service serves
  for (int n = 0; n < 40; ++n) {
    sender.send("a", recordOf("a", n));
    sender.send("b", recordOf("b", 100 + n));  // a key of its own
    EXPECT_LE(sender.pending(), 3u);
  }
  EXPECT_EQ(storedKeys().size(), 80u);  // every one durable at once
  backend.down = false;
  // No sweep, no call: the read-back takes them up as room frees.
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 10s));
  std::vector<std::int64_t> all(40);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(deliveredOf(backend, "a"), all);
  std::iota(all.begin(), all.end(), 100);
  EXPECT_EQ(deliveredOf(backend, "b"), all);
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(ClipStoreTest, StoppedReadBackLeavesTheRestInTheStore) {
  backend.down = true;
  {
    ClipSender crashed(backend, kQuick, pending());
    crashed.startReadingBack();  // the service serves
    for (int n = 0; n < 30; ++n) {
      crashed.send("a", recordOf("a", n));
      store.addObject(recordOf("a", n).s3Key, n);
    }
  }
  ClipSender restarted(backend, ClipDelivery{.senders = 2, .memoryBound = 4, .backoff = {1ms, 5ms}},
                       pending());
  restarted.startReadingBack();  // the service serves
  for (int i = 0; i < 1000 && restarted.pending() < 4; ++i) std::this_thread::sleep_for(5ms);
  restarted.stopReadingBack();
  backend.down = false;
  // Drained as soon as what memory took is delivered; no more is read.
  ASSERT_TRUE(restarted.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(storedKeys().size(), 26u);
}

TEST_F(ClipStoreTest, RefusedRecordIsKeptLoggedOnceAndItsStreamGoesOn) {
  backend.refuseWith = 422;
  ClipSender sender(
      backend, ClipDelivery{.senders = 2, .backoff = {1ms, 5ms}, .refusedRetry = 20ms}, pending());
  sender.startReadingBack();  // the service serves
  sender.send("a", recordOf("a", 1));
  // Offered again and again, and logged once.
  for (int i = 0; i < 1000 && backend.snapshot().size() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(backend.snapshot().size(), 4u);
  EXPECT_EQ(sender.refused(), 1u);
  EXPECT_EQ(std::ranges::count(log.lines(), "[a] 创建数据库记录失败: HTTP 422: no such camera"), 1);
  EXPECT_EQ(storedKeys().size(), 1u);                                           // kept in the store
  EXPECT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 1s));  // set apart
  // A backend mended later takes it, and the stream's later records never
  // waited behind it.
  backend.refuseWith = 0;
  sender.send("a", recordOf("a", 2));
  for (int i = 0; i < 1000 && deliveredOf(backend, "a").size() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(deliveredOf(backend, "a"), testing::UnorderedElementsAre(1, 2));
  for (int i = 0; i < 1000 && !storedKeys().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(storedKeys().empty());
  for (int i = 0; i < 1000 && sender.refused() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sender.refused(), 0u);  // delivered in the end: a drain has nothing to regret
}

// A record read back whose completion nobody saw is posted only when its
// object exists, with the object's size; one whose object the store does not
// have is deleted (salvage announces the upload itself).
TEST_F(ClipStoreTest, ReadBackPostsOnlyRecordsWhoseObjectExists) {
  for (int n : {1, 2, 3}) {
    const ClipRecord record = recordOf("a", n);
    store.putObject("bucket", fmt::format("pending/1/{:013}/{}.json", keyMsOf(n), record.s3Key),
                    PendingRecordStore::encode({"a", record}), "application/json");
  }
  store.addObject(recordOf("a", 1).s3Key, 1);
  store.addObject(recordOf("a", 3).s3Key, 33);  // the object is the truth
  ClipSender sender(backend, kQuick, pending());
  sender.startReadingBack();  // the service serves
  sender.loadPending();
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_THAT(deliveredOf(backend, "a"), testing::ElementsAre(1, 33));
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_TRUE(
      log.waitFor("[a] 暂存的数据库记录对应的对象不存在（上传未完成），删除记录: "
                  "pending/1/1797330007000/2026/12/15/1797330007000.mp4.json"));
}

// A store that cannot say whether the object exists leaves the record for a
// later look.
TEST_F(ClipStoreTest, ReadBackThatCannotCheckTheObjectLeavesTheRecord) {
  const ClipRecord record = recordOf("a", 1);
  const std::string key = "pending/1/1797330004000/2026/12/15/1797330004000.mp4.json";
  store.putObject("bucket", key, PendingRecordStore::encode({"a", record}), "application/json");
  store.headFails = true;
  ClipSender sender(backend, kQuick, pending());
  sender.startReadingBack();  // the service serves
  sender.loadPending();
  EXPECT_EQ(sender.pending(), 0u);
  EXPECT_TRUE(backend.snapshot().empty());
  EXPECT_THAT(storedKeys(), testing::ElementsAre(key));
}

// Salvage writes its record before its completion, knowing neither the
// stream nor the camera: a read-back takes them from the object once it
// exists (and has the object's entry written), and drops the record of an
// object that never came, leaving the catalogue alone.
TEST_F(ClipStoreTest, SalvagesRecordReadBackTakesWhatTheObjectSays) {
  const ClipRecord found = salvagedClipRecord("bucket", "2026/12/15/1797330001000.mp4", 10,
                                              WallTime(std::chrono::milliseconds(1797330031500)));
  const ClipRecord never = salvagedClipRecord("bucket", "2026/12/15/1797330004000.mp4", 10,
                                              WallTime(std::chrono::milliseconds(1797330034000)));
  EXPECT_EQ(found.durationSec, 30);
  EXPECT_EQ(found.cameraId, "");
  const Recording recording{"cam 1", "camera&1", "d", "c"};
  store.addObject(found.s3Key, 777,
                  segmentMetadata(recording, WallTime(std::chrono::milliseconds(1797330000990))));
  std::vector<std::pair<std::string, ClipRecord>> catalogued;
  std::vector<std::string> gone;
  PendingRecords where = pending();
  std::atomic<bool> entryRefused{true};  // the entry cannot be written at first
  std::atomic<int> refusals{0};
  where.salvagedFound = [&](const std::string& stream, const ClipRecord& record) -> Status {
    if (entryRefused) {
      ++refusals;
      return failTransient("ServiceUnavailable (HTTP 503)");
    }
    catalogued.emplace_back(stream, record);
    return {};
  };
  where.objectGone = [&](const std::string&, const std::string& key) { gone.push_back(key); };
  {
    // An earlier process wrote both and died before completing the second.
    FakeBackend away;
    away.down = true;
    ClipSender earlier(away, kQuick, where);
    ASSERT_TRUE(earlier.prepareSalvaged(found));
    ASSERT_TRUE(earlier.prepareSalvaged(never));
  }
  ClipSender sender(backend, kQuick, where);
  sender.startReadingBack();  // the service serves
  // Its entry cannot be written: the record waits, entry first, and the
  // read-back looks again.
  for (int i = 0; i < 1000 && refusals < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(refusals, 2);
  EXPECT_TRUE(catalogued.empty());
  EXPECT_TRUE(backend.snapshot().empty());
  entryRefused = false;
  // A look of the read-back may still be at the record, refused as the
  // entry was: that look leaves it in the store, and the next one takes it.
  for (int i = 0; i < 250 && backend.snapshot().empty(); ++i) {
    sender.loadPending();
    ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
    if (backend.snapshot().empty()) std::this_thread::sleep_for(20ms);
  }
  const auto posted = backend.snapshot();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].s3Key, found.s3Key);
  EXPECT_EQ(posted[0].cameraId, "camera&1");
  EXPECT_EQ(posted[0].sizeBytes, 777);
  EXPECT_EQ(posted[0].durationSec, 30);
  EXPECT_EQ(posted[0].startAt, WallTime(std::chrono::milliseconds(1797330000990)));
  ASSERT_EQ(catalogued.size(), 1u);
  EXPECT_EQ(catalogued[0].first, "cam 1");
  EXPECT_TRUE(gone.empty());
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_TRUE(
      log.waitFor("补救的数据库记录对应的对象不存在（上传未完成），删除记录: "
                  "pending/1/1797330004000/2026/12/15/1797330004000.mp4.json"));
}

// An entry that cannot be written for good (refused, not a passing fault)
// does not hold the object's announcement back: the record is posted.
TEST_F(ClipStoreTest, AnEntryRefusedForGoodDoesNotHoldTheRecordBack) {
  const ClipRecord found = salvagedClipRecord("bucket", "2026/12/15/1797330001000.mp4", 10,
                                              WallTime(std::chrono::milliseconds(1797330031500)));
  store.addObject(found.s3Key, 777,
                  segmentMetadata({"cam 1", "camera&1", "d", "c"},
                                  WallTime(std::chrono::milliseconds(1797330000990))));
  PendingRecords where = pending();
  std::atomic<int> tries{0};
  where.salvagedFound = [&](const std::string&, const ClipRecord&) -> Status {
    ++tries;
    return fail("AccessDenied (HTTP 403)");
  };
  {
    FakeBackend away;
    away.down = true;
    ClipSender earlier(away, kQuick, where);
    ASSERT_TRUE(earlier.prepareSalvaged(found));
  }
  ClipSender sender(backend, kQuick, where);
  sender.startReadingBack();
  sender.loadPending();
  ASSERT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  ASSERT_EQ(backend.snapshot().size(), 1u);
  EXPECT_EQ(backend.snapshot()[0].s3Key, found.s3Key);
  EXPECT_GE(tries.load(), 1);
}

TEST_F(ClipStoreTest, OtherLanesRecordsAreNotTaken) {
  store.putObject("bucket", "pending/2/1797330001000/2026/12/15/1797330001000.mp4.json",
                  PendingRecordStore::encode({"a", recordOf("a", 1)}), "application/json");
  ClipSender sender(backend, kQuick, pending());
  sender.startReadingBack();  // the service serves
  sender.loadPending();
  EXPECT_TRUE(sender.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(backend.snapshot().empty());
  EXPECT_EQ(storedKeys().size(), 1u);
}

}  // namespace

}  // namespace streamrec
