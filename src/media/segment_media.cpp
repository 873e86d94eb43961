/*
 * Fragments reported by an Fmp4Reader become per-track time spans, keyframe places, jumps in the
 * video and an estimate of when the first frame was made. The estimate ties media time to the wall
 * clock by the smallest difference seen between arrival and decode time. facts() combines this
 * with the reader's state: a body the reader gave up on yields only the reason.
 */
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

}  // namespace

void SegmentMedia::tracksRead(std::span<const Fmp4Track> tracks) {
  tracks_.clear();
  for (const Fmp4Track& t : tracks) tracks_.push_back(Track{t.id, t.kind, t.codec, t.timescale});
}

void SegmentMedia::fragmentRead(const Fmp4Fragment& fragment) {
  const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                  [&](const Track& t) { return t.id == fragment.trackId; });
  if (track == tracks_.end() || fragment.samples.empty()) return;
  if (!firstFragment_) firstFragment_ = fragment.offset;

  const std::int64_t arrival =
      std::chrono::duration_cast<std::chrono::microseconds>(arrival_.time_since_epoch()).count();
  const std::int64_t offset = arrival - micros(fragment.decodeTime, track->timescale);
  // Delay can only enlarge the difference, so the smallest is the closest. Decode times of 0 s and
  // 2 s arriving at 10.4 s and 12.1 s give 10.4 and 10.1; 10.1 is kept.
  offsetMicros_ = std::min(offsetMicros_.value_or(offset), offset);

  if (track->kind == Fmp4Track::Kind::kVideo) {
    // More than two frames missing: the camera was away.
    if (track->any && fragment.decodeTime > track->end &&
        fragment.decodeTime - track->end > 2 * std::uint64_t{track->lastDuration}) {
      // After an end of 90000 with a last sample of 3000 ticks, a start at 96000 is no jump, but
      // 96001 is.
      jumps_.push_back(Jump{track->end, fragment.decodeTime});
    }
    if (fragment.startsWithSync())
      keyframes_.push_back(Keyframe{fragment.decodeTime, fragment.offset});
  }
  // Updated only now, because the jump test above needs the previous fragment's end and last
  // duration.
  if (!track->any) track->firstDecode = fragment.decodeTime;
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

MediaFacts SegmentMedia::facts(const Fmp4Reader& reader) const {
  MediaFacts facts;
  facts.unknownWhy = reader.understood() ? std::string() : reader.why();
  if (!facts.unknownWhy.empty()) return facts;
  // Everything before the first fragment counts as init; without a fragment, that is all bytes
  // fed.
  facts.initBytes = firstFragment_.value_or(reader.bytesFed());
  facts.firstFrameAt = firstFrameAt();
  if (!facts.firstFrameAt) {
    facts.unknownWhy = reader.tracks().empty() ? "no init segment" : "no fragment";
    return facts;
  }
  facts.tracks = tracks_;
  facts.keyframes = keyframes_;
  facts.jumps = jumps_;
  return facts;
}

std::optional<WallTime> SegmentMedia::firstFrameAt() const {
  const Track* track = datingTrack(tracks_);
  if (track == nullptr || !offsetMicros_) return std::nullopt;
  return WallTime(
      std::chrono::microseconds(*offsetMicros_ + micros(track->firstDecode, track->timescale)));
}

}  // namespace streamrec
