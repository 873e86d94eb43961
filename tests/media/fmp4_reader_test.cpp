/*
 * Runs hand-built fragmented MP4 bodies through Fmp4Reader and compares what it reports with
 * expected values. A reader calls back into a Told, which copies tracks and fragments into
 * comparable form; readBody drives that with the whole body, equal pieces or one split, and adds
 * the reader's stop reason and byte count. Bodies come in two shapes, one sample per fragment and
 * several, and the split tests hold each outcome against that of the unsplit body.
 */
#include "media/fmp4_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp4_boxes.h"

namespace streamrec {
namespace {

using namespace mp4;

// Everything a reader told, in a form tests compare.
struct Told : Fmp4Reader::Listener {
  // The three vectors run in parallel: index i in each is the same sample. The defaulted
  // comparison lets a whole list of fragments be checked at once, offsets and times included.
  struct Fragment {
    std::uint64_t offset;
    std::uint32_t trackId;
    std::uint64_t decodeTime;
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> sizes;
    std::vector<bool> sync;
    bool operator==(const Fragment&) const = default;
  };
  std::vector<std::string> tracks;  // "id kind codec timescale"
  std::vector<Fragment> fragments;

  // Builds one line per track, with the kind as its number: track 1 of kind 0, codec avc1 and
  // timescale 1000 becomes "1 0 avc1 1000". Lines are appended, so tracks told twice would show up
  // as extra entries.
  void tracksRead(std::span<const Fmp4Track> read) override {
    for (const Fmp4Track& t : read) {
      tracks.push_back(std::to_string(t.id) + " " + std::to_string(static_cast<int>(t.kind)) + " " +
                       std::string(t.codecName()) + " " + std::to_string(t.timescale));
    }
  }
  // Copies the samples' fields out during the call, so the comparison afterwards does not depend
  // on what the fragment refers to.
  void fragmentRead(const Fmp4Fragment& f) override {
    Fragment seen{f.offset, f.trackId, f.decodeTime, {}, {}, {}};
    for (const Fmp4Sample& s : f.samples) {
      seen.durations.push_back(s.duration);
      seen.sizes.push_back(s.size);
      seen.sync.push_back(s.sync);
    }
    fragments.push_back(std::move(seen));
  }
};

// What one reading left behind: an empty `why` means the reader never stopped, and `fed` counts
// bytes even past a stop.
struct Outcome {
  Told told;
  std::string why;
  std::uint64_t fed = 0;
};

// Reads `body` in pieces of `piece` bytes (0: whole), or split once at `at`.
Outcome readBody(const std::string& body, std::size_t piece = 0, std::size_t at = 0) {
  Outcome out;
  Fmp4Reader reader(out.told);
  const std::span<const char> all(body);
  // A split wins over `piece`, and 0 means no split. `at` must not exceed the body's size, or
  // first and subspan are out of range.
  if (at > 0) {
    reader.feed(all.first(at));
    reader.feed(all.subspan(at));
  } else if (piece == 0) {
    reader.feed(all);
  } else {
    // The last piece may be shorter: 10 bytes in pieces of 4 go in as 4, 4 and 2.
    for (std::size_t i = 0; i < body.size(); i += piece) {
      reader.feed(all.subspan(i, std::min(piece, body.size() - i)));
    }
  }
  out.why = reader.why();
  out.fed = reader.bytesFed();
  return out;
}

// Three different lengths, so a reported size of 900, 120 or 40 shows which payload was measured.
const std::string kKeyframe(900, 'K');
const std::string kFrame(120, 'P');
const std::string kAudio(40, 'a');

// The media server's form: audio first, then the video keyframe of the
// cached group of pictures (earlier in time than that audio), then frames.
std::string serverBody() {
  // Time steps back from 3990 to 3960 between tracks, which is allowed; only within one track must
  // it not go back. Each track runs on without a gap: 3960 + 40 = 4000 for video, 3990 + 23 = 4013
  // for audio.
  return serverInit() + serverFrame(2, 3990, 23, kAudio, false) +
         serverFrame(1, 3960, 40, kKeyframe, true, true) + serverFrame(1, 4000, 40, kFrame, true) +
         serverFrame(2, 4013, 23, kAudio, false);
}

// The last video fragment starts at 120, where the three samples of 40 before it end.
std::string ffmpegBody() {
  return serverInit() + ffmpegFragment(1, 0, {{40, kKeyframe}, {40, kFrame}, {40, kFrame}}) +
         ffmpegFragment(2, 0, {{1024, kAudio}, {1024, kAudio}}) +
         ffmpegFragment(1, 120, {{40, kKeyframe}});
}

TEST(Fmp4ReaderTest, ReadsTheMediaServersFormFrameByFrame) {
  const std::string body = serverBody();
  const Outcome out = readBody(body);
  EXPECT_EQ(out.why, "");
  EXPECT_EQ(out.fed, body.size());
  EXPECT_EQ(out.told.tracks, (std::vector<std::string>{"1 0 avc1 1000", "2 1 mp4a 1000"}));
  // Offsets are expected as running sums of the parts' sizes, so each part is rebuilt here with
  // the same arguments as in serverBody. Change both together.
  const std::size_t init = serverInit().size();
  const std::size_t audio = serverFrame(2, 3990, 23, kAudio, false).size();
  const std::size_t key = serverFrame(1, 3960, 40, kKeyframe, true, true).size();
  const std::size_t frame = serverFrame(1, 4000, 40, kFrame, true).size();
  using F = Told::Fragment;
  EXPECT_EQ(out.told.fragments, (std::vector<F>{
                                    F{init, 2, 3990, {23}, {40}, {true}},
                                    // Each fragment begins at its styp: where a ranged read starts.
                                    F{init + audio, 1, 3960, {40}, {900}, {true}},
                                    F{init + audio + key, 1, 4000, {40}, {120}, {false}},
                                    F{init + audio + key + frame, 2, 4013, {23}, {40}, {true}},
                                }));
}

TEST(Fmp4ReaderTest, ReadsFfmpegsMultiSampleFragmentsWith64BitSizesAndTimes) {
  const std::string body = ffmpegBody();
  const Outcome out = readBody(body);
  EXPECT_EQ(out.why, "");
  const std::size_t init = serverInit().size();
  const std::size_t first =
      ffmpegFragment(1, 0, {{40, kKeyframe}, {40, kFrame}, {40, kFrame}}).size();
  const std::size_t second = ffmpegFragment(2, 0, {{1024, kAudio}, {1024, kAudio}}).size();
  using F = Told::Fragment;
  // Only the first sample of each run is marked sync, for audio as well, so the second audio
  // sample is expected as false.
  EXPECT_EQ(out.told.fragments,
            (std::vector<F>{
                F{init, 1, 0, {40, 40, 40}, {900, 120, 120}, {true, false, false}},
                F{init + first, 2, 0, {1024, 1024}, {40, 40}, {true, false}},
                F{init + first + second, 1, 120, {40}, {900}, {true}},
            }));
}

// Bytes come as the socket gives them: whatever the split, the reader
// tells the same.
TEST(Fmp4ReaderTest, TellsTheSameWhereverTheBytesAreSplit) {
  for (const std::string& body : {serverBody(), ffmpegBody()}) {
    const Outcome whole = readBody(body);
    // Without this check, two readings that stopped at the same early point would compare equal
    // and prove nothing.
    ASSERT_EQ(whole.why, "");
    // Starts at 1 because readBody takes 0 as no split.
    for (std::size_t at = 1; at < body.size(); ++at) {
      const Outcome split = readBody(body, 0, at);
      ASSERT_EQ(split.told.fragments, whole.told.fragments) << "split at " << at;
      ASSERT_EQ(split.told.tracks, whole.told.tracks) << "split at " << at;
    }
    // Byte by byte, every multi-byte field arrives across several feeds, which a single split
    // cannot do for more than one place.
    const Outcome bytes = readBody(body, 1);
    EXPECT_EQ(bytes.told.fragments, whole.told.fragments);
  }
}

TEST(Fmp4ReaderTest, CarriesA32BitDecodeTimeOnPastItsWrap) {
  // 0xffffffe9 is 23 below 2^32, so a frame of 23 ends exactly at the wrap. The next stored time
  // is 0 and must be told as 0x100000000, the one after, 0x17, as 0x100000017.
  const std::string body = serverInit() + serverFrame(2, 0xffffffe9, 23, kAudio, false) +
                           serverFrame(2, 0x00000000, 23, kAudio, false) +
                           serverFrame(2, 0x00000017, 23, kAudio, false);
  const Outcome out = readBody(body);
  EXPECT_EQ(out.why, "");
  ASSERT_EQ(out.told.fragments.size(), 3u);
  EXPECT_EQ(out.told.fragments[1].decodeTime, 0x100000000u);
  EXPECT_EQ(out.told.fragments[2].decodeTime, 0x100000017u);
}

// What it does not understand stops it with a reason; the bytes are still
// counted (the recording stores them all the same).
TEST(Fmp4ReaderTest, StopsWithAReasonAtWhatItDoesNotUnderstand) {
  const std::string init = serverInit();
  const std::string frame = serverFrame(1, 40, 40, kFrame, true);
  struct Case {
    const char* name;
    std::string body;
    const char* why;
  };
  // Sizes are written by hand where a box must lie about itself. A size of 4 cannot cover the
  // 8-byte header; the traf claims 400 bytes but has 16; the trun claims a million samples and
  // carries none. The moov announces 64 MiB with only its header present, so it has to be refused
  // on the announced size. The second init segment drops its leading ftyp, so a moov follows the
  // frame directly.
  const Case cases[] = {
      {"an HTML page", "<html><body>404</body></html>", "not fragmented MP4"},
      {"a box below its header", init + bigEndian(4, 4) + "free", "less than its header"},
      {"a box to the end of the file", init + bigEndian(0, 4) + "mdat", "size 0"},
      {"a fragment before the init segment", box("ftyp", "isom") + frame,
       "before the init segment"},
      {"a fragment of an unknown track", init + serverFrame(7, 40, 40, kFrame, true),
       "track 7, which the init segment does not name"},
      {"a decode time that goes back",
       init + serverFrame(1, 4000, 40, kFrame, true) + serverFrame(1, 3000, 40, kFrame, true),
       "went back from 4000 to 3000"},
      {"a trun counting more samples than it holds",
       init + box("moof",
                  box("traf", fullBox("tfhd", 0, 0x20000, u32(1)) + fullBox("tfdt", 0, 0, u32(0)) +
                                  fullBox("trun", 0, 0x301, u32(1000000) + u32(0)))),
       "a malformed fragment of track 1"},
      {"a child box larger than its parent",
       init + box("moof", bigEndian(400, 4) + "traf" + std::string(8, '\0')),
       "a malformed movie fragment"},
      {"a moov too large to be an init segment",
       box("ftyp", "isom") + bigEndian(64u << 20, 4) + "moov", "a moov box of"},
      {"a track without its header",
       box("ftyp", "isom") + box("moov", box("trak", box("mdia", ""))), "a malformed init segment"},
      {"a second init segment",
       init + frame + init.substr(box("ftyp", std::string("isom\0\0\2\0", 8)).size()),
       "a second init segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding arrives after the fault, so the count below shows that bytes are still counted
    // once the reader has stopped.
    const Outcome out = readBody(c.body + std::string(1000, 'x'));
    // `why` in a case is only a part of the message.
    EXPECT_NE(out.why.find(c.why), std::string::npos) << out.why;
    EXPECT_EQ(out.fed, c.body.size() + 1000);
    // Split anywhere, it stops for the same reason.
    for (std::size_t at = 1; at < c.body.size(); at += 7) {
      // Here the full message must match. Steps of 7 keep the number of readings down while the
      // cuts still fall at varying places within the 4-byte fields.
      EXPECT_EQ(readBody(c.body + std::string(1000, 'x'), 0, at).why, out.why) << at;
    }
  }
}

// Whether a body may hold a frame decides whether its object is kept or its
// upload aborted: only a body understood to hold no media data is empty.
TEST(Fmp4ReaderTest, TellsWhetherABodyMayHoldFramesSplitAnywhere) {
  const std::string header = serverInit();
  // The payload is 11 bytes long and ends the frame: cutting 11 off leaves the bare mdat header,
  // cutting 3 off leaves 8 bytes of media.
  const std::string frame = serverFrame(1, 0, 40, "frame-bytes", true, true);
  // `frames` is true also where the reader cannot tell: a body that is not MP4, one too short for
  // a box header, or a broken box. The literals with zero bytes need their explicit length, or
  // they would end at the first zero.
  const struct {
    const char* name;
    std::string body;
    bool frames;
  } cases[] = {
      {"file header alone", header, false},
      {"file header and the styp of a fragment", header + box("styp", "msdh"), false},
      {"fragment cut right after its mdat header", header + frame.substr(0, frame.size() - 11),
       false},
      {"fragment cut inside its mdat", header + frame.substr(0, frame.size() - 3), true},
      {"one whole fragment", header + frame, true},
      {"a fragment with a 64-bit mdat size", header + ffmpegFragment(1, 0, {{40, "frame"}}), true},
      {"an mdat before any fragment", header + box("mdat", "frame"), false},
      {"not an MP4 body", "<html>not found</html>", true},
      {"shorter than one box header", "abc", true},
      {"a box smaller than its header", header + std::string("\0\0\0\4moof", 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In one piece, and cut in two at every offset.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      Told told;
      // A new reader for each cut, since it carries its state from one feed to the next.
      Fmp4Reader reader(told);
      reader.feed(std::string_view(c.body).substr(0, cut));
      reader.feed(std::string_view(c.body).substr(cut));
      ASSERT_EQ(reader.mayHoldFrames(), c.frames) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace streamrec
