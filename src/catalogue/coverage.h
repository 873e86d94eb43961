#pragma once

#include <vector>

#include "catalogue/catalogue_entry.h"

namespace streamrec {

// A span of wall-clock time.
struct Interval {
  WallTime from;
  WallTime to;
};

// The time `entries` (in the order of their start) hold video for, within
// [from, to]: each object's media from its first frame for its media length,
// less the camera's absences inside it, merged across seams where the next
// object's media begins no later than `slack` after the last one ended (the
// overlap of a new pull makes most seams overlap). An object whose media is
// unknown counts from its record's start for its record's duration.
std::vector<Interval> coveredIntervals(const std::vector<CatalogueEntry>& entries, WallTime from,
                                       WallTime to, std::chrono::milliseconds slack);

// What of [from, to] `covered` leaves out.
std::vector<Interval> gapsBetween(const std::vector<Interval>& covered, WallTime from, WallTime to);

}  // namespace streamrec
