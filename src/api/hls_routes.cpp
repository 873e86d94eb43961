/*
 * Serves recordings to players: signed links to spans, playlists of a span, and the segment
 * objects those playlists name. A playlist request is admitted by its link, its span is looked up
 * in the catalogue, and each entry with video becomes a link either straight to the store or back
 * to the media route with a time shift. The media route checks the link and key, settles version
 * and byte range from the object's head, then streams the bytes, rewriting their times when a
 * shift was asked. Catalogue entries needed for that are kept for a while in a map guarded by
 * entriesMu_, and worker slots bound how many objects are read at once.
 */
#include "api/hls_routes.h"

#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "api/catalogue_routes.h"
#include "api/signed_links.h"
#include "catalogue/coverage.h"
#include "clients/presign.h"
#include "json/json_writer.h"
#include "layout/bucket_layout.h"
#include "playback/playlist.h"
#include "playback/timeline.h"
#include "util/log.h"
#include "util/uri.h"

namespace streamrec {

namespace {

constexpr long kNotFound = 404;

// The bytes a Range field asks of an object of `size` bytes: one range
// ("bytes=a-b", "bytes=a-", "bytes=-n"), as [first, last]. None for a field
// that asks none this serves (absent, several ranges, another unit: the
// whole object is sent); `unsatisfiable` for one that lies past the end.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// For an object of 1000 bytes, "bytes=-200" gives 800 to 999, "bytes=-5000" gives 0 to 999, and
// "bytes=900-5000" is cut to 900 to 999. "bytes=1000-" lies past the end and sets `unsatisfiable`.
// "bytes=500-400" is malformed rather than unsatisfiable, so it gives none and the whole object is
// sent.
std::optional<ByteRange> rangeOf(std::string_view field, std::int64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kBytes = "bytes=";
  if (!field.starts_with(kBytes)) return std::nullopt;
  field.remove_prefix(kBytes.size());
  if (field.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = field.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // from_chars accepts a minus sign, so "bytes=--5" would otherwise read as a suffix of -5. A
  // number too large for 64 bits gives none as well, and the field is then ignored.
  const auto number = [](std::string_view text) -> std::optional<std::int64_t> {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
      return std::nullopt;
    }
    return value;
  };
  const std::string_view a = field.substr(0, dash);
  const std::string_view b = field.substr(dash + 1);
  ByteRange range;
  if (a.empty()) {
    const auto suffix = number(b);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    range = {std::max<std::int64_t>(0, size - *suffix), size - 1};
  } else {
    const auto first = number(a);
    // An open end means the last byte. With an empty object that is -1, which is why the order of
    // the two is compared only when an end was written; the test against `size` then reports the
    // range as unsatisfiable.
    const std::optional<std::int64_t> last = b.empty() ? std::optional(size - 1) : number(b);
    if (!first || !last || (!b.empty() && *last < *first)) return std::nullopt;
    if (*first >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
    range = {*first, std::min(*last, size - 1)};
  }
  return range;
}

}  // namespace

// media_ reads the member settings_, because the parameter has been moved from by then. This needs
// settings_ to be declared before media_ in the class.
HlsRoutes::HlsRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics,
                     const LinkSigner& signer, HlsSettings settings, const Clock& clock)
    : store_(store),
      catalogue_(catalogue),
      metrics_(metrics),
      signer_(signer),
      settings_(std::move(settings)),
      clock_(clock),
      media_(settings_.mediaWorkers) {}

bool HlsRoutes::admitted(const ControlRequest& request, ControlResponse& response,
                         std::optional<std::int64_t>& expires) {
  return admitSignedLink(signer_, clock_, metrics_, request, response, expires);
}

// The expiry is an absolute time in Unix seconds. `more` is placed directly after the end time, so
// it must bring its own "&", and it is added before signing so that the signer sees the whole
// query.
std::string HlsRoutes::spanLink(const char* path, const std::string& stream, WallTime from,
                                WallTime to, std::string_view more) const {
  const std::int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
          .count() +
      settings_.linkLife.count();
  const std::string query =
      fmt::format("stream={}&start={}&end={}{}", uriEncode(stream),
                  uriEncode(formatTimeUtcMillis(from)), uriEncode(formatTimeUtcMillis(to)), more);
  return fmt::format("{}?{}", path, signer_.sign("GET", path, query, expires));
}

std::string HlsRoutes::downloadLink(const std::string& stream, WallTime from, WallTime to) const {
  return spanLink(kPlaybackPath, stream, from, to, "&download=1");
}

std::string HlsRoutes::playlistLink(const std::string& stream, WallTime from, WallTime to) const {
  return spanLink(kPlaylistPath, stream, from, to, "");
}

void HlsRoutes::playlist(const ControlRequest& request, ControlResponse& response) {
  std::optional<std::int64_t> expires;
  if (!admitted(request, response, expires)) return;
  // Read once and used for the open end, the expiry of the links and their remaining life, so that
  // all of them agree.
  const WallTime now = clock_.wallNow();
  // Without an end: up to now, a playlist that grows.
  const bool open = !queryValue(request.query, "end") && !queryValue(request.query, "duration");
  std::string query(request.query);
  // readTimeRange demands an end, so an open request is given the present as one. Such a request
  // still fails with 416 once its start lies further back than the longest span.
  if (open) query += fmt::format("&end={}", uriEncode(formatTimeUtcMillis(now)));
  const ControlRequest bounded{request.method, request.body, query, request.path, request.header};
  auto range = readTimeRange(bounded, "start", "end", "duration", settings_.longest, response);
  if (!range) return;
  auto entries = catalogue_.between(range->stream, range->from, range->to, settings_.lookBack);
  if (!entries) {
    logf("[{}] 播放列表: 读取目录失败: {}", range->stream, entries.error().message);
    writeRetryLater(response, "the store cannot be read now");
    return;
  }
  std::vector<CatalogueEntry> video;
  int unreadable = 0;
  WallTime newest{};
  for (CatalogueEntry& e : *entries) {
    const Holds holds = holdsIn(e, range->from, range->to);
    if (holds == Holds::kUnreadable) ++unreadable;
    if (holds != Holds::kVideo) continue;
    // The end must be read before the entry is moved into `video` on the next line.
    newest = std::max(newest, wallSpan(e).to);
    video.push_back(std::move(e));
  }
  // A span whose end is not recorded yet reaches the present: the player
  // reloads it as objects are stored.
  const bool event = open || range->to > newest;
  // Segment links expire together with the link that fetched the playlist, so reloading it does
  // not prolong access. Only a request admitted without an expiry gets a fresh link life.
  const std::int64_t linkExpires = expires.value_or(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
      settings_.linkLife.count());
  const std::string text = buildPlaylist(
      video, PlaylistSpan{range->from, range->to, event, !settings_.presignWith.has_value()},
      [&](const CatalogueEntry& e, std::int64_t shift) {
        if (settings_.presignWith) {
          // presignGet takes a remaining time, not a moment: an expiry of 1000100 seen at
          // 1000000.7 leaves 100 seconds. The shift is not used here, as the store sends the
          // object's bytes as they lie; the playlist is told so by the last member of its span.
          return presignGet(*settings_.presignWith, settings_.bucket, e.record.s3Key, now,
                            std::chrono::seconds(linkExpires) -
                                std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()));
        }
        // The key in the path: players take a segment by its name's
        // extension (ffmpeg refuses one without a known one).
        const std::string path = fmt::format("{}/{}", kMediaPath, e.record.s3Key);
        const std::string onTimeline =
            fmt::format("stream={}&shift={}", uriEncode(range->stream), shift);
        // The signature covers the full path with the key unescaped, while the link written is
        // relative and escaped. The player resolves it against the playlist's own address.
        return fmt::format("media/{}?{}", uriEncode(e.record.s3Key, "/"),
                           signer_.sign("GET", path, onTimeline, linkExpires));
      });
  if (text.empty()) {
    JsonMap error;
    error.set("error", "nothing recorded in the range").set("stream", range->stream);
    // Tells a span where nothing was recorded from one whose objects exist but cannot be read.
    if (unreadable > 0) error.setInteger("unreadable", unreadable);
    writeJsonAnswer(response, error.encode());
    // Set after the answer is written, so that 404 stands whatever status the writer leaves.
    response.status = 404;
    return;
  }
  metrics_.playlistsServed.Increment();
  response.body = text;
  response.setHeader("Content-Type", "application/vnd.apple.mpegurl");
  response.setHeader("Cache-Control", "no-store");
}

// The checks run from cheap to costly: link, key and catalogue entry come before a worker slot is
// taken, and the store is asked for the object's head only with a slot in hand.
void HlsRoutes::media(const ControlRequest& request, ControlResponse& response) {
  std::optional<std::int64_t> expires;
  if (!admitted(request, response, expires)) return;
  // The key below the route's path, or in the query.
  const std::string_view below =
      request.path.substr(std::min(request.path.size(), std::string_view(kMediaPath).size()));
  // The leading slash is dropped, so "/a/b.mp4" below the route gives "a/b.mp4". A path that ends
  // at the route, with or without a slash, falls back to the query.
  const auto key = below.size() > 1 ? std::optional<std::string>(below.substr(1))
                                    : queryValue(request.query, "key");
  if (!key || key->empty()) {
    writeErrorAnswer(response, 400, "missing or bad parameter: key");
    return;
  }
  // Only segment objects, which the catalogue describes: never a record,
  // an entry or anything else of the bucket.
  if (!segmentKeyMillisecond(*key)) {
    JsonMap error;
    error.set("error", "not a recording's object");
    writeJsonAnswer(response, error.encode());
    response.status = 403;
    return;
  }
  // On the playlist's timeline: the object's entry tells where its
  // fragments begin and what its times are.
  std::optional<std::int64_t> shift;
  std::shared_ptr<const CatalogueEntry> entry;
  if (const auto value = queryValue(request.query, "shift")) {
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    const auto stream = queryValue(request.query, "stream");
    if (error != std::errc() || end != value->data() + value->size() || !stream) {
      writeErrorAnswer(response, 400, "missing or bad parameter: shift or stream");
      return;
    }
    shift = parsed;
    auto found = entryOf(*stream, *key);
    if (!found) {
      writeRetryLater(response, "the store cannot be read now");
      return;
    }
    entry = std::move(*found);
    // The stream comes from the request, so the entry found must name exactly this object. An
    // entry without known media facts or dating cannot place the object's times, and is answered
    // like a missing one.
    if (!entry || entry->record.s3Key != *key || !entry->media.known() ||
        entry->media.dating() == nullptr) {
      writeErrorAnswer(response, 404, "no such object in the catalogue");
      return;
    }
  }
  // The streaming function below captures the slot, so it stays taken for the whole transfer and
  // not just while the headers are made.
  std::shared_ptr<void> slot = media_.take();
  if (!slot) {
    metrics_.mediaRefused.Increment();
    writeRetryLater(response, "every media worker is busy");
    return;
  }
  auto head = store_.headObject(settings_.bucket, *key);
  if (!head) {
    if (head.error().status == kNotFound) {
      writeErrorAnswer(response, 404, "no such object");
      return;
    }
    logf("媒体: 读取 s3://{}/{} 失败: {}", settings_.bucket, *key, head.error().message);
    writeRetryLater(response, "the store cannot be read now");
    return;
  }
  const std::int64_t size = head->size;
  // The bytes written on a timeline are another version of the object's:
  // its ETag names the shift.
  std::string etag = head->etag;
  // The shift goes inside the closing quote: "abc" in quotes with a shift of -40 becomes
  // "abc-t-40" in quotes. A tag that does not end in a quote is left as it is.
  if (shift && etag.size() >= 2 && etag.back() == '"') {
    etag.insert(etag.size() - 1, fmt::format("-t{}", *shift));
  }
  response.setHeader("Accept-Ranges", "bytes");
  response.setHeader("Content-Type", "video/mp4");
  response.setHeader("Cache-Control", "private, max-age=86400");
  if (!etag.empty()) response.setHeader("ETag", etag);
  // Compared as one exact tag. A list of tags or "*" does not match, and costs only a full answer.
  if (!etag.empty() && request.header("If-None-Match") == etag) {
    response.status = 304;
    return;
  }
  bool unsatisfiable = false;
  std::optional<ByteRange> range = rangeOf(request.header("Range"), size, unsatisfiable);
  // A range of another version of the object than the client holds: the
  // whole object.
  if (const std::string_view ifRange = request.header("If-Range");
      !ifRange.empty() && ifRange != etag) {
    // The flag is cleared too, or a range past the end of this version would give 416 instead of
    // the whole object.
    range.reset();
    unsatisfiable = false;
  }
  if (unsatisfiable) {
    writeErrorAnswer(response, 416, "range not satisfiable");
    response.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  const ByteRange bytes = range.value_or(ByteRange{0, size - 1});
  if (range) {
    response.status = 206;
    response.setHeader("Content-Range",
                       fmt::format("bytes {}-{}/{}", bytes.first, bytes.last, size));
  }
  // An empty object ends here because its last byte would be -1. A HEAD gets the length a GET
  // would send: bytes 100 to 199 make 100. These sizes are the stored object's, so rewriting times
  // must not change the number of bytes.
  if (request.method == "HEAD" || size == 0) {
    response.setHeader("Content-Length",
                       fmt::format("{}", size == 0 ? 0 : bytes.last - bytes.first + 1));
    return;
  }
  // Streamed as the store gives it: a client that goes away ends the read
  // at once (a browser cancels most of the open-ended ranges it asks).
  response.stream = [this, slot, key = *key, bytes, shift, entry](ChunkSink& sink) {
    std::int64_t sent = 0;
    bool clientGone = false;
    const auto write = [&](std::span<const char> piece) {
      if (!sink.write(piece)) {
        // Remembered apart from the read's own result, because refusing a piece makes the read end
        // early, and that should not be logged as a fault of the store.
        clientGone = true;
        return false;
      }
      sent += static_cast<std::int64_t>(piece.size());
      return true;
    };
    Status read;
    if (shift) {
      // The captured pointer keeps the entry alive during the transfer, even if entryOf drops it
      // from the map meanwhile.
      const MediaFacts& media = entry->media;
      const auto first = static_cast<std::uint64_t>(bytes.first);
      const std::uint64_t from = retimeFrom(media, first);
      const ObjectTimeline timeline(media, *shift);
      RangeRetimer retimer(timeline, from, first, static_cast<std::uint64_t>(bytes.last), write);
      // The store is read from `from`, while the client is owed bytes from `first` on; the retimer
      // is given both offsets to tell them apart.
      read = store_.readObject(settings_.bucket, key, static_cast<std::int64_t>(from), bytes.last,
                               [&](std::span<const char> piece) { return retimer.feed(piece); });
      if (!retimer.why().empty()) {
        logf("媒体: s3://{}/{} 无法改写时间（{}）", settings_.bucket, key, retimer.why());
        return false;
      }
      // Once the retimer has written all that was asked, the read counts as good even if it was
      // stopped before its end.
      if (retimer.done()) read = {};
    } else {
      read = store_.readObject(settings_.bucket, key, bytes.first, bytes.last, write);
    }
    metrics_.mediaBytes.Increment(static_cast<double>(sent));
    if (!read && !clientGone) {
      logf("媒体: 读取 s3://{}/{} 失败: {}", settings_.bucket, key, read.error().message);
    }
    return read.has_value() && !clientGone;
  };
}

// Has three outcomes: an error when the store cannot be read, a null pointer when there is no such
// entry, and the entry itself. A null is not kept, so an entry stored later is found by the next
// request.
Result<std::shared_ptr<const CatalogueEntry>> HlsRoutes::entryOf(const std::string& stream,
                                                                 const std::string& key) {
  const std::string entryKey = catalogue_.keyOf(stream, key);
  const auto now = clock_.monoNow();
  {
    // The lock is let go before the store is read, so a slow read holds up no other request. Two
    // threads may then read the same entry at once; the later one simply replaces the other's
    // copy.
    MutexLock lock(entriesMu_);
    if (const auto held = entries_.find(entryKey); held != entries_.end()) {
      if (held->second.until > now) return held->second.entry;
      entries_.erase(held);
    }
  }
  auto read = catalogue_.read(entryKey);
  if (!read) {
    logf("[{}] 媒体: 读取目录条目失败: {}", stream, read.error().message);
    return std::unexpected(read.error());
  }
  std::optional<CatalogueEntry>& found = *read;
  if (!found.has_value()) return nullptr;
  auto entry = std::make_shared<const CatalogueEntry>(std::move(*found));
  MutexLock lock(entriesMu_);
  // Making room before inserting keeps the map at kEntries at most. Entries all live equally long,
  // so the one that expires first is the one looked up longest ago. kEntries must be above zero,
  // or there would be no element to erase.
  if (entries_.size() >= kEntries) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    entries_.erase(oldest);
  }
  entries_[entryKey] = HeldEntry{entry, now + kEntrySeconds};
  return entry;
}

}  // namespace streamrec
