#include "recorder/spool.h"

#include <algorithm>
#include <future>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "delivery/clip_sender.h"
#include "fakes.h"
#include "mp4_boxes.h"
#include "recorder/registry.h"
#include "recorder/stream_recorder.h"

namespace streamrec {

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class SpoolTest : public testing::Test {
 protected:
  SpoolTest() {
    config.mediaBase = "http://media.test:8081";
    config.bucket = "bucket";
    config.segmentLength = 300s;
    config.partSize = 40;
    config.policy = RecordingPolicy::keptUntilStopped();
  }

  // Every multipart call of the store, in order, per object key.
  std::map<std::string, std::string> objects() {
    std::map<std::string, std::string> out;
    for (const auto& call : store.snapshot()) {
      if (call.op == "part") out[call.key] += call.body;
    }
    return out;
  }
  std::vector<std::string> completedKeys() {
    std::vector<std::string> keys;
    for (const auto& call : store.snapshot()) {
      if (call.op == "complete") keys.push_back(call.key);
    }
    return keys;
  }
  std::vector<std::string> announcedKeys() {
    std::vector<std::string> keys;
    for (const ClipRecord& record : backend.snapshot()) keys.push_back(record.s3Key);
    return keys;
  }

  // A segment of `stream` started `second` seconds in, held in `spool` as a
  // recording hands it over when its store is away, and its key (read
  // before: its uploader owns the segment's copy).
  struct Held {
    Spool::HeldSegment* segment;
    std::string key;
  };
  Held heldSegment(Spool& spool, const std::string& stream, int second) {
    recordings_.push_back(std::make_unique<Recording>(Recording{stream, "cam", "dev", "ch"}));
    const SegmentStart start{WallTime(std::chrono::seconds(1'800'000'000 + second)),
                             std::chrono::steady_clock::time_point(std::chrono::seconds(second))};
    auto upload = std::make_unique<SegmentUpload>(services, config, *recordings_.back(), start);
    upload->claimKey();
    std::string key = upload->key();
    return {spool.adopt(stream, std::move(upload), {}, second, "away"), std::move(key)};
  }
  // A part of 60 bytes of `fill` in a storage of three pages: it counts one.
  static void holdPart(Spool& spool, Spool::HeldSegment* segment, char fill = 'v') {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
    auto storage = std::make_unique<char[]>(3 * page);
    std::fill_n(storage.get(), 60, fill);
    spool.hold(segment, HeldPart{std::move(storage), 3 * page, 60});
  }

  RecorderConfig config;
  FakeStore store;
  FakeClock clock;
  FakePuller puller{clock};
  FakeBackend backend;
  ClipSender clips{backend, ClipDelivery{.backoff = {1ms, 5ms}}};
  // The uploaders' backoffs pass at once on a clock of their own, which
  // leaves the recording's time alone.
  FakeClock spoolClock;
  Metrics metrics;
  LiveUploads live;
  KeyClaims claims;
  Spool spool{1 << 20, spoolClock, metrics};
  RecorderServices services{store, puller, clips, live, claims, clock, metrics, nullptr, &spool};
  Registry registry{services, config};
  LogCapture log;

 private:
  std::vector<std::unique_ptr<Recording>> recordings_;
};

// The store is away from the first opening on: each segment is cut as with
// a healthy store and held, then, once the store is back, stored in order,
// byte for byte, under the key its start gave it, and announced in order;
// a recording of the stream started after the first one was stopped comes
// after it. Meanwhile a drain would find it all still held.
TEST_F(SpoolTest, StoreAwayHoldsEverySegmentAndStoresThemInOrderOnceBack) {
  store.multipartDown = true;
  const std::vector<std::string> pulls = {
      mp4::initSegment() + mp4::fragment(std::string(50, 'a')),
      mp4::fragment(std::string(30, 'b')),
      mp4::fragment(std::string(90, 'c')),
  };
  std::promise<void> heldThree;
  puller.stepsByPull = {{Bytes{pulls[0]}, EndOfStream{}},
                        {Bytes{pulls[1]}, EndOfStream{}},
                        {Bytes{pulls[2]}, EndOfStream{}},
                        {BlockUntilCancelled{[&] { heldThree.set_value(); }}}};
  // Each segment starts a second after the last: keys from their starts.
  puller.onStart = [&] { clock.advance(1s); };
  auto first = registry.make({"s", "camera-9", "dev", "ch"});
  ASSERT_EQ(registry.insert(first), Registry::Insert::kAdded);
  registry.launch(first);
  ASSERT_EQ(heldThree.get_future().wait_for(5s), std::future_status::ready);

  EXPECT_TRUE(objects().empty());
  const Spool::Held held = spool.held("s");
  EXPECT_EQ(held.segments, 4);  // and the one under way
  EXPECT_EQ(held.bytes,
            static_cast<std::int64_t>(pulls[0].size() + pulls[1].size() + pulls[2].size()));
  const auto status = registry.list();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].State, "waiting");
  EXPECT_EQ(status[0].SpooledBytes, held.bytes);
  EXPECT_EQ(status[0].SpooledFrom, held.oldest);
  const auto left = spool.waitUntilStored(spoolClock.monoNow() + 20ms);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.at("s").bytes, held.bytes);

  // Stopped while held: the recording ends, its video stays; the next
  // recording of the stream holds its segment behind it.
  first->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  const std::string later = mp4::fragment(std::string(20, 'd'));
  std::promise<void> heldFour;
  puller.stepsByPull = {{Bytes{later}, EndOfStream{}},
                        {BlockUntilCancelled{[&] { heldFour.set_value(); }}}};
  auto second = registry.make({"s", "camera-9", "dev", "ch"});
  ASSERT_EQ(registry.insert(second), Registry::Insert::kAdded);
  registry.launch(second);
  ASSERT_EQ(heldFour.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(spool.held("s").bytes, held.bytes + static_cast<std::int64_t>(later.size()));

  // As a drain does: the recordings end, then the spool is waited for.
  second->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  store.multipartDown = false;
  EXPECT_TRUE(spool.waitUntilStored(spoolClock.monoNow() + 1h).empty());
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));

  const auto keys = completedKeys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));  // keys follow the starts
  const auto stored = objects();
  const std::vector<std::string> expected = {pulls[0], pulls[1], pulls[2], later};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(stored.at(keys[i]), expected[i]) << i;
  EXPECT_EQ(announcedKeys(), keys);
  EXPECT_TRUE(log.waitForPrefix("[s] 暂存的视频已全部写入对象存储（"));
  EXPECT_EQ(spool.held("s").segments, 0);
  EXPECT_EQ(metrics.spoolBytes.Value(), 0);
}

// The status and recorder_recordings_waiting say the same, by one rule: a
// recording waits while its video is held in memory or the store fails, and
// records again as soon as the held video is stored, though the segment
// under way is still the spool's until its next part.
TEST_F(SpoolTest, StatusAndTheWaitingCountAgreeAndRecordingResumesOnceTheHeldVideoIsStored) {
  store.multipartDown = true;
  std::promise<void> reading;
  puller.stepsByPull = {{Bytes{mp4::initSegment() + mp4::fragment(std::string(50, 'a'))},
                         BlockUntilCancelled{[&] { reading.set_value(); }}}};
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  ASSERT_EQ(registry.insert(recorder), Registry::Insert::kAdded);
  registry.launch(recorder);
  ASSERT_EQ(reading.get_future().wait_for(5s), std::future_status::ready);
  const auto state = [&] {
    const auto items = registry.list();
    EXPECT_EQ(items.size(), 1u);
    return std::pair{items.empty() ? std::string() : items[0].State.value_or(""),
                     registry.waitingCount()};
  };
  EXPECT_GT(spool.held("s").bytes, 0);
  EXPECT_EQ(state(), (std::pair<std::string, std::int64_t>{"waiting", 1}));

  store.multipartDown = false;
  for (int i = 0; i < 500 && spool.held("s").bytes > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(spool.held("s").bytes, 0);
  EXPECT_EQ(spool.held("s").segments, 1);  // the segment under way, still the spool's
  EXPECT_EQ(state(), (std::pair<std::string, std::int64_t>{"recording", 0}));
  recorder->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
}

// A held completion the store keeps locked ("already in progress": its
// gateway died during an earlier one, and the lock outlives the crash by
// minutes) holds nothing up: it is set aside at once and the two later held
// segments are stored and announced meanwhile. Tried again every interval,
// it is completed once the lock ends; a lock that outlives the limit leaves
// it to salvage, its parts kept, and the stream goes on.
class LockedCompletionTest : public SpoolTest, public testing::WithParamInterface<bool> {};

TEST_P(LockedCompletionTest, IsSetAsideWhileTheLaterSegmentsAreStored) {
  const bool lockEnds = GetParam();
  store.multipartDown = true;
  std::promise<void> heldThree;
  puller.stepsByPull = {{Bytes{mp4::initSegment() + mp4::fragment("one")}, EndOfStream{}},
                        {Bytes{mp4::fragment("two")}, EndOfStream{}},
                        {Bytes{mp4::fragment("three")}, EndOfStream{}},
                        {BlockUntilCancelled{[&] { heldThree.set_value(); }}}};
  puller.onStart = [&] { clock.advance(1s); };
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  ASSERT_EQ(registry.insert(recorder), Registry::Insert::kAdded);
  registry.launch(recorder);
  ASSERT_EQ(heldThree.get_future().wait_for(5s), std::future_status::ready);
  recorder->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));

  std::mutex mu;
  std::string locked;  // the first key completed
  bool lockHeld = true;
  store.completionLocked = [&](const std::string& key) {
    std::lock_guard lock(mu);
    if (locked.empty()) locked = key;
    return key == locked && lockHeld;
  };
  store.multipartDown = false;
  // No time passes on the spool's clock: the later two go at once.
  for (int i = 0; i < 500 && announcedKeys().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  const std::vector<std::string> completed = completedKeys();
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0], locked);
  EXPECT_EQ(announcedKeys(), (std::vector<std::string>{completed[1], completed[2]}));
  EXPECT_EQ(log.count("[s] CompleteMultipartUpload 被对象存储锁定（之前的完成仍在进行），"
                      "先写入后面的分段，每 10s 重试: key=" +
                      locked),
            1);
  EXPECT_TRUE(log.waitForPrefix("[s] 暂存的视频已全部写入对象存储（"));
  EXPECT_EQ(spool.held("s").segments, 0);  // no video held: a drain waits for none
  EXPECT_EQ(spool.held("s").setAside, 1);

  if (lockEnds) {
    {
      std::lock_guard lock(mu);
      lockHeld = false;
    }
    spoolClock.advance(defaults::kLockedCompletionRetry);
  } else {
    for (int i = 0; i < 500 && log.count("[s] 保留未完成的上传") == 0; ++i) {
      spoolClock.advance(defaults::kLockedCompletionRetry);
      std::this_thread::sleep_for(5ms);
    }
  }
  for (int i = 0; i < 500 && spool.held("s").setAside > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(spool.held("s").setAside, 0);
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));
  if (lockEnds) {
    EXPECT_EQ(announcedKeys(), (std::vector<std::string>{completed[1], completed[2], locked}));
    EXPECT_EQ(log.count("[s] 保留未完成的上传"), 0);
    return;
  }
  EXPECT_EQ(announcedKeys(), (std::vector<std::string>{completed[1], completed[2]}));
  for (const auto& call : store.snapshot()) {
    EXPECT_FALSE(call.op == "abort" && call.key == locked);  // it keeps its parts
  }
  EXPECT_EQ(log.count("[s] CompleteMultipartUpload 失败: InternalError: This multipart completion "
                      "is already in progress"),
            1);
  EXPECT_EQ(log.count("[s] 保留未完成的上传（已接受 2 块，"), 1);
}

INSTANTIATE_TEST_SUITE_P(Lock, LockedCompletionTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Ends" : "OutlivesTheLimit"; });

// An opening the store carried out but whose answer was lost is tried again
// from the spool; the upload the lost answer would have named holds nothing
// and is aborted once the segment has its own, so nothing is left open. The
// segment is stored whole under its key.
TEST_F(SpoolTest, AnOpeningWhoseAnswerWasLostLeavesNoUploadOpen) {
  store.lostCreateAnswers = 1;
  const std::string pull = mp4::initSegment() + mp4::fragment(std::string(50, 'a'));
  std::promise<void> readOne;
  puller.stepsByPull = {{Bytes{pull}, EndOfStream{}},
                        {BlockUntilCancelled{[&] { readOne.set_value(); }}}};
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  ASSERT_EQ(registry.insert(recorder), Registry::Insert::kAdded);
  registry.launch(recorder);
  ASSERT_EQ(readOne.get_future().wait_for(5s), std::future_status::ready);
  recorder->stop();
  ASSERT_TRUE(registry.waitUntilIdle(clock.monoNow() + 5s));
  EXPECT_TRUE(spool.waitUntilStored(spoolClock.monoNow() + 1h).empty());
  ASSERT_TRUE(clips.waitUntilDrained(std::chrono::steady_clock::now() + 5s));

  const auto keys = completedKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(objects().at(keys[0]), pull);
  EXPECT_EQ(announcedKeys(), keys);
  EXPECT_THAT(store.openUploads(), testing::IsEmpty());
  EXPECT_EQ(log.count("[s] 已中止应答丢失的 CreateMultipartUpload 所建的上传: s3://bucket/" +
                      keys[0] + " uploadId=upload-1"),
            1)
      << testing::PrintToString(log.lines());
}

// A full spool gives up the oldest whole segment that is not being stored
// of the stream holding the most, with one line and the counters, and
// nothing else; the newest video is kept.
TEST_F(SpoolTest, AFullSpoolGivesUpTheOldestWholeSegmentOfTheLargestHolder) {
  // Each part counts its pages: room for four of 60 bytes.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  Spool small{4 * page, spoolClock, metrics};
  // Every opening is under way until the test lets them go: each stream's
  // first segment is busy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> opening{0};
  store.onCreate = [released, &opening] {
    ++opening;
    released.wait();
  };
  std::vector<std::string> keysOfA;
  for (int second : {1, 2, 3}) {
    auto [segment, key] = heldSegment(small, "a", second);
    keysOfA.push_back(key);
    holdPart(small, segment);
    small.whole(segment, {true, 1});
  }
  Spool::HeldSegment* b = heldSegment(small, "b", 4).segment;
  for (int i = 0; i < 500 && opening < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(opening.load(), 2);  // both uploaders are opening their first segment
  holdPart(small, b);            // four parts: the budget is full
  EXPECT_EQ(metrics.spoolDroppedSegments.Value(), 0);
  // a's first segment goes, although its upload is being opened: the
  // newest video is kept.
  holdPart(small, b);
  EXPECT_EQ(metrics.spoolDroppedSegments.Value(), 1);
  EXPECT_EQ(metrics.spoolDroppedBytes.Value(), 60);
  EXPECT_EQ(small.held("a").segments, 2);
  EXPECT_EQ(small.held("a").bytes, 120);
  EXPECT_EQ(small.held("b").bytes, 120);
  const std::string full =
      fmt::format("[a] 暂存空间已满（{} 字节），丢弃最早的暂存分段: key={} ", 4 * page, keysOfA[0]);
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [&](const std::string& line) {
                                    return line.starts_with(full) && line.ends_with(" bytes=60");
                                  }),
            1);
  // Once opened, the given-up upload is aborted; the rest is stored in
  // order (b reads on).
  release.set_value();
  for (int i = 0; i < 500 && completedKeys().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_THAT(completedKeys(), ElementsAre(keysOfA[1], keysOfA[2]));
  std::vector<std::string> aborted;
  for (const auto& call : store.snapshot()) {
    if (call.op == "abort") aborted.push_back(call.key);
  }
  EXPECT_THAT(aborted, ElementsAre(keysOfA[0]));
}

// The budget gives up a segment whose first part is being sent: its other
// part goes at once, the one being sent stays whole until the send returns
// (its storage is not handed to anyone meanwhile), then the upload is
// aborted.
TEST_F(SpoolTest, APartBeingSentWhenItsSegmentIsGivenUpIsSentWhole) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
  Spool small{4 * page, spoolClock, metrics};
  std::promise<void> sending;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> first{true};
  store.onPart = [&sending, answered, &first] {
    if (first.exchange(false)) {
      sending.set_value();
      answered.wait();
    }
  };
  auto [a, keyOfA] = heldSegment(small, "a", 1);
  holdPart(small, a, 'a');
  holdPart(small, a, 'b');
  small.whole(a, {true, 1});
  ASSERT_EQ(sending.get_future().wait_for(5s), std::future_status::ready);
  store.multipartDown = true;  // b's uploader gets nowhere
  Spool::HeldSegment* b = heldSegment(small, "b", 2).segment;
  holdPart(small, b);
  holdPart(small, b);  // four parts: full
  holdPart(small, b);  // a goes: its second part makes the room
  EXPECT_EQ(metrics.spoolDroppedSegments.Value(), 1);
  EXPECT_EQ(metrics.spoolDroppedBytes.Value(), 120);
  EXPECT_EQ(small.held("a").segments, 0);
  EXPECT_EQ(small.held("b").bytes, 180);
  // Every storage the spool hands out now is written over, as a recording
  // reading into it would.
  std::vector<std::unique_ptr<char[]>> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(small.storage(3 * page));
    std::fill_n(taken.back().get(), 3 * page, 'x');
  }
  store.multipartDown = false;
  answer.set_value();
  for (int i = 0; i < 500; ++i) {
    const auto calls = store.snapshot();
    if (std::ranges::any_of(calls, [](const auto& call) { return call.op == "abort"; })) break;
    std::this_thread::sleep_for(2ms);
  }
  std::vector<std::string> sent;
  std::vector<std::string> aborted;
  for (const auto& call : store.snapshot()) {
    if (call.op == "part" && call.key == keyOfA) sent.push_back(call.body);
    if (call.op == "abort") aborted.push_back(call.key);
  }
  EXPECT_THAT(sent, ElementsAre(std::string(60, 'a')));
  EXPECT_THAT(aborted, ElementsAre(keyOfA));
  EXPECT_TRUE(completedKeys().empty());
  store.multipartDown = true;  // b ends with the spool
}

}  // namespace

}  // namespace streamrec
