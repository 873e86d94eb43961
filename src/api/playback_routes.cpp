#include "api/playback_routes.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "catalogue/coverage.h"
#include "json/json_writer.h"
#include "playback/playback.h"
#include "util/defaults.h"
#include "util/log.h"

namespace streamrec {

namespace {

constexpr long kNotFound = 404;

}  // namespace

PlaybackRoutes::PlaybackRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics,
                               int workers, std::chrono::seconds lookBack,
                               std::chrono::seconds longest)
    : store_(store),
      catalogue_(catalogue),
      metrics_(metrics),
      workers_(workers),
      lookBack_(lookBack),
      longest_(longest) {}

void PlaybackRoutes::playback(const ControlRequest& request, ControlResponse& response) {
  auto range = readTimeRange(request, "start", "end", "duration", longest_, response);
  if (!range) return;
  std::shared_ptr<void> slot = workers_.take();
  if (!slot) {
    metrics_.playbacksRefused.Increment();
    return writeRetryLater(response, "every playback worker is busy");
  }

  const auto storeAway = [&] { writeRetryLater(response, "the store cannot be read now"); };
  const auto catalogueAway = [&](const Error& error) {
    logf("[{}] 回放: 读取目录失败: {}", range->stream, error.message);
    storeAway();
  };
  auto keys = catalogue_.keysBetween(range->stream, range->from, range->to, lookBack_);
  if (!keys) return catalogueAway(keys.error());
  // The first object whose video reaches into the span: looked for from
  // the last one that began by the span's start (its media, or the one
  // before it, holds the start), so that a span deep into the look-back
  // costs one or two reads.
  std::size_t from = 0;
  const std::string startKey = catalogue_.keyOf(
      range->stream, std::chrono::floor<std::chrono::milliseconds>(range->from.time_since_epoch()));
  while (from + 1 < keys->size() && (*keys)[from + 1] <= startKey) ++from;
  from = from > 0 ? from - 1 : 0;
  int unreadable = 0;  // objects in the span that cannot be played
  for (std::size_t i = from; i < keys->size(); ++i) {
    auto entry = catalogue_.read((*keys)[i]);
    if (!entry) return catalogueAway(entry.error());
    std::optional<CatalogueEntry>& found = *entry;
    if (!found.has_value()) continue;
    const Holds holds = holdsIn(*found, range->from, range->to);
    if (holds == Holds::kUnreadable) ++unreadable;
    if (holds != Holds::kVideo) continue;
    auto init = Playback::readInit(store_, range->stream, *found);  // logged there
    if (!init && init.error().status == kNotFound) {
      ++unreadable;  // its entry outlived it: the next object may serve
      continue;
    }
    if (!init) return storeAway();
    auto playback = std::make_shared<Playback>(store_, catalogue_, metrics_, range->stream,
                                               range->from, range->to, std::move(*keys), i + 1,
                                               std::move(*found), std::move(*init), unreadable > 0);
    response.setHeader("Content-Type", "video/mp4");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Trailer", Playback::kEndTrailer);
    response.stream = [playback, slot](ChunkSink& sink) { return playback->run(sink); };
    return;
  }
  JsonMap error;
  error.set("error", "nothing recorded in the range").set("stream", range->stream);
  // Objects there whose media cannot be read: recorded, but nothing plays.
  if (unreadable > 0) error.setInteger("unreadable", unreadable);
  writeJsonAnswer(response, error.encode());
  response.status = 404;
}

}  // namespace streamrec
