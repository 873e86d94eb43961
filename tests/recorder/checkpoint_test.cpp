#include "recorder/checkpoint.h"

#include <future>

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "delivery/clip_sender.h"
#include "fakes.h"
#include "mp4_boxes.h"
#include "recorder/registry.h"
#include "recorder/stream_recorder.h"

namespace streamrec {
namespace {

using namespace std::chrono_literals;

// A segment's tail stored as a checkpoint part every 2 s on the recorder's
// clock, parts of 10 bytes: what the store is sent, part by part, and what
// the completion names.
class CheckpointTest : public testing::Test {
 protected:
  void SetUp() override {
    config.mediaBase = "http://media.test:8081";
    config.bucket = "bucket";
    config.segmentLength = 300s;
    config.partSize = 10;
    config.checkpointInterval = 2s;
  }

  Step after(std::chrono::seconds s) {
    return Do{[this, s] { clock.advance(s); }};
  }
  // Every checkpoint sent so far has returned.
  Step returned() {
    return Do{[this] { senders.waitIdle(); }};
  }

  struct Sent {
    std::int32_t number;
    std::string body;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> partsSent() {
    std::vector<Sent> out;
    for (const auto& call : store.snapshot()) {
      if (call.op == "part") out.push_back({call.partNumber, call.body});
    }
    return out;
  }
  // The completion's part numbers, and the object they make: each named
  // number's last body the store accepted, in order.
  std::pair<std::vector<std::int32_t>, std::string> completed() {
    std::vector<std::int32_t> numbers;
    std::map<std::int32_t, std::string> bodies;
    std::string object;
    for (const auto& call : store.snapshot()) {
      if (call.op == "part" && !call.refused) bodies[call.partNumber] = call.body;
      if (call.op != "complete") continue;
      for (const CompletedPart& part : call.parts) {
        numbers.push_back(part.PartNumber);
        object += bodies[part.PartNumber];
      }
    }
    return {numbers, object};
  }

  RecorderConfig config;
  FakeStore store;
  FakeClock clock;
  FakePuller puller{clock};
  FakeBackend backend;
  ClipSender clips{backend, ClipDelivery{.backoff = {1ms, 5ms}}};
  LiveUploads live;
  KeyClaims claims;
  CheckpointSenders senders{1};
  Registry registry{RecorderServices{store, puller, clips, live, claims, clock, Metrics::unused(),
                                     nullptr, nullptr, nullptr, &senders},
                    config};
  LogCapture log;
};

TEST_F(CheckpointTest, TheTailIsStoredUnderTheNextNumberAndReplaced) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  const struct {
    const char* name;
    std::function<std::deque<Step>()> body;
    std::vector<Sent> sent;
    std::vector<std::int32_t> named;
    std::string object;
  } cases[] = {
      {"a checkpoint, then the whole part of its number replaces it",
       [&] {
         return std::deque<Step>{Bytes{"abc"},   after(2s),  Bytes{"de"},  returned(),
                                 Bytes{"fghij"}, Bytes{"k"}, EndOfStream{}};
       },
       {{1, "abcde"}, {1, "abcdefghij"}, {2, "k"}},
       {1, 2},
       "abcdefghijk"},
      {"the next tail's checkpoint takes the next number, the final tail replaces it",
       [&] {
         return std::deque<Step>{Bytes{"0123456789"}, Bytes{"ab"}, after(2s),    Bytes{"c"},
                                 returned(),          Bytes{"d"},  EndOfStream{}};
       },
       {{1, "0123456789"}, {2, "abc"}, {2, "abcd"}},
       {1, 2},
       "0123456789abcd"},
      {"nothing arrived since: no checkpoint, and the last one is the last part",
       [&] {
         return std::deque<Step>{Bytes{"abc"}, after(2s), Bytes{"d"}, returned(),   after(2s),
                                 Bytes{""},    after(2s), Bytes{""},  EndOfStream{}};
       },
       {{1, "abcd"}},
       {1},
       "abcd"},
      {"not yet due: nothing is sent before the interval",
       [&] {
         return std::deque<Step>{Bytes{"abc"}, after(1s), Bytes{"d"}, EndOfStream{}};
       },
       {{1, "abcd"}},
       {1},
       "abcd"},
      {"a slow checkpoint is not doubled; the newer tail goes once it returned",
       [&] {
         store.onPart = [open, first = std::make_shared<bool>(true)] {
           if (std::exchange(*first, false)) open.wait();
         };
         return std::deque<Step>{
             Bytes{"ab"}, after(2s),  Bytes{"c"}, after(2s),
             Bytes{"d"},  after(2s),  Bytes{"e"}, Do{[&gate] { gate.set_value(); }},
             returned(),  Bytes{"f"}, returned(), EndOfStream{}};
       },
       {{1, "abc"}, {1, "abcdef"}},
       {1},
       "abcdef"},
      {"a refused checkpoint is tried again at the next interval, the segment goes on",
       [&] {
         store.awayCalls = 1;
         return std::deque<Step>{Bytes{"ab"}, after(2s), Bytes{"c"}, returned(), after(1s),
                                 Bytes{"d"},  after(1s), Bytes{"e"}, returned(), EndOfStream{}};
       },
       {{1, "abc"}, {1, "abcde"}},
       {1},
       "abcde"},
      {"a whole part refused for good: the checkpoint of its number is named",
       [&] {
         store.failPartNumber = 2;
         store.failPartAtLeast = 10;
         return std::deque<Step>{Bytes{"0123456789"}, Bytes{"ab"},      after(2s),    Bytes{"c"},
                                 returned(),          Bytes{"defghij"}, EndOfStream{}};
       },
       {{1, "0123456789"}, {2, "abc"}, {2, "abcdefghij"}},
       {1, 2},
       "0123456789abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.clearCalls();
    store.failPartNumber = 0;
    store.failPartAtLeast = 0;
    puller.steps = c.body();
    auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
    recorder->recordOneSegment();
    EXPECT_EQ(partsSent(), c.sent);
    const auto [named, object] = completed();
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(object, c.object);
    store.onPart = nullptr;
  }
  // One line for the refused checkpoint, none for the others.
  int refusals = 0;
  for (const auto& line : log.lines()) {
    if (line.find("检查点上传失败") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 1);
}

// Each checkpoint rewrites the tail: the first comes as early as the bound
// allows (and a tenth of an interval), counted back from where the tail will
// be whole at the rate it grows; the others one interval apart.
TEST_F(CheckpointTest, CheckpointsAreCountedBackFromTheWholePart) {
  config.checkpointInterval = 3s;
  puller.steps = {Bytes{"0123456789"}};  // a whole part: a new tail from here
  for (const char c : std::string("abcdefghij")) {
    puller.steps.push_back(after(1s));
    puller.steps.push_back(Bytes{std::string(1, c)});
    puller.steps.push_back(returned());
  }
  puller.steps.push_back(EndOfStream{});
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  recorder->recordOneSegment();
  // At 2, 5 and 8 s (15 bytes sent again; the first due 1.3 s in), not 3, 6
  // and 9 s (18): no two durable points more than 3 s apart either way.
  EXPECT_EQ(partsSent(),
            (std::vector<Sent>{
                {1, "0123456789"}, {2, "ab"}, {2, "abcde"}, {2, "abcdefgh"}, {2, "abcdefghij"}}));
}

// The one sender is busy with another recording's checkpoint: this tail's
// checkpoint waits in the queue, and the whole part of its number is sent
// without waiting for it. The queued one is never sent.
TEST_F(CheckpointTest, AQueuedCheckpointIsCancelledByItsWholePart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  senders.post([&busy, released](bool) {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  puller.steps = {Bytes{"abc"}, after(2s), Bytes{"d"}, Bytes{"efghij"}, Bytes{"k"}, EndOfStream{}};
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  auto recorded = std::async(std::launch::async, [&] { recorder->recordOneSegment(); });
  const bool finishedWhileBusy = recorded.wait_for(10s) == std::future_status::ready;
  release.set_value();
  recorded.wait();
  senders.waitIdle();
  EXPECT_TRUE(finishedWhileBusy) << "the segment waited for a checkpoint no sender had begun";
  EXPECT_EQ(partsSent(), (std::vector<Sent>{{1, "abcdefghij"}, {2, "k"}}));
  const auto [named, object] = completed();
  EXPECT_EQ(named, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(object, "abcdefghijk");
}

TEST_F(CheckpointTest, NoSendersOrAnIntervalOfZeroSendsNone) {
  config.checkpointInterval = 0s;
  puller.steps = {Bytes{"abc"}, after(2s), Bytes{"d"}, after(2s), Bytes{"e"}, EndOfStream{}};
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  recorder->recordOneSegment();
  EXPECT_EQ(partsSent(), (std::vector<Sent>{{1, "abcde"}}));
}

// A checkpoint ends where the last whole fragment ends: the bytes of one
// still arriving wait for the next checkpoint or the part, so that an
// object a kill leaves to be completed from its checkpoint decodes to its
// last frame.
TEST_F(CheckpointTest, ACheckpointEndsWithTheLastWholeFragment) {
  config.partSize = 1 << 20;
  const std::string init = mp4::serverInit();
  const std::string first = mp4::serverFrame(1, 0, 40, std::string(300, 'k'), true, true);
  const std::string second = mp4::serverFrame(1, 40, 40, std::string(300, 'p'), true);
  const std::string head = init + first + second.substr(0, 100);  // cut inside the second
  puller.steps = {Bytes{head}, after(2s), Bytes{""},  returned(),   Bytes{second.substr(100)},
                  after(2s),   Bytes{""}, returned(), EndOfStream{}};
  auto recorder = registry.make({"s", "camera-9", "dev", "ch"});
  recorder->recordOneSegment();
  EXPECT_EQ(partsSent(), (std::vector<Sent>{{1, init + first}, {1, init + first + second}}));
  EXPECT_EQ(completed().second, init + first + second);
}

// The catalogue tells what the completed object holds, not what was read:
// when the store refuses the last part for good, the completion names the
// parts it holds, and the entry's media ends with the last fragment whole
// in them (the one those bytes cut is not the object's).
TEST_F(CheckpointTest, TheEntryTellsOnlyWhatTheCompletionNames) {
  const std::string init = mp4::serverInit();
  std::vector<std::string> frames;
  for (std::uint32_t t = 0; t < 400; t += 40) {
    frames.push_back(mp4::serverFrame(1, t, 40, std::string(200, 'v'), true, t % 200 == 0));
  }
  const auto upTo = [&](std::size_t n) {
    std::string out = init;
    for (std::size_t i = 0; i < n; ++i) out += frames[i];
    return out;
  };
  const std::size_t frameBytes = frames[0].size();
  const struct {
    const char* name;
    std::size_t partSize;  // the store holds the first part or the checkpoint...
    std::function<std::deque<Step>()> body;
    std::size_t failAtLeast;  // ...and refuses the final part of this many bytes or more
    std::uint64_t videoEnd;
    std::size_t keyframes;
  } cases[] = {
      {"a whole part, then the final part refused: cut inside the fourth frame",
       init.size() + 3 * frameBytes + frameBytes / 2,
       [&] {
         return std::deque<Step>{Bytes{upTo(10)}, EndOfStream{}};
       },
       1, 120, 1},
      {"a checkpoint of six frames, then the final tail refused", 1 << 20,
       [&] {
         return std::deque<Step>{Bytes{upTo(6)},
                                 after(2s),
                                 Bytes{""},
                                 returned(),
                                 Bytes{upTo(10).substr(upTo(6).size())},
                                 EndOfStream{}};
       },
       upTo(6).size() + 1, 240, 2},
  };
  FakeStore entries;
  Catalogue catalogue(CatalogueWhere{&entries, "bucket", "catalogue/"}, Metrics::unused());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clearCalls();
    store.clearCalls();
    RecorderConfig cut = config;
    cut.partSize = c.partSize;
    Registry withCatalogue{
        RecorderServices{store, puller, clips, live, claims, clock, Metrics::unused(), nullptr,
                         nullptr, &catalogue, &senders},
        cut};
    const std::size_t finalPart = c.partSize < (1u << 20) ? 2 : 1;
    store.failPartNumber = static_cast<int>(finalPart);
    store.failPartAtLeast = c.failAtLeast;
    puller.steps = c.body();
    auto recorder = withCatalogue.make({"s", "camera-9", "dev", "ch"});
    recorder->recordOneSegment();
    const auto [named, object] = completed();
    ASSERT_FALSE(named.empty()) << "no completion";
    const auto listed = entries.listObjects("bucket", "catalogue/", "");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->keys.size(), 1u);
    auto entry = catalogue.read(listed->keys[0]);
    ASSERT_TRUE(entry && *entry);
    const MediaFacts& media = (*entry)->media;
    ASSERT_TRUE(media.known()) << media.unknownWhy;
    EXPECT_EQ(media.tracks[0].end, c.videoEnd);
    EXPECT_EQ(media.keyframes.size(), c.keyframes);
    for (const auto& k : media.keyframes) EXPECT_LT(k.offset, object.size());
    EXPECT_EQ((*entry)->record.sizeBytes, static_cast<std::int64_t>(object.size()));
    ASSERT_TRUE(entries.deleteObject("bucket", listed->keys[0]));
  }
  store.failPartNumber = 0;
  store.failPartAtLeast = 0;
}

TEST(CheckpointSendersTest, JobsNotBegunWhenStoppedAreCancelledOnce) {
  CheckpointSenders senders(1);
  std::promise<void> began;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<int> cancelled{0};
  senders.post([&, released](bool run) {
    began.set_value();
    released.wait();
    (run ? ran : cancelled)++;
  });
  began.get_future().wait();  // the one job in hand
  for (int i = 0; i < 3; ++i) senders.post([&](bool run) { (run ? ran : cancelled)++; });
  std::thread stopper([&] { senders.stop(); });
  while (cancelled.load() < 3) std::this_thread::yield();  // the queued ones, at once
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);  // the one in hand ran to its end
  senders.post([&](bool run) { (run ? ran : cancelled)++; });
  EXPECT_EQ(cancelled.load(), 4);  // after the stop: cancelled at once
}

}  // namespace
}  // namespace streamrec
