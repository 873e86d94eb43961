/*
 * Reads fragmented MP4 as it arrives and reports its tracks and fragments to a listener, without
 * keeping the media data. feed() takes pieces cut at any byte and keeps its place in members: it
 * collects a box header, startBox() then decides whether the body is skipped or gathered, and
 * boxGathered() parses a gathered moov or moof. The moov fills the track table and the per-track
 * decode times, which later fragments read and advance, so it has to come before them. A problem
 * goes through stop(), after which bytes are counted but no longer parsed.
 */
#include "media/fmp4_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "media/mp4_box.h"

namespace streamrec {

using mp4::bigEndian;

namespace {

// A box's type, as the walker gives it or as held in a header.
bool isType(std::span<const char> type, const char* name) {
  return mp4::isType(type, name);
}
// Compares exactly four bytes, because a type held in a header has no terminating zero.
bool isType(const char* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

constexpr std::size_t kHeaderBytes = 8;            // 32-bit size, then the type
constexpr std::size_t kLargeHeaderBytes = 16;      // size 1: a 64-bit size follows the type
constexpr std::uint32_t kNonSyncSample = 0x10000;  // sample_is_non_sync_sample

// A box's type as it may be logged: four printable characters, else hex.
std::string typeText(const char* type) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(type);
  if (std::all_of(bytes, bytes + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
    return {type, 4};
  }
  return fmt::format("0x{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Reads the fields of one gathered box body, bounds checked: a read past the
// end yields 0 and leaves ok() false.
class Fields {
 public:
  explicit Fields(std::span<const char> data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return data_.size() - pos_; }
  std::uint64_t read(std::size_t bytes) {
    // A failed read or skip makes all later reads fail too, so a caller can read a run of fields
    // and test ok() once at the end.
    if (!ok_ || left() < bytes) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t value = bigEndian(data_.data() + pos_, bytes);
    pos_ += bytes;
    return value;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(read(4)); }
  std::uint64_t u64() { return read(8); }
  void skip(std::size_t bytes) {
    if (left() < bytes) ok_ = false;
    pos_ = std::min(pos_ + bytes, data_.size());
  }
  // A full box's version and flags.
  std::pair<std::uint8_t, std::uint32_t> versionAndFlags() {
    const std::uint32_t word = u32();
    return {static_cast<std::uint8_t>(word >> 24), word & 0xffffff};
  }

 private:
  std::span<const char> data_;
  // Never exceeds data_.size(): read() checks before it advances and skip() clamps. left() depends
  // on this, as its unsigned subtraction would wrap otherwise.
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The body of the first child of type `name`, empty when there is none;
// `fits` turns false when a box before it does not fit.
std::span<const char> child(std::span<const char> data, const char* name, bool& fits) {
  std::span<const char> found;
  const bool all =
      mp4::walk(data, 0, [&](std::span<const char> type, std::span<const char> body, std::size_t) {
        if (!isType(type, name)) return true;
        found = body;
        return false;
      });
  // Only ever turned false here, so one flag can pass through several nested lookups and be tested
  // once after them.
  if (!all) fits = false;
  return found;
}

}  // namespace

// In ticks of the track's timescale: 30 samples of 3000 give 90000. readTrackFragment() adds this
// to a decode time to predict where the next fragment begins.
std::uint64_t Fmp4Fragment::duration() const {
  std::uint64_t total = 0;
  for (const Fmp4Sample& sample : samples) total += sample.duration;
  return total;
}

Fmp4Reader::Fmp4Reader(Listener& listener) : listener_(listener) {}

void Fmp4Reader::feed(std::span<const char> bytes) {
  // Each pass consumes from the front of `bytes` according to what is pending: a body to skip, a
  // body to gather, or else the next header byte. startBox() sets at most one of the two counters,
  // and both must reach 0 before a new header begins.
  while (understood() && !bytes.empty()) {
    if (skipLeft_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skipLeft_, bytes.size()));
      skipLeft_ -= n;
      offset_ += n;
      sawMediaData_ = sawMediaData_ || inMediaData_;
      // Moves only once the whole mdat has passed, while sawMediaData_ is already set by the first
      // piece of its body.
      if (skipLeft_ == 0 && inMediaData_) mediaDataEnd_ = offset_;
      bytes = bytes.subspan(n);
      continue;
    }
    if (gatherLeft_ > 0) {
      const std::size_t n = std::min(gatherLeft_, bytes.size());
      gathered_.insert(gathered_.end(), bytes.data(), bytes.data() + n);
      gatherLeft_ -= n;
      offset_ += n;
      bytes = bytes.subspan(n);
      if (gatherLeft_ == 0) boxGathered();
      continue;
    }
    if (headerHave_ == 0) boxOffset_ = offset_;
    ++offset_;
    headerByte(bytes.front());
    bytes = bytes.subspan(1);
  }
  // The unparsed rest still counts, so offset_ stays equal to the number of bytes fed even after
  // parsing has ended.
  if (!understood()) offset_ += bytes.size();
}

void Fmp4Reader::headerByte(char byte) {
  header_[headerHave_++] = byte;
  if (headerHave_ < kHeaderBytes) return;
  const std::uint64_t size32 = bigEndian(header_.data(), 4);
  // The length of the header is known only after its first 8 bytes: a 32-bit size of 1 means that
  // 8 more follow with the real size, and collecting goes on until all 16 are there.
  const std::size_t headerSize = size32 == 1 ? kLargeHeaderBytes : kHeaderBytes;
  if (headerHave_ < headerSize) return;
  headerHave_ = 0;
  startBox(size32 == 1 ? bigEndian(header_.data() + 8, 8) : size32, headerSize);
}

void Fmp4Reader::startBox(std::uint64_t size, std::size_t headerSize) {
  const char* type = header_.data() + 4;
  std::memcpy(boxType_.data(), type, 4);
  if (!sawFileType_) {
    if (!isType(type, "ftyp")) {
      return stop(
          fmt::format("not fragmented MP4: the body begins with a box of type {}", typeText(type)));
    }
    sawFileType_ = true;
  }
  // Size 0 runs to the end of the file, which a live body never reaches.
  if (size == 0)
    return stop(fmt::format("a {} box of size 0 (to the end of the file)", typeText(type)));
  // Keeps the subtraction below from wrapping to a huge body. With the 64-bit form, a claimed size
  // of 12 fails here because that header alone takes 16 bytes.
  if (size < headerSize) {
    return stop(fmt::format("a {} box of {} bytes, less than its header", typeText(type), size));
  }
  const std::uint64_t body = size - headerSize;
  inMediaData_ = false;
  if (isType(type, "ftyp") || isType(type, "mdat")) {
    inFragmentHead_ = false;
    // An mdat that comes before any moof is skipped like other boxes and does not count as media
    // data.
    inMediaData_ = sawFragment_ && isType(type, "mdat");
    skipLeft_ = body;
    // An empty body leaves feed() nothing to skip, so the branch there that records the end would
    // not run for this box.
    if (body == 0 && inMediaData_) mediaDataEnd_ = boxOffset_ + size;
    return;
  }
  if (isType(type, "moov")) {
    if (!tracks_.empty()) return stop("a second init segment (moov)");
    if (body > kMaxInitBytes) return stop(fmt::format("a moov box of {} bytes", size));
    inFragmentHead_ = false;
  } else {
    // Every box between two fragments' media data belongs to the next
    // fragment: a read that should decode it starts at the first of them.
    if (!inFragmentHead_) {
      inFragmentHead_ = true;
      // For example, when an mdat ends at 5000 and a 24-byte styp precedes the moof at 5024, the
      // fragment's offset is 5000. The mdat that follows clears the flag, so the next fragment
      // gets an offset of its own.
      fragmentOffset_ = boxOffset_;
    }
    if (!isType(type, "moof")) {
      skipLeft_ = body;
      return;
    }
    if (tracks_.empty()) return stop("a movie fragment before the init segment");
    sawFragment_ = true;
    if (body > kMaxFragmentHeadBytes) return stop(fmt::format("a moof box of {} bytes", size));
  }
  // Kept storage: it grows as bytes arrive (never to a size a header only
  // claims) and serves every later box.
  gathered_.clear();
  gatherLeft_ = static_cast<std::size_t>(body);
  // With an empty body feed() would never enter its gathering branch, so the box is handed on from
  // here.
  if (gatherLeft_ == 0) boxGathered();
}

void Fmp4Reader::boxGathered() {
  const std::span<const char> body(gathered_);
  if (std::memcmp(boxType_.data(), "moov", 4) == 0) {
    // 64-bit FNV-1a over the moov's body, without its header, kept as 16 hex digits: init segments
    // with equal bodies give equal text.
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const char c : body) digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    initDigest_ = fmt::format("{:016x}", digest);
    // A failed readInit() has already given its own reason, so only a well-formed moov without
    // tracks is reported here. The listener hears of the tracks only if neither check stopped the
    // reader.
    if (readInit(body) && tracks_.empty()) stop("an init segment without tracks");
    if (understood()) listener_.tracksRead(tracks_);
    return;
  }
  readFragment(body);
}

void Fmp4Reader::stop(std::string why) {
  // The earliest reason is kept: a specific message from readTrackFragment() is not replaced by a
  // broader one from its callers.
  if (understood()) why_ = std::move(why);
}

bool Fmp4Reader::readInit(std::span<const char> moov) {
  bool fits = true;
  const bool boxesFit =
      mp4::walk(moov, 0, [&](std::span<const char> type, std::span<const char> body, std::size_t) {
        if (isType(type, "trak")) {
          Fmp4Track track;
          Fields tkhd(child(body, "tkhd", fits));
          // Version 1 holds the creation and modification times as 64-bit values, 16 bytes
          // together, and version 0 as 32-bit ones, 8 bytes. The track id follows them; in mdhd
          // below, the timescale does.
          tkhd.skip(tkhd.versionAndFlags().first == 1 ? 16 : 8);
          track.id = tkhd.u32();
          const auto mdia = child(body, "mdia", fits);
          Fields mdhd(child(mdia, "mdhd", fits));
          mdhd.skip(mdhd.versionAndFlags().first == 1 ? 16 : 8);
          track.timescale = mdhd.u32();
          Fields hdlr(child(mdia, "hdlr", fits));
          hdlr.skip(8);
          const std::uint32_t handler = hdlr.u32();
          track.kind = handler == 0x76696465   ? Fmp4Track::Kind::kVideo  // "vide"
                       : handler == 0x736f756e ? Fmp4Track::Kind::kAudio  // "soun"
                                               : Fmp4Track::Kind::kOther;
          const auto stsd = child(child(child(mdia, "minf", fits), "stbl", fits), "stsd", fits);
          // The first sample entry's type lies at byte 12, after version and flags, the entry
          // count and the entry's size (4 bytes each). A shorter body leaves the codec at its
          // initial value.
          if (stsd.size() >= 16) std::memcpy(track.codec.data(), stsd.data() + 12, 4);
          fits = fits && tkhd.ok() && mdhd.ok() && hdlr.ok() && track.timescale > 0;
          if (fits) tracks_.push_back(track);
          return fits;
        }
        if (isType(type, "mvex")) {
          // `fits` is read after the walk has run, so a failure the visitor noted inside it
          // survives this assignment.
          fits = mp4::walk(body, 0,
                           [&](std::span<const char> mvexType, std::span<const char> trexBody,
                               std::size_t) {
                             if (!isType(mvexType, "trex")) return true;
                             Fields trex(trexBody);
                             trex.skip(4);
                             const std::uint32_t id = trex.u32();
                             trex.skip(4);  // default_sample_description_index
                             const std::uint32_t duration = trex.u32();
                             const std::uint32_t size = trex.u32();
                             const std::uint32_t flags = trex.u32();
                             for (Fmp4Track& track : tracks_) {
                               if (track.id != id) continue;
                               track.defaultDuration = duration;
                               track.defaultSize = size;
                               track.defaultFlags = flags;
                             }
                             if (!trex.ok()) fits = false;
                             return fits;
                           }) &&
                 fits;
        }
        return fits;
      });
  if (!boxesFit || !fits) {
    stop("a malformed init segment (moov)");
    return false;
  }
  // These three run parallel to tracks_, by index, and are sized once the track list is complete.
  lastDecode_.assign(tracks_.size(), 0);
  nextDecode_.assign(tracks_.size(), 0);
  seen_.assign(tracks_.size(), false);
  return true;
}

bool Fmp4Reader::readFragment(std::span<const char> moof) {
  bool ok = true;
  const bool fits =
      mp4::walk(moof, 0, [&](std::span<const char> type, std::span<const char> body, std::size_t) {
        // Each traf is reported to the listener as soon as it is read, so when a later one in the
        // same moof fails, the earlier tracks' fragments have already been delivered.
        if (isType(type, "traf")) ok = readTrackFragment(body, fragmentOffset_);
        return ok;
      });
  if (!fits) stop("a malformed movie fragment (moof)");
  return fits && ok;
}

bool Fmp4Reader::readTrackFragment(std::span<const char> traf, std::uint64_t offset) {
  bool fits = true;
  Fields tfhd(child(traf, "tfhd", fits));
  const std::uint32_t tfhdFlags = tfhd.versionAndFlags().second;
  const std::uint32_t trackId = tfhd.u32();
  const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                  [trackId](const Fmp4Track& t) { return t.id == trackId; });
  if (!tfhd.ok() || track == tracks_.end()) {
    stop(fmt::format("a fragment of track {}, which the init segment does not name", trackId));
    return false;
  }
  // The optional fields lie in the order of their flag bits, and each read moves the cursor, so
  // these lines must keep their order. A value given here takes precedence over the track's
  // default from trex.
  if (tfhdFlags & 0x1) tfhd.skip(8);  // base_data_offset
  if (tfhdFlags & 0x2) tfhd.skip(4);  // sample_description_index
  const std::uint32_t defaultDuration = tfhdFlags & 0x8 ? tfhd.u32() : track->defaultDuration;
  const std::uint32_t defaultSize = tfhdFlags & 0x10 ? tfhd.u32() : track->defaultSize;
  const std::uint32_t defaultFlags = tfhdFlags & 0x20 ? tfhd.u32() : track->defaultFlags;

  const auto index = static_cast<std::size_t>(track - tracks_.begin());
  const auto tfdtBody = child(traf, "tfdt", fits);
  std::uint64_t decodeTime = 0;
  if (tfdtBody.empty()) {
    if (!seen_[index]) {
      stop(fmt::format("a fragment of track {} without a decode time (tfdt)", trackId));
      return false;
    }
    // Without a tfdt the fragment continues where the track's previous one ended: a start of 9000
    // and 90000 ticks of samples give 99000.
    decodeTime = nextDecode_[index];
  } else {
    Fields tfdt(tfdtBody);
    const std::uint8_t version = tfdt.versionAndFlags().first;
    decodeTime = version == 1 ? tfdt.u64() : tfdt.u32();
    if (!tfdt.ok()) fits = false;
    // A 32-bit time wraps after 2^32 ticks (49.7 days at 1000 a second):
    // carried on past it.
    if (version == 0 && seen_[index]) {
      const std::uint64_t last = lastDecode_[index];
      // Takes the upper half from the last time, then adds 2^32 if the result is more than 2^31
      // behind. After 0xFFFFF000, a raw 0x400 becomes 0x100000400. After 5000, a raw 4000 stays
      // 4000 and is refused below as a step back.
      decodeTime |= last & ~std::uint64_t{0xffffffff};
      if (decodeTime + (std::uint64_t{1} << 31) < last) decodeTime += std::uint64_t{1} << 32;
    }
  }
  // Compared with the start of the previous fragment, not its predicted end: an equal time or an
  // overlap is accepted, and only a step behind that start ends the reading.
  if (seen_[index] && decodeTime < lastDecode_[index]) {
    stop(fmt::format("the decode time of track {} went back from {} to {}", trackId,
                     lastDecode_[index], decodeTime));
    return false;
  }

  samples_.clear();
  bool runsFit = true;
  // The earlier `fits` is tested last, so a misfit found while looking up tfhd or tfdt still fails
  // the fragment even when all runs are sound.
  fits = mp4::walk(traf, 0,
                   [&](std::span<const char> type, std::span<const char> body, std::size_t) {
                     if (!isType(type, "trun")) return true;
                     Fields trun(body);
                     const std::uint32_t flags = trun.versionAndFlags().second;
                     const std::uint32_t count = trun.u32();
                     if (flags & 0x1) trun.skip(4);  // data_offset
                     const bool firstFlagsGiven = (flags & 0x4) != 0;
                     const std::uint32_t firstFlags = firstFlagsGiven ? trun.u32() : 0;
                     // Each of the four flag bits in 0xf00 adds one 4-byte field to every entry:
                     // flags 0xb00 give 12 bytes, so 100 samples need 1200 bytes left in the box.
                     // The division below avoids multiplying an unchecked count.
                     const std::size_t perSample =
                         4 * static_cast<std::size_t>(std::popcount(flags & 0xf00));
                     // Every entry must fit in the box: no count is taken on trust.
                     if (!trun.ok() || (perSample > 0 && count > trun.left() / perSample) ||
                         (perSample == 0 && count > kMaxFragmentHeadBytes)) {
                       runsFit = false;
                       return false;
                     }
                     for (std::uint32_t i = 0; i < count; ++i) {
                       Fmp4Sample sample;
                       sample.duration = flags & 0x100 ? trun.u32() : defaultDuration;
                       sample.size = flags & 0x200 ? trun.u32() : defaultSize;
                       std::uint32_t sampleFlags = flags & 0x400 ? trun.u32() : defaultFlags;
                       if (i == 0 && samples_.empty() && firstFlagsGiven) sampleFlags = firstFlags;
                       if (flags & 0x800) trun.skip(4);  // composition time offset
                       sample.sync = (sampleFlags & kNonSyncSample) == 0;
                       samples_.push_back(sample);
                     }
                     runsFit = trun.ok();
                     return runsFit;
                   }) &&
         runsFit && fits;
  if (!fits) {
    stop(fmt::format("a malformed fragment of track {}", trackId));
    return false;
  }
  Fmp4Fragment fragment;
  fragment.offset = offset;
  fragment.trackId = trackId;
  // Points into tracks_, which stays as it is from here on, since startBox() refuses a second moov
  // once there are tracks.
  fragment.track = &*track;
  fragment.decodeTime = decodeTime;
  fragment.samples = samples_;
  // The track's state advances only after the whole traf has been accepted, and before the
  // listener is called.
  seen_[index] = true;
  lastDecode_[index] = decodeTime;
  nextDecode_[index] = decodeTime + fragment.duration();
  listener_.fragmentRead(fragment);
  return true;
}

}  // namespace streamrec
