#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clients/backend_client.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "media/segment_media.h"

namespace streamrec {

// One segment object as the catalogue keeps it: its stream, the clip record's
// members (with the record's meaning: "startAt" is the segment's start,
// "durationSec" its wall-clock length) and what the object really holds,
// under "media":
//   "known"          false when the recorder could not read the body
//                    ("unknown" then says why, and nothing else follows)
//   "firstFrameAt"   the first frame's wall-clock instant (the record's
//                    time format), "mediaDurationMs" the media's length
//   "initBytes"      bytes of the init segment: where the first fragment begins
//   "tracks"         [{"id","kind","codec","timescale","firstDecode",
//                    "lastDecode","end"}], times in the track's timescale,
//                    and "firstOverlap" where the track's second fragment
//                    began inside its first (MediaFacts::Track)
//   "keyframes"      [[decode time, byte offset of its fragment], ...] (video)
//   "jumps"          [[from, to], ...]: the camera away inside the segment,
//                    its media time jumping
//   "absences"       [[decode time, ms], ...]: the camera away while its
//                    media time ran on: the frames from that decode time (of
//                    the dating track) on came that much later
struct CatalogueEntry {
  std::string stream;
  ClipRecord record;
  MediaFacts media;

  // The wall-clock span the object's media covers: from its first frame
  // for its media length and its absences; none when its media is unknown.
  std::optional<WallTime> mediaStart() const { return media.firstFrameAt; }
  std::optional<WallTime> mediaEnd() const;
};

std::string encodeCatalogueEntry(const CatalogueEntry& entry);
// None when `body` is not an entry this service wrote.
std::optional<CatalogueEntry> decodeCatalogueEntry(std::string_view body);
// The same, of an entry already parsed (one of an hour's index).
std::optional<CatalogueEntry> decodeCatalogueEntry(const JsonValue& value);

}  // namespace streamrec
