#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace streamrec {

// One track of a fragmented MP4, as its initialisation segment (`moov`)
// describes it: its kind, codec (the sample entry's type, "avc1", "mp4a"),
// timescale and the defaults its fragments may lean on (`trex`).
struct Fmp4Track {
  enum class Kind { kVideo, kAudio, kOther };
  std::uint32_t id = 0;
  Kind kind = Kind::kOther;
  std::array<char, 4> codec{};
  std::uint32_t timescale = 0;
  std::uint32_t defaultDuration = 0;
  std::uint32_t defaultSize = 0;
  std::uint32_t defaultFlags = 0;
  std::string_view codecName() const { return {codec.data(), codec.size()}; }
};

struct Fmp4Sample {
  std::uint32_t duration = 0;  // in the track's timescale
  std::uint32_t size = 0;      // bytes of media data
  bool sync = false;           // a sync sample (a keyframe): decodable on its own
};

// One track's run of samples in one movie fragment.
struct Fmp4Fragment {
  // Where the fragment begins in the bytes fed: its first box after the
  // media data before it (the media server's `styp`, else its `moof`), the
  // place a ranged read that should decode from here must start.
  std::uint64_t offset = 0;
  std::uint32_t trackId = 0;
  const Fmp4Track* track = nullptr;  // the track the init segment named
  // The first sample's decode time (`tfdt`), in the track's timescale; a
  // 32-bit time that wrapped is carried on past 2^32.
  std::uint64_t decodeTime = 0;
  std::span<const Fmp4Sample> samples;  // valid until the next call of feed()

  std::uint64_t duration() const;
  bool startsWithSync() const { return !samples.empty() && samples.front().sync; }
};

// Reads a fragmented MP4 body as its bytes pass, split anywhere, and tells
// its listener the tracks of the initialisation segment (`ftyp`, `moov`) and
// each track's samples of each movie fragment (`moof`, with `styp` and `sidx`
// before it and `mdat` after, as the media server and ffmpeg write them).
//
// Media data is never copied: only the small boxes it must read (`moov`,
// `moof`) are gathered, in storage reused from one fragment to the next, so
// that a fragment costs no allocation once the first few have been read.
// A body it does not understand (not fragmented MP4, a truncated or absurd
// box, a fragment of a track the init segment did not name, a decode time
// that goes back) stops it for good: understood() turns false and why()
// says what it met; feeding on costs nothing. Used by one thread.
class Fmp4Reader {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void tracksRead(std::span<const Fmp4Track> tracks) = 0;
    virtual void fragmentRead(const Fmp4Fragment& fragment) = 0;
  };

  // The largest `moov` and `moof` it gathers; a larger one is taken for a
  // body it does not understand.
  static constexpr std::size_t kMaxInitBytes = 4u << 20;
  static constexpr std::size_t kMaxFragmentHeadBytes = 1u << 20;

  explicit Fmp4Reader(Listener& listener);

  // The next bytes of the body, in order.
  void feed(std::span<const char> bytes);

  bool understood() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::span<const Fmp4Track> tracks() const { return tracks_; }
  // A digest of the init segment's moov box as it was read (16 hex
  // digits, FNV-1a of 64 bits), empty before it: two bodies whose init
  // segments have one digest share one init segment, registration times
  // and all.
  const std::string& initDigest() const { return initDigest_; }
  std::uint64_t bytesFed() const { return offset_; }
  // Where the media data of the last movie fragment read ended: the
  // fragment is whole once this passes its offset (0 before any).
  std::uint64_t mediaDataEnd() const { return mediaDataEnd_; }
  // Whether a body of this form was recognised (it began with `ftyp`): not
  // before its first box header is whole.
  bool sawFileType() const { return sawFileType_; }
  // Whether media data of a movie fragment passed (a byte of an `mdat`
  // after a `moof`): a frame a player can show, even when cut inside.
  bool sawMediaData() const { return sawMediaData_; }
  // Whether the body may hold a frame a player can show: media data of a
  // movie fragment passed, or the body is one it does not understand or has
  // not recognised yet (shorter than a box header): what it cannot tell is
  // never taken for empty.
  bool mayHoldFrames() const { return !understood() || !sawFileType_ || sawMediaData_; }

 private:
  void headerByte(char byte);
  void startBox(std::uint64_t size, std::size_t headerSize);
  void boxGathered();
  void stop(std::string why);
  bool readInit(std::span<const char> moov);
  bool readFragment(std::span<const char> moof);
  bool readTrackFragment(std::span<const char> traf, std::uint64_t moofOffset);

  Listener& listener_;
  std::string why_;           // empty while the body is understood
  std::uint64_t offset_ = 0;  // bytes fed so far

  std::array<char, 16> header_{};  // the top-level box header being read
  std::size_t headerHave_ = 0;
  std::uint64_t boxOffset_ = 0;  // where the box being read began
  std::uint64_t skipLeft_ = 0;   // bytes of a box body passed over
  std::size_t gatherLeft_ = 0;   // bytes of a box body still to gather
  std::array<char, 4> boxType_{};
  std::vector<char> gathered_;  // the body of a moov or moof

  bool sawFileType_ = false;
  bool sawFragment_ = false;  // a moof was read
  bool inMediaData_ = false;  // the box being skipped is an mdat after a moof
  bool sawMediaData_ = false;
  std::uint64_t mediaDataEnd_ = 0;
  bool inFragmentHead_ = false;  // boxes after the last media data, before the next
  std::uint64_t fragmentOffset_ = 0;

  std::vector<Fmp4Track> tracks_;
  std::string initDigest_;
  std::vector<Fmp4Sample> samples_;  // the current run, reused
  // Per track (by index in tracks_): the decode time of its last fragment
  // (for 32-bit wraps and times that go back), where that fragment's
  // samples end (for a fragment without one), and whether it had one.
  std::vector<std::uint64_t> lastDecode_;
  std::vector<std::uint64_t> nextDecode_;
  std::vector<bool> seen_;
};

}  // namespace streamrec
