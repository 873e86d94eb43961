#include "media/segment_media.h"

#include <algorithm>

namespace streamrec {

namespace {

std::int64_t micros(std::uint64_t ticks, std::uint32_t timescale) {
  return mediaTime(ticks, timescale).count();
}

// A video track that has had samples wins wherever it stands in the list; otherwise the first
// track with samples is used, and null means that none had.
const MediaFacts::Track* datingTrack(std::span<const MediaFacts::Track> tracks) {
  const MediaFacts::Track* first = nullptr;
  for (const MediaFacts::Track& t : tracks) {
    if (!t.any) continue;
    if (t.kind == Fmp4Track::Kind::kVideo) return &t;
    if (first == nullptr) first = &t;
  }
  return first;
}

// The first frame's instant: of the dating track, at the clock's offset.
std::optional<WallTime> firstFrameOf(std::span<const MediaFacts::Track> tracks,
                                     std::optional<std::int64_t> offsetMicros) {
  const MediaFacts::Track* track = datingTrack(tracks);
  if (track == nullptr || !offsetMicros) return std::nullopt;
  return WallTime(
      std::chrono::microseconds(*offsetMicros + micros(track->firstDecode, track->timescale)));
}

}  // namespace

void SegmentMedia::tracksRead(std::span<const Fmp4Track> tracks) {
  tracks_.clear();
  for (const Fmp4Track& t : tracks) tracks_.push_back(Track{t.id, t.kind, t.codec, t.timescale});
  fragmentsRead_.assign(tracks_.size(), 0);
  datingId_ = tracks.empty() ? 0 : tracks.front().id;
  for (const Fmp4Track& t : tracks) {
    if (t.kind == Fmp4Track::Kind::kVideo) {
      datingId_ = t.id;
      break;
    }
  }
}

void SegmentMedia::clockStep(std::uint64_t decodeTime, std::int64_t offset) {
  // Later frames that arrived less late tell the clock of the frames
  // before them too (a burst catches up, a late frame was jitter).
  std::optional<std::uint64_t> from;
  while (!levels_.empty() && levels_.back().offset >= offset) {
    from = levels_.back().from;
    levels_.pop_back();
  }
  if (!from && !levels_.empty() && offset - levels_.back().offset < kMergeMicros) return;
  levels_.push_back(Level{from.value_or(decodeTime), offset});
}

std::optional<SegmentMedia::Carry> SegmentMedia::carry() const {
  const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                  [&](const Track& t) { return t.id == datingId_ && t.any; });
  if (track == tracks_.end() || levels_.empty()) return std::nullopt;
  // The clocks as the facts date the segment: the lowest offset of each
  // stretch between absences. A step smaller than an absence is no new
  // clock: the last frames, taken late at the seam, would date the next
  // pull's repeated frames late.
  Carry carry{track->id, track->timescale, track->end, {}, 0};
  if (track->kind == Fmp4Track::Kind::kVideo && !keyframes_.empty()) {
    carry.lastKeyframe = keyframes_.back().decodeTime;
  }
  carry.clocks.push_back(Clock{levels_.front().from, levels_.front().offset});
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    if (levels_[i].offset - levels_[i - 1].offset > kAbsenceMs * 1000)
      carry.clocks.push_back(Clock{levels_[i].from, levels_[i].offset});
  }
  // Only the frames near the end are repeated: the stretches before the
  // one that holds the first of them go.
  const std::uint64_t reach = std::uint64_t{kCarriedSeconds} * track->timescale;
  const std::uint64_t oldest = track->end > reach ? track->end - reach : 0;
  std::size_t keep = 0;
  while (keep + 1 < carry.clocks.size() && carry.clocks[keep + 1].from <= oldest) ++keep;
  carry.clocks.erase(carry.clocks.begin(),
                     carry.clocks.begin() + static_cast<std::ptrdiff_t>(keep));
  return carry;
}

std::vector<MediaFacts::Absence> SegmentMedia::absencesOf(std::uint64_t end) const {
  std::vector<Absence> out;
  for (std::size_t i = 1; i < levels_.size() && levels_[i].from < end; ++i) {
    const std::int64_t late = levels_[i].offset - levels_[i - 1].offset;
    if (late > kAbsenceMs * 1000) out.push_back(Absence{levels_[i].from, late / 1000});
  }
  return out;
}

void SegmentMedia::fragmentRead(const Fmp4Fragment& fragment) {
  const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                  [&](const Track& t) { return t.id == fragment.trackId; });
  if (track == tracks_.end() || fragment.samples.empty()) return;
  if (!firstFragment_ || fragment.offset != lastFragment_) mark(fragment.offset);
  if (!firstFragment_) firstFragment_ = fragment.offset;
  lastFragment_ = fragment.offset;

  const std::int64_t arrival =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival_.time_since_epoch()).count();
  std::int64_t offset = arrival - micros(fragment.decodeTime, track->timescale);
  if (track->id == datingId_) {
    // A frame the segment before read live: dated as it was then.
    if (carry_ && carry_->trackId == track->id && carry_->timescale == track->timescale &&
        fragment.decodeTime < carry_->end && fragment.decodeTime >= carry_->lastKeyframe &&
        carry_->end - fragment.decodeTime <= std::uint64_t{kCarriedSeconds} * track->timescale) {
      // The clock of the last stretch that began at or before it.
      const auto after =
          std::upper_bound(carry_->clocks.begin(), carry_->clocks.end(), fragment.decodeTime,
                           [](std::uint64_t t, const Clock& c) { return t < c.from; });
      const Clock& clock = after == carry_->clocks.begin() ? *after : *std::prev(after);
      offset = std::min(offset, clock.offsetMicros);
    }
    clockStep(fragment.decodeTime, offset);
  }
  offsetMicros_ = std::min(offsetMicros_.value_or(offset), offset);

  if (track->kind == Fmp4Track::Kind::kVideo) {
    // More than two frames missing: the camera was away.
    if (track->any && fragment.decodeTime > track->end &&
        fragment.decodeTime - track->end > 2 * std::uint64_t{track->lastDuration}) {
      jumps_.push_back(Jump{track->end, fragment.decodeTime});
    }
    // A pull's first keyframe comes after the sound of its instant (the
    // media server sends that first): a read from it starts at the
    // object's first fragment, so that the sound is played too.
    if (fragment.startsWithSync()) {
      const bool first = keyframes_.empty() && !videoBefore_ && firstFragment_;
      keyframes_.push_back(
          Keyframe{fragment.decodeTime, first ? *firstFragment_ : fragment.offset});
    }
    videoBefore_ = true;
  }
  if (!track->any) track->firstDecode = fragment.decodeTime;
  std::uint32_t& read = fragmentsRead_[static_cast<std::size_t>(track - tracks_.begin())];
  if (++read == 2 && fragment.decodeTime < track->end) {
    track->firstOverlap = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(track->end - fragment.decodeTime, UINT32_MAX));
  }
  track->any = true;
  track->end = fragment.decodeTime + fragment.duration();
  track->lastDuration = fragment.samples.back().duration;
  track->lastDecode = track->end - track->lastDuration;
}

const MediaFacts::Track* MediaFacts::dating() const {
  return datingTrack(tracks);
}

std::optional<std::int64_t> MediaFacts::mediaDurationMs() const {
  const Track* track = dating();
  if (track == nullptr || !known()) return std::nullopt;
  return micros(track->end - track->firstDecode, track->timescale) / 1000;
}

std::optional<WallTime> MediaFacts::wallAt(std::uint64_t decode) const {
  const Track* track = dating();
  if (track == nullptr || !known() || !firstFrameAt) return std::nullopt;
  std::int64_t away = 0;
  for (const Absence& a : absences) {
    if (a.at <= decode) away += a.wallMs;
  }
  return *firstFrameAt +
         mediaTime(decode - std::min(decode, track->firstDecode), track->timescale) +
         std::chrono::milliseconds(away);
}

std::uint64_t MediaFacts::decodeAt(WallTime at) const {
  const Track* track = dating();
  if (track == nullptr || !known() || !firstFrameAt) return 0;
  const WallTime first = *firstFrameAt;
  const auto ticks = [&](std::chrono::microseconds since) {
    const double t = std::max(0.0, std::chrono::duration<double>(since).count());
    return track->firstDecode + static_cast<std::uint64_t>(t * track->timescale);
  };
  std::chrono::microseconds away{0};
  for (const Absence& a : absences) {
    const WallTime before =
        first + mediaTime(a.at - std::min(a.at, track->firstDecode), track->timescale) + away;
    if (at < before) break;
    away += std::chrono::milliseconds(a.wallMs);
    if (at < before + std::chrono::milliseconds(a.wallMs)) return a.at;
  }
  return ticks(std::chrono::duration_cast<std::chrono::microseconds>(at - first - away));
}

void SegmentMedia::mark(std::uint64_t offset) {
  Mark m{offset, keyframes_.size(), jumps_.size(), offsetMicros_, markTracks_.size()};
  for (const Track& t : tracks_) {
    markTracks_.push_back(MarkTrack{t.firstDecode, t.end, t.lastDuration, t.firstOverlap, t.any});
  }
  marks_.push_back(m);
}

void SegmentMedia::storedAtLeast(std::uint64_t bytes) {
  // The last mark at or before `bytes` stays: an object that ends a little
  // past it ends in the fragment that begins there.
  std::size_t drop = 0;
  while (drop + 1 < marks_.size() && marks_[drop + 1].offset <= bytes) ++drop;
  if (drop == 0) return;
  const std::size_t tracksDropped = marks_[drop].tracksAt - marks_.front().tracksAt;
  marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(drop));
  markTracks_.erase(markTracks_.begin(),
                    markTracks_.begin() + static_cast<std::ptrdiff_t>(tracksDropped));
  const std::size_t base = marks_.front().tracksAt;
  for (Mark& m : marks_) m.tracksAt -= base;
}

MediaFacts SegmentMedia::facts(const Fmp4Reader& reader, std::uint64_t storedBytes) const {
  MediaFacts facts;
  facts.unknownWhy = reader.understood() ? std::string() : reader.why();
  if (!facts.unknownWhy.empty()) return facts;
  facts.initBytes = firstFragment_.value_or(reader.bytesFed());
  facts.initDigest = reader.initDigest();
  // Every fragment read when the last one is whole within the stored bytes;
  // else those before the last fragment that begins within them (the one
  // the end cuts, or the first past it).
  const bool allWhole = reader.mediaDataEnd() > lastFragment_ &&
                        reader.mediaDataEnd() <= storedBytes && !marks_.empty();
  std::optional<std::int64_t> offsetMicros = offsetMicros_;
  facts.tracks = tracks_;
  if (allWhole || marks_.empty()) {
    facts.keyframes = keyframes_;
    facts.jumps = jumps_;
    facts.absences = absencesOf(std::numeric_limits<std::uint64_t>::max());
  } else {
    auto at = std::upper_bound(marks_.begin(), marks_.end(), storedBytes,
                               [](std::uint64_t bytes, const Mark& m) { return bytes < m.offset; });
    // Before the first mark kept: no fragment is whole (facts() is never
    // asked of less than storedAtLeast() said).
    const Mark& m = at == marks_.begin() ? marks_.front() : *std::prev(at);
    const bool none = at == marks_.begin() && storedBytes < m.offset;
    offsetMicros = none ? std::nullopt : m.offsetMicros;
    for (std::size_t i = 0; i < facts.tracks.size(); ++i) {
      const MarkTrack& t = markTracks_[m.tracksAt + i];
      Track& out = facts.tracks[i];
      out.firstDecode = t.firstDecode;
      out.end = t.end;
      out.lastDuration = t.lastDuration;
      out.firstOverlap = t.firstOverlap;
      out.lastDecode = t.end - t.lastDuration;
      out.any = t.any && !none;
    }
    facts.keyframes.assign(keyframes_.begin(),
                           keyframes_.begin() + static_cast<std::ptrdiff_t>(m.keyframes));
    facts.jumps.assign(jumps_.begin(), jumps_.begin() + static_cast<std::ptrdiff_t>(m.jumps));
    const auto dating = std::find_if(facts.tracks.begin(), facts.tracks.end(),
                                     [&](const Track& t) { return t.id == datingId_; });
    if (dating != facts.tracks.end() && dating->any) facts.absences = absencesOf(dating->end);
  }
  facts.firstFrameAt = firstFrameOf(facts.tracks, offsetMicros);
  if (!facts.firstFrameAt) {
    facts.unknownWhy = reader.tracks().empty() ? "no init segment" : "no fragment";
    facts.tracks.clear();
    facts.keyframes.clear();
    facts.jumps.clear();
    facts.absences.clear();
    return facts;
  }
  return facts;
}

std::optional<WallTime> SegmentMedia::firstFrameAt() const {
  return firstFrameOf(tracks_, offsetMicros_);
}

}  // namespace streamrec
