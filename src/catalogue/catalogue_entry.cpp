/*
 * Writes a catalogue entry as JSON and reads it back. Encoding adds the stream, the start in
 * milliseconds and the object built by mediaJson to the clip record's members; decoding checks the
 * members outside the media first, then lets readMedia fill in the rest. The two directions agree
 * only through the member names spelled out in each, so a change to one must be matched in the
 * other. A required member that is missing or of the wrong type rejects the whole entry.
 */
#include "catalogue/catalogue_entry.h"

#include <fmt/format.h>

#include "json/json_value.h"
#include "util/time_format.h"

namespace streamrec {

namespace {

// These names are stored, so a renamed one would make kindOf read entries already written as
// kOther.
std::string_view kindName(Fmp4Track::Kind kind) {
  switch (kind) {
    case Fmp4Track::Kind::kVideo:
      return "video";
    case Fmp4Track::Kind::kAudio:
      return "audio";
    case Fmp4Track::Kind::kOther:
      break;
  }
  return "other";
}

Fmp4Track::Kind kindOf(std::string_view name) {
  if (name == "video") return Fmp4Track::Kind::kVideo;
  if (name == "audio") return Fmp4Track::Kind::kAudio;
  return Fmp4Track::Kind::kOther;
}

std::string mediaJson(const MediaFacts& media) {
  JsonWriter out;
  out.beginObject().key("known").boolean(media.known());
  // Without a first frame the times below have nothing to start from, and the optional is
  // dereferenced there, so only a reason is written, "no frame" when none was given.
  if (!media.known() || !media.firstFrameAt) {
    out.key("unknown").string(media.unknownWhy.empty() ? "no frame" : media.unknownWhy);
    return out.endObject().take();
  }
  out.key("firstFrameAt").string(formatTime(*media.firstFrameAt));
  out.key("firstFrameAtMs").integer(unixMilliseconds(*media.firstFrameAt));
  out.key("mediaDurationMs").integer(media.mediaDurationMs().value_or(0));
  out.key("initBytes").integer(static_cast<std::int64_t>(media.initBytes));
  if (!media.initDigest.empty()) out.key("initDigest").string(media.initDigest);
  out.key("tracks").beginArray();
  for (const MediaFacts::Track& t : media.tracks) {
    // A track whose any is false is left out, which is why readMedia can set any on each track it
    // reads.
    if (!t.any) continue;
    out.beginObject()
        .key("id")
        .integer(t.id)
        .key("kind")
        .string(kindName(t.kind))
        .key("codec")
        .string(t.codecName())
        .key("timescale")
        .integer(t.timescale)
        .key("firstDecode")
        .integer(static_cast<std::int64_t>(t.firstDecode))
        .key("lastDecode")
        .integer(static_cast<std::int64_t>(t.lastDecode))
        .key("end")
        .integer(static_cast<std::int64_t>(t.end));
    if (t.firstOverlap > 0) out.key("firstOverlap").integer(t.firstOverlap);
    out.endObject();
  }
  // The keyframes and jumps arrays are written even when empty, because readMedia refuses known
  // media that lacks either.
  out.endArray().key("keyframes").beginArray();
  for (const MediaFacts::Keyframe& k : media.keyframes) {
    out.beginArray()
        .integer(static_cast<std::int64_t>(k.decodeTime))
        .integer(static_cast<std::int64_t>(k.offset))
        .endArray();
  }
  out.endArray().key("jumps").beginArray();
  for (const MediaFacts::Jump& j : media.jumps) {
    out.beginArray()
        .integer(static_cast<std::int64_t>(j.from))
        .integer(static_cast<std::int64_t>(j.to))
        .endArray();
  }
  out.endArray().key("absences").beginArray();
  for (const MediaFacts::Absence& a : media.absences) {
    out.beginArray().integer(static_cast<std::int64_t>(a.at)).integer(a.wallMs).endArray();
  }
  out.endArray();
  return out.endObject().take();
}

// A pair of unsigned integers, as keyframes and jumps are kept.
std::optional<std::pair<std::uint64_t, std::uint64_t>> pairOf(const JsonValue& value) {
  const JsonValue::Array* items = value.array();
  if (items == nullptr || items->size() != 2) return std::nullopt;
  const auto a = (*items)[0].unsignedInteger();
  const auto b = (*items)[1].unsignedInteger();
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// Fills out as it goes and can return false with it half filled, so the caller must drop it then,
// as decodeCatalogueEntry does.
bool readMedia(const JsonValue& media, MediaFacts& out) {
  const auto known = media["known"].boolean();
  if (!known) return false;
  if (!*known) {
    const std::string* why = media["unknown"].string();
    out.unknownWhy = why != nullptr && !why->empty() ? *why : "unknown";
    return true;
  }
  // Only the millisecond form of the first frame is read; the formatted firstFrameAt and
  // mediaDurationMs are ignored, so changing those alone has no effect here.
  const auto firstMs = media["firstFrameAtMs"].integer();
  const auto initBytes = media["initBytes"].unsignedInteger();
  if (!firstMs || !initBytes) return false;
  out.firstFrameAt = WallTime(std::chrono::milliseconds(*firstMs));
  out.initBytes = *initBytes;
  if (const std::string* digest = media["initDigest"].string()) out.initDigest = *digest;
  const JsonValue::Array* tracks = media["tracks"].array();
  const JsonValue::Array* keyframes = media["keyframes"].array();
  const JsonValue::Array* jumps = media["jumps"].array();
  if (tracks == nullptr || keyframes == nullptr || jumps == nullptr) return false;
  for (const JsonValue& t : *tracks) {
    MediaFacts::Track track;
    const auto id = t["id"].unsignedInteger();
    const auto timescale = t["timescale"].unsignedInteger();
    const auto firstDecode = t["firstDecode"].unsignedInteger();
    const auto lastDecode = t["lastDecode"].unsignedInteger();
    const auto end = t["end"].unsignedInteger();
    const std::string* kind = t["kind"].string();
    const std::string* codec = t["codec"].string();
    // A zero timescale would leave the track's times without a unit, the upper limits keep the
    // casts below from cutting off high bits, and the codec must be four characters because
    // std::copy below checks no bounds on its target.
    if (!id || !timescale || *timescale == 0 || *timescale > 0xffffffffu || !firstDecode ||
        !lastDecode || !end || kind == nullptr || codec == nullptr || codec->size() != 4 ||
        *id > 0xffffffffu) {
      return false;
    }
    track.id = static_cast<std::uint32_t>(*id);
    track.kind = kindOf(*kind);
    std::copy(codec->begin(), codec->end(), track.codec.begin());
    track.timescale = static_cast<std::uint32_t>(*timescale);
    track.any = true;
    track.firstDecode = *firstDecode;
    track.lastDecode = *lastDecode;
    track.end = *end;
    // The last frame's duration is not stored but taken from the gap to the track's end:
    // lastDecode 90000 and end 93000 give 3000. An end at or before lastDecode gives 0, where
    // plain unsigned subtraction could wrap round to a huge number.
    track.lastDuration = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*end > *lastDecode ? *end - *lastDecode : 0, 0xffffffffu));
    track.firstOverlap = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(t["firstOverlap"].unsignedInteger().value_or(0), 0xffffffffu));
    out.tracks.push_back(track);
  }
  for (const JsonValue& k : *keyframes) {
    const auto pair = pairOf(k);
    if (!pair) return false;
    out.keyframes.push_back({pair->first, pair->second});
  }
  for (const JsonValue& j : *jumps) {
    const auto pair = pairOf(j);
    if (!pair) return false;
    out.jumps.push_back({pair->first, pair->second});
  }
  // Entries written before absences were kept have none.
  if (const JsonValue::Array* absences = media["absences"].array()) {
    for (const JsonValue& a : *absences) {
      const auto pair = pairOf(a);
      // The absence's length is kept signed, so a value above INT64_MAX would turn negative in the
      // cast; a negative one already fails in pairOf.
      if (!pair || pair->second > std::uint64_t{INT64_MAX}) return false;
      out.absences.push_back({pair->first, static_cast<std::int64_t>(pair->second)});
    }
  }
  // Known media needs a track to date it by, since mediaEnd works from that track; without one the
  // entry is refused.
  return out.dating() != nullptr;
}

}  // namespace

// Only the dating track's end is used, so another track that runs longer does not move the result.
std::optional<WallTime> CatalogueEntry::mediaEnd() const {
  const MediaFacts::Track* track = media.dating();
  if (track == nullptr) return std::nullopt;
  return media.wallAt(track->end);
}

std::string encodeCatalogueEntry(const CatalogueEntry& entry) {
  JsonMap members = clipRecordMembers(entry.record);
  members.set("stream", entry.stream);
  members.setInteger("startAtMs", unixMilliseconds(entry.record.startAt));
  members.setRaw("media", mediaJson(entry.media));
  return members.encode();
}

std::optional<CatalogueEntry> decodeCatalogueEntry(std::string_view body) {
  const auto json = JsonValue::parse(body);
  if (!json) return std::nullopt;
  return decodeCatalogueEntry(*json);
}

std::optional<CatalogueEntry> decodeCatalogueEntry(const JsonValue& v) {
  if (v.object() == nullptr) return std::nullopt;
  const std::string* stream = v["stream"].string();
  const std::string* cameraId = v["cameraId"].string();
  const std::string* bucket = v["s3Bucket"].string();
  const std::string* key = v["s3Key"].string();
  const std::string* size = v["sizeBytes"].string();
  const auto duration = v["durationSec"].integer();
  const auto startMs = v["startAtMs"].integer();
  if (stream == nullptr || cameraId == nullptr || bucket == nullptr || key == nullptr ||
      size == nullptr || !duration || !startMs) {
    return std::nullopt;
  }
  CatalogueEntry entry;
  entry.stream = *stream;
  entry.record.cameraId = *cameraId;
  entry.record.s3Bucket = *bucket;
  entry.record.s3Key = *key;
  entry.record.durationSec = *duration;
  // The start comes from startAtMs, not from the record's formatted time, and so is held to the
  // millisecond.
  entry.record.startAt = WallTime(std::chrono::milliseconds(*startMs));
  // sizeBytes is a JSON string with the number inside, so its text is parsed once more: "1048576"
  // gives 1048576, while text that is no integer rejects the entry.
  const auto sizeValue = JsonValue::parse(*size);
  const auto bytes = sizeValue ? sizeValue->integer() : std::nullopt;
  if (!bytes) return std::nullopt;
  entry.record.sizeBytes = *bytes;
  if (!readMedia(v["media"], entry.media)) return std::nullopt;
  return entry;
}

}  // namespace streamrec
