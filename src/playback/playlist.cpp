#include "playback/playlist.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "catalogue/coverage.h"
#include "playback/timeline.h"

namespace streamrec {

namespace {

// One media segment: a byte range of an object and what it holds.
struct Segment {
  const CatalogueEntry* entry = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  double seconds = 0;
  WallTime at{};               // its first frame's wall instant
  bool discontinuity = false;  // the media time does not follow on from the one before
  bool dated = false;          // EXT-X-PROGRAM-DATE-TIME before it
  std::int64_t shift = 0;      // its object's, onto the playlist's timeline
};

// Where one object's part of the playlist begins and ends: keyframe
// indexes, and where its last segment ends (bytes, decode time).
struct Part {
  const CatalogueEntry* entry = nullptr;
  std::size_t first = 0;
  std::size_t last = 0;  // one past the last keyframe that begins a segment
  std::uint64_t endOffset = 0;
  std::uint64_t endDecode = 0;
  bool followsOn = false;  // the part after it goes on in media time
  std::int64_t shift = 0;  // onto the playlist's timeline (ObjectTimeline)
  bool newTimeline = false;
};

bool sameInit(const CatalogueEntry& a, const CatalogueEntry& b) {
  return !a.media.initDigest.empty() && a.media.initDigest == b.media.initDigest &&
         a.media.initBytes == b.media.initBytes;
}

// How far apart two objects may date one frame and still hold the same
// one: a new pull's repeats are dated as the object before dated them.
constexpr std::chrono::milliseconds kSameFrameSlack{500};

// Two decode times of one 32-bit clock, the one of a later object read
// after the clock wrapped (each object's times are carried from its own
// first): the same time when they differ by a whole number of wraps.
bool sameClockTime(std::uint64_t a, std::uint64_t b) {
  return a % kDecodeTimeWrap == b % kDecodeTimeWrap;
}

// How far apart two decode times of one 32-bit clock lie, across a wrap.
std::uint64_t clockDistance(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = (a - b) % kDecodeTimeWrap;
  return std::min(d, kDecodeTimeWrap - d);
}

// The keyframe index of `media` that is `next`'s first keyframe: the same
// decode time, dated at the same wall instant (a source whose clock starts
// again at every pull repeats decode times, not frames).
std::optional<std::size_t> heldKeyframe(const MediaFacts& media, const MediaFacts& next) {
  const MediaFacts::Keyframe& first = next.keyframes.front();
  const auto nextAt = next.wallAt(first.decodeTime);
  for (std::size_t k = 0; k < media.keyframes.size(); ++k) {
    if (!sameClockTime(media.keyframes[k].decodeTime, first.decodeTime)) continue;
    const auto at = media.wallAt(media.keyframes[k].decodeTime);
    if (at && nextAt && std::chrono::abs(*at - *nextAt) <= kSameFrameSlack) return k;
  }
  return std::nullopt;
}

// Whether every time of `part`'s object fits a 32-bit decode time field
// on the timeline (the media server's are 32-bit) and none lies before 0.
bool fitsTimeline(const Part& part) {
  const ObjectTimeline timeline(part.entry->media, part.shift);
  return std::all_of(part.entry->media.tracks.begin(), part.entry->media.tracks.end(),
                     [&](const MediaFacts::Track& t) {
                       return timeline.at(t.id, t.firstDecode, true) >= 0 &&
                              timeline.at(t.id, t.end) < static_cast<std::int64_t>(kDecodeTimeWrap);
                     });
}

// Where each part lies on one timeline (ObjectTimeline), in its dating
// track's ticks: the first from kTimelineStart, each later one where the
// one before it ends (one that goes on in media time joins it at the frame
// they share; any other begins where the last frame before it ended), so
// that the times go on with no gap and no jump: across a gap, an absence
// or a media server restart the players tried (Chromium, ffmpeg, VLC) then
// play every frame. Where a time would not fit, a new timeline starts,
// from kTimelineStart again.
void placeOnTimeline(std::vector<Part>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    const MediaFacts& media = part.entry->media;
    const MediaFacts::Track& dating = *media.dating();
    const std::int64_t unshifted = ObjectTimeline(media, 0).keyframeAt(part.first);
    const std::int64_t start = std::int64_t{kTimelineStart.count()} * dating.timescale - unshifted;
    part.shift = start;
    if (i == 0) continue;
    const Part& before = parts[i - 1];
    const MediaFacts& was = before.entry->media;
    const std::int64_t end =
        ObjectTimeline(was, before.shift).at(was.dating()->id, before.endDecode);
    // In this part's ticks, where the part before has others.
    part.shift =
        std::llround(static_cast<double>(end) * dating.timescale / was.dating()->timescale) -
        unshifted;
    if (!fitsTimeline(part)) {
      part.shift = start;
      part.newTimeline = true;
    }
  }
}

}  // namespace

std::string buildPlaylist(const std::vector<CatalogueEntry>& entries, const PlaylistSpan& span,
                          const PlaylistUri& uriOf) {
  // The objects that can be played from a keyframe.
  std::vector<const CatalogueEntry*> playable;
  for (const CatalogueEntry& e : entries) {
    const MediaFacts::Track* dating = e.media.dating();
    if (e.media.known() && dating != nullptr && dating->kind == Fmp4Track::Kind::kVideo &&
        !e.media.keyframes.empty() && dating->timescale > 0) {
      playable.push_back(&e);
    }
  }
  std::vector<Part> parts;
  for (std::size_t i = 0; i < playable.size(); ++i) {
    const CatalogueEntry& e = *playable[i];
    const MediaFacts& media = e.media;
    Part part{&e,
              0,
              media.keyframes.size(),
              static_cast<std::uint64_t>(e.record.sizeBytes),
              media.dating()->end,
              false};
    if (parts.empty()) {
      const std::uint64_t start = media.decodeAt(span.from);
      for (std::size_t k = 0; k < media.keyframes.size(); ++k) {
        if (media.keyframes[k].decodeTime <= start) part.first = k;
      }
    }
    // The span's end (not itself in it): the segment that holds the
    // instant before it is the last.
    if (span.to < wallSpan(e).to) {
      const std::uint64_t end = media.decodeAt(span.to);
      std::size_t k = part.first + 1;
      while (k < part.last && media.keyframes[k].decodeTime < end) ++k;
      if (k < part.last) {
        part.last = k;
        part.endOffset = media.keyframes[k].offset;
        part.endDecode = media.keyframes[k].decodeTime;
      }
    }
    // The next object goes on from a keyframe this one holds (a new pull
    // repeats its cached group of pictures): this one ends there.
    if (i + 1 < playable.size() && sameInit(e, *playable[i + 1])) {
      const MediaFacts& next = playable[i + 1]->media;
      const std::uint64_t nextFirst = next.keyframes.front().decodeTime;
      if (const auto k = heldKeyframe(media, next); k && *k == part.first) {
        // The next one repeats this one from its first keyframe on (a pull
        // opened while the camera was away got the cached group of
        // pictures): it holds all this one does, and this one goes out.
        part.last = part.first;
      } else if (k && *k > part.first && *k <= part.last) {
        part.last = *k;
        part.endOffset = media.keyframes[*k].offset;
        part.endDecode = media.keyframes[*k].decodeTime;
        part.followsOn = true;
      } else {
        // Or it begins where this one ended, within a frame, in media
        // time and on the wall clock.
        const MediaFacts::Track* dating = media.dating();
        const auto slack =
            static_cast<std::uint64_t>(std::max<std::uint32_t>(dating->lastDuration, 1));
        const auto endAt = media.wallAt(part.endDecode);
        const auto nextAt = next.wallAt(nextFirst);
        part.followsOn = clockDistance(nextFirst, part.endDecode) <= slack && endAt && nextAt &&
                         std::chrono::abs(*endAt - *nextAt) <= kSameFrameSlack;
      }
    }
    if (part.first < part.last) parts.push_back(part);
    if (span.to < wallSpan(e).to) break;
  }

  if (span.oneTimeline) placeOnTimeline(parts);

  std::vector<Segment> segments;
  bool followedOn = false;
  for (const Part& part : parts) {
    const MediaFacts& media = part.entry->media;
    const std::uint32_t timescale = media.dating()->timescale;
    const auto& keyframes = media.keyframes;
    // Keyframes that begin a segment whatever its length: the first after
    // each absence.
    std::vector<bool> forced(keyframes.size(), false);
    for (const MediaFacts::Absence& a : media.absences) {
      for (std::size_t k = 0; k < keyframes.size(); ++k) {
        if (keyframes[k].decodeTime >= a.at) {
          forced[k] = true;
          break;
        }
      }
    }
    for (std::size_t k = part.first; k < part.last;) {
      std::size_t next = k + 1;
      while (next < part.last && !forced[next] &&
             static_cast<double>(keyframes[next].decodeTime - keyframes[k].decodeTime) <
                 kSegmentSeconds * timescale) {
        ++next;
      }
      const std::uint64_t endOffset = next < part.last ? keyframes[next].offset : part.endOffset;
      const std::uint64_t endDecode =
          next < part.last ? keyframes[next].decodeTime : part.endDecode;
      Segment s;
      s.entry = part.entry;
      s.offset = keyframes[k].offset;
      s.length = endOffset > s.offset ? endOffset - s.offset : 0;
      s.seconds =
          static_cast<double>(endDecode - std::min(endDecode, keyframes[k].decodeTime)) / timescale;
      s.at = media.wallAt(keyframes[k].decodeTime).value_or(WallTime{});
      const bool firstOfPart = k == part.first;
      s.shift = part.shift;
      // On one timeline the times go on everywhere but where a new one
      // starts; in the bytes as stored they jump where the media time
      // does not follow on.
      s.discontinuity = span.oneTimeline
                            ? firstOfPart && part.newTimeline
                            : (firstOfPart && !segments.empty() && !followedOn) || forced[k];
      // On one timeline: from where its first frame goes out to where the
      // next segment's does (the samples after a first fragment that shared
      // its time go out later).
      if (span.oneTimeline) {
        const ObjectTimeline unshifted(media, 0);
        const std::int64_t end = next < part.last ? unshifted.keyframeAt(next)
                                                  : unshifted.at(media.dating()->id, endDecode);
        s.seconds = static_cast<double>(end - unshifted.keyframeAt(k)) / timescale;
      }
      s.dated = firstOfPart || s.discontinuity;
      if (s.length > 0) segments.push_back(s);
      k = next;
    }
    followedOn = part.followsOn;
  }
  if (segments.empty()) return {};

  double longest = 0;
  for (const Segment& s : segments) longest = std::max(longest, s.seconds);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  out +=
      fmt::format("#EXT-X-TARGETDURATION:{}\n", std::max<long>(1, std::lround(std::ceil(longest))));
  out += "#EXT-X-MEDIA-SEQUENCE:0\n";
  out += span.event ? "#EXT-X-PLAYLIST-TYPE:EVENT\n" : "#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  const CatalogueEntry* mapOf = nullptr;
  const CatalogueEntry* uriFor = nullptr;
  std::string uri;
  for (const Segment& s : segments) {
    if (s.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
    if (uriFor != s.entry) {
      uriFor = s.entry;
      uri = uriOf(*s.entry, s.shift);
    }
    if (mapOf == nullptr || !sameInit(*mapOf, *s.entry)) {
      mapOf = s.entry;
      out +=
          fmt::format("#EXT-X-MAP:URI=\"{}\",BYTERANGE=\"{}@0\"\n", uri, s.entry->media.initBytes);
    }
    if (s.dated) out += fmt::format("#EXT-X-PROGRAM-DATE-TIME:{}\n", formatTimeUtcMillis(s.at));
    out += fmt::format("#EXTINF:{:.3f},\n#EXT-X-BYTERANGE:{}@{}\n{}\n", s.seconds, s.length,
                       s.offset, uri);
  }
  if (!span.event) out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace streamrec
