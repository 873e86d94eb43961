/*
 * Answers questions about what is recorded, as JSON built in one pass by a JsonWriter. A request
 * for a span goes through readTimeRange, which either yields a checked range or has already
 * written the fault, so a caller that gets none just returns. Next a worker slot is taken, the
 * store is read through overlapping, and the entries are turned into lists of segments, unreadable
 * objects, covered spans and gaps. Both routes draw on the same worker slots, and a lack of slots
 * or a failed read ends in writeRetryLater.
 */
#include "api/catalogue_routes.h"

#include <charconv>

#include <fmt/format.h>

#include "json/json_writer.h"
#include "util/log.h"

namespace streamrec {

namespace {

// A span's members: "from", "to" and the same in milliseconds.
JsonWriter& writeSpan(JsonWriter& out, const Interval& span) {
  return out.key("from")
      .string(formatTime(span.from))
      .key("to")
      .string(formatTime(span.to))
      .key("fromMs")
      .integer(unixMilliseconds(span.from))
      .key("toMs")
      .integer(unixMilliseconds(span.to));
}

void writeInterval(JsonWriter& out, const Interval& span) {
  writeSpan(out.beginObject(), span).endObject();
}

}  // namespace

// The first fault found decides the answer, in the order stream, start, end. An end given by
// `toName` wins over a duration; with neither, the fault names `toName`. Faults of form give 400,
// and only two well-formed times can reach the 416 check.
std::optional<TimeRange> readTimeRange(const ControlRequest& request, const char* fromName,
                                       const char* toName, const char* durationName,
                                       std::chrono::seconds longest, ControlResponse& response) {
  const auto bad = [&](std::string_view what) {
    writeErrorAnswer(response, 400, fmt::format("missing or bad parameter: {}", what));
    return std::nullopt;
  };
  TimeRange range;
  const auto stream = queryValue(request.query, "stream");
  if (!stream || stream->empty()) return bad("stream");
  range.stream = *stream;
  const auto from = queryValue(request.query, fromName);
  const auto start = from ? parseTime(*from) : std::nullopt;
  if (!start) return bad(fromName);
  range.from = *start;
  if (const auto to = queryValue(request.query, toName)) {
    const auto end = parseTime(*to);
    if (!end) return bad(toName);
    range.to = *end;
  } else if (const auto duration =
                 durationName != nullptr ? queryValue(request.query, durationName) : std::nullopt) {
    double seconds = 0;
    const auto [end, error] =
        std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
    // from_chars also reads "nan" and "inf". NaN fails every comparison, so the negated test
    // catches it where `seconds < 0` would not. The upper bound stops infinity and keeps the
    // product below at 1e15 or less, well inside 64 bits. The check of `end` refuses trailing text
    // such as "10s".
    if (error != std::errc() || end != duration->data() + duration->size() || !(seconds >= 0) ||
        seconds > 1e9) {
      return bad(durationName);
    }
    // Fractions are kept to the microsecond: "1.5" adds 1500000. A duration of 0 passes as a
    // number but gives an empty span, which is answered 416 below.
    range.to = range.from + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  } else {
    return bad(toName);
  }
  if (range.to <= range.from || range.to - range.from > longest) {
    writeErrorAnswer(response, 416,
                     fmt::format("range not satisfiable: the end must come after the start, at "
                                 "most {} s later",
                                 longest.count()));
    return std::nullopt;
  }
  return range;
}

CatalogueRoutes::CatalogueRoutes(Catalogue& catalogue, std::chrono::seconds lookBack,
                                 std::chrono::seconds longest, int workers)
    : catalogue_(catalogue), lookBack_(lookBack), longest_(longest), workers_(workers) {}

Result<std::vector<CatalogueEntry>> CatalogueRoutes::overlapping(const TimeRange& range) {
  auto entries = catalogue_.between(range.stream, range.from, range.to, lookBack_);
  if (!entries) return entries;
  // The look-back brings in segments that began before the span and may have ended before it too,
  // so each is tested against the span itself. Unreadable entries stay in, since the catalogue
  // answer lists them apart.
  std::erase_if(*entries, [&](const CatalogueEntry& e) {
    return holdsIn(e, range.from, range.to) == Holds::kNothing;
  });
  return entries;
}

void writeRetryLater(ControlResponse& response, std::string_view why) {
  writeErrorAnswer(response, 503, why);
  response.setHeader("Retry-After", fmt::format("{}", defaults::kPlaybackRetryAfter.count()));
}

void CatalogueRoutes::catalogue(const ControlRequest& request, ControlResponse& response) {
  const auto range = readTimeRange(request, "from", "to", nullptr, longest_, response);
  if (!range) return;
  // Taken after the range is checked, so a bad request uses no slot, and held by this local until
  // the answer is written.
  const std::shared_ptr<void> slot = workers_.take();
  if (!slot) return writeRetryLater(response, "every catalogue worker is busy");
  auto entries = overlapping(*range);
  if (!entries) {
    logf("[{}] 读取目录失败: {}", range->stream, entries.error().message);
    return writeRetryLater(response, "the store cannot be read now");
  }
  const auto covered = coveredIntervals(*entries, range->from, range->to, kSeamSlack);
  JsonWriter out;
  out.beginObject()
      .key("stream")
      .string(range->stream)
      .key("from")
      .string(formatTime(range->from))
      .key("to")
      .string(formatTime(range->to))
      .key("segments")
      .beginArray();
  for (const CatalogueEntry& entry : *entries) {
    // An entry without an object key is left out of this list, though it still went into the
    // covered spans above. The entry is encoded already, hence raw rather than string.
    if (!entry.record.s3Key.empty()) out.raw(encodeCatalogueEntry(entry));
  }
  out.endArray().key("unreadable").beginArray();
  for (const CatalogueEntry& entry : *entries) {
    if (holdsIn(entry, range->from, range->to) != Holds::kUnreadable) continue;
    writeSpan(out.beginObject().key("s3Key").string(entry.record.s3Key), wallSpan(entry))
        .key("why")
        .string(entry.media.unknownWhy)
        .endObject();
  }
  out.endArray().key("covered").beginArray();
  for (const Interval& span : covered) writeInterval(out, span);
  out.endArray().key("gaps").beginArray();
  // Worked out from the merged spans rather than from the entries, so gaps and covered spans in
  // one answer rest on the same seam slack.
  for (const Interval& span : gapsBetween(covered, range->from, range->to)) {
    writeInterval(out, span);
  }
  out.endArray();
  // A signed link to the span's playlist, for a viewer who holds no token.
  if (playlistLink_)
    out.key("playlist").string(playlistLink_(range->stream, range->from, range->to));
  if (downloadLink_)
    out.key("download").string(downloadLink_(range->stream, range->from, range->to));
  out.endObject();
  writeJsonAnswer(response, out.take());
}

// Takes its slot from the same pool as catalogue, so a burst on either route can make the other
// answer 503.
void CatalogueRoutes::streams(const ControlRequest& /*request*/, ControlResponse& response) {
  std::shared_ptr<void> slot = workers_.take();
  if (!slot) return writeRetryLater(response, "every catalogue worker is busy");
  auto names = catalogue_.streams();
  if (!names) {
    logf("目录: 列出流失败: {}", names.error().message);
    return writeRetryLater(response, "the store cannot be read now");
  }
  JsonWriter out;
  out.beginObject().key("streams").beginArray();
  for (const std::string& name : *names) out.string(name);
  out.endArray().endObject();
  writeJsonAnswer(response, out.take());
}

}  // namespace streamrec
