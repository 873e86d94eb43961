#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/worker_slots.h"
#include "catalogue/catalogue.h"
#include "catalogue/coverage.h"
#include "http/router.h"
#include "util/defaults.h"

namespace streamrec {

// What a range request asks for: a stream and a span of wall-clock time.
struct TimeRange {
  std::string stream;
  WallTime from;
  WallTime to;
};

// Reads "stream" and the span from a query: `fromName` and either `toName`
// or, when `durationName` is given, a duration in seconds. Times in RFC
// 3339 with a zone. On a fault, writes the answer (400 for a parameter
// missing or bad, 416 for a span reversed or longer than `longest`) and
// gives none.
std::optional<TimeRange> readTimeRange(const ControlRequest& request, const char* fromName,
                                       const char* toName, const char* durationName,
                                       std::chrono::seconds longest, ControlResponse& response);

// The answer of a read route that cannot be made now: 503 with `why` and
// Retry-After (defaults::kPlaybackRetryAfter).
void writeRetryLater(ControlResponse& response, std::string_view why);

// "/record/catalogue": a stream's catalogue entries that overlap a span, and
// the spans of it that hold video, merged across seams. Safe from any
// number of connection threads; at most `workers` answers are made at once
// (more are answered 503 with Retry-After), so that reads of the store for
// the catalogue never take every connection.
class CatalogueRoutes {
 public:
  // `lookBack`: how long before a span's start a segment that still reaches
  // into it may have begun; `longest`: the longest span asked for.
  CatalogueRoutes(Catalogue& catalogue, std::chrono::seconds lookBack, std::chrono::seconds longest,
                  int workers = defaults::kCatalogueWorkers);

  // GET ?stream=<name>&from=<time>&to=<time>.
  void catalogue(const ControlRequest& request, ControlResponse& response);
  // "/record/streams", GET: {"streams": [<name>...]}, every stream the
  // catalogue holds recordings of; 503 with Retry-After when the store
  // cannot be listed.
  void streams(const ControlRequest& request, ControlResponse& response);

  // The entries of `range.stream` whose video overlaps the span, in the
  // order of their start; the store's error when it could not be read.
  Result<std::vector<CatalogueEntry>> overlapping(const TimeRange& range);

  // Makes each answer's "playlist" and "download": signed links (path and
  // query) of the playlist of a stream's span, and of a download of it as
  // one MP4. Before the first request.
  using SpanLink = std::function<std::string(const std::string&, WallTime, WallTime)>;
  void linkSpans(SpanLink playlist, SpanLink download) {
    playlistLink_ = std::move(playlist);
    downloadLink_ = std::move(download);
  }

  // How far apart two objects' media may lie and still count as one run.
  static constexpr std::chrono::milliseconds kSeamSlack{250};

 private:
  Catalogue& catalogue_;
  const std::chrono::seconds lookBack_;
  const std::chrono::seconds longest_;
  WorkerSlots workers_;
  SpanLink playlistLink_;
  SpanLink downloadLink_;
};

}  // namespace streamrec
