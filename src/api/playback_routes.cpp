/*
 * Answers a playback request in two stages. The link check, span parsing, worker slot, catalogue
 * search and first init read come first, while the status can still be chosen; the media then
 * flows from a callback left in the response. The search walks the span's keys in order until one
 * object has video there and its init can be read, then hands the rest of the keys to a Playback
 * that carries on from the next one. A store or catalogue failure is answered as a retry, a span
 * with nothing playable as 404.
 */
#include "api/playback_routes.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "api/signed_links.h"
#include "catalogue/coverage.h"
#include "json/json_writer.h"
#include "playback/playback.h"
#include "util/ascii.h"
#include "util/defaults.h"
#include "util/log.h"

namespace streamrec {

namespace {

constexpr long kNotFound = 404;

}  // namespace

PlaybackRoutes::PlaybackRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics,
                               int workers, std::chrono::seconds lookBack,
                               std::chrono::seconds longest, const LinkSigner& signer,
                               const Clock& clock)
    : store_(store),
      catalogue_(catalogue),
      metrics_(metrics),
      workers_(workers),
      lookBack_(lookBack),
      longest_(longest),
      signer_(signer),
      clock_(clock) {}

std::string PlaybackRoutes::downloadName(const std::string& stream, WallTime from, WallTime to) {
  std::string name;
  // Replacing the other bytes also keeps quotes and line breaks out of the quoted file name in
  // Content-Disposition. It works byte by byte, so a three-byte UTF-8 character becomes three
  // underscores.
  for (const char c : stream) {
    const bool plain = isAlnumAscii(c) || c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  // 2027-01-04T09:20:49.123Z as 20270104T092049.123Z.
  const auto compact = [](WallTime at) {
    std::string text = formatTimeUtcMillis(at);
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
  };
  return fmt::format("{}_{}_{}.mp4", name, compact(from), compact(to));
}

void PlaybackRoutes::playback(const ControlRequest& request, ControlResponse& response) {
  std::optional<std::int64_t> expires;
  if (!admitSignedLink(signer_, clock_, metrics_, request, response, expires)) return;
  auto range = readTimeRange(request, "start", "end", "duration", longest_, response);
  if (!range) return;
  // Taken before the catalogue and store are read, so the search counts against the worker limit
  // too; an early return drops this reference.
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
    // A failed read ends the request above, but a key without an entry is passed over and not
    // counted as unreadable.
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
    // The keys and the entry are moved out here, so the loop must not go round again.
    auto playback = std::make_shared<Playback>(store_, catalogue_, metrics_, range->stream,
                                               range->from, range->to, std::move(*keys), i + 1,
                                               std::move(*found), std::move(*init), unreadable > 0);
    response.setHeader("Content-Type", "video/mp4");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Trailer", Playback::kEndTrailer);
    if (queryValue(request.query, "download") == "1") {
      response.setHeader("Content-Disposition",
                         fmt::format("attachment; filename=\"{}\"",
                                     downloadName(range->stream, range->from, range->to)));
    }
    // Runs after this method has returned, so the callback owns the playback and the slot: the
    // worker stays taken until the callback is destroyed.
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
