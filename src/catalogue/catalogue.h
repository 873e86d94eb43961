#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue_entry.h"
#include "catalogue/entry_cache.h"
#include "clients/object_store.h"
#include "metrics/metrics.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/task_pool.h"

namespace streamrec {

// Where the catalogue lies: the segments' bucket, under its prefix. No store:
// no catalogue is kept (tests of other parts).
struct CatalogueWhere {
  ObjectStore* store = nullptr;
  std::string bucket;
  std::string prefix{defaults::kCataloguePrefix};
};

// How the catalogue is read.
struct CatalogueReading {
  // Entries held in memory (catalogue_entry.h), in bytes as encoded.
  std::size_t cacheBytes = defaults::kCatalogueCacheBytes;
  // Small reads of the store made at once, by all callers together.
  int readers = defaults::kCatalogueReaders;
  // How long after an hour ends a live recording can still write an entry
  // of a segment that began in it: past that the hour is closed, and its
  // entries are kept in one index too.
  std::chrono::seconds settle{3600};
  // How long a listing of one hour of a stream is shared (listShared); 0:
  // none is.
  std::chrono::milliseconds listingLife{defaults::kCatalogueListingMs};
  const Clock* clock = &Clock::real();
};

// The catalogue: one small JSON object per segment object (its key in
// bucket_layout.h, its form in catalogue_entry.h), written before the
// object's completion and kept with it, so that a stream's time range is
// found by listing one folder; and one index per stream and closed hour
// (hour_index.h), so that a day is read in a few dozen calls, not one per
// object. A listing of each hour says which entries the index (or memory,
// EntryCache) holds as they are; the rest are read one by one, in parallel,
// and an index found missing or behind its listing is written again. Safe
// to call from any thread; the store must outlive it.
class Catalogue {
 public:
  Catalogue(CatalogueWhere where, Metrics& metrics, CatalogueReading reading = {});

  bool enabled() const { return where_.store != nullptr; }
  const std::string& bucket() const { return where_.bucket; }
  // The entry's key of `stream`'s segment object `segmentKey` (the start
  // millisecond its key names); empty when that key is not a segment's.
  std::string keyOf(const std::string& stream, const std::string& segmentKey) const;

  // The key an entry of a segment that began at `start` has.
  std::string keyOf(const std::string& stream, std::chrono::milliseconds sinceEpoch) const;

  Status write(const CatalogueEntry& entry);
  // Reads `stream`'s completed object that `record` names once, start to
  // end, and writes its entry from what it holds: for an object whose
  // entry could not be written before its completion (a salvaged upload's).
  // Its fragments are dated by the stream's clock as the entry before it
  // dated it, as the recorder would have (the media time follows on from
  // one pull to the next); without one near, as if it had been read in real
  // time from the record's start.
  Status writeFromObject(const std::string& stream, const ClipRecord& record);
  // Removes the entry of an object that will not exist (its upload was
  // aborted); one that is not there is no error.
  Status remove(const std::string& stream, const std::string& segmentKey);

  // The keys of `stream`'s entries of segments that began between
  // `from - lookBack` and `to`, in the order of their start.
  Result<std::vector<std::string>> keysBetween(const std::string& stream, WallTime from,
                                               WallTime to, std::chrono::seconds lookBack);
  // The entry at `key`; none when it is gone (removed since a listing). One
  // whose body cannot be parsed (with one line) is an entry of unknown media
  // at the start its key names, with no record: its object is unreadable.
  Result<std::optional<CatalogueEntry>> read(const std::string& key);
  // Every stream the catalogue holds entries of, in the order of their
  // folders' names (at most kMostStreams).
  Result<std::vector<std::string>> streams();
  static constexpr std::size_t kMostStreams = 10'000;

  // `stream`'s entries of segments that began between `from - lookBack`
  // and `to`, in the order of their start, as read() gives them.
  Result<std::vector<CatalogueEntry>> between(const std::string& stream, WallTime from, WallTime to,
                                              std::chrono::seconds lookBack);

  // Writes the index of every hour an entry was written in (or removed
  // from) since the last call, once that hour is closed; the error of the
  // first that failed (those are tried again by the next call).
  Status indexClosedHours() EXCLUDES(mu_);

  std::size_t cachedBytes() const { return cache_.bytesHeld(); }

 private:
  // One listed entry.
  struct Listed {
    std::string key;
    std::string etag;
    std::int64_t ms = 0;
  };
  // One hour of a stream being read: its listing, then its entries.
  struct Hour {
    std::int64_t hourMs = 0;
    std::vector<Listed> listed;
    std::vector<std::shared_ptr<const CatalogueEntry>> entries;  // by `listed`; null: not yet
    std::optional<Error> error;
    bool indexBehind = false;  // its index is missing or differs from the listing
  };
  // The entries of `stream` whose key names a millisecond from `firstMs`
  // to `lastMs` (both included), by the hours that hold them; an index
  // found missing or behind is written for a closed hour read whole.
  // `indexing`: the hours are read to write their indexes (from memory and
  // the entries, never from the index, which is written in any case).
  Result<std::vector<Hour>> readHours(const std::string& stream, std::int64_t firstMs,
                                      std::int64_t lastMs, bool indexing);
  Result<std::vector<Listed>> list(const std::string& stream, std::int64_t firstMs,
                                   std::int64_t lastMs);
  // list() of a span inside one hour, shared by the callers that ask the
  // same stream's hour within `listingLife` (a crowd of viewers asking one
  // playlist, a player reloading a live one): a caller takes a listing that
  // began that recently and covers its span, waiting for it if it still
  // runs, or makes its own. An entry this process writes or removes ends
  // the listings of its hour, so its own recordings show at once; another
  // instance's show within `listingLife`.
  Result<std::vector<Listed>> listShared(const std::string& stream, std::int64_t firstMs,
                                         std::int64_t lastMs) EXCLUDES(mu_);
  static constexpr std::size_t kMostListings = 256;
  // One shared listing; its members are guarded by mu_.
  struct SharedListing {
    std::int64_t firstMs = 0;
    // The last millisecond it holds: none when it reached within
    // `listingLife` of the moment it began (it holds all there was).
    std::optional<std::int64_t> lastMs;
    std::chrono::steady_clock::time_point began;
    std::uint64_t generation = 0;  // the hour's when it began
    bool done = false;
    Result<std::vector<Listed>> result;  // once done
    CondVar finished;                    // told under mu_

    // Whether it serves a call for `firstMs` to `lastMs` at `now`.
    bool serves(std::int64_t first, std::int64_t last, std::uint64_t hourGeneration,
                std::chrono::steady_clock::time_point now, std::chrono::milliseconds life) const {
      return generation == hourGeneration && now - began < life && (!done || result) &&
             firstMs <= first && lastMs.value_or(last) >= last;
    }
  };
  // Per stream and hour: its newest listing, and how many times an entry of
  // it was written or removed (guarded by mu_).
  struct HourListing {
    std::shared_ptr<SharedListing> newest;
    std::uint64_t generation = 0;
  };
  // The entry `listed` names, from memory or the store: null when gone.
  Result<std::shared_ptr<const CatalogueEntry>> entryOf(const Listed& listed);
  // Takes what `stream`'s index of `hour` holds as its listing says.
  void readIndex(const std::string& stream, Hour& hour);
  Status writeIndex(const std::string& stream, const Hour& hour);
  bool closed(std::int64_t hourMs) const;
  void touched(const std::string& stream, std::int64_t ms) EXCLUDES(mu_);
  // How many entries of an hour not in memory are read one by one rather
  // than through its index.
  static constexpr std::size_t kFewReads = 8;

  // How far back the entry before an object is looked for.
  static constexpr std::chrono::seconds kClockLookBack{3600};
  // The stream's clock (wall minus media time) as the last entry that began
  // before `start` dated it; none without one.
  std::optional<std::chrono::microseconds> clockBefore(const std::string& stream, WallTime start);

  const CatalogueWhere where_;
  Metrics& metrics_;
  const CatalogueReading reading_;
  EntryCache cache_;
  std::unique_ptr<TaskPool> readers_;  // none without a store
  Mutex mu_;
  // Hours an entry was written in or removed from, to index once closed.
  std::set<std::pair<std::string, std::int64_t>> touched_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::int64_t>, HourListing> listings_ GUARDED_BY(mu_);
};

}  // namespace streamrec
