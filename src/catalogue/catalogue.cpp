#include "catalogue/catalogue.h"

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

Catalogue::Catalogue(CatalogueWhere where, Metrics& metrics)
    : where_(std::move(where)), metrics_(metrics) {}

std::string Catalogue::keyOf(const std::string& stream, const std::string& segmentKey) const {
  const auto ms = segmentKeyMillisecond(segmentKey);
  return ms ? catalogueKey(where_.prefix, stream, *ms) : std::string();
}

std::string Catalogue::keyOf(const std::string& stream,
                             std::chrono::milliseconds sinceEpoch) const {
  return catalogueKey(where_.prefix, stream, sinceEpoch.count());
}

Status Catalogue::write(const CatalogueEntry& entry) {
  const std::string key = keyOf(entry.stream, entry.record.s3Key);
  if (key.empty()) return fail("not a segment key: " + entry.record.s3Key);
  auto written =
      where_.store->putObject(where_.bucket, key, encodeCatalogueEntry(entry), "application/json");
  if (written) metrics_.catalogueEntriesWritten.Increment();
  return written;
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
  const std::string key = keyOf(stream, segmentKey);
  if (key.empty()) return {};
  auto removed = where_.store->deleteObject(where_.bucket, key);
  if (!removed && removed.error().status == kNotFound) return {};
  return removed;
}

Result<std::vector<std::string>> Catalogue::keysBetween(const std::string& stream, WallTime from,
                                                        WallTime to,
                                                        std::chrono::seconds lookBack) {
  const std::string folder = catalogueFolder(where_.prefix, stream);
  const std::int64_t firstMs = unixMilliseconds(from - lookBack);
  const std::int64_t lastMs = unixMilliseconds(to);
  // Keys sort as their start: everything after the one just before the
  // first start, up to the last.
  const std::string startAfter =
      firstMs > 0 ? catalogueKey(where_.prefix, stream, firstMs - 1) : std::string();
  std::vector<std::string> keys;
  std::string token;
  bool past = false;
  do {
    auto page = where_.store->listObjectsAfter(where_.bucket, folder, startAfter, token);
    if (!page) return std::unexpected(page.error());
    for (const std::string& key : page->keys) {
      const auto ms = catalogueKeyMillisecond(folder, key);
      if (!ms) continue;  // not an entry: something else stored under the folder
      if (*ms > lastMs) {
        past = true;
        break;
      }
      keys.push_back(key);
    }
    token = page->truncated ? page->nextToken : std::string();
  } while (!past && !token.empty());
  return keys;
}

Result<std::optional<CatalogueEntry>> Catalogue::read(const std::string& key) {
  auto body = where_.store->getObject(where_.bucket, key);
  if (!body) {
    if (body.error().status == kNotFound) return std::nullopt;  // removed since the listing
    return std::unexpected(body.error());
  }
  auto entry = decodeCatalogueEntry(*body);
  if (entry) return entry;
  logf("目录条目无法解析: {}", key);
  // An object is there that nobody can tell the media of: unreadable, at
  // the start its key names.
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

Result<std::vector<CatalogueEntry>> Catalogue::between(const std::string& stream, WallTime from,
                                                       WallTime to, std::chrono::seconds lookBack) {
  auto keys = keysBetween(stream, from, to, lookBack);
  if (!keys) return std::unexpected(keys.error());
  std::vector<CatalogueEntry> entries;
  entries.reserve(keys->size());
  for (const std::string& key : *keys) {
    auto entry = read(key);
    if (!entry) return std::unexpected(entry.error());
    if (std::optional<CatalogueEntry>& found = *entry; found.has_value()) {
      entries.push_back(std::move(*found));
    }
  }
  return entries;
}

}  // namespace streamrec
