#include "recorder/salvager.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "util/log.h"
#include "util/uri.h"

namespace streamrec {

namespace {

// Printable ASCII stays; "%", blanks, controls and every byte of a
// multi-byte character are percent-encoded.
std::string metadataValue(std::string_view text) {
  return uriEncode(text, "!\"#$&'()*+,/:;<=>?@[\\]^`{|}");
}

std::string metadataText(const ObjectMetadata& metadata, std::string_view name) {
  for (const auto& [n, v] : metadata) {
    if (n == name) return percentDecode(v).value_or(v);
  }
  return {};
}

}  // namespace

ObjectMetadata segmentMetadata(const std::string& stream, const std::string& cameraId,
                               const std::string& deviceId, const std::string& channelId,
                               WallTime start) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(start.time_since_epoch()).count();
  ObjectMetadata metadata;
  // An empty value is left out: libcurl signs a header with no value but
  // does not send it, which breaks the signature. Absent reads back as empty.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"stream", stream},
                                    {"camera-id", cameraId},
                                    {"device-id", deviceId},
                                    {"channel-id", channelId}}) {
    if (!value.empty()) metadata.emplace_back(name, metadataValue(value));
  }
  metadata.emplace_back("start-ms", fmt::format("{}", ms));
  return metadata;
}

bool Salvager::isSegmentKey(std::string_view key) {
  // YYYY/MM/DD/<13 digits>.mp4
  constexpr std::string_view kForm = "dddd/dd/dd/ddddddddddddd.mp4";
  if (key.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = key[i] >= '0' && key[i] <= '9';
    if (kForm[i] == 'd' ? !digit : key[i] != kForm[i]) return false;
  }
  return true;
}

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
  if (options_.interval.count() <= 0) return {};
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
    if (!wake_.waitUntil(mu_, deadline)) return !sweeping_;
  }
  return true;
}

void Salvager::run() {
  while (true) {
    sweep();
    const auto next = std::chrono::steady_clock::now() + options_.interval;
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
      listed.insert(upload.uploadId);
      if (isSegmentKey(upload.key) && now - upload.initiated >= options_.minimumAge &&
          !live_.holds(upload.key)) {
        due.push_back(std::move(upload));
      }
    }
    if (!page->truncated) {
      complete = true;
      break;
    }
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

  std::sort(parts.begin(), parts.end(),
            [](const StoredPart& a, const StoredPart& b) { return a.partNumber < b.partNumber; });
  std::vector<CompletedPart> listed;
  std::int64_t bytes = 0;
  for (const StoredPart& part : parts) {
    listed.push_back({part.etag, part.partNumber});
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
  const std::string stream = metadataText(head.metadata, "stream");
  WallTime start{};
  if (const std::string ms = metadataText(head.metadata, "start-ms"); !ms.empty()) {
    start = WallTime(std::chrono::milliseconds(std::strtoll(ms.c_str(), nullptr, 10)));
  } else {
    // The key names the start too.
    const std::string_view name = std::string_view(upload.key).substr(11, 13);
    start =
        WallTime(std::chrono::milliseconds(std::strtoll(std::string(name).c_str(), nullptr, 10)));
  }
  ClipRecord record;
  record.cameraId = metadataText(head.metadata, "camera-id");
  record.durationSec = std::max<std::int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(parts.back().lastModified - start).count());
  record.s3Bucket = options_.bucket;
  record.s3Key = upload.key;
  record.sizeBytes = head.size;
  record.startAt = start;
  logf("[{}] 补救未完成的上传: {} parts={} bytes={}", stream, where, parts.size(), head.size);
  clips_.send(stream, std::move(record));
  ++result.salvaged;
}

bool Salvager::refusedLongEnough(const OpenUpload& upload) {
  const WallTime now = clock_.wallNow();
  const auto [at, first] = refusedSince_.try_emplace(upload.uploadId, now);
  return !first && now - at->second >= options_.giveUpAge;
}

}  // namespace streamrec
