#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue_entry.h"

namespace streamrec {

// An HLS playlist (version 7, fragmented MP4) of a stream's stored objects
// over a span, made from their catalogue entries alone: no object is read.
//
// Each object is named once by `uriOf` (its byte ranges share the URI). An
// EXT-X-MAP names the byte range of an object's init segment, again only
// where the init segment changes (its digest; an entry without one is a
// change). Media segments are byte ranges of an object from one keyframe's
// fragment to a later one's, about kSegmentSeconds long and never more
// than the object; an absence inside an object (the camera away while its
// media time ran on) begins a segment. EXT-X-PROGRAM-DATE-TIME (the wall
// instant of the segment's first frame, UTC, in milliseconds) opens every
// object and follows every EXT-X-DISCONTINUITY, which stands where the media
// time does not follow on: a gap between objects, a media server restart
// (its init segment registered anew), a clock that jumped or wrapped, an
// absence. At a seam every video frame appears once: when the earlier
// object holds the later one's first keyframe, its ranges end where that
// keyframe's fragment begins.
//
// `event`: the span reaches the present: an EVENT playlist, without
// EXT-X-ENDLIST, that a player reloads as objects are stored.
//
// `oneTimeline`: the links' server writes each object's times on one
// timeline (ObjectTimeline, PLAYBACK_LINKS=service, with each object's
// shift in its URI): the objects join end to end, their times go on
// across every gap, absence, restart and wrap (the wall clock told by
// EXT-X-PROGRAM-DATE-TIME alone), and EXT-X-DISCONTINUITY stands only
// where a new timeline starts (a time that would not fit 32 bits).
struct PlaylistSpan {
  WallTime from;
  WallTime to;
  bool event = false;
  bool oneTimeline = false;
};

// The URI of an object's byte ranges, and of its init segment's: `shift`
// puts its decode times on the playlist's timeline (ObjectTimeline), for a
// server that writes them so.
using PlaylistUri = std::function<std::string(const CatalogueEntry&, std::int64_t shift)>;

// `entries`: the span's objects that hold video (holdsIn), in the order of
// their start. Empty text when none has a keyframe in the span.
std::string buildPlaylist(const std::vector<CatalogueEntry>& entries, const PlaylistSpan& span,
                          const PlaylistUri& uriOf);

// How long a media segment is made: from a keyframe to the first keyframe
// at least this long after it.
inline constexpr double kSegmentSeconds = 4.0;

// Where a playlist's timeline starts: its first keyframe's time, late
// enough that the sound before it lies after 0.
inline constexpr std::chrono::seconds kTimelineStart{10};

}  // namespace streamrec
