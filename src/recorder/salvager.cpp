/*
 * Finishes multipart uploads that were left open in the bucket, or aborts them, and hands a clip
 * record for each finished one to the sender. One background thread repeats a round: a sweep if an
 * interval is set, then the pending records, then a wait on wake_ until the next round or a stop.
 * A sweep lists the open uploads first and only then works through the due ones, one at a time.
 * The times of refused completions carry over between sweeps without a lock, so two sweeps must
 * not run at once.
 */
#include "recorder/salvager.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "recorder/segment_object.h"
#include "util/log.h"

namespace streamrec {

Salvager::Salvager(ObjectStore& store, ClipSender& clips, SalvageOptions options, LiveUploads& live,
                   const Clock& clock, Metrics& metrics)
    : store_(store),
      clips_(clips),
      options_(std::move(options)),
      live_(live),
      clock_(clock),
      metrics_(metrics) {}

Salvager::~Salvager() {
  stop();
  if (thread_.joinable()) thread_.join();
}

Status Salvager::start() {
  {
    // Set before the thread exists, so a waitUntilStopped() right after start() cannot take a
    // thread that has yet to run for one that has ended. After an earlier stop() no thread is made
    // and the flag stays false.
    MutexLock lock(mu_);
    if (stopping_) return {};
    sweeping_ = true;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    MutexLock lock(mu_);
    // Without this, waitUntilStopped() would sit out its whole deadline for a thread that never
    // ran.
    sweeping_ = false;
    return fail(e.code().message());
  }
  return {};
}

// Only raises the flag and wakes the waiters: a store request under way runs to its end, and the
// sweep looks at the flag between pages and between uploads.
void Salvager::stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  wake_.notifyAll();
}

bool Salvager::stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

bool Salvager::waitUntilStopped(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (sweeping_) {
    if (!wake_.waitUntil(mu_, deadline)) return !sweeping_;
  }
  return true;
}

void Salvager::run() {
  while (true) {
    const bool salvaging = options_.interval.count() > 0;
    if (salvaging) sweep();
    // Records an earlier run left in the store, or the memory bound put
    // there, are taken up at every round, with or without salvage.
    if (!stopping()) clips_.loadPending();
    // Counted from the end of the round, so a sweep longer than the interval delays the next one
    // instead of overlapping it.
    const auto next = std::chrono::steady_clock::now() +
                      (salvaging ? options_.interval : defaults::kPendingRecordsInterval);
    MutexLock lock(mu_);
    while (!stopping_ && wake_.waitUntil(mu_, next)) {
    }
    if (stopping_) {
      sweeping_ = false;
      wake_.notifyAll();
      return;
    }
  }
}

Salvager::Sweep Salvager::sweep() {
  Sweep result;
  const WallTime now = clock_.wallNow();
  std::vector<OpenUpload> due;
  std::set<std::string> listed;  // every open upload's ID
  // Stays false after a stop or a stuck marker: forgetting refusals by a partial list would
  // restart the count for uploads merely not seen.
  bool complete = false;         // the listing reached its last page
  std::string keyMarker, idMarker;
  while (!stopping()) {
    auto page =
        store_.listMultipartUploads(options_.bucket, keyMarker, idMarker, options_.pageSize);
    if (!page) {
      logf("补救扫描: 列出未完成的上传失败: {}", page.error().message);
      metrics_.salvageFailures.Increment();
      return result;
    }
    for (OpenUpload& upload : page->uploads) {
      // Before the move below, which may leave the ID empty.
      listed.insert(upload.uploadId);
      if (isDue(upload, now)) {
        due.push_back(std::move(upload));
      }
    }
    if (!page->truncated) {
      complete = true;
      break;
    }
    // A truncated page that repeats its markers would be asked for forever.
    if (page->nextKeyMarker == keyMarker && page->nextUploadIdMarker == idMarker) break;
    keyMarker = page->nextKeyMarker;
    idMarker = page->nextUploadIdMarker;
  }
  // Refusals of uploads that are gone no longer count.
  if (complete)
    std::erase_if(refusedSince_, [&](const auto& r) { return !listed.contains(r.first); });
  for (const OpenUpload& upload : due) {
    if (stopping()) break;
    // A segment of this process may have opened it since the listing.
    if (live_.holds(upload.key)) continue;
    salvage(upload, result);
  }
  metrics_.uploadsSalvaged.Increment(result.salvaged);
  metrics_.uploadsSalvageAborted.Increment(result.aborted);
  metrics_.salvageFailures.Increment(result.failed);
  return result;
}

void Salvager::salvage(const OpenUpload& upload, Sweep& result) {
  const std::string where =
      fmt::format("s3://{}/{} uploadId={}", options_.bucket, upload.key, upload.uploadId);
  std::vector<StoredPart> parts;
  std::int32_t marker = 0;
  while (true) {
    auto page = store_.listParts(options_.bucket, upload.key, upload.uploadId, marker);
    if (!page) {
      logf("补救失败: ListParts {}: {}", where, page.error().message);
      ++result.failed;
      return;
    }
    parts.insert(parts.end(), page->parts.begin(), page->parts.end());
    if (!page->truncated || page->nextPartNumberMarker <= marker) break;
    marker = page->nextPartNumberMarker;
  }

  const auto abortUpload = [&](std::string_view why) {
    if (auto aborted = store_.abortMultipartUpload(options_.bucket, upload.key, upload.uploadId);
        !aborted) {
      logf("补救失败: AbortMultipartUpload {}: {}", where, aborted.error().message);
      ++result.failed;
      return;
    }
    logf("补救: 中止{}的上传 {}", why, where);
    ++result.aborted;
  };
  if (parts.empty()) return abortUpload("无分块");

  // The store takes a completion only with ascending part numbers; parts.back() below also relies
  // on this order.
  std::sort(parts.begin(), parts.end(),
            [](const StoredPart& a, const StoredPart& b) { return a.partNumber < b.partNumber; });
  std::vector<CompletedPart> listed;
  std::int64_t bytes = 0;
  for (const StoredPart& part : parts) {
    listed.push_back({part.etag, part.partNumber});
    // Parts of 8, 8 and 3 MiB give 19 MiB: the size an object must have to count as this upload's
    // result, and the one announced if it cannot be read.
    bytes += part.size;
  }
  std::optional<ObjectHead> made;
  if (auto completed =
          store_.completeMultipartUpload(options_.bucket, upload.key, upload.uploadId, listed);
      !completed) {
    const Error& error = completed.error();
    // The answer to a completion that went through can be lost; its retry
    // then finds no upload. The object tells.
    if (error.transient || error.afterTransient) {
      if (auto read = store_.headObject(options_.bucket, upload.key); read && read->size == bytes) {
        made = std::move(*read);
      }
    }
    if (!made) {
      // Transient failures are tested first, so they never start the refusal count.
      if (!error.transient && !error.afterTransient && refusedLongEnough(upload)) {
        return abortUpload("一天仍无法完成");
      }
      logf("补救失败: CompleteMultipartUpload {}（下次扫描重试）: {}", where, error.message);
      ++result.failed;
      return;
    }
  }
  refusedSince_.erase(upload.uploadId);

  ObjectHead head;
  if (made) {
    head = std::move(*made);
  } else if (auto read = store_.headObject(options_.bucket, upload.key)) {
    head = std::move(*read);
  } else {
    // The object exists; announce it from what the listing said.
    logf("补救: HeadObject {}: {}", where, read.error().message);
    head.size = bytes;
  }
  SalvagedSegment salvaged =
      salvagedClipRecord(options_.bucket, upload.key, head, parts.back().lastModified);
  logf("[{}] 补救未完成的上传: {} parts={} bytes={}", salvaged.stream, where, parts.size(),
       head.size);
  clips_.send(salvaged.stream, std::move(salvaged.record));
  ++result.salvaged;
}

// Keys without the segment form are never touched. The age limit is inclusive: with a minimumAge
// of 1200 s, an upload 1199 s old waits and one 1200 s old is due.
bool Salvager::isDue(const OpenUpload& upload, WallTime now) const {
  const auto ms = segmentKeyMillisecond(upload.key);
  if (!ms || live_.holds(upload.key)) return false;
  // Another lane's uploads belong to another instance, which sweeps them
  // itself; only one gone for good leaves them to the others.
  const auto age = options_.lane.holds(*ms) ? options_.minimumAge : options_.foreignAge;
  return now - upload.initiated >= age;
}

bool Salvager::refusedLongEnough(const OpenUpload& upload) {
  const WallTime now = clock_.wallNow();
  // Keeps the time of the first refusal and returns false for it. With a giveUpAge of 86400 s, an
  // upload first refused at noon is given up at the first refusal from noon the next day, however
  // old it was before.
  const auto [at, first] = refusedSince_.try_emplace(upload.uploadId, now);
  return !first && now - at->second >= options_.giveUpAge;
}

}  // namespace streamrec
