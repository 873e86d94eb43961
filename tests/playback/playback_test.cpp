#include "playback/playback.h"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/catalogue_routes.h"
#include "api/playback_routes.h"
#include "catalogue/coverage.h"
#include "fakes.h"
#include "http/link_signer.h"
#include "layout/bucket_layout.h"
#include "media/fmp4_reader.h"
#include "media/init_segment.h"
#include "media/mp4_box.h"
#include "mp4_boxes.h"
#include "playback/fragment_splitter.h"
#include "playback/playlist.h"
#include "playback/timeline.h"

namespace streamrec {
namespace {

using namespace std::chrono_literals;
using namespace mp4;

const WallTime kBase = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18));

// What an answer's sink was given.
struct Collected : ChunkSink {
  std::string body;
  std::map<std::string, std::string> trailers;
  std::size_t cutAfter = std::string::npos;  // the client stops reading past this many bytes
  bool write(std::span<const char> bytes) override {
    if (body.size() + bytes.size() > cutAfter) return false;
    body.append(bytes.data(), bytes.size());
    return true;
  }
  void trailer(std::string name, std::string value) override { trailers[name] = value; }
};

// Every video decode time of an MP4 body, as a reader sees it (it stops
// where a time goes back).
struct VideoTimes : Fmp4Reader::Listener {
  std::vector<std::uint64_t> times;
  void tracksRead(std::span<const Fmp4Track>) override {}
  void fragmentRead(const Fmp4Fragment& f) override {
    if (f.trackId == 1) times.push_back(f.decodeTime);
  }
};

struct Read {
  std::vector<std::uint64_t> video;
  std::string why;
};

Read readBack(const std::string& body) {
  VideoTimes times;
  Fmp4Reader reader(times);
  reader.feed(body);
  return {times.times, reader.why()};
}

// Each track's decode times of an MP4 body, as a reader sees them.
struct TrackTimes : Fmp4Reader::Listener {
  std::map<std::uint32_t, std::vector<std::uint64_t>> times;
  void tracksRead(std::span<const Fmp4Track>) override {}
  void fragmentRead(const Fmp4Fragment& f) override { times[f.trackId].push_back(f.decodeTime); }
};

// One object of the media server's form: video frames of 40 ms from
// `first` to `last` (decode times in ms), a keyframe each second, audio
// beside each keyframe; its frames dated live, the first at `firstFrame`.
struct Object {
  std::string key;
  std::string bytes;
  CatalogueEntry entry;
};

// Makes `object`'s catalogue entry: the record of its bytes under its key,
// started at `startMs`, and the media `media` read from them.
void recorded(Object& object, const std::string& stream, std::int64_t startMs,
              const SegmentMedia& media, const Fmp4Reader& reader) {
  object.entry.stream = stream;
  object.entry.record = ClipRecord{"cam",
                                   3,
                                   "bucket",
                                   object.key,
                                   static_cast<std::int64_t>(object.bytes.size()),
                                   WallTime(std::chrono::milliseconds(startMs))};
  object.entry.media = media.facts(reader);
}

Object makeObject(const std::string& stream, std::int64_t startMs, std::uint32_t first,
                  std::uint32_t last, WallTime firstFrame, const std::string& init = serverInit(),
                  char pictures = 'a') {
  Object object;
  object.key = fmt::format("2026/12/18/{}.mp4", startMs);
  SegmentMedia media;
  Fmp4Reader reader(media);
  media.arrived(firstFrame);
  object.bytes = init;
  reader.feed(init);
  for (std::uint32_t t = first; t <= last; t += 40) {
    std::string frames = serverFrame(
        1, t, 40, std::string(30, static_cast<char>(pictures + t % 26)), true, t % 1000 == 0);
    if (t % 1000 == 0) frames += serverFrame(2, t, 40, "audio", false);
    media.arrived(firstFrame + std::chrono::milliseconds(t - first));
    reader.feed(frames);
    object.bytes += frames;
  }
  recorded(object, stream, startMs, media, reader);
  return object;
}

// An object with sound beside its picture: video frames of 40 ms from
// `first` to `last`, audio frames of 40 ms from `soundFirst`, each
// written in time order; dated live, the video's first frame at
// `firstFrame`.
Object makeSoundObject(std::int64_t startMs, std::uint32_t first, std::uint32_t last,
                       std::uint32_t soundFirst, WallTime firstFrame) {
  Object object;
  object.key = fmt::format("2026/12/18/{}.mp4", startMs);
  SegmentMedia media;
  Fmp4Reader reader(media);
  object.bytes = serverInit();
  media.arrived(firstFrame);
  reader.feed(object.bytes);
  std::uint64_t v = first;
  std::uint64_t a = soundFirst;
  while (v <= last || a <= last) {
    const bool video = v <= last && (a > last || v <= a);
    const auto t = static_cast<std::uint32_t>(video ? v : a);
    const std::string frame = video ? serverFrame(1, t, 40, "v", true, (t - first) % 1000 == 0)
                                    : serverFrame(2, t, 40, "a", false);
    media.arrived(firstFrame + std::chrono::milliseconds(static_cast<std::int64_t>(t) - first));
    reader.feed(frame);
    object.bytes += frame;
    (video ? v : a) += 40;
  }
  recorded(object, "cam", startMs, media, reader);
  return object;
}

class PlaybackTest : public testing::Test {
 protected:
  void add(const Object& object) {
    store.putObjectDirect(object.key, object.bytes);
    ASSERT_TRUE(catalogue.write(object.entry));
  }

  // Plays [from, to) of the stream the way the route does: its keys, the
  // first entry that overlaps.
  bool play(WallTime from, WallTime to, Collected& sink) {
    auto keys = catalogue.keysBetween("cam", from, to, 60s);
    EXPECT_TRUE(keys.has_value());
    bool skipped = false;
    for (std::size_t i = 0; i < keys->size(); ++i) {
      auto entry = catalogue.read((*keys)[i]);
      if (!*entry) continue;
      const Holds holds = holdsIn(**entry, from, to);
      skipped = skipped || holds == Holds::kUnreadable;
      if (holds != Holds::kVideo) continue;
      auto init = Playback::readInit(store, "cam", **entry);
      if (!init) return false;
      Playback playback(store, catalogue, Metrics::unused(), "cam", from, to, *keys, i + 1, **entry,
                        std::move(*init), skipped);
      return playback.run(sink);
    }
    ADD_FAILURE() << "nothing overlaps";
    return false;
  }

  FakeStore store;
  Catalogue catalogue{CatalogueWhere{&store, "bucket", "catalogue/"}, Metrics::unused()};
  const std::int64_t baseMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBase.time_since_epoch()).count();
};

TEST_F(PlaybackTest, EachInstantOnceAcrossSeamsAndOnPastAClockThatWentBack) {
  // A: 0 to 2.96 s. B, a new pull: its cached second from 2 s on, to 5.96 s
  // (a second of overlap). C, after the media server restarted 0.5 s after
  // B ended: its clock begins at 0 again.
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  add(makeObject("cam", baseMs + 3000, 2000, 5960, kBase + 2s));
  add(makeObject("cam", baseMs + 6500, 0, 1960, kBase + 6500ms, serverInit(), 'A'));

  Collected sink;
  ASSERT_TRUE(play(kBase + 1500ms, kBase + 9s, sink));
  EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  const Read read = readBack(sink.body);
  EXPECT_EQ(read.why, "");  // decode times never went back
  // From the keyframe at 1 s, every frame of A and B once, then C moved on
  // to start 0.5 s after B's end (6.0 s): at 6.5 s.
  std::vector<std::uint64_t> want;
  for (std::uint64_t t = 1000; t <= 5960; t += 40) want.push_back(t);
  for (std::uint64_t t = 6500; t <= 6500 + 1960; t += 40) want.push_back(t);
  EXPECT_EQ(read.video, want) << testing::PrintToString(std::vector<std::uint64_t>(
      read.video.end() - std::min<std::size_t>(60, read.video.size()), read.video.end()));
  EXPECT_EQ(sink.body.find("sidx"), std::string::npos);  // the objects' indexes stay behind
}

// An object of frames at `times` (ms, video every 40 ms, a keyframe each
// second, audio beside each keyframe), each arriving at arrive(t), its
// clock carried from the segment before as the recorder does.
Object makeArrivingObject(std::int64_t startMs, const std::vector<std::uint32_t>& times,
                          const std::function<WallTime(std::uint32_t)>& arrive,
                          SegmentMedia* before = nullptr, char pictures = 'a') {
  Object object;
  object.key = fmt::format("2026/12/18/{}.mp4", startMs);
  SegmentMedia media;
  if (before != nullptr && before->carry()) media.carryFrom(*before->carry());
  Fmp4Reader reader(media);
  object.bytes = serverInit();
  media.arrived(arrive(times.front()));
  reader.feed(object.bytes);
  for (const std::uint32_t t : times) {
    std::string frames = serverFrame(
        1, t, 40, std::string(30, static_cast<char>(pictures + t % 26)), true, t % 1000 == 0);
    if (t % 1000 == 0) frames += serverFrame(2, t, 40, "audio", false);
    media.arrived(arrive(t));
    reader.feed(frames);
    object.bytes += frames;
  }
  recorded(object, "cam", startMs, media, reader);
  if (before != nullptr) *before = media;
  return object;
}

// The camera away 5 s while the media server kept its stream: its media
// time ran on, its frames came 5 s late. The answer places the frames
// after the absence as they happened (their times jump by the absence, for
// sound and picture alike), and the next pull, which repeats frames the
// object before held, goes on from them with none twice.
TEST_F(PlaybackTest, ACamerasAbsenceHiddenInMediaTimeIsAJumpOfItsLength) {
  const auto arrive = [](std::uint32_t t) {
    return kBase + std::chrono::milliseconds(t) + (t >= 3000 ? 5s : 0s);
  };
  std::vector<std::uint32_t> a;
  for (std::uint32_t t = 0; t <= 5960; t += 40) a.push_back(t);
  SegmentMedia clock;
  const Object first = makeArrivingObject(baseMs, a, arrive, &clock);
  ASSERT_EQ(first.entry.media.absences.size(), 1u);
  add(first);
  // The next pull: the cached second from the keyframe at 5 s at once,
  // then live to 7.96 s.
  std::vector<std::uint32_t> b;
  for (std::uint32_t t = 5000; t <= 7960; t += 40) b.push_back(t);
  add(makeArrivingObject(
      baseMs + 11'000, b, [&](std::uint32_t t) { return t < 6000 ? arrive(5960) : arrive(t); },
      &clock));

  Collected sink;
  ASSERT_TRUE(play(kBase, kBase + 14s, sink));
  EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  TrackTimes read;
  Fmp4Reader reader(read);
  reader.feed(sink.body);
  ASSERT_EQ(reader.why(), "");
  std::vector<std::uint64_t> video;
  for (std::uint64_t t = 0; t <= 7960; t += 40) video.push_back(t < 3000 ? t : t + 5000);
  EXPECT_EQ(read.times[1], video);
  EXPECT_EQ(read.times[2],
            (std::vector<std::uint64_t>{0, 1000, 2000, 8000, 9000, 10000, 11000, 12000}));
}

// After a media server restart its first fragments carry two samples at
// time 0 (the keyframe, then the next frame): every sample an object holds
// goes out, one whose time equals its neighbour's too; repeats are looked
// for only against the object before.
TEST_F(PlaybackTest, EverySampleOfAnObjectGoesOutTwoAtOneTimeToo) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  std::vector<std::uint32_t> times{0};
  for (std::uint32_t t = 0; t <= 1960; t += 40) times.push_back(t);
  add(makeArrivingObject(
      baseMs + 3500, times,
      [](std::uint32_t t) { return kBase + 3500ms + std::chrono::milliseconds(t); }, nullptr, 'A'));
  Collected sink;
  ASSERT_TRUE(play(kBase, kBase + 6s, sink));
  EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  const Read read = readBack(sink.body);
  EXPECT_EQ(read.why, "");
  ASSERT_EQ(read.video.size(), 75u + 51u);
  EXPECT_EQ(read.video[75], 3500u);
  // The restart's second sample at 0 and those after it a frame later.
  EXPECT_EQ(read.video[76], 3540u);
  EXPECT_EQ(read.video[77], 3580u);
  EXPECT_EQ(read.video.back(), 3500u + 1960u + 40u);
}

// An object whose 32-bit times wrap inside it (the reader carries them on
// past 2^32): a span that starts after the wrap plays from the keyframe at
// or before its start to one frame past its end, with the carried times.
TEST_F(PlaybackTest, ASpanAfterAWrapInsideAnObjectPlaysItsRangeOnly) {
  const std::uint64_t from = (std::uint64_t{1} << 32) - 1000;
  std::vector<std::uint32_t> times;
  for (std::uint64_t t = from; t <= from + 5960; t += 40) {
    times.push_back(static_cast<std::uint32_t>(t));  // as a 32-bit tfdt holds it
  }
  const Object object = makeArrivingObject(baseMs, times, [&](std::uint32_t t) {
    const std::uint64_t carried = t < from ? t + (std::uint64_t{1} << 32) : t;
    return kBase + std::chrono::milliseconds(carried - from);
  });
  ASSERT_TRUE(object.entry.media.known()) << object.entry.media.unknownWhy;
  add(object);
  Collected sink;
  ASSERT_TRUE(play(kBase + 2500ms, kBase + 3s, sink));
  TrackTimes read;
  Fmp4Reader reader(read);
  reader.feed(sink.body);
  ASSERT_EQ(reader.why(), "");
  std::vector<std::uint64_t> want;
  for (std::uint64_t t = from + 2000; t <= from + 3040; t += 40) want.push_back(t);
  EXPECT_EQ(read.times[1], want);
}

// A media server restarted (its clock starts again at 0) or a clock that
// runs past 2^32 ms and wraps: the later object is moved on by one offset
// for both tracks (by the wall clock after a restart, by exactly 2^32 after
// a wrap), its sound kept 250 ms before its picture as the source had it,
// and a time past 2^32 is written in a 64-bit tfdt.
TEST_F(PlaybackTest, AClockThatStartsAgainMovesEveryTrackByOneOffsetInWideEnoughFields) {
  const struct {
    const char* name;
    std::uint32_t before;   // the first object's first video time
    std::chrono::hours at;  // where its objects lie, apart from the other case's
    std::uint64_t bVideo;   // where the second object's picture goes out
  } cases[] = {
      // Moved on by the wall clock: 0.5 s after the first ended.
      {"a restart", 10'000, 0h, 10'000 + 3000 + 500},
      // Carried by exactly 2^32: by its media time, 250 ms after the first
      // ended, whatever the wall clock says within its slack.
      {"a wrap of 32 bits", 0xffffffffu - 2999u, 24h, (std::uint64_t{1} << 32) + 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WallTime base = kBase + c.at;
    const std::int64_t ms = baseMs + std::chrono::milliseconds(c.at).count();
    const std::uint32_t last = c.before + 2960;
    // A: 3 s, its sound from its picture on. B, 0.5 s after A ended: the
    // clock from 0, the sound 250 ms before the picture.
    add(makeSoundObject(ms, c.before, last, c.before, base));
    add(makeSoundObject(ms + 3500, 250, 2210, 0, base + 3500ms));

    Collected sink;
    ASSERT_TRUE(play(base, base + 6s, sink));
    EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
    TrackTimes read;
    Fmp4Reader reader(read);
    reader.feed(sink.body);
    ASSERT_EQ(reader.why(), "");  // every track's times go on
    const auto& video = read.times[1];
    const auto& sound = read.times[2];
    ASSERT_EQ(video.size(), 75u + 50u);
    // B's picture where it belongs, its sound 250 ms before it.
    const std::uint64_t bVideo = video[75];
    EXPECT_EQ(bVideo, c.bVideo);
    const auto bSound = std::find(sound.begin(), sound.end(), bVideo - 250);
    ASSERT_NE(bSound, sound.end());
    EXPECT_EQ(sound.end() - bSound, 56);  // every sound frame of B
  }
}

TEST_F(PlaybackTest, EndsOneFragmentPastTheEndAndAtAChangedInitSegment) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  std::string other = serverInit();
  other.replace(other.find("avc1"), 4, "hvc1");
  add(makeObject("cam", baseMs + 3000, 2000, 5960, kBase + 2s, other));

  Collected inside;
  ASSERT_TRUE(play(kBase + 1200ms, kBase + 1500ms, inside));
  EXPECT_EQ(readBack(inside.body).video.front(), 1000u);
  EXPECT_EQ(readBack(inside.body).video.back(), 1520u);  // the first frame past 1.5 s

  Collected changed;
  ASSERT_TRUE(play(kBase + 1s, kBase + 5s, changed));
  EXPECT_EQ(changed.trailers["X-Playback-End"], "init-changed");
  EXPECT_EQ(readBack(changed.body).video.back(), 2960u);  // the first object's last frame
}

// Objects that cannot be played (a body the recorder did not understand, an
// entry that cannot be parsed) are passed over by playback and left out of
// the covered time; the answer that meets one never says it is complete,
// and the catalogue lists them apart.
TEST_F(PlaybackTest, AnObjectThatCannotBePlayedIsPassedOverAndNeverComplete) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  Object unknown = makeObject("cam", baseMs + 3000, 3000, 5960, kBase + 3s);
  unknown.bytes = "not an mp4 at all";
  unknown.entry.media = MediaFacts{};
  unknown.entry.media.unknownWhy = "not fragmented MP4";
  add(unknown);
  store.putObjectDirect(catalogueKey("catalogue/", "cam", baseMs + 4500), "{\"half an entry");
  add(makeObject("cam", baseMs + 6000, 6000, 8960, kBase + 6s));

  Collected across;
  ASSERT_TRUE(play(kBase + 500ms, kBase + 8500ms, across));
  EXPECT_EQ(across.trailers["X-Playback-End"], "unreadable");
  const Read read = readBack(across.body);
  EXPECT_EQ(read.why, "");
  ASSERT_FALSE(read.video.empty());
  EXPECT_EQ(read.video.front(), 0u);
  EXPECT_EQ(std::ranges::count_if(read.video, [](auto t) { return t > 2960 && t < 6000; }), 0);
  EXPECT_EQ(read.video.back(), 8520u);  // the first frame past 8.5 s
  Collected before;
  ASSERT_TRUE(play(kBase, kBase + 2s, before));
  EXPECT_EQ(before.trailers["X-Playback-End"], "complete");

  const LinkSigner signer("key");
  PlaybackRoutes routes(store, catalogue, Metrics::unused(), 1, 60s, std::chrono::hours(24),
                        signer);
  ControlResponse inside;
  routes.playback(
      ControlRequest{"GET", "", "stream=cam&start=2026-12-18T00:00:03.5Z&end=2026-12-18T00:00:05Z"},
      inside);
  EXPECT_EQ(inside.status, 404);
  EXPECT_NE(inside.body.find("\"unreadable\":2"), std::string::npos) << inside.body;

  // An object gone while its entry stayed (a lifecycle rule): passed over,
  // the next one plays.
  const Object gone = makeObject("cam", baseMs + 9000, 9000, 11960, kBase + 9s);
  add(gone);
  add(makeObject("cam", baseMs + 12000, 12000, 14960, kBase + 12s));
  ASSERT_TRUE(store.deleteObject("bucket", gone.key));
  ControlResponse past;
  routes.playback(
      ControlRequest{"GET", "", "stream=cam&start=2026-12-18T00:00:09.5Z&end=2026-12-18T00:00:13Z"},
      past);
  ASSERT_TRUE(past.stream) << past.status << past.body;
  Collected afterGone;
  EXPECT_TRUE(past.stream(afterGone));
  EXPECT_EQ(afterGone.trailers["X-Playback-End"], "unreadable");
  EXPECT_EQ(readBack(afterGone.body).video.front(), 12000u);
  past.stream = {};  // its worker is free again

  // A download: saved as a file named by the stream and the span; a link
  // signed for it needs no token, one altered is refused.
  ControlResponse saved;
  routes.playback(ControlRequest{"GET", "",
                                 "stream=cam&start=2026-12-18T00:00:12Z&end=2026-12-18T00:00:13Z&"
                                 "download=1"},
                  saved);
  ASSERT_NE(saved.header("Content-Disposition"), nullptr) << saved.status << saved.body;
  EXPECT_EQ(*saved.header("Content-Disposition"),
            "attachment; filename=\"cam_20261218T000012.000Z_20261218T000013.000Z.mp4\"");
  const std::string signedQuery =
      signer.sign("GET", "/record/playback",
                  "stream=cam&start=2026-12-18T00:00:12Z&end=2026-12-18T00:00:13Z&download=1",
                  std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      60);
  for (const auto& [query, want] : {std::pair{signedQuery, 0}, {signedQuery + "0", 403}}) {
    ControlResponse linked;
    routes.playback(ControlRequest{"GET", "", query, "/record/playback"}, linked);
    EXPECT_EQ(linked.status == 403 ? 403 : 0, want) << query << linked.body;
  }

  CatalogueRoutes listing(catalogue, 60s, std::chrono::hours(24));
  ControlResponse day;
  listing.catalogue(
      ControlRequest{"GET", "", "stream=cam&from=2026-12-18T00:00:00Z&to=2026-12-18T00:01:00Z"},
      day);
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_NE(day.body.find("\"unreadable\":[{\"s3Key\":\"" + unknown.key +
                          "\",\"from\":\"2026-12-18T00:00:03Z\",\"to\":\"2026-12-18T00:00:06Z\""),
            std::string::npos)
      << day.body;
  EXPECT_NE(day.body.find("\"why\":\"the catalogue entry cannot be parsed\""), std::string::npos);
  // Covered: the two objects that play, apart.
  EXPECT_NE(day.body.find("\"covered\":[{\"from\":\"2026-12-18T00:00:00Z\",\"to\":"
                          "\"2026-12-18T00:00:03Z\""),
            std::string::npos)
      << day.body;
}

// An entry written from the object alone (salvage, after a kill) is dated by
// the stream's clock as the entry before it dated it, as the recorder would
// have dated it, not by when its pull was opened: a new pull's first frames
// were made up to a group of pictures before. Where the media time does not
// follow on (a media server restarted), the pull's opening dates it.
TEST_F(PlaybackTest, AnEntryFromTheObjectIsDatedByTheStreamsClock) {
  add(makeObject("cam", baseMs, 0, 9960, kBase));  // its frames dated live from kBase
  const struct {
    const char* name;
    std::uint32_t firstDecode;
    std::chrono::milliseconds opened;  // after kBase
    std::chrono::milliseconds firstFrame;
  } cases[] = {
      {"the media time follows on: the clock of the entry before", 9000, 10'500ms, 9000ms},
      {"a restarted media server's clock: the pull's opening", 0, 60'000ms, 60'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WallTime opened = kBase + c.opened;
    const std::int64_t openedMs = baseMs + c.opened.count();
    Object salvaged = makeObject("cam", openedMs, c.firstDecode, c.firstDecode + 4960, opened);
    store.putObjectDirect(salvaged.key, salvaged.bytes);
    ClipRecord record = salvaged.entry.record;
    record.startAt = opened;
    ASSERT_TRUE(catalogue.writeFromObject("cam", record));
    auto entry = catalogue.read(catalogueKey("catalogue/", "cam", openedMs));
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->media.firstFrameAt, kBase + c.firstFrame);
  }
}

// The catalogue route works on at most its workers' answers at once: one
// more, while a slow store holds the one, is told to come back.
TEST_F(PlaybackTest, TheCatalogueRouteAnswers503WhileEveryWorkerReads) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  CatalogueRoutes listing(catalogue, 60s, std::chrono::hours(24), 1);
  const ControlRequest ask{"GET", "",
                           "stream=cam&from=2026-12-18T00:00:00Z&to=2026-12-18T00:01:00Z"};
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Called from the catalogue's readers, several at once.
  store.onSmallCall = [&, first = std::make_shared<std::atomic<bool>>(true)] {
    if (!first->exchange(false)) return;
    reading.set_value();
    released.wait();
  };
  ControlResponse slow;
  std::thread reader([&] { listing.catalogue(ask, slow); });
  reading.get_future().wait();
  ControlResponse busy;
  listing.catalogue(ask, busy);
  EXPECT_EQ(busy.status, 503);
  ASSERT_NE(busy.header("Retry-After"), nullptr);
  release.set_value();
  reader.join();
  EXPECT_EQ(slow.status, 200);
  ControlResponse after;
  listing.catalogue(ask, after);
  EXPECT_EQ(after.status, 200);  // its worker was given back
  store.onSmallCall = nullptr;
}

TEST_F(PlaybackTest, AStoreThatFailsOrAClientThatStopsCutsTheAnswer) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  add(makeObject("cam", baseMs + 3000, 2000, 5960, kBase + 2s));
  {
    Collected sink;
    sink.cutAfter = 100;
    EXPECT_FALSE(play(kBase, kBase + 5s, sink));
    EXPECT_TRUE(sink.trailers.empty());
  }
  {
    // The second object's read fails: what was sent stays, no last chunk.
    int calls = 0;
    store.onSmallCall = [&] {
      if (++calls == 4) store.storeDown = true;
    };
    Collected sink;
    EXPECT_FALSE(play(kBase, kBase + 5s, sink));
    EXPECT_TRUE(sink.trailers.empty());
    EXPECT_GT(sink.body.size(), 0u);
  }
}

TEST_F(PlaybackTest, TheRouteAnswers404ForNothingAnd503WhileEveryWorkerStreamsOrTheStoreFails) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  const LinkSigner signer("key");
  PlaybackRoutes routes(store, catalogue, Metrics::unused(), 1, 60s, std::chrono::hours(24),
                        signer);
  const auto ask = [&](const char* start) {
    ControlResponse response;
    routes.playback(ControlRequest{"GET", "", std::string("stream=cam&duration=1&start=") + start},
                    response);
    return response;
  };
  {
    ControlResponse first = ask("2026-12-18T00:00:01Z");
    ASSERT_TRUE(first.stream);
    EXPECT_EQ(*first.header("Content-Type"), "video/mp4");
    const ControlResponse busy = ask("2026-12-18T00:00:01Z");
    EXPECT_EQ(busy.status, 503);
    ASSERT_NE(busy.header("Retry-After"), nullptr);
    Collected sink;
    EXPECT_TRUE(first.stream(sink));
    EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  }  // the answer is done with: its worker is free
  EXPECT_TRUE(ask("2026-12-18T00:00:02Z").stream);
  {
    // The store fails at the answer's first read of video (the listing and
    // the entry were read): a 503 to try again, before any of the answer,
    // and the worker is free.
    int calls = 0;
    store.onSmallCall = [&] {
      if (++calls == 3) store.storeDown = true;
    };
    const ControlResponse away = ask("2026-12-18T00:00:01Z");
    EXPECT_EQ(away.status, 503);
    EXPECT_FALSE(away.stream);
    ASSERT_NE(away.header("Retry-After"), nullptr);
    EXPECT_EQ(away.body, "the store cannot be read now\n");
    store.onSmallCall = nullptr;
    store.storeDown = false;
  }
  EXPECT_TRUE(ask("2026-12-18T00:00:02Z").stream);
  const ControlResponse none = ask("2026-12-18T05:00:00Z");
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("\"error\":\"nothing recorded in the range\""), std::string::npos);
}

TEST(FragmentSplitterTest, CutsTheSameFragmentsWhereverTheBytesAreSplit) {
  const std::string body = serverInit() + serverFrame(1, 0, 40, "key", true, true) +
                           ffmpegFragment(2, 0, {{1024, "aa"}, {1024, "bb"}}) +
                           serverFrame(1, 40, 40, "p", true);
  std::vector<std::string> whole;
  FragmentSplitter once(
      [&](std::span<char> g) {
        whole.emplace_back(g.data(), g.size());
        return true;
      },
      1 << 20);
  ASSERT_TRUE(once.feed(body));
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].substr(0, serverInit().size()),
            serverInit());  // the init rides with the first
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    std::vector<std::string> got;
    FragmentSplitter split(
        [&](std::span<char> g) {
          got.emplace_back(g.data(), g.size());
          return true;
        },
        1 << 20);
    split.feed(std::string_view(body).substr(0, cut));
    split.feed(std::string_view(body).substr(cut));
    ASSERT_EQ(got, whole) << "cut at " << cut;
  }
  // Its decode times found where they lie: 32 and 64 bits.
  const auto fields = decodeTimeFields(std::span<const char>(whole[1]));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].trackId, 2u);
  EXPECT_TRUE(fields[0].wide);
  // A fragment larger than allowed, and bytes that are no boxes, stop it.
  FragmentSplitter small([](std::span<char>) { return true; }, 64);
  EXPECT_FALSE(small.feed(body));
  EXPECT_FALSE(small.why().empty());
  FragmentSplitter junk([](std::span<char>) { return true; }, 1 << 20);
  EXPECT_FALSE(junk.feed(std::string("\0\0\0\3abcdefghijkl", 16)));
}

// `init` with the creation and modification times of every mvhd, tkhd and
// mdhd set to `at`, as a media server writes its registration time.
std::string registeredAt(std::string init, std::uint32_t at) {
  for (const char* type : {"mvhd", "tkhd", "mdhd"}) {
    for (std::size_t p = init.find(type); p != std::string::npos; p = init.find(type, p + 4)) {
      init.replace(p + 8, 8, u32(at) + u32(at + 1));
    }
  }
  return init;
}

TEST(InitSegmentTest, TheSameTracksWhateverTheirRegistrationTimes) {
  const std::string init = serverInit();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string other = init;
    other.replace(other.find(from), from.size(), to);
    return other;
  };
  const struct {
    const char* name;
    std::string other;
    bool same;
  } cases[] = {
      {"itself", init, true},
      {"registered later (a media server restarted)", registeredAt(init, 0x5f000000), true},
      {"another codec", replaced("avc1", "hvc1"), false},
      {"another timescale", registeredAt(replaced(u32(1000), u32(90000)), 7), false},
      {"a track gone",
       box("ftyp", std::string("isom\0\0\2\0", 8)) +
           box("moov", box("mvhd", std::string(100, '\0')) + trak(1, "vide", "avc1", 1000) +
                           box("mvex", trex(1))),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameTracks(init, c.other), c.same) << c.name;
  }
}

// A 32-bit tfdt that must carry a time past 2^32 is made 64-bit: the boxes
// around it grow, the run's data offset moves with the media data, and the
// fragment reads as before.
TEST(FragmentSplitterTest, ADecodeTimeFieldIsWidenedWithTheBoxesAroundIt) {
  const std::string frame = serverFrame(1, 4000, 40, "keyframe", true, true);
  const auto widened = widenDecodeTimes(frame);
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(widened->size(), frame.size() + 4);
  const auto fields = decodeTimeFields(*widened);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_TRUE(fields[0].wide);
  std::string grown = *widened;
  mp4::putBigEndian(grown.data() + fields[0].offset, (std::uint64_t{1} << 32) + 5, 8);
  // The trun's data offset (from the moof's start) grew by 4, as the moof
  // did: it points at the media data still.
  const std::size_t trun = grown.find("trun");
  EXPECT_EQ(mp4::bigEndian(grown.data() + trun + 12, 4),
            grown.find("mdatkeyframe") + 4 - (grown.find("moof") - 4));
  TrackTimes read;
  Fmp4Reader reader(read);
  reader.feed(serverInit() + grown);
  ASSERT_EQ(reader.why(), "");
  EXPECT_EQ(read.times[1], (std::vector<std::uint64_t>{(std::uint64_t{1} << 32) + 5}));
  EXPECT_NE(grown.find("mdatkeyframe"), std::string::npos);
}

// A media server restart changes only the init segment's registration
// times: it is a seam, played through, not an end.
TEST_F(PlaybackTest, AnInitSegmentRegisteredAgainIsASeamNotAnEnd) {
  add(makeObject("cam", baseMs, 0, 2960, kBase));
  // The stream after the restart: other pictures at the same times.
  add(makeObject("cam", baseMs + 3500, 0, 1960, kBase + 3500ms, registeredAt(serverInit(), 77),
                 'A'));
  Collected sink;
  ASSERT_TRUE(play(kBase, kBase + 6s, sink));
  EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  const Read read = readBack(sink.body);
  EXPECT_EQ(read.why, "");
  ASSERT_EQ(read.video.size(), 75u + 50u);
  EXPECT_EQ(read.video[75], 3500u);
}

// Each track's samples of an MP4 body: their decode times and their data,
// found where the runs' data offsets point (from their moof's start).
std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::string>>> samplesOf(
    const std::string& body) {
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::string>>> out;
  const std::span<const char> all(body);
  eachBox(all, 0, [&](std::span<const char> type, std::span<const char> moof, std::size_t at) {
    if (!isType(type, "moof")) return;
    const std::size_t moofStart = at - 8;
    eachBox(moof, 0, [&](std::span<const char> t, std::span<const char> traf, std::size_t) {
      if (!isType(t, "traf")) return;
      std::uint32_t track = 0;
      std::uint64_t time = 0;
      eachBox(traf, 0, [&](std::span<const char> k, std::span<const char> b, std::size_t) {
        if (isType(k, "tfhd")) track = static_cast<std::uint32_t>(bigEndian(b.data() + 4, 4));
        if (isType(k, "tfdt"))
          time = b[0] == 1 ? bigEndian(b.data() + 4, 8) : bigEndian(b.data() + 4, 4);
        if (!isType(k, "trun")) return;
        const auto flags = bigEndian(b.data() + 1, 3);
        const auto count = bigEndian(b.data() + 4, 4);
        std::size_t data = moofStart + bigEndian(b.data() + 8, 4);
        std::size_t entry = 12 + ((flags & 0x4) != 0 ? 4 : 0);
        for (std::uint64_t i = 0; i < count; ++i, entry += 8) {
          const auto duration = bigEndian(b.data() + entry, 4);
          const auto size = static_cast<std::size_t>(bigEndian(b.data() + entry + 4, 4));
          out[track].emplace_back(time, body.substr(data, size));
          time += duration;
          data += size;
        }
      });
    });
  });
  return out;
}

// A fragment of a video run of 40 ms frames from `video` and a sound run
// of 40 ms frames from `sound`, `frames` of each, every frame's data naming
// its track and time.
std::string avFragment(std::uint64_t video, std::uint64_t sound, int frames) {
  TrackRun v{1, video, {}, true};
  TrackRun a{2, sound, {}, false};
  for (int i = 0; i < frames; ++i) {
    v.samples.emplace_back(40, fmt::format("v{}", video + 40 * i));
    a.samples.emplace_back(40, fmt::format("a{}", sound + 40 * i));
  }
  return multiTrackFragment({v, a});
}

TEST(FragmentSplitterTest, LeadingSamplesAreCutFromTheirRunsAndTheMediaData) {
  const std::string group = box("styp", "msdh") + avFragment(1000, 1000, 5);
  const auto times = [](std::uint64_t from, int n, char kind) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(from + 40 * i, fmt::format("{}{}", kind, from + 40 * i));
    return out;
  };
  const struct {
    const char* name;
    std::vector<SampleCut> cuts;
    int videoLeft;  // samples left of each track, counted from the end
    int soundLeft;
  } cases[] = {
      {"nothing cut", {{0, 0}, {0, 0}}, 5, 5},
      {"the picture's first two", {{2, 10}, {0, 0}}, 3, 5},
      {"the sound's first three", {{0, 0}, {3, 15}}, 5, 2},
      {"the sound's track fragment whole", {{1, 5}, {5, 25}}, 4, 0},
      {"the picture's whole", {{5, 25}, {1, 5}}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = dropLeadingSamples(group, c.cuts);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->substr(0, 12), group.substr(0, 12));  // the styp stays
    // The decode times stay as they were: the caller writes them. Set
    // them here as it would, to read the samples back by their times.
    std::string out = *cut;
    const auto fields = decodeTimeFields(std::span<const char>(out));
    std::size_t f = 0;
    for (const auto& [track, left] : {std::pair{1u, c.videoLeft}, std::pair{2u, c.soundLeft}}) {
      if (left == 0) continue;
      ASSERT_LT(f, fields.size());
      EXPECT_EQ(fields[f].trackId, track);
      mp4::putBigEndian(out.data() + fields[f++].offset, 1000 + 40 * (5 - left), 8);
    }
    EXPECT_EQ(f, fields.size());
    auto got = samplesOf(out);
    EXPECT_EQ(got[1], times(1000 + 40 * (5 - c.videoLeft), c.videoLeft, 'v'));
    EXPECT_EQ(got[2], times(1000 + 40 * (5 - c.soundLeft), c.soundLeft, 'a'));
    // A picture run cut from its keyframe on says its first sample is not
    // one; the sound's samples all are.
    struct FirstSync : Fmp4Reader::Listener {
      std::map<std::uint32_t, bool> sync;
      void tracksRead(std::span<const Fmp4Track>) override {}
      void fragmentRead(const Fmp4Fragment& f) override { sync[f.trackId] = f.startsWithSync(); }
    } read;
    Fmp4Reader reader(read);
    reader.feed(serverInit() + out);
    EXPECT_EQ(reader.why(), "");
    std::map<std::uint32_t, bool> want;
    if (c.videoLeft > 0) want[1] = c.videoLeft == 5;
    if (c.soundLeft > 0) want[2] = true;
    EXPECT_EQ(read.sync, want);
  }
  // ffmpeg's mdat with a 64-bit size keeps its form.
  const SampleCut first[] = {{1, 2}};
  const auto large = dropLeadingSamples(ffmpegFragment(2, 0, {{1024, "aa"}, {1024, "bb"}}), first);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ((samplesOf(*large)[2]),
            (std::vector<std::pair<std::uint64_t, std::string>>{{0, "bb"}}));
  EXPECT_NE(large->find(std::string("\0\0\0\1mdat", 8)), std::string::npos);
  // What it cannot cut so: a cut past a run, a run in a group of two moofs.
  const SampleCut tooMany[] = {{6, 30}, {0, 0}};
  EXPECT_FALSE(dropLeadingSamples(group, tooMany).has_value());
  const SampleCut one[] = {{1, 5}, {0, 0}};
  EXPECT_FALSE(dropLeadingSamples(group + avFragment(1200, 1200, 1), one).has_value());
}

// Fragments of many samples, as ffmpeg writes them, sound and picture in
// one moof: a new pull's first fragment begins inside the last one written
// (its sound earlier than its picture). Only its samples the answer holds
// are left out, sample by sample: every frame of each track once, its own
// bytes at its own time.
TEST_F(PlaybackTest, AtASeamOnlyTheSamplesHeldAlreadyAreLeftOut) {
  // Each fragment arrives when its last frame was made.
  using Arriving = std::pair<std::string, WallTime>;
  const auto object = [&](std::int64_t startMs, const std::vector<Arriving>& fragments) {
    Object o;
    o.key = fmt::format("2026/12/18/{}.mp4", startMs);
    SegmentMedia media;
    Fmp4Reader reader(media);
    o.bytes = serverInit();
    reader.feed(o.bytes);
    for (const auto& [bytes, at] : fragments) {
      media.arrived(at);
      reader.feed(bytes);
      o.bytes += bytes;
    }
    recorded(o, "cam", startMs, media, reader);
    return o;
  };
  // A: 0 to 1.96 s in fragments of a second. B, a new pull: from a
  // keyframe at 1.6 s (its sound from 1.52 s) to 2.96 s, at once.
  add(object(baseMs, {{avFragment(0, 0, 25), kBase + 960ms},
                      {avFragment(1000, 1000, 25), kBase + 1960ms}}));
  add(object(baseMs + 2000, {{avFragment(1600, 1520, 35), kBase + 2960ms}}));
  Collected sink;
  ASSERT_TRUE(play(kBase, kBase + 3s, sink));
  EXPECT_EQ(sink.trailers["X-Playback-End"], "complete");
  auto got = samplesOf(sink.body);
  for (const auto& [track, kind, last] :
       {std::tuple{1u, 'v', 1600u + 34 * 40}, std::tuple{2u, 'a', 1520u + 34 * 40}}) {
    std::vector<std::pair<std::uint64_t, std::string>> want;
    for (std::uint64_t t = 0; t <= last; t += 40)
      want.emplace_back(t, fmt::format("{}{}", kind, t));
    EXPECT_EQ(got[track], want) << kind;
  }
  EXPECT_EQ(readBack(sink.body).why, "");
}

// A download's file name keeps the stream's plain bytes and writes any
// other as '_', so that no name can reach outside the folder it is saved in.
TEST(PlaybackRoutesTest, ADownloadIsNamedByItsStreamAndSpan) {
  const struct {
    std::string stream;
    std::string name;
  } cases[] = {
      {"cam-7.front_2", "cam-7.front_2"},
      {"../etc/passwd", ".._etc_passwd"},
      {"hall \"A\"\r\n", "hall__A___"},
      {"caf\xc3\xa9", "caf__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaybackRoutes::downloadName(c.stream, kBase, kBase + 90s),
              c.name + "_20261218T000000.000Z_20261218T000130.000Z.mp4")
        << c.stream;
  }
}

// A playlist's media segments, each with the tags since the one before.
struct Listed {
  std::string uri;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  double seconds = 0;
  std::vector<std::string> tags;
};
std::vector<Listed> segmentsOf(const std::string& text, std::vector<std::string>* last = nullptr) {
  std::vector<Listed> out;
  Listed next;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXTINF:")) {
      next.seconds = std::stod(line.substr(8));
    } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
      const std::size_t at = line.find('@');
      next.length = std::stoull(line.substr(17, at - 17));
      next.offset = std::stoull(line.substr(at + 1));
    } else if (line.starts_with("#")) {
      const std::string tag = line.substr(0, line.find(':'));
      static const std::set<std::string> kHead{"#EXTM3U",
                                               "#EXT-X-VERSION",
                                               "#EXT-X-TARGETDURATION",
                                               "#EXT-X-MEDIA-SEQUENCE",
                                               "#EXT-X-PLAYLIST-TYPE",
                                               "#EXT-X-INDEPENDENT-SEGMENTS"};
      if (!kHead.contains(tag)) next.tags.push_back(tag);
    } else if (!line.empty()) {
      next.uri = line;
      out.push_back(std::move(next));
      next = {};
    }
  }
  if (last != nullptr) *last = next.tags;
  return out;
}

// Objects of the media server's form (a keyframe each second): A, 0 to
// 5.96 s; B, a new pull that repeats A's frames from the keyframe at 5 s,
// to 9.96 s; after a media server restart (its init segment registered
// anew, its clock from 0) C, 0.5 s after B ended.
TEST(PlaylistTest, ByteRangesFromKeyframeToKeyframeEachFrameOnceAndDiscontinuitiesWhereTimeJumps) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBase.time_since_epoch()).count();
  const Object a = makeObject("cam", ms, 0, 5960, kBase);
  const Object b = makeObject("cam", ms + 6000, 5000, 9960, kBase + 5s);
  const Object c =
      makeObject("cam", ms + 10'500, 0, 3960, kBase + 10500ms, registeredAt(serverInit(), 77), 'A');
  const auto uri = [](const CatalogueEntry& e, std::int64_t) { return e.record.s3Key; };
  const auto offsetOf = [](const Object& o, std::uint64_t decode) {
    for (const auto& k : o.entry.media.keyframes) {
      if (k.decodeTime == decode) return k.offset;
    }
    ADD_FAILURE() << decode;
    return std::uint64_t{0};
  };
  std::vector<std::string> after;
  const std::string text =
      buildPlaylist({a.entry, b.entry, c.entry}, PlaylistSpan{kBase, kBase + 15s}, uri);
  const auto got = segmentsOf(text, &after);
  ASSERT_EQ(got.size(), 5u) << text;
  const struct {
    const Object* object;
    std::uint64_t from;  // the keyframe it begins at
    std::uint64_t to;    // the keyframe it ends before; 0: the object's end
    double seconds;
    std::vector<std::string> tags;
  } want[] = {
      {&a, 0, 4000, 4.0, {"#EXT-X-MAP", "#EXT-X-PROGRAM-DATE-TIME"}},
      // A ends where B's first keyframe begins: every frame once.
      {&a, 4000, 5000, 1.0, {}},
      {&b, 5000, 9000, 4.0, {"#EXT-X-PROGRAM-DATE-TIME"}},
      {&b, 9000, 0, 1.0, {}},
      // The restart: its clock starts again, its init segment is another.
      {&c, 0, 0, 4.0, {"#EXT-X-DISCONTINUITY", "#EXT-X-MAP", "#EXT-X-PROGRAM-DATE-TIME"}},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& w = want[i];
    const std::uint64_t from = offsetOf(*w.object, w.from);
    const std::uint64_t to = w.to == 0 ? w.object->bytes.size() : offsetOf(*w.object, w.to);
    EXPECT_EQ(got[i].uri, w.object->key);
    EXPECT_EQ(got[i].offset, from);
    EXPECT_EQ(got[i].offset + got[i].length, to);
    EXPECT_NEAR(got[i].seconds, w.seconds, 0.001);
    EXPECT_EQ(got[i].tags, w.tags);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"#EXT-X-ENDLIST"}));
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos);
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos);
  EXPECT_NE(text.find("#EXT-X-PROGRAM-DATE-TIME:2026-12-18T00:00:05.000Z\n"), std::string::npos);

  // A span that reaches the present: an EVENT playlist, no end; a span
  // inside B begins at the keyframe at or before it and ends with the
  // segment that holds its end.
  const std::string event =
      buildPlaylist({a.entry, b.entry}, PlaylistSpan{kBase, kBase + 20s, true}, uri);
  EXPECT_NE(event.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos);
  EXPECT_EQ(event.find("#EXT-X-ENDLIST"), std::string::npos);
  const auto inside =
      segmentsOf(buildPlaylist({b.entry}, PlaylistSpan{kBase + 6500ms, kBase + 7s}, uri));
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].offset, offsetOf(b, 6000));
  EXPECT_EQ(inside[0].offset + inside[0].length, offsetOf(b, 7000));
}

// A source whose clock starts again at every pull repeats decode times, not
// frames: an object whose first keyframe has a time the one before holds,
// but seconds later on the wall clock, is no repeat. The one before plays
// whole; a discontinuity comes between them.
TEST(PlaylistTest, TheSameDecodeTimeLaterOnTheWallClockIsNoRepeat) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBase.time_since_epoch()).count();
  const Object a = makeObject("cam", ms, 0, 5960, kBase);
  const Object b = makeObject("cam", ms + 6000, 5000, 9960, kBase + 10s);
  const auto got = segmentsOf(
      buildPlaylist({a.entry, b.entry}, PlaylistSpan{kBase, kBase + 16s},
                    [](const CatalogueEntry& e, std::int64_t) { return e.record.s3Key; }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].uri, a.key);
  EXPECT_EQ(got[1].offset + got[1].length, a.bytes.size());  // A to its end
  EXPECT_EQ(got[2].tags,
            (std::vector<std::string>{"#EXT-X-DISCONTINUITY", "#EXT-X-PROGRAM-DATE-TIME"}));
}

// A pull opened while the camera was away repeats the object before from
// its first keyframe on: the earlier one is left out, its frames played
// from the later one, with no discontinuity.
TEST(PlaylistTest, AnObjectRepeatedWholeByTheNextIsLeftOut) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBase.time_since_epoch()).count();
  const Object a = makeObject("cam", ms, 0, 2960, kBase);
  const Object brief = makeObject("cam", ms + 3000, 3000, 3960, kBase + 3s);
  const Object b = makeObject("cam", ms + 4000, 3000, 6960, kBase + 3s);
  const auto got = segmentsOf(
      buildPlaylist({a.entry, brief.entry, b.entry}, PlaylistSpan{kBase, kBase + 8s},
                    [](const CatalogueEntry& e, std::int64_t) { return e.record.s3Key; }));
  std::vector<std::string> uris;
  for (const Listed& l : got) {
    uris.push_back(l.uri);
    EXPECT_EQ(std::count(l.tags.begin(), l.tags.end(), "#EXT-X-DISCONTINUITY"), 0);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{a.key, b.key}));
}

// An object of the media server's form: `frames` video frames of 40 ms
// from `first` (a keyframe every 25), each with a sound frame of 40 ms, in
// 32-bit decode times (a `first` near 2^32 wraps inside it); with `anew`,
// registered anew, as after a restart: the second frame and the second
// sound at the first ones' time. Dated live from `firstFrame`.
Object serverObject(std::int64_t startMs, std::uint64_t first, int frames, WallTime firstFrame,
                    bool anew = false, const std::string& init = serverInit()) {
  Object object;
  object.key = fmt::format("2026/12/18/{}.mp4", startMs);
  SegmentMedia media;
  Fmp4Reader reader(media);
  media.arrived(firstFrame);
  object.bytes = init;
  reader.feed(init);
  for (int i = 0; i < frames; ++i) {
    const std::uint64_t t = first + 40 * static_cast<std::uint64_t>(anew && i == 1 ? 0 : i);
    const auto stored = static_cast<std::uint32_t>(t % (std::uint64_t{1} << 32));
    const std::string frames =
        serverFrame(1, stored, 40, std::string(30, static_cast<char>('a' + i % 26)), true,
                    i % 25 == 0) +
        serverFrame(2, stored, 40, "sound", false);
    media.arrived(firstFrame + std::chrono::milliseconds(40 * i));
    reader.feed(frames);
    object.bytes += frames;
  }
  recorded(object, "cam", startMs, media, reader);
  return object;
}

// `object`'s bytes [first, last] as the media route writes them on a
// timeline: read from where it starts, fed in pieces of `piece` bytes.
std::string retimed(const Object& object, const ObjectTimeline& timeline, std::uint64_t first,
                    std::uint64_t last, std::size_t piece) {
  std::string out;
  const std::uint64_t from = retimeFrom(object.entry.media, first);
  RangeRetimer retimer(timeline, from, first, last, [&](std::span<const char> bytes) {
    out.append(bytes.data(), bytes.size());
    return true;
  });
  const std::string_view bytes(object.bytes);
  for (std::uint64_t at = from; at <= last && !retimer.done(); at += piece) {
    const std::string_view next = bytes.substr(at, std::min<std::uint64_t>(piece, last + 1 - at));
    if (!retimer.feed(next)) break;
  }
  EXPECT_TRUE(retimer.done());
  EXPECT_EQ(retimer.why(), "");
  return out;
}

// Each track's decode times in `group`s order, and the bytes with them
// zeroed.
std::pair<std::map<std::uint32_t, std::vector<std::uint64_t>>, std::string> decodeTimesOf(
    std::string bytes) {
  std::map<std::uint32_t, std::vector<std::uint64_t>> times;
  for (const DecodeTimeField& f : decodeTimeFields(bytes)) {
    times[f.trackId].push_back(bigEndian(bytes.data() + f.offset, f.wide ? 8 : 4));
    putBigEndian(bytes.data() + f.offset, 0, f.wide ? 8 : 4);
  }
  return {times, bytes};
}

// The media route writes a stream registered anew whose 32-bit clock wraps
// 2 s in: every range, however the store splits its bytes, is the same
// bytes as the object but for the decode times, which go on from the
// timeline's 10 s past the wrap, each track's first fragment a frame
// earlier than its second (the two shared a time).
TEST(RangeRetimerTest, AnyRangeIsTheObjectsBytesWithItsTimesOnTheTimeline) {
  const std::uint64_t first = (std::uint64_t{1} << 32) - 2000;
  const Object o = serverObject(0, first, 100, kBase, true);
  const MediaFacts& media = o.entry.media;
  ASSERT_EQ(media.tracks.size(), 2u);
  for (const MediaFacts::Track& t : media.tracks) EXPECT_EQ(t.firstOverlap, 40u) << t.id;
  const ObjectTimeline timeline(media, 10'000 - static_cast<std::int64_t>(first));
  const std::uint64_t size = o.bytes.size();
  const std::string whole = retimed(o, timeline, 0, size - 1, size);
  ASSERT_EQ(whole.size(), size);
  const auto [times, rest] = decodeTimesOf(whole);
  EXPECT_EQ(rest, decodeTimesOf(o.bytes).second);
  for (const auto& [track, got] : times) {
    std::vector<std::uint64_t> want{9960, 10'000};
    for (int i = 2; i < 100; ++i) want.push_back(10'000 + 40 * static_cast<std::uint64_t>(i));
    EXPECT_EQ(got, want) << track;
  }
  const std::uint64_t init = media.initBytes;
  const std::uint64_t key2 = media.keyframes.at(2).offset;
  const std::uint64_t key3 = media.keyframes.at(3).offset;
  const struct {
    const char* name;
    std::uint64_t first, last;
  } ranges[] = {
      {"the init segment", 0, init - 1},
      {"the init segment and a fragment's head", 10, init + 40},
      {"from the first fragment", init, size - 1},
      {"from inside the first frame's data", init + 150, size - 1},
      {"keyframe to keyframe", key2, key3 - 1},
      {"inside a group of pictures", key2 + 501, key3 + 77},
      {"a browser's 32 KiB step", 32768, size - 1},
      {"the last bytes", size - 100, size - 1},
      {"one byte", key3 + 60, key3 + 60},
  };
  for (const auto& r : ranges) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, size}) {
      SCOPED_TRACE(testing::Message() << r.name << ", pieces of " << piece);
      EXPECT_EQ(retimed(o, timeline, r.first, r.last, piece),
                whole.substr(r.first, r.last - r.first + 1));
    }
  }
}

// On one timeline the objects join end to end: a new pull's repeats at the
// frame they share, a media server restart (its first two frames at one
// time) and a gap between objects where the last frame before ended; no discontinuity anywhere, and
// each segment begins on the timeline where the playlist's durations before it say.
TEST(PlaylistTest, OnOneTimelineTheObjectsJoinEndToEndAsTheDurationsSay) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBase.time_since_epoch()).count();
  const Object a = serverObject(ms, 0, 150, kBase);
  const Object b = serverObject(ms + 6000, 5000, 125, kBase + 5s);
  const Object c =
      serverObject(ms + 12'000, 0, 100, kBase + 12s, true, registeredAt(serverInit(), 77));
  const Object d =
      serverObject(ms + 19'000, 7000, 100, kBase + 19s, false, registeredAt(serverInit(), 77));
  const std::vector<const Object*> objects{&a, &b, &c, &d};
  const std::string text = buildPlaylist({a.entry, b.entry, c.entry, d.entry},
                                         PlaylistSpan{kBase, kBase + 30s, false, true},
                                         [](const CatalogueEntry& e, std::int64_t shift) {
                                           return fmt::format("{}?shift={}", e.record.s3Key, shift);
                                         });
  EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY"), std::string::npos) << text;
  const auto got = segmentsOf(text);
  ASSERT_GE(got.size(), 6u) << text;
  double timeline = kTimelineStart.count();
  std::set<std::string> seen;
  for (const Listed& s : got) {
    SCOPED_TRACE(s.uri);
    const std::string key = s.uri.substr(0, s.uri.find('?'));
    const std::int64_t shift = std::stoll(s.uri.substr(s.uri.find('=') + 1));
    const Object& o = **std::find_if(objects.begin(), objects.end(),
                                     [&](const Object* x) { return x->key == key; });
    const auto keyframe =
        std::find_if(o.entry.media.keyframes.begin(), o.entry.media.keyframes.end(),
                     [&](const MediaFacts::Keyframe& k) { return k.offset == s.offset; });
    ASSERT_NE(keyframe, o.entry.media.keyframes.end());
    // Its first frame's time out.
    const ObjectTimeline on(o.entry.media, shift);
    const double at = static_cast<double>(on.keyframeAt(
                          static_cast<std::size_t>(keyframe - o.entry.media.keyframes.begin()))) /
                      1000;
    EXPECT_NEAR(at, timeline, 0.0005);
    timeline += s.seconds;
    if (seen.insert(key).second) {
      EXPECT_NE(std::find(s.tags.begin(), s.tags.end(), "#EXT-X-PROGRAM-DATE-TIME"), s.tags.end());
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace streamrec
