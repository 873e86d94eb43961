#include "delivery/pending_record_store.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "layout/segment_object.h"
#include "util/log.h"

namespace streamrec {

namespace {

// The whole text must be one number: "12" gives 12, while "", "12x", "+5" and values beyond 64
// bits give nothing.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr long kNotFound = 404;

}  // namespace

PendingRecordStore::PendingRecordStore(PendingRecords where, Metrics& metrics)
    : where_(std::move(where)), metrics_(metrics) {}

std::string PendingRecordStore::keyOf(const ClipRecord& record) const {
  if (auto key = pendingRecordKey(where_.prefix, where_.lane, record.s3Key)) {
    return std::move(*key);
  }
  // Not a segment key (no recorder makes one): this lane's folder, dated by
  // the record's start.
  return fmt::format("{}{:013}/{}.json", laneFolder(where_.prefix, where_.lane),
                     unixMilliseconds(record.startAt), record.s3Key);
}

std::string PendingRecordStore::encode(const StoredRecord& stored) {
  const ClipRecord& record = stored.record;
  // The backend's members, and what its body does not carry exactly: the
  // stream, the start to the millisecond. Numbers as strings, as the
  // lenient reader takes them (and as every earlier run wrote them).
  JsonMap map = clipRecordMembers(record);
  map.set("stream", stored.stream)
      .set("durationSec", fmt::format("{}", record.durationSec))
      .set("startAtMs", fmt::format("{}", unixMilliseconds(record.startAt)));
  if (record.mediaDurationMs)
    map.set("mediaDurationMs", fmt::format("{}", *record.mediaDurationMs));
  if (stored.salvage) map.set("salvage", "1");
  return map.encode();
}

std::optional<StoredRecord> PendingRecordStore::decode(std::string_view body) {
  std::string stream, cameraId, duration, bucket, key, size, startMs, firstFrameAt, mediaMs,
      salvage;
  // These names are in lower case although encode() writes some in mixed case; a new member has to
  // be added in both places.
  const JsonField fields[] = {{"stream", &stream},
                              {"cameraid", &cameraId},
                              {"durationsec", &duration},
                              {"s3bucket", &bucket},
                              {"s3key", &key},
                              {"sizebytes", &size},
                              {"startatms", &startMs},
                              {"firstframeat", &firstFrameAt},
                              {"mediadurationms", &mediaMs},
                              {"salvage", &salvage}};
  if (!readJsonFields(body, fields)) return std::nullopt;
  const auto durationSec = parseInteger(duration);
  const auto sizeBytes = parseInteger(size);
  const auto start = parseInteger(startMs);
  // The stream, camera and bucket may be empty: a salvaged record is stored without its stream.
  if (!durationSec || !sizeBytes || !start || key.empty()) return std::nullopt;
  ClipRecord record = segmentClipRecord(cameraId, bucket, key, *sizeBytes, *durationSec,
                                        WallTime(std::chrono::milliseconds(*start)));
  if (!firstFrameAt.empty()) record.firstFrameAt = parseTime(firstFrameAt);
  // A value that does not parse leaves this optional member unset and the record still loads.
  if (!mediaMs.empty()) record.mediaDurationMs = parseInteger(mediaMs);
  return StoredRecord{std::move(stream), std::move(record), salvage == "1"};
}

Status PendingRecordStore::removeObjectLanes(const ClipRecord& record) {
  const auto ms = segmentKeyMillisecond(record.s3Key);
  if (!ms) return {};
  const Lane owner = laneOfMillisecond(*ms, where_.lane.count);
  if (owner.index == where_.lane.index) return {};  // its own: written over
  const auto key = pendingRecordKey(where_.prefix, owner, record.s3Key);
  auto removed = where_.store->deleteObject(where_.bucket, key.value_or(std::string()));
  if (!removed && removed.error().status == kNotFound) return {};
  return removed;
}

Result<std::string> PendingRecordStore::write(const StoredRecord& stored) {
  std::string key = keyOf(stored.record);
  if (auto written =
          where_.store->putObject(where_.bucket, key, encode(stored), "application/json");
      !written) {
    return std::unexpected(written.error());
  }
  metrics_.clipRecordsStored.Increment();
  return key;
}

Status PendingRecordStore::remove(const std::string& key) {
  auto removed = where_.store->deleteObject(where_.bucket, key);
  if (removed) metrics_.clipRecordsStored.Decrement();
  return removed;
}

Result<FullListing<std::string>> PendingRecordStore::list(const std::function<bool()>& stop) {
  auto listing =
      listAllKeys(*where_.store, where_.bucket, laneFolder(where_.prefix, where_.lane), stop);
  // Records left by an earlier run never passed through this run's write(), so the gauge is set
  // outright here.
  if (listing) metrics_.clipRecordsStored.Set(static_cast<double>(listing->items.size()));
  return listing;
}

PendingRecordStore::Loaded PendingRecordStore::load(const std::string& key, bool checkObject) {
  using Outcome = Loaded::Outcome;
  Loaded loaded;
  auto body = where_.store->getObject(where_.bucket, key);
  if (!body) return loaded;  // kFailed
  loaded.record = decode(*body);
  if (!loaded.record) return {Outcome::kUnreadable};
  loaded.outcome = Outcome::kLoaded;
  StoredRecord& stored = *loaded.record;
  if (!checkObject && !stored.salvage) return loaded;
  ClipRecord& record = stored.record;
  auto head = where_.store->headObject(record.s3Bucket, record.s3Key);
  if (head) {
    if (!stored.salvage) {
      record.sizeBytes = head->size;
      return loaded;
    }
    stored.stream = takeObjectFacts(record, *head);
    // Completed by salvage in a process that may not have lived to write
    // the object's entry.
    if (checkObject && where_.salvagedFound) {
      // A passing fault: again at a later look, entry first. One that will
      // not pass (the entry refused, the object unreadable) must not hold
      // the announcement back for good.
      if (auto written = where_.salvagedFound(stored.stream, record);
          !written && written.error().mayPassLater()) {
        loaded.outcome = Outcome::kFailed;
      }
    }
    return loaded;
  }
  loaded.outcome = Outcome::kFailed;
  if (head.error().status != kNotFound) return loaded;  // the store cannot tell now
  if (!remove(key)) return loaded;
  loaded.outcome = Outcome::kGone;
  if (stored.salvage) {
    // The salvage died before its completion: the upload is still open, and
    // the next sweep writes the record again.
    logf("补救的数据库记录对应的对象不存在（上传未完成），删除记录: {}", key);
    return loaded;
  }
  logf("[{}] 暂存的数据库记录对应的对象不存在（上传未完成），删除记录: {}", stored.stream, key);
  if (where_.objectGone) where_.objectGone(stored.stream, record.s3Key);
  return loaded;
}

}  // namespace streamrec
