#include "catalogue/coverage.h"

#include <algorithm>

namespace streamrec {

namespace {

using namespace std::chrono_literals;

bool knownVideo(const CatalogueEntry& entry) {
  return entry.media.known() && entry.media.dating() != nullptr;
}

// One object's covered spans, in order.
void addObject(const CatalogueEntry& entry, std::vector<Interval>& out) {
  const MediaFacts& media = entry.media;
  const MediaFacts::Track* track = media.dating();
  if (!knownVideo(entry)) return;
  // Where the frames stop: the media time jumps over missing frames (video)
  // or runs on while none arrive (an absence), each as a span left out.
  struct Hole {
    std::uint64_t from;  // the decode time the frames before it end at
    std::uint64_t to;    // ... and where the next ones begin
    std::chrono::milliseconds away{};
  };
  std::vector<Hole> holes;
  if (track->kind == Fmp4Track::Kind::kVideo) {
    for (const MediaFacts::Jump& jump : media.jumps) holes.push_back({jump.from, jump.to});
  }
  for (const MediaFacts::Absence& a : media.absences) {
    holes.push_back({a.at, a.at, std::chrono::milliseconds(a.wallMs)});
  }
  std::sort(holes.begin(), holes.end(),
            [](const Hole& a, const Hole& b) { return a.from < b.from; });
  const auto at = [&](std::uint64_t decode) { return media.wallAt(decode).value_or(WallTime{}); };
  WallTime from = media.firstFrameAt.value_or(WallTime{});
  for (const Hole& hole : holes) {
    // Just before the hole: the frames up to it, not the absence it begins.
    out.push_back({from, at(hole.from) - hole.away});
    from = at(hole.to);
  }
  out.push_back({from, at(track->end)});
}

}  // namespace

Interval wallSpan(const CatalogueEntry& entry) {
  const auto start = entry.mediaStart();
  const auto end = entry.mediaEnd();
  if (knownVideo(entry) && start && end) return {*start, *end};
  const WallTime recorded = entry.record.startAt;
  return {recorded, recorded + std::max<std::chrono::milliseconds>(
                                   std::chrono::seconds(entry.record.durationSec), 1ms)};
}

Holds holdsIn(const CatalogueEntry& entry, WallTime from, WallTime to) {
  const Interval span = wallSpan(entry);
  if (span.to <= from || span.from >= to) return Holds::kNothing;
  return knownVideo(entry) ? Holds::kVideo : Holds::kUnreadable;
}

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
