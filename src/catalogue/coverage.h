#pragma once

#include <vector>

#include "catalogue/catalogue_entry.h"

namespace streamrec {

// A span of wall-clock time.
struct Interval {
  WallTime from;
  WallTime to;
};

// What an entry holds of the span [from, to), by the one rule every route
// asks: video when its media is known and overlaps the span (from its first
// frame for its media length); unreadable when its media is unknown (the
// recorder could not read the body, or the entry itself cannot be parsed)
// and its record's wall span overlaps the span: such an object is neither
// covered nor played, and an answer that meets one says so.
enum class Holds { kNothing, kVideo, kUnreadable };
Holds holdsIn(const CatalogueEntry& entry, WallTime from, WallTime to);

// Where an entry lies on the wall clock: its media's span when known, else
// its record's (from its start for its duration).
Interval wallSpan(const CatalogueEntry& entry);

// The time `entries` (in the order of their start) hold video for, within
// [from, to]: each object's media from its first frame for its media length,
// less the camera's absences inside it, merged across seams where the next
// object's media begins no later than `slack` after the last one ended (the
// overlap of a new pull makes most seams overlap). An object whose media is
// unknown covers nothing.
std::vector<Interval> coveredIntervals(const std::vector<CatalogueEntry>& entries, WallTime from,
                                       WallTime to, std::chrono::milliseconds slack);

// What of [from, to] `covered` leaves out.
std::vector<Interval> gapsBetween(const std::vector<Interval>& covered, WallTime from, WallTime to);

}  // namespace streamrec
