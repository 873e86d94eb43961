#include "recorder/clip_sender.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "clients/retry_policy.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "util/log.h"

namespace streamrec {

namespace {

std::int64_t toMilliseconds(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ClipSender::ClipSender(Backend& backend, ClipDelivery delivery, PendingRecords pending,
                       Metrics& metrics)
    : backend_(backend),
      delivery_(delivery),
      // No window: a record is tried again for as long as it takes.
      retry_{std::chrono::milliseconds::max(), delivery_.backoffBase, delivery_.backoffCap},
      pendingStore_(std::move(pending)),
      metrics_(metrics) {
  for (int i = 0; i < std::max(1, delivery_.senders); ++i) threads_.emplace_back([this] { run(); });
}

ClipSender::~ClipSender() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notifyAll();
  }
  for (std::thread& thread : threads_) thread.join();
}

std::string ClipSender::encodePending(const std::string& stream, const ClipRecord& record) {
  // The backend's members, and what its body does not carry exactly: the
  // stream, the start to the millisecond. Numbers as strings, as the
  // lenient reader takes them (and as every earlier run wrote them).
  JsonMap map = clipRecordMembers(record);
  map.set("stream", stream)
      .set("durationSec", fmt::format("{}", record.durationSec))
      .set("startAtMs", fmt::format("{}", toMilliseconds(record.startAt)));
  return map.encode();
}

std::optional<std::pair<std::string, ClipRecord>> ClipSender::decodePending(std::string_view body) {
  std::string stream, cameraId, duration, bucket, key, size, startMs;
  const JsonField fields[] = {
      {"stream", &stream},    {"cameraid", &cameraId}, {"durationsec", &duration},
      {"s3bucket", &bucket},  {"s3key", &key},         {"sizebytes", &size},
      {"startatms", &startMs}};
  if (!readJsonFields(body, fields)) return std::nullopt;
  const auto durationSec = parseInteger(duration);
  const auto sizeBytes = parseInteger(size);
  const auto start = parseInteger(startMs);
  if (!durationSec || !sizeBytes || !start || key.empty()) return std::nullopt;
  return std::pair{std::move(stream),
                   segmentClipRecord(cameraId, bucket, key, *sizeBytes, *durationSec,
                                     WallTime(std::chrono::milliseconds(*start)))};
}

std::string ClipSender::lanePrefix() const {
  return fmt::format("{}{}/", pendingStore_.prefix, pendingStore_.lane.index);
}

std::string ClipSender::pendingKey(const ClipRecord& record) const {
  // In the order of the segments' start when listed.
  return fmt::format("{}{:013}/{}.json", lanePrefix(), toMilliseconds(record.startAt),
                     record.s3Key);
}

void ClipSender::send(std::string stream, ClipRecord record) {
  Item item{std::move(stream), std::move(record), {}, 0};
  bool inMemory = true;
  {
    MutexLock lock(mu_);
    const auto queue = queues_.find(item.stream);
    const bool waits = queue != queues_.end() && !queue->second.items.empty();
    inMemory = !pendingStore_.store || queued_ < delivery_.memoryBound;
    if (!pendingStore_.store || (inMemory && !waits)) {
      // Written to the store by its sender, before its first post.
      queues_[item.stream].items.push_back(std::move(item));
      ++queued_;
      metrics_.clipRecordsQueued.Set(static_cast<double>(queued_));
      changed_.notifyAll();
      return;
    }
    if (inMemory) held_.insert(pendingKey(item.record));
  }
  // It waits behind an earlier record of its stream, which the backend has
  // not taken yet, or memory holds its bound: into the store now, so that a
  // restart finds it.
  const bool stored = store(item);
  if (inMemory) {
    MutexLock lock(mu_);
    if (!stored) held_.erase(pendingKey(item.record));
    queues_[item.stream].items.push_back(std::move(item));
    ++queued_;
    metrics_.clipRecordsQueued.Set(static_cast<double>(queued_));
    changed_.notifyAll();
    return;
  }
  // Memory is full: a later loadPending() takes it up.
  if (stored) return;
  metrics_.clipRecordsFailed.Increment();
  {
    MutexLock lock(mu_);
    ++givenUp_;
  }
  logf("[{}] 创建数据库记录失败: 内存队列已满且无法写入对象存储 ({})", item.stream,
       item.record.s3Key);
}

bool ClipSender::store(Item& item) {
  const std::string key = pendingKey(item.record);
  auto written = pendingStore_.store->putObject(
      pendingStore_.bucket, key, encodePending(item.stream, item.record), "application/json");
  if (!written) {
    logf("[{}] 数据库记录无法暂存到对象存储: {}: {}", item.stream, key, written.error().message);
    return false;
  }
  item.storedAs = key;
  metrics_.clipRecordsStored.Increment();
  return true;
}

void ClipSender::forget(const Item& item) {
  if (auto removed = pendingStore_.store->deleteObject(pendingStore_.bucket, item.storedAs);
      !removed) {
    // Delivered all the same; a later run posts it once more, same key.
    logf("[{}] 已送达的数据库记录无法从对象存储删除: {}: {}", item.stream, item.storedAs,
         removed.error().message);
    return;
  }
  metrics_.clipRecordsStored.Decrement();
}

void ClipSender::loadPending() {
  if (!pendingStore_.store) return;
  auto listing = listAllKeys(*pendingStore_.store, pendingStore_.bucket, lanePrefix(), [this] {
    MutexLock lock(mu_);
    return stopping_;
  });
  if (!listing) {
    logf("列出暂存的数据库记录失败: {}", listing.error().message);
    return;
  }
  const std::vector<std::string>& keys = listing->items;
  metrics_.clipRecordsStored.Set(static_cast<double>(keys.size()));
  for (const std::string& key : keys) {
    {
      MutexLock lock(mu_);
      if (stopping_ || queued_ >= delivery_.memoryBound) return;
      if (held_.contains(key)) continue;
    }
    auto body = pendingStore_.store->getObject(pendingStore_.bucket, key);
    if (!body) continue;  // delivered and removed meanwhile, or the store failed: next time
    auto decoded = decodePending(*body);
    if (!decoded) {
      logf("暂存的数据库记录无法读取，保留不动: {}", key);
      continue;
    }
    MutexLock lock(mu_);
    if (!held_.insert(key).second) continue;
    Item item{std::move(decoded->first), std::move(decoded->second), key, 0};
    queues_[item.stream].items.push_back(std::move(item));
    ++queued_;
    metrics_.clipRecordsQueued.Set(static_cast<double>(queued_));
    changed_.notifyAll();
  }
}

std::size_t ClipSender::pending() const {
  MutexLock lock(mu_);
  return queued_;
}

std::size_t ClipSender::givenUp() const {
  MutexLock lock(mu_);
  return givenUp_;
}

bool ClipSender::waitUntilDrained(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (queued_ > 0) {
    if (!changed_.waitUntil(mu_, deadline)) return queued_ == 0;
  }
  return true;
}

std::map<std::string, ClipSender::Queue>::iterator ClipSender::nextReady(
    std::chrono::steady_clock::time_point& wake) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    if (it->second.posting) continue;
    if (it->second.notBefore <= now) return it;
    wake = std::min(wake, it->second.notBefore);
  }
  return queues_.end();
}

void ClipSender::run() {
  while (true) {
    Item item;
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        auto wake = std::chrono::steady_clock::now() + std::chrono::hours(1);
        const auto ready = nextReady(wake);
        if (ready != queues_.end()) {
          ready->second.posting = true;
          item = ready->second.items.front();
          // Held before it is written: a load that lists it meanwhile must
          // not take it up a second time.
          if (pendingStore_.store && item.storedAs.empty()) {
            held_.insert(pendingKey(item.record));
          }
          break;
        }
        changed_.waitUntil(mu_, wake);
      }
    }
    // Kept in the store before the first post, so that no restart loses it.
    const std::string reserved =
        pendingStore_.store && item.storedAs.empty() ? pendingKey(item.record) : std::string();
    if (!reserved.empty() && !store(item)) {
      MutexLock lock(mu_);
      held_.erase(reserved);
    }
    const bool done = attempt(item);
    if (done && !item.storedAs.empty()) forget(item);

    MutexLock lock(mu_);
    const auto queue = queues_.find(item.stream);
    queue->second.posting = false;
    if (done) {
      held_.erase(item.storedAs);
      queue->second.items.pop_front();
      --queued_;
      if (queue->second.items.empty()) queues_.erase(queue);
      metrics_.clipRecordsQueued.Set(static_cast<double>(queued_));
    } else {
      queue->second.notBefore = std::chrono::steady_clock::now() + retry_.backoff(item.attempts);
      queue->second.items.front() = std::move(item);
    }
    changed_.notifyAll();
  }
}

bool ClipSender::attempt(Item& item) {
  auto address = backend_.postClipRecord(item.record);
  ++item.attempts;
  if (address) {
    metrics_.clipRecordsDelivered.Increment();
    logf("[{}] 创建数据库记录: {}", item.stream, *address);
    return true;
  }
  if (!address.error().transient) {
    metrics_.clipRecordsFailed.Increment();
    {
      MutexLock lock(mu_);
      ++givenUp_;
    }
    logf("[{}] 创建数据库记录失败: {}", item.stream, address.error().message);
    return true;
  }
  if (item.attempts == 1) {
    logf("[{}] 创建数据库记录暂未送达，稍后重试: {} ({})", item.stream, address.error().message,
         item.record.s3Key);
  }
  metrics_.clipRecordRetries.Increment();
  return false;
}

}  // namespace streamrec
