#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/hour_index.h"
#include "fakes.h"
#include "layout/bucket_layout.h"
#include "media/fmp4_reader.h"
#include "metrics/metrics.h"
#include "mp4_boxes.h"

namespace streamrec {
namespace {

using namespace std::chrono_literals;
using namespace mp4;

// A store that counts the catalogue's calls, by what they touch.
class CountingStore : public FakeStore {
 public:
  std::atomic<int> entryGets{0};
  std::atomic<int> indexGets{0};
  std::atomic<int> indexPuts{0};
  std::atomic<int> lists{0};
  std::function<void()> onList;  // runs as a listing arrives

  Result<std::string> getObject(const std::string& bucket, const std::string& key) override {
    ++(isIndex(key) ? indexGets : entryGets);
    return FakeStore::getObject(bucket, key);
  }
  Status putObject(const std::string& bucket, const std::string& key, std::string_view body,
                   const std::string& type) override {
    if (isIndex(key)) ++indexPuts;
    return FakeStore::putObject(bucket, key, body, type);
  }
  Result<ObjectListing> listObjects(const std::string& bucket, const std::string& prefix,
                                    const std::string& token) override {
    ++lists;
    if (onList) onList();
    return FakeStore::listObjects(bucket, prefix, token);
  }
  void zero() { entryGets = indexGets = indexPuts = lists = 0; }

 private:
  static bool isIndex(const std::string& key) { return key.find("/hours/") != std::string::npos; }
};

const std::string kStream = "cam 1/north";
// An hour long closed: 2026-12-18 10:00 UTC.
const WallTime kHour = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 18)) + 10h;

// An entry of a 2 s segment that began at `start`, its media read live.
CatalogueEntry entryAt(WallTime start, std::int64_t size = 1000) {
  SegmentMedia media;
  Fmp4Reader reader(media);
  media.arrived(start);
  reader.feed(serverInit());
  for (std::uint32_t t = 0; t < 2000; t += 40) {
    reader.feed(serverFrame(1, t, 40, std::string(20, 'v'), true, t % 1000 == 0));
  }
  const std::int64_t ms = unixMilliseconds(start);
  CatalogueEntry entry;
  entry.stream = kStream;
  entry.record =
      ClipRecord{"camera-1", 2, "bucket", fmt::format("2026/12/18/{:013}.mp4", ms), size, start};
  entry.media = media.facts(reader);
  return entry;
}

struct Fixture {
  CountingStore store;
  Metrics metrics;
  Catalogue writer{CatalogueWhere{&store, "bucket"}, metrics};

  // A catalogue as a process just started has it: nothing in memory, and
  // no listing shared unless `listingLife` says.
  std::unique_ptr<Catalogue> fresh(const Clock* clock = &Clock::real(),
                                   std::chrono::milliseconds listingLife = 0ms) {
    CatalogueReading reading;
    reading.settle = 60s;
    reading.clock = clock;
    reading.listingLife = listingLife;
    return std::make_unique<Catalogue>(CatalogueWhere{&store, "bucket"}, metrics, reading);
  }
  std::vector<std::int64_t> sizesOf(Catalogue& catalogue, WallTime from, WallTime to) {
    auto entries = catalogue.between(kStream, from, to, 0s);
    EXPECT_TRUE(entries.has_value());
    std::vector<std::int64_t> sizes;
    for (const CatalogueEntry& e : entries.value_or(std::vector<CatalogueEntry>{})) {
      sizes.push_back(e.record.sizeBytes);
    }
    return sizes;
  }
};

// The streams the catalogue holds, by their folders' names (a stream's
// name is one percent-encoded folder), whatever else lies in them.
TEST(CatalogueIndexTest, TheStreamsAreThoseWithEntries) {
  Fixture f;
  for (const std::string stream : {"hall 2/b", "cam-1"}) {
    CatalogueEntry entry = entryAt(kHour, 1000);
    entry.stream = stream;
    ASSERT_TRUE(f.writer.write(entry));
  }
  auto names = f.fresh()->streams();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"cam-1", "hall 2/b"}));
}

// Three closed hours of 30 entries each: the first read lists each hour and
// reads every entry, and writes each hour's index; a process started later
// reads three indexes and no entry; what changed since an index was written
// (an entry removed, one written again, one new) is read alone, and that
// hour's index is written again; an index that cannot be read is rebuilt.
TEST(CatalogueIndexTest, ADayIsReadThroughItsHourIndexesAndRepairedByItsListing) {
  Fixture f;
  std::vector<std::int64_t> want;
  for (int h = 0; h < 3; ++h) {
    for (int i = 0; i < 30; ++i) {
      const std::int64_t size = 1000 + h * 100 + i;
      ASSERT_TRUE(f.writer.write(entryAt(kHour + std::chrono::hours(h) + i * 2min, size)));
      want.push_back(size);
    }
  }
  const WallTime from = kHour;
  const WallTime to = kHour + 3h - 1ms;

  f.store.zero();
  auto first = f.fresh();
  EXPECT_EQ(f.sizesOf(*first, from, to), want);
  EXPECT_EQ(f.store.entryGets, 90);
  EXPECT_EQ(f.store.indexGets, 3);  // none there yet
  EXPECT_EQ(f.store.indexPuts, 3);
  EXPECT_EQ(f.store.lists, 3);

  f.store.zero();
  auto later = f.fresh();
  EXPECT_EQ(f.sizesOf(*later, from, to), want);
  EXPECT_EQ(f.store.entryGets, 0);
  EXPECT_EQ(f.store.indexGets, 3);
  EXPECT_EQ(f.store.indexPuts, 0);
  // Again: all from memory, the listings alone.
  f.store.zero();
  EXPECT_EQ(f.sizesOf(*later, from, to), want);
  EXPECT_EQ(f.store.entryGets + f.store.indexGets + f.store.indexPuts, 0);
  EXPECT_EQ(f.store.lists, 3);
  // A part of an hour: its entries only.
  EXPECT_EQ(f.sizesOf(*later, kHour + 1h + 10min, kHour + 1h + 14min),
            (std::vector<std::int64_t>{1105, 1106, 1107}));

  // Since: an entry of the first hour removed (its upload aborted), one of
  // the second written again, and a salvaged object's entry written there.
  ASSERT_TRUE(f.store.deleteObject(
      "bucket", catalogueKey("catalogue/", kStream, unixMilliseconds(kHour + 4min))));
  ASSERT_TRUE(f.writer.write(entryAt(kHour + 1h + 6min, 7777)));
  ASSERT_TRUE(f.writer.write(entryAt(kHour + 1h + 7min, 8888)));
  want.erase(want.begin() + 2);
  want[29 + 3] = 7777;
  want.insert(want.begin() + 29 + 4, 8888);
  f.store.zero();
  auto repaired = f.fresh();
  EXPECT_EQ(f.sizesOf(*repaired, from, to), want);
  EXPECT_EQ(f.store.entryGets, 2);
  EXPECT_EQ(f.store.indexGets, 3);
  EXPECT_EQ(f.store.indexPuts, 2);  // the first hour's and the second's
  f.store.zero();
  EXPECT_EQ(f.sizesOf(*f.fresh(), from, to), want);
  EXPECT_EQ(f.store.entryGets + f.store.indexPuts, 0);

  // An index that is not one: the hour's entries one by one, then a new one.
  f.store.putObjectDirect(catalogueHourKey("catalogue/", kStream, unixMilliseconds(kHour + 2h)),
                          "{\"not\":\"an index\"}");
  f.store.zero();
  EXPECT_EQ(f.sizesOf(*f.fresh(), from, to), want);
  EXPECT_EQ(f.store.entryGets, 30);
  EXPECT_EQ(f.store.indexPuts, 1);
  const auto index = decodeHourIndex(*f.store.getObject(
      "bucket", catalogueHourKey("catalogue/", kStream, unixMilliseconds(kHour + 2h))));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->stream, kStream);
  ASSERT_EQ(index->items.size(), 30u);
  EXPECT_EQ(encodeCatalogueEntry(*index->items[5].entry),
            encodeCatalogueEntry(entryAt(kHour + 2h + 10min, 1205)));
}

// The recorder's own entries are in memory: once their hour is closed, its
// index is written from them (a listing, no entry read); a store away
// leaves the hour for the next call.
TEST(CatalogueIndexTest, AnHourIsIndexedOnceClosedFromTheEntriesWrittenInIt) {
  Fixture f;
  FakeClock clock;
  auto catalogue = f.fresh(&clock);
  const WallTime hour =
      WallTime(std::chrono::milliseconds(hourOf(unixMilliseconds(clock.wallNow()))));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(catalogue->write(entryAt(hour + i * 10s, 100 + i)));
  f.store.zero();
  EXPECT_TRUE(catalogue->indexClosedHours());
  EXPECT_EQ(f.store.lists + f.store.indexPuts, 0);  // still open

  clock.advance(1h + 61s);
  f.store.storeDown = true;
  EXPECT_FALSE(catalogue->indexClosedHours());
  f.store.storeDown = false;
  f.store.zero();
  EXPECT_TRUE(catalogue->indexClosedHours());
  EXPECT_EQ(f.store.entryGets, 0);
  EXPECT_EQ(f.store.indexPuts, 1);
  EXPECT_EQ(f.store.lists, 1);
  f.store.zero();
  EXPECT_TRUE(catalogue->indexClosedHours());  // nothing new
  EXPECT_EQ(f.store.lists + f.store.indexPuts, 0);

  f.store.zero();
  auto reader = f.fresh(&clock);
  auto entries = reader->between(kStream, hour, hour + 1h - 1ms, 0s);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 20u);
  EXPECT_EQ(f.store.entryGets, 0);
  EXPECT_EQ(f.store.indexGets, 1);
}

// A listing of an hour is shared for its life by the calls that ask a span
// it holds, waiting for it while it runs; past its life, for a span it does
// not hold, after a failure, or once this process wrote an entry of the
// hour, the store is listed again. Another instance's entry shows within
// the life.
TEST(CatalogueIndexTest, AnHoursListingIsSharedForItsLifeUntilAnEntryOfItIsWritten) {
  Fixture f;
  FakeClock clock;
  const WallTime hour =
      WallTime(std::chrono::milliseconds(hourOf(unixMilliseconds(clock.wallNow()))));
  const WallTime now = clock.wallNow();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.writer.write(entryAt(hour + i * 10s, 100 + i)));
  auto catalogue = f.fresh(&clock, 1s);
  f.store.zero();
  const auto sizes = [&](WallTime from, WallTime to) { return f.sizesOf(*catalogue, from, to); };
  const std::vector<std::int64_t> three{100, 101, 102};

  EXPECT_EQ(sizes(hour, now), three);
  EXPECT_EQ(sizes(hour, now + 5s), three);  // a live span's end moves on: held still
  EXPECT_EQ(sizes(hour + 10s, now), (std::vector<std::int64_t>{101, 102}));
  EXPECT_EQ(f.store.lists, 1);

  // Another instance's entry, seen once the listing's life is over.
  ASSERT_TRUE(f.writer.write(entryAt(hour + 30s, 103)));
  f.store.zero();
  EXPECT_EQ(sizes(hour, now), three);
  clock.advance(1s);
  EXPECT_EQ(sizes(hour, now), (std::vector<std::int64_t>{100, 101, 102, 103}));
  EXPECT_EQ(f.store.lists, 1);

  // This process's own entry, seen at once.
  ASSERT_TRUE(catalogue->write(entryAt(hour + 40s, 104)));
  f.store.zero();
  EXPECT_EQ(sizes(hour, now), (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(f.store.lists, 1);

  // A span that ended just before now holds what came after its end too:
  // an entry written a moment ago shows to a call up to now.
  clock.advance(1s);
  ASSERT_TRUE(catalogue->write(entryAt(clock.wallNow() - 300ms, 105)));
  f.store.zero();
  EXPECT_EQ(sizes(hour, clock.wallNow() - 500ms).size(), 5u);
  EXPECT_EQ(sizes(hour, clock.wallNow()).back(), 105);
  EXPECT_EQ(f.store.lists, 1);

  // A past span holds up to its end: a later end is listed again, an
  // earlier start too.
  clock.advance(1s);
  f.store.zero();
  EXPECT_EQ(sizes(hour + 10s, hour + 20s), (std::vector<std::int64_t>{101, 102}));
  EXPECT_EQ(sizes(hour + 10s, hour + 15s), (std::vector<std::int64_t>{101}));
  EXPECT_EQ(f.store.lists, 1);
  EXPECT_EQ(sizes(hour + 10s, hour + 30s), (std::vector<std::int64_t>{101, 102, 103}));
  EXPECT_EQ(sizes(hour, hour + 30s), (std::vector<std::int64_t>{100, 101, 102, 103}));
  EXPECT_EQ(f.store.lists, 3);

  // A failed listing is nobody's answer but its callers'.
  clock.advance(1s);
  f.store.storeDown = true;
  EXPECT_FALSE(catalogue->between(kStream, hour, now, 0s).has_value());
  f.store.storeDown = false;
  EXPECT_EQ(sizes(hour, now).size(), 5u);

  // A call that comes while the listing runs waits for it.
  clock.advance(1s);
  f.store.zero();
  std::promise<void> listing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.store.onList = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      listing.set_value();
      released.wait();
    });
  };
  std::vector<std::int64_t> first;
  std::thread running([&] { first = sizes(hour, now); });
  listing.get_future().wait();
  std::vector<std::int64_t> second;
  std::thread waiting([&] { second = sizes(hour, now); });
  std::this_thread::sleep_for(50ms);  // for it to find the listing running
  release.set_value();
  running.join();
  waiting.join();
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(f.store.lists, 1);
}

}  // namespace
}  // namespace streamrec
