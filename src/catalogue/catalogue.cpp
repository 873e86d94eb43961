#include "catalogue/catalogue.h"

#include "util/uri.h"

#include <algorithm>

#include "catalogue/hour_index.h"
#include "layout/bucket_layout.h"
#include "media/fmp4_reader.h"
#include "media/segment_media.h"
#include "util/log.h"

namespace streamrec {

namespace {

constexpr long kNotFound = 404;

// How far from its segment's start an object's first frame can lie: a new
// pull begins with a group of pictures made before it.
constexpr std::chrono::seconds kFirstFrameNearStart{10};

// A stored object's media, read without the arrival of its bytes. Each
// fragment is dated by the stream's clock as the object before it dated it
// (`clock`: wall minus media time), when that puts the first frame near the
// segment's start (the media time followed on); else as if the object had
// been read in real time from its segment's start, its first frame dated
// at that start.
class ReadLater : public SegmentMedia {
 public:
  ReadLater(WallTime start, std::optional<std::chrono::microseconds> clock)
      : start_(start), clock_(clock) {}
  void fragmentRead(const Fmp4Fragment& fragment) override {
    if (fragment.track != nullptr && fragment.track->timescale > 0) {
      const auto at = mediaTime(fragment.decodeTime, fragment.track->timescale);
      if (!first_) {
        first_ = at;
        if (clock_) {
          const WallTime dated(*clock_ + at);
          // Another clock (a media server restarted since): the start dates it.
          if ((dated > start_ ? dated - start_ : start_ - dated) > kFirstFrameNearStart) {
            clock_.reset();
          }
        }
      }
      arrived(clock_ ? WallTime(*clock_ + at) : start_ + (at - *first_));
    }
    SegmentMedia::fragmentRead(fragment);
  }

 private:
  WallTime start_;
  std::optional<std::chrono::microseconds> clock_;
  std::optional<std::chrono::microseconds> first_;
};

}  // namespace

Catalogue::Catalogue(CatalogueWhere where, Metrics& metrics, CatalogueReading reading)
    : where_(std::move(where)),
      metrics_(metrics),
      reading_(reading),
      cache_(reading.cacheBytes),
      readers_(where_.store != nullptr ? std::make_unique<TaskPool>(reading.readers) : nullptr) {}

std::string Catalogue::keyOf(const std::string& stream, const std::string& segmentKey) const {
  const auto ms = segmentKeyMillisecond(segmentKey);
  // The empty string stands for "no entry possible": write refuses it, remove takes it as nothing
  // to do.
  return ms ? catalogueKey(where_.prefix, stream, *ms) : std::string();
}

std::string Catalogue::keyOf(const std::string& stream,
                             std::chrono::milliseconds sinceEpoch) const {
  return catalogueKey(where_.prefix, stream, sinceEpoch.count());
}

Status Catalogue::write(const CatalogueEntry& entry) {
  const auto ms = segmentKeyMillisecond(entry.record.s3Key);
  if (!ms) return fail("not a segment key: " + entry.record.s3Key);
  const std::string key = catalogueKey(where_.prefix, entry.stream, *ms);
  const std::string body = encodeCatalogueEntry(entry);
  auto etag = where_.store->putObjectTagged(where_.bucket, key, body, "application/json");
  if (!etag) return std::unexpected(etag.error());
  metrics_.catalogueEntriesWritten.Increment();
  cache_.put(key, *etag, std::make_shared<const CatalogueEntry>(entry), body.size());
  touched(entry.stream, *ms);
  return {};
}

void Catalogue::touched(const std::string& stream, std::int64_t ms) {
  MutexLock lock(mu_);
  touched_.emplace(stream, hourOf(ms));
  // A listing of the hour from before this no longer tells what it holds.
  if (const auto held = listings_.find({stream, hourOf(ms)}); held != listings_.end()) {
    ++held->second.generation;
  }
}

bool Catalogue::closed(std::int64_t hourMs) const {
  const auto settle = std::chrono::duration_cast<std::chrono::milliseconds>(reading_.settle);
  return hourMs + kHourMs + settle.count() <= unixMilliseconds(reading_.clock->wallNow());
}

std::optional<std::chrono::microseconds> Catalogue::clockBefore(const std::string& stream,
                                                                WallTime start) {
  const WallTime before = start - std::chrono::milliseconds(1);
  auto keys = keysBetween(stream, before, before, kClockLookBack);
  if (!keys || keys->empty()) return std::nullopt;
  auto entry = read(keys->back());
  if (!entry) return std::nullopt;
  const std::optional<CatalogueEntry>& found = *entry;
  if (!found.has_value()) return std::nullopt;
  const MediaFacts& media = found->media;
  const MediaFacts::Track* dating = media.dating();
  if (dating == nullptr) return std::nullopt;
  // At its end: after its absences, if any.
  const auto end = media.wallAt(dating->end);
  if (!end) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(end->time_since_epoch()) -
         mediaTime(dating->end, dating->timescale);
}

Status Catalogue::writeFromObject(const std::string& stream, const ClipRecord& record) {
  ReadLater media(record.startAt, clockBefore(stream, record.startAt));
  Fmp4Reader reader(media);
  auto read = where_.store->readObject(record.s3Bucket, record.s3Key, 0, -1,
                                       [&](std::span<const char> bytes) {
                                         reader.feed(bytes);
                                         return reader.understood();
                                       });
  if (!read) return std::unexpected(read.error());
  return write(CatalogueEntry{stream, record, media.facts(reader)});
}

Status Catalogue::remove(const std::string& stream, const std::string& segmentKey) {
  const auto ms = segmentKeyMillisecond(segmentKey);
  if (!ms) return {};
  auto removed =
      where_.store->deleteObject(where_.bucket, catalogueKey(where_.prefix, stream, *ms));
  if (!removed && removed.error().status != kNotFound) return removed;
  touched(stream, *ms);
  return {};
}

Result<std::vector<Catalogue::Listed>> Catalogue::list(const std::string& stream,
                                                       std::int64_t firstMs, std::int64_t lastMs) {
  const std::string folder = catalogueFolder(where_.prefix, stream);
  // Keys sort as their start: everything after the one just before the
  // first start, up to the last.
  const std::string startAfter =
      firstMs > 0 ? catalogueKey(where_.prefix, stream, firstMs - 1) : std::string();
  std::vector<Listed> listed;
  std::string token;
  bool past = false;
  do {
    auto page = where_.store->listObjectsAfter(where_.bucket, folder, startAfter, token);
    if (!page) return std::unexpected(page.error());
    for (std::size_t i = 0; i < page->keys.size(); ++i) {
      const std::string& key = page->keys[i];
      const auto ms = catalogueKeyMillisecond(folder, key);
      if (!ms) continue;  // not an entry: something else stored under the folder
      if (*ms > lastMs) {
        past = true;
        break;
      }
      listed.push_back(Listed{key, i < page->etags.size() ? page->etags[i] : std::string(), *ms});
    }
    token = page->truncated ? page->nextToken : std::string();
  } while (!past && !token.empty());
  return listed;
}

Result<std::vector<Catalogue::Listed>> Catalogue::listShared(const std::string& stream,
                                                             std::int64_t firstMs,
                                                             std::int64_t lastMs) {
  const std::pair<std::string, std::int64_t> hourKey{stream, hourOf(firstMs)};
  const auto now = reading_.clock->monoNow();
  std::shared_ptr<SharedListing> listing;
  bool runs = false;
  {
    MutexLock lock(mu_);
    if (listings_.size() >= kMostListings) {
      std::erase_if(listings_, [&](const auto& held) {
        return held.second.newest && held.second.newest->done &&
               now - held.second.newest->began >= reading_.listingLife;
      });
    }
    auto hour = listings_.find(hourKey);
    if (hour == listings_.end() && listings_.size() < kMostListings) {
      hour = listings_.emplace(hourKey, HourListing{}).first;
    }
    if (hour != listings_.end() && hour->second.newest &&
        hour->second.newest->serves(firstMs, lastMs, hour->second.generation, now,
                                    reading_.listingLife)) {
      listing = hour->second.newest;
      while (!listing->done) listing->finished.wait(mu_);
    } else {
      listing = std::make_shared<SharedListing>();
      listing->firstMs = firstMs;
      // A span that reaches the present holds all there is: an entry is
      // written as its segment ends, so none begins later than that.
      if (lastMs < unixMilliseconds(reading_.clock->wallNow()) - reading_.listingLife.count()) {
        listing->lastMs = lastMs;
      }
      listing->began = now;
      runs = true;
      // Shared unless kMostListings hours are held already.
      if (hour != listings_.end()) {
        listing->generation = hour->second.generation;
        hour->second.newest = listing;
      }
    }
  }
  if (runs) {
    // One that reaches the present lists to the hour's end, which costs
    // nothing (no entry lies past now) and holds what a later call asks.
    auto listed = list(stream, firstMs, listing->lastMs ? lastMs : hourKey.second + kHourMs - 1);
    MutexLock lock(mu_);
    listing->result = std::move(listed);
    listing->done = true;
    listing->finished.notifyAll();
  }
  // Done, and never changed again: read without the lock.
  const Result<std::vector<Listed>>& shared = listing->result;
  if (!shared) return std::unexpected(shared.error());
  if (!runs) metrics_.catalogueListingsShared.Increment();
  std::vector<Listed> mine;
  for (const Listed& l : *shared) {
    if (l.ms >= firstMs && l.ms <= lastMs) mine.push_back(l);
  }
  return mine;
}

Result<std::vector<std::string>> Catalogue::keysBetween(const std::string& stream, WallTime from,
                                                        WallTime to,
                                                        std::chrono::seconds lookBack) {
  auto listed = list(stream, unixMilliseconds(from - lookBack), unixMilliseconds(to));
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (Listed& l : *listed) keys.push_back(std::move(l.key));
  return keys;
}

namespace {

// The entry a body at `key` holds; one that cannot be parsed (with one line)
// is an entry of unknown media at the start its key names, with no record:
// its object is there, but nobody can tell its media.
CatalogueEntry entryOrUnreadable(const std::string& key, std::string_view body) {
  if (auto entry = decodeCatalogueEntry(body)) return std::move(*entry);
  logf("目录条目无法解析: {}", key);
  CatalogueEntry unreadable;
  const std::size_t folderEnd = key.rfind('/');
  const auto ms =
      folderEnd == std::string::npos
          ? std::nullopt
          : catalogueKeyMillisecond(std::string_view(key).substr(0, folderEnd + 1), key);
  unreadable.record.startAt = WallTime(std::chrono::milliseconds(ms.value_or(0)));
  unreadable.media.unknownWhy = "the catalogue entry cannot be parsed";
  return unreadable;
}

}  // namespace

Result<std::optional<CatalogueEntry>> Catalogue::read(const std::string& key) {
  auto body = where_.store->getObject(where_.bucket, key);
  if (!body) {
    if (body.error().status == kNotFound) return std::nullopt;  // removed since the listing
    return std::unexpected(body.error());
  }
  return entryOrUnreadable(key, *body);
}

Result<std::vector<std::string>> Catalogue::streams() {
  std::vector<std::string> names;
  std::string token;
  do {
    auto page = where_.store->listFolders(where_.bucket, where_.prefix, token);
    if (!page) return std::unexpected(page.error());
    for (const std::string& folder : page->folders) {
      // A folder is the stream's name, percent-encoded, and a slash.
      if (folder.size() <= where_.prefix.size() + 1) continue;
      auto name = percentDecode(std::string_view(folder).substr(
          where_.prefix.size(), folder.size() - where_.prefix.size() - 1));
      if (name && names.size() < kMostStreams) names.push_back(std::move(*name));
    }
    token = page->truncated ? page->nextToken : std::string();
  } while (!token.empty() && names.size() < kMostStreams);
  return names;
}

Result<std::shared_ptr<const CatalogueEntry>> Catalogue::entryOf(const Listed& listed) {
  if (auto held = cache_.find(listed.key, listed.etag)) return held;
  auto body = where_.store->getObject(where_.bucket, listed.key);
  if (!body) {
    if (body.error().status == kNotFound) return nullptr;  // removed since the listing
    return std::unexpected(body.error());
  }
  // Held by the ETag listed: were it written again since, the next listing
  // names another, and this one is never found again.
  auto entry = std::make_shared<const CatalogueEntry>(entryOrUnreadable(listed.key, *body));
  cache_.put(listed.key, listed.etag, entry, body->size());
  return entry;
}

void Catalogue::readIndex(const std::string& stream, Hour& hour) {
  auto body =
      where_.store->getObject(where_.bucket, catalogueHourKey(where_.prefix, stream, hour.hourMs));
  if (!body) {
    // Missing: it is written once its entries are read. Another fault: the
    // entries are read one by one this time.
    hour.indexBehind = body.error().status == kNotFound;
    return;
  }
  auto index = decodeHourIndex(*body);
  if (!index || index->hourMs != hour.hourMs) {
    hour.indexBehind = true;
    return;
  }
  const std::size_t each = body->size() / std::max<std::size_t>(index->items.size(), 1);
  // Both in key order.
  std::size_t held = 0;
  auto item = index->items.begin();
  for (std::size_t i = 0; i < hour.listed.size(); ++i) {
    const Listed& listed = hour.listed[i];
    while (item != index->items.end() && item->key < listed.key) ++item;
    if (item == index->items.end() || item->key != listed.key || item->etag != listed.etag ||
        listed.etag.empty()) {
      continue;
    }
    ++held;
    if (!hour.entries[i]) {
      hour.entries[i] = item->entry;
      cache_.put(listed.key, listed.etag, item->entry, each);
    }
  }
  hour.indexBehind = held != hour.listed.size() || index->items.size() != held;
}

Status Catalogue::writeIndex(const std::string& stream, const Hour& hour) {
  HourIndex index{stream, hour.hourMs, {}};
  for (std::size_t i = 0; i < hour.listed.size(); ++i) {
    if (hour.entries[i]) {
      index.items.push_back({hour.listed[i].key, hour.listed[i].etag, hour.entries[i]});
    }
  }
  auto written =
      where_.store->putObject(where_.bucket, catalogueHourKey(where_.prefix, stream, hour.hourMs),
                              encodeHourIndex(index), "application/json");
  if (written) metrics_.catalogueIndexesWritten.Increment();
  return written;
}

Result<std::vector<Catalogue::Hour>> Catalogue::readHours(const std::string& stream,
                                                          std::int64_t firstMs, std::int64_t lastMs,
                                                          bool indexing) {
  std::vector<Hour> hours;
  for (std::int64_t h = hourOf(firstMs); h <= hourOf(lastMs); h += kHourMs) {
    hours.push_back(Hour{h, {}, {}, std::nullopt, indexing});
  }
  // Each hour's listing, all at once.
  std::vector<std::function<void()>> tasks;
  tasks.reserve(hours.size());
  for (Hour& hour : hours) {
    tasks.emplace_back([&] {
      // An index is written from a listing of its own.
      const std::int64_t first = std::max(firstMs, hour.hourMs);
      const std::int64_t last = std::min(lastMs, hour.hourMs + kHourMs - 1);
      auto listed = indexing ? list(stream, first, last) : listShared(stream, first, last);
      if (!listed) {
        hour.error = listed.error();
        return;
      }
      hour.listed = std::move(*listed);
      hour.entries.assign(hour.listed.size(), nullptr);
    });
  }
  readers_->runAll(tasks);
  for (const Hour& hour : hours) {
    if (hour.error) return std::unexpected(*hour.error);
  }
  // From memory; then, for a closed hour with more missing than a few,
  // from its index.
  tasks.clear();
  for (Hour& hour : hours) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < hour.listed.size(); ++i) {
      hour.entries[i] = cache_.find(hour.listed[i].key, hour.listed[i].etag);
      if (!hour.entries[i]) ++missing;
    }
    if (!indexing && missing > kFewReads && closed(hour.hourMs)) {
      tasks.emplace_back([&] { readIndex(stream, hour); });
    }
  }
  readers_->runAll(tasks);
  // The rest one by one, all at once.
  tasks.clear();
  std::vector<std::pair<Hour*, std::size_t>> rest;
  for (Hour& hour : hours) {
    for (std::size_t i = 0; i < hour.listed.size(); ++i) {
      if (!hour.entries[i]) rest.emplace_back(&hour, i);
    }
  }
  std::vector<std::optional<Error>> failed(rest.size());
  tasks.reserve(rest.size());
  for (std::size_t r = 0; r < rest.size(); ++r) {
    tasks.emplace_back([&, r] {
      auto& [hour, i] = rest[r];
      auto entry = entryOf(hour->listed[i]);
      if (entry) {
        hour->entries[i] = std::move(*entry);
      } else {
        failed[r] = entry.error();
      }
    });
  }
  readers_->runAll(tasks);
  for (const std::optional<Error>& failure : failed) {
    if (failure) return std::unexpected(*failure);
  }
  // An index missing or behind its listing is written again, for a closed
  // hour listed whole.
  tasks.clear();
  std::vector<Status> written(hours.size());
  for (std::size_t h = 0; h < hours.size(); ++h) {
    const Hour& hour = hours[h];
    if (!hour.indexBehind || !closed(hour.hourMs) || firstMs > hour.hourMs ||
        lastMs < hour.hourMs + kHourMs - 1) {
      continue;
    }
    tasks.emplace_back([&, h] { written[h] = writeIndex(stream, hours[h]); });
  }
  readers_->runAll(tasks);
  for (std::size_t h = 0; h < hours.size(); ++h) {
    if (written[h]) continue;
    logf("[{}] 目录小时索引写入失败 ({}): {}", stream,
         formatTime(WallTime(std::chrono::milliseconds(hours[h].hourMs))),
         written[h].error().message);
    if (indexing) return std::unexpected(written[h].error());
  }
  return hours;
}

Result<std::vector<CatalogueEntry>> Catalogue::between(const std::string& stream, WallTime from,
                                                       WallTime to, std::chrono::seconds lookBack) {
  auto hours = readHours(stream, unixMilliseconds(from - lookBack), unixMilliseconds(to), false);
  if (!hours) return std::unexpected(hours.error());
  std::vector<CatalogueEntry> entries;
  for (const Hour& hour : *hours) {
    for (const auto& entry : hour.entries) {
      if (entry) entries.push_back(*entry);
    }
  }
  return entries;
}

Status Catalogue::indexClosedHours() {
  std::vector<std::pair<std::string, std::int64_t>> due;
  {
    MutexLock lock(mu_);
    for (auto it = touched_.begin(); it != touched_.end();) {
      if (closed(it->second)) {
        due.push_back(*it);
        it = touched_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Status result;
  for (const auto& [stream, hourMs] : due) {
    auto indexed = readHours(stream, hourMs, hourMs + kHourMs - 1, true);
    if (indexed) continue;
    if (result) result = std::unexpected(indexed.error());
    MutexLock lock(mu_);
    touched_.emplace(stream, hourMs);  // the next call tries it again
  }
  return result;
}

}  // namespace streamrec
