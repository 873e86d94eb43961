#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/worker_slots.h"
#include "catalogue/catalogue.h"
#include "clients/object_store.h"
#include "clients/s3_client.h"
#include "http/link_signer.h"
#include "http/router.h"
#include "metrics/metrics.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace streamrec {

// How the playlist routes are set up.
struct HlsSettings {
  std::string bucket;             // the segments'
  std::chrono::seconds lookBack;  // how long before a span a segment that reaches it may begin
  std::chrono::seconds longest;   // the longest span asked for
  std::chrono::seconds linkLife;  // how long a link made without a signed one lives
  int mediaWorkers = defaults::kMediaWorkers;
  // With one, a playlist's links are the objects' own URLs on the store,
  // presigned with its keys (PLAYBACK_LINKS=store): players fetch the bytes
  // from the store, the service carries none.
  std::optional<S3Config> presignWith{};
};

// "/record/playlist.m3u8": an HLS playlist of a stream's stored objects
// over a span (buildPlaylist), each object's byte ranges served by
// "/record/media": a ranged GET of one stored object, streamed. Both take
// a signed link (LinkSigner) in place of the token, so that a player that
// sends no header can follow them: the playlist's media links are signed
// to live as long as the playlist's own link, or PLAYBACK_LINK_SECONDS
// when it was asked with the token. An expired or altered signature is
// answered 403. Safe from any number of connection threads.
class HlsRoutes {
 public:
  HlsRoutes(ObjectStore& store, Catalogue& catalogue, Metrics& metrics, const LinkSigner& signer,
            HlsSettings settings, const Clock& clock = Clock::real());

  // GET ?stream=<name>&start=<time>&end=<time> (or duration=<seconds>, or
  // neither: up to now, an EVENT playlist that grows).
  void playlist(const ControlRequest& request, ControlResponse& response);
  // GET or HEAD /<segment object key> (or ?key=<segment object key>): the
  // object, or the range asked (206), with its ETag; 304 to If-None-Match;
  // If-Range honoured. With `stream` and `shift` (the playlist's links),
  // its decode times are written on the playlist's timeline
  // (RangeRetimer), every byte where it was, and its ETag names the shift.
  void media(const ControlRequest& request, ControlResponse& response);

  // The signed link (path and query) of the playlist of `stream` over
  // [from, to).
  std::string playlistLink(const std::string& stream, WallTime from, WallTime to) const;

  // The signed link (path and query) of a download of `stream` over
  // [from, to): one MP4 from the playback route, saved as a file.
  std::string downloadLink(const std::string& stream, WallTime from, WallTime to) const;

  static constexpr const char* kPlaylistPath = "/record/playlist.m3u8";
  static constexpr const char* kPlaybackPath = "/record/playback";
  static constexpr const char* kMediaPath = "/record/media";

 private:
  // A link to `path` signed for GET of `stream` over [from, to), `more`
  // (query members) added, living PLAYBACK_LINK_SECONDS.
  std::string spanLink(const char* path, const std::string& stream, WallTime from, WallTime to,
                       std::string_view more) const;

  // The catalogue entry of `stream`'s object `key`, held a short while (a
  // player asks many ranges of one object); none when the catalogue has
  // none of it.
  Result<std::shared_ptr<const CatalogueEntry>> entryOf(const std::string& stream,
                                                        const std::string& key)
      EXCLUDES(entriesMu_);

  // Whether the request may go on: unsigned (the token was asked) or
  // signed and valid now, its `expires` then in `expires`; else answered 403.
  bool admitted(const ControlRequest& request, ControlResponse& response,
                std::optional<std::int64_t>& expires);

  ObjectStore& store_;
  Catalogue& catalogue_;
  Metrics& metrics_;
  const LinkSigner& signer_;
  const HlsSettings settings_;
  const Clock& clock_;
  WorkerSlots media_;

  struct HeldEntry {
    std::shared_ptr<const CatalogueEntry> entry;
    std::chrono::steady_clock::time_point until;
  };
  // An entry changes only where its object's facts are written again,
  // soon after it was stored: held for kEntrySeconds, kEntries at most.
  static constexpr std::chrono::seconds kEntrySeconds{30};
  static constexpr std::size_t kEntries = 256;
  Mutex entriesMu_;
  std::map<std::string, HeldEntry> entries_ GUARDED_BY(entriesMu_);
};

}  // namespace streamrec
