#include "salvage/salvager.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "layout/segment_object.h"
#include "util/log.h"

namespace streamrec {

namespace {

constexpr long kNotFound = 404;

}  // namespace

Salvager::Salvager(ObjectStore& store, ClipSender& clips, SalvageOptions options, LiveUploads& live,
                   const Clock& clock, Metrics& metrics, Catalogue* catalogue)
    : store_(store),
      clips_(clips),
      options_(std::move(options)),
      live_(live),
      clock_(clock),
      metrics_(metrics),
      catalogue_(catalogue) {}

Salvager::~Salvager() {
  stop();
  if (thread_.joinable()) thread_.join();
}

Status Salvager::start() {
  if (options_.interval.count() == 0) return {};  // uploads are not salvaged
  {
    MutexLock lock(mu_);
    if (stopping_) return {};
    sweeping_ = true;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    MutexLock lock(mu_);
    sweeping_ = false;
    return fail(e.code().message());
  }
  return {};
}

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
    if (!clock_.waitUntil(mu_, wake_, deadline)) return !sweeping_;
  }
  return true;
}

void Salvager::run() {
  while (true) {
    sweep();
    const auto next = clock_.monoNow() + options_.interval;
    MutexLock lock(mu_);
    while (!stopping_ && clock_.waitUntil(mu_, wake_, next)) {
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
  auto listing =
      listAllUploads(store_, options_.bucket, "", options_.pageSize, [this] { return stopping(); });
  if (!listing) {
    logf("补救扫描: 列出未完成的上传失败: {}", listing.error().message);
    metrics_.salvageFailures.Increment();
    metrics_.salvageSweeps.Increment();
    return result;
  }
  // Refusals of uploads that are gone no longer count.
  if (listing->complete) {
    std::set<std::string> listed;
    for (const OpenUpload& upload : listing->items) listed.insert(upload.uploadId);
    std::erase_if(refusedSince_, [&](const auto& r) { return !listed.contains(r.first); });
    std::erase_if(keyTaken_, [&](const std::string& id) { return !listed.contains(id); });
  }
  std::erase_if(listing->items, [&](const OpenUpload& upload) { return !isDue(upload, now); });
  for (const OpenUpload& upload : listing->items) {
    if (stopping()) break;
    // A segment of this process may have opened it since the listing.
    if (live_.holds(upload.key)) continue;
    salvage(upload, result);
  }
  // The hours whose entries are all written get their index (it logs
  // what failed; those hours are tried again by the next sweep).
  if (catalogue_ != nullptr && catalogue_->enabled() && !stopping()) {
    (void)catalogue_->indexClosedHours();
  }
  metrics_.uploadsSalvaged.Increment(result.salvaged);
  metrics_.uploadsSalvageAborted.Increment(result.aborted);
  metrics_.salvageFailures.Increment(result.failed);
  metrics_.salvageSweeps.Increment();
  return result;
}

std::string Salvager::describe(const OpenUpload& upload) const {
  return fmt::format("s3://{}/{} uploadId={}", options_.bucket, upload.key, upload.uploadId);
}

void Salvager::salvage(const OpenUpload& upload, Sweep& result) {
  const auto parts = partsOf(upload, result);
  if (!parts) return;
  if (parts->empty()) return abortUpload(upload, "无分块", result);
  if (!keyIsFree(upload, *parts, result)) return;
  std::int64_t bytes = 0;
  for (const StoredPart& part : *parts) bytes += part.size;
  // Durable before complete, as a recorder's record: a kill at any instant
  // after the completion finds the record in the store.
  auto clip = clips_.prepareSalvaged(
      salvagedClipRecord(options_.bucket, upload.key, bytes, parts->back().lastModified));
  if (!clip) {
    logf("补救失败: 数据库记录无法暂存，不完成上传（下次扫描重试）: {}: {}", describe(upload),
         clip.error().message);
    ++result.failed;
    return;
  }
  auto head = complete(upload, *parts, *clip, result);
  if (!head) return;
  clip->stream = takeObjectFacts(clip->record, *head);
  logf("[{}] 补救未完成的上传: {} parts={} bytes={}", clip->stream, describe(upload), parts->size(),
       head->size);
  ++result.salvaged;
  if (!catalogue(*clip)) {
    // The record stays in the store: the read-back that takes it up reads
    // the object again and writes its entry before the record is posted.
    clips_.unfinished(std::move(*clip), true);
    return;
  }
  clips_.send(std::move(*clip));
}

bool Salvager::keyIsFree(const OpenUpload& upload, const std::vector<StoredPart>& parts,
                         Sweep& result) {
  auto head = store_.headObject(options_.bucket, upload.key);
  if (!head && head.error().status == kNotFound) return true;
  if (!head) {
    logf("补救失败: HeadObject {}（下次扫描重试）: {}", describe(upload), head.error().message);
    ++result.failed;
    return false;
  }
  // A completion that took although its answer was lost (the gateway died
  // during it) can leave the upload listed beside its object. Completing it
  // again would post a second record, and its record is the recorder's,
  // durable before that completion: the object is announced by it. Its
  // parts may be the object's own, so the upload is not aborted either.
  if (keyTaken_.insert(upload.uploadId).second) {
    std::int64_t bytes = 0;
    for (const StoredPart& part : parts) bytes += part.size;
    logf("补救: 键已有对象（之前的完成已生效），不再完成该上传: {} 对象 {} 字节，分块 {} 字节",
         describe(upload), head->size, bytes);
  }
  return false;
}

std::optional<std::vector<StoredPart>> Salvager::partsOf(const OpenUpload& upload, Sweep& result) {
  auto listing = listAllParts(store_, options_.bucket, upload.key, upload.uploadId);
  // Completed only from a listing known to be whole: the parts left out of
  // a completion are gone for good.
  if (!listing || !listing->complete) {
    logf("补救失败: ListParts {}: {}", describe(upload),
         listing ? "the listing ended before its last page" : listing.error().message);
    ++result.failed;
    return std::nullopt;
  }
  std::vector<StoredPart> parts = std::move(listing->items);
  std::sort(parts.begin(), parts.end(),
            [](const StoredPart& a, const StoredPart& b) { return a.partNumber < b.partNumber; });
  return parts;
}

std::optional<ObjectHead> Salvager::complete(const OpenUpload& upload,
                                             const std::vector<StoredPart>& parts,
                                             PendingClip& clip, Sweep& result) {
  std::vector<CompletedPart> listed;
  std::int64_t bytes = 0;
  for (const StoredPart& part : parts) {
    listed.push_back({part.etag, part.partNumber});
    bytes += part.size;
  }
  auto completed =
      completeOrConfirm(store_, options_.bucket, upload.key, upload.uploadId, listed, bytes);
  if (!completed) {
    const Error& error = completed.error();
    // A refusal made no object: its record goes. Any other failure may have
    // completed it: the record stays for the read-back, which posts it once
    // the object exists (and drops it if not; the next sweep writes it again).
    const bool mayHaveTaken = error.transient || error.afterTransient || error.inProgress;
    clips_.unfinished(std::move(clip), mayHaveTaken);
    if (!mayHaveTaken && refusedLongEnough(upload)) {
      abortUpload(upload, "一天仍无法完成", result);
      return std::nullopt;
    }
    logf("补救失败: CompleteMultipartUpload {}（下次扫描重试）: {}", describe(upload),
         error.message);
    ++result.failed;
    return std::nullopt;
  }
  refusedSince_.erase(upload.uploadId);
  if (std::optional<ObjectHead>& confirmed = *completed; confirmed.has_value()) {
    return std::move(*confirmed);  // read while confirming
  }
  auto read = store_.headObject(options_.bucket, upload.key);
  if (read) return std::move(*read);
  logf("补救: HeadObject {}: {}", describe(upload), read.error().message);
  if (!clip.storedAs.empty()) {
    // The object exists, but what its metadata says is not known now: the
    // read-back posts its record once a HEAD answers.
    clips_.unfinished(std::move(clip), true);
    ++result.salvaged;
    return std::nullopt;
  }
  // No store for records: announced from what the listing said.
  ObjectHead head;
  head.size = bytes;
  return head;
}

bool Salvager::catalogue(const PendingClip& clip) {
  if (catalogue_ == nullptr || !catalogue_->enabled()) return true;
  auto written = catalogue_->writeFromObject(clip.stream, clip.record);
  if (written) return true;
  // Left for the read-back when the fault may pass and a store for records
  // keeps it; a refusal for good must not hold the announcement back.
  const bool later = !clip.storedAs.empty() && written.error().mayPassLater();
  logf("[{}] 补救: 写目录条目失败{}: s3://{}/{} ({})", clip.stream,
       later ? "（记录留待下次读回）" : "", options_.bucket, clip.record.s3Key,
       written.error().message);
  return !later;
}

void Salvager::abortUpload(const OpenUpload& upload, std::string_view why, Sweep& result) {
  if (auto aborted = store_.abortMultipartUpload(options_.bucket, upload.key, upload.uploadId);
      !aborted) {
    logf("补救失败: AbortMultipartUpload {}: {}", describe(upload), aborted.error().message);
    ++result.failed;
    return;
  }
  logf("补救: 中止{}的上传 {}", why, describe(upload));
  ++result.aborted;
}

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
  const auto [at, first] = refusedSince_.try_emplace(upload.uploadId, now);
  return !first && now - at->second >= options_.giveUpAge;
}

}  // namespace streamrec
