/*
 * Turns catalogue entries into the stretches of time that have video, and those into the gaps
 * between them. Each object yields spans from its media times, or from the record's start and
 * duration when its media is unknown; the spans are then sorted, clipped to the window and merged.
 */
#include "catalogue/coverage.h"

#include <algorithm>

namespace streamrec {

namespace {

// One object's covered spans, in order.
void addObject(const CatalogueEntry& entry, std::vector<Interval>& out) {
  const MediaFacts& media = entry.media;
  const MediaFacts::Track* track = media.dating();
  if (!media.known() || !media.firstFrameAt || track == nullptr) {
    out.push_back({entry.record.startAt,
                   entry.record.startAt + std::chrono::seconds(entry.record.durationSec)});
    return;
  }
  const WallTime first = *media.firstFrameAt;
  const auto at = [&](std::uint64_t decode) {
    // A decode time before the track's first counts as the first, since the unsigned subtraction
    // would otherwise wrap.
    return first + mediaTime(decode - std::min(decode, track->firstDecode), track->timescale);
  };
  WallTime from = first;
  if (track->kind == Fmp4Track::Kind::kVideo) {
    for (const MediaFacts::Jump& jump : media.jumps) {
      // A jump splits the object: the span ends where the camera left and the next begins where it
      // returned.
      out.push_back({from, at(jump.from)});
      from = at(jump.to);
    }
  }
  out.push_back({from, at(track->end)});
}

}  // namespace

std::vector<Interval> coveredIntervals(const std::vector<CatalogueEntry>& entries, WallTime from,
                                       WallTime to, std::chrono::milliseconds slack) {
  std::vector<Interval> spans;
  for (const CatalogueEntry& entry : entries) addObject(entry, spans);
  std::sort(spans.begin(), spans.end(),
            [](const Interval& a, const Interval& b) { return a.from < b.from; });
  std::vector<Interval> merged;
  for (Interval span : spans) {
    span.from = std::max(span.from, from);
    span.to = std::min(span.to, to);
    if (span.to <= span.from) continue;
    // Sorting lets each span be compared with the last merged one only. With 500 ms of slack, 0-10
    // s and 10.3-20 s become 0-20 s.
    if (!merged.empty() && span.from <= merged.back().to + slack) {
      merged.back().to = std::max(merged.back().to, span.to);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Expects spans sorted and clipped to the same window, as coveredIntervals returns them. For 0-60
// s, covered 10-20 and 30-60 leave 0-10 and 20-30.
std::vector<Interval> gapsBetween(const std::vector<Interval>& covered, WallTime from,
                                  WallTime to) {
  std::vector<Interval> gaps;
  WallTime at = from;
  for (const Interval& span : covered) {
    if (span.from > at) gaps.push_back({at, span.from});
    at = std::max(at, span.to);
  }
  if (at < to) gaps.push_back({at, to});
  return gaps;
}

}  // namespace streamrec
