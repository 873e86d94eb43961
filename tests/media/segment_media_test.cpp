#include "media/segment_media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_boxes.h"

namespace streamrec {
namespace {

using namespace mp4;
using namespace std::chrono_literals;

const WallTime kBase = WallTime(1'797'330'000'000ms);

// A segment as a new pull brings it: the cached group of pictures (audio,
// then the keyframe 40 ms earlier, then two frames) arrives in one burst,
// late; then frames arrive live, 5 ms after their media time; the camera is
// away from 4080 to 5000 ms; a keyframe when it is back.
TEST(SegmentMediaTest, FactsOfASegmentFromItsBytesAndTheirArrival) {
  struct Piece {
    std::string bytes;
    WallTime arrival;
  };
  const std::string frame(120, 'P');
  const std::string key(900, 'K');
  const std::string audio(40, 'a');
  const std::vector<Piece> pieces{
      {serverInit(), kBase + 4100ms},
      {serverFrame(2, 3990, 23, audio, false), kBase + 4100ms},
      {serverFrame(1, 3960, 40, key, true, true), kBase + 4100ms},
      {serverFrame(1, 4000, 40, frame, true), kBase + 4100ms},
      {serverFrame(1, 4040, 40, frame, true), kBase + 4045ms},
      {serverFrame(1, 5000, 40, key, true, true), kBase + 5005ms},
      {serverFrame(1, 5040, 40, frame, true), kBase + 5045ms},
  };
  SegmentMedia media;
  Fmp4Reader reader(media);
  EXPECT_FALSE(media.firstFrameAt());
  std::vector<std::uint64_t> offsets;
  for (const Piece& piece : pieces) {
    offsets.push_back(reader.bytesFed());
    media.arrived(piece.arrival);
    reader.feed(piece.bytes);
  }
  ASSERT_TRUE(reader.understood()) << reader.why();

  // The live frames date the stream: 5 ms after their media time.
  EXPECT_EQ(media.firstFrameAt(), kBase + 3965ms);
  ASSERT_EQ(media.tracks().size(), 2u);
  const SegmentMedia::Track& video = media.tracks()[0];
  EXPECT_EQ(video.firstDecode, 3960u);
  EXPECT_EQ(video.lastDecode, 5040u);
  EXPECT_EQ(video.end, 5080u);
  const SegmentMedia::Track& sound = media.tracks()[1];
  EXPECT_EQ(sound.firstDecode, 3990u);
  EXPECT_EQ(sound.end, 4013u);
  // Each keyframe where its fragment begins; the pull's first where the
  // sound the media server sent before it begins, so that it plays too.
  ASSERT_EQ(media.keyframes().size(), 2u);
  EXPECT_EQ(media.keyframes()[0].decodeTime, 3960u);
  EXPECT_EQ(media.keyframes()[0].offset, offsets[1]);
  EXPECT_EQ(media.keyframes()[1].decodeTime, 5000u);
  EXPECT_EQ(media.keyframes()[1].offset, offsets[5]);
  ASSERT_EQ(media.jumps().size(), 1u);
  EXPECT_EQ(media.jumps()[0].from, 4080u);
  EXPECT_EQ(media.jumps()[0].to, 5000u);
}

// What an object that ends after its first N bytes holds: the fragments
// whole within them, none that the end cuts (a part refused for good, a
// final tail that failed); the facts kept to tell it are let go only for
// ends before what the store surely holds.
TEST(SegmentMediaTest, FactsOfTheFirstBytesCountOnlyWholeFragments) {
  const std::string frame(120, 'P');
  const std::string key(900, 'K');
  const std::vector<std::string> pieces{
      serverInit(),
      serverFrame(2, 3990, 23, std::string(40, 'a'), false),
      serverFrame(1, 3960, 40, key, true, true),
      serverFrame(1, 4000, 40, frame, true),
      serverFrame(1, 5000, 40, key, true, true),  // after the camera was away
      serverFrame(1, 5040, 40, frame, true),
  };
  SegmentMedia media;
  Fmp4Reader reader(media);
  std::vector<std::uint64_t> ends;  // where each piece ends
  for (const std::string& piece : pieces) {
    media.arrived(kBase + 6s);
    reader.feed(piece);
    ends.push_back(reader.bytesFed());
  }
  ASSERT_TRUE(reader.understood()) << reader.why();
  const struct {
    const char* name;
    std::uint64_t stored;
    std::uint64_t videoEnd;  // 0: no video fragment whole
    std::size_t keyframes;
    std::size_t jumps;
    bool known;
  } cases[] = {
      {"the init segment alone", ends[0], 0, 0, 0, false},
      {"audio only", ends[1], 0, 0, 0, true},
      {"inside the first keyframe's fragment", ends[2] - 1, 0, 0, 0, true},
      {"the first keyframe whole", ends[2], 4000, 1, 0, true},
      {"a byte into the keyframe after the absence", ends[3] + 1, 4040, 1, 0, true},
      {"inside the last fragment", ends[5] - 10, 5040, 2, 1, true},
      {"everything", ends[5], 5080, 2, 1, true},
  };
  for (bool pruned : {false, true}) {
    if (pruned) media.storedAtLeast(ends[2]);  // the store holds the first keyframe
    for (const auto& c : cases) {
      if (pruned && c.stored < ends[2]) continue;
      SCOPED_TRACE(std::string(c.name) + (pruned ? ", pruned" : ""));
      const MediaFacts facts = media.facts(reader, c.stored);
      EXPECT_EQ(facts.known(), c.known) << facts.unknownWhy;
      if (!c.known) continue;
      const MediaFacts::Track& video = facts.tracks[0];
      EXPECT_EQ(video.any, c.videoEnd > 0);
      if (c.videoEnd > 0) {
        EXPECT_EQ(video.end, c.videoEnd);
      }
      EXPECT_EQ(facts.keyframes.size(), c.keyframes);
      EXPECT_EQ(facts.jumps.size(), c.jumps);
      EXPECT_EQ(facts.tracks[1].end, 4013u);
    }
  }
  // Everything, asked either way, is what the reader saw.
  EXPECT_EQ(media.facts(reader).mediaDurationMs(), media.facts(reader, ends[5]).mediaDurationMs());
  EXPECT_EQ(media.facts(reader).mediaDurationMs(), 1120);
}

// The camera away while the media server keeps its stream: its media time
// runs on across the absence (no jump), but the frames after it arrive late
// by the time it was away. A pull opened during the absence, or just after
// it, is answered at once with the cached group of pictures: those frames
// were read live by the segment before, and are dated as it dated them,
// each by the clock of its side of the absence.
TEST(SegmentMediaTest, AnAbsenceHiddenInMediaTimeIsDatedAsItHappened) {
  // Frames every 40 ms, a keyframe each second, made at kBase + media time
  // and arriving 5 ms later while the camera is there; it is away 5.4 s
  // after the frame at 2960 ms.
  const auto made = [](std::uint32_t t) { return kBase + std::chrono::milliseconds(t); };
  const std::chrono::milliseconds away{5400};
  const auto arrives = [&](std::uint32_t t) { return made(t) + (t >= 3000 ? away : 0ms) + 5ms; };
  // `returnsWithKeyframe`: the camera's first frame after the absence is a
  // keyframe; else it comes back inside a group of pictures, and the
  // server's cache still begins at the keyframe before the absence.
  const auto frameAt = [](std::uint32_t t, bool returnsWithKeyframe) {
    const bool key = t % 1000 == 0 && (t != 3000 || returnsWithKeyframe);
    return serverFrame(1, t, 40, std::string(60, 'v'), true, key);
  };
  const struct {
    const char* name;
    // Where the segment before ended (its last frame), and when this
    // object's pull got the cached frames from the keyframe at 2000 on;
    // none: one pull holds it all.
    std::optional<std::uint32_t> beforeEnds;
    WallTime cachedArrive;
    bool returnsWithKeyframe = true;
  } cases[] = {
      {"inside one pull", std::nullopt, {}},
      {"a pull opened while the camera was away", 2960, made(2960) + 2s},
      {"a pull opened just after it came back", 3200, arrives(3200) + 10ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentMedia media;
    Fmp4Reader reader(media);
    media.arrived(kBase);
    reader.feed(serverInit());
    std::uint32_t first = 0;
    std::uint32_t live = 0;  // this pull's first frame read live
    if (c.beforeEnds) {
      SegmentMedia before;
      Fmp4Reader beforeReader(before);
      before.arrived(kBase);
      beforeReader.feed(serverInit());
      for (std::uint32_t t = 0; t <= *c.beforeEnds; t += 40) {
        before.arrived(arrives(t));
        beforeReader.feed(frameAt(t, c.returnsWithKeyframe));
      }
      ASSERT_TRUE(before.carry());
      media.carryFrom(*before.carry());
      first = 2000;
      for (std::uint32_t t = first; t <= *c.beforeEnds; t += 40) {
        media.arrived(c.cachedArrive);
        reader.feed(frameAt(t, c.returnsWithKeyframe));
      }
      live = *c.beforeEnds + 40;
    }
    for (std::uint32_t t = live; t <= 6000; t += 40) {
      media.arrived(arrives(t));
      reader.feed(frameAt(t, c.returnsWithKeyframe));
    }
    const MediaFacts facts = media.facts(reader);
    ASSERT_TRUE(facts.known()) << facts.unknownWhy;
    EXPECT_EQ(facts.firstFrameAt, made(first) + 5ms);
    EXPECT_TRUE(facts.jumps.empty());  // the media time did not jump
    ASSERT_EQ(facts.absences.size(), 1u);
    EXPECT_EQ(facts.absences[0].at, 3000u);
    EXPECT_EQ(facts.absences[0].wallMs, away.count());
    EXPECT_EQ(facts.wallAt(2960), made(2960) + 5ms);
    EXPECT_EQ(facts.wallAt(3000), made(3000) + away + 5ms);
    // And back: an instant inside the absence is where the frames resumed.
    EXPECT_EQ(facts.decodeAt(made(2960) + 5ms), 2960u);
    EXPECT_EQ(facts.decodeAt(made(3000) + 2s), 3000u);
    EXPECT_EQ(facts.decodeAt(made(4000) + away + 5ms), 4000u);
  }
}

// A source whose clock starts again at every pull (the same init segment,
// decode times from 0 again): the next pull's frames have times the
// segment before held, but they are new frames, not its cached group of
// pictures (which would begin at its last keyframe): dated as they arrive.
TEST(SegmentMediaTest, TimesRepeatedFromBeforeTheLastKeyframeAreNewFrames) {
  SegmentMedia before;
  Fmp4Reader beforeReader(before);
  before.arrived(kBase);
  beforeReader.feed(serverInit());
  for (std::uint32_t t = 0; t <= 9960; t += 40) {
    before.arrived(kBase + std::chrono::milliseconds(t));
    beforeReader.feed(serverFrame(1, t, 40, "v", true, t % 2000 == 0));
  }
  SegmentMedia media;
  media.carryFrom(*before.carry());
  Fmp4Reader reader(media);
  media.arrived(kBase + 10s);
  reader.feed(serverInit());
  for (std::uint32_t t = 0; t <= 3960; t += 40) {
    media.arrived(kBase + 10s + std::chrono::milliseconds(t));
    reader.feed(serverFrame(1, t, 40, "w", true, t % 2000 == 0));
  }
  EXPECT_EQ(media.facts(reader).firstFrameAt, kBase + 10s);
}

// Multi-sample fragments (ffmpeg's): the last sample's decode time and end
// come from the run; audio alone dates the segment when there is no video.
TEST(SegmentMediaTest, MultiSampleRunsAndASegmentWithoutVideo) {
  const std::string a(40, 'a');
  SegmentMedia media;
  Fmp4Reader reader(media);
  media.arrived(kBase + 2s);
  reader.feed(serverInit() + ffmpegFragment(2, 48'000, {{1024, a}, {1024, a}, {512, a}}));
  ASSERT_TRUE(reader.understood()) << reader.why();
  const SegmentMedia::Track& sound = media.tracks()[1];
  EXPECT_EQ(sound.firstDecode, 48'000u);
  EXPECT_EQ(sound.lastDecode, 50'048u);
  EXPECT_EQ(sound.end, 50'560u);
  EXPECT_TRUE(media.keyframes().empty());
  // 48,000 ticks at 1000 a second: 48 s of media time arrived at 2 s.
  EXPECT_EQ(media.firstFrameAt(), kBase + 2s);
}

}  // namespace
}  // namespace streamrec
