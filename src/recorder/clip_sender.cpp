#include "recorder/clip_sender.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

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
  {
    // Records an earlier run left come first: until the first read-back
    // took them, new ones queue behind them in the store.
    MutexLock lock(mu_);
    spilled_ = pendingStore_.store != nullptr;
  }
  try {
    for (int i = 0; i < std::max(1, delivery_.senders); ++i) {
      threads_.emplace_back([this] { run(); });
    }
    if (pendingStore_.store) {
      threads_.emplace_back([this] { readBackLoop(); });
    }
  } catch (const std::system_error& e) {
    started_ = fail(e.code().message());
    {
      MutexLock lock(mu_);
      stopping_ = true;
      changed_.notifyAll();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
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

std::string ClipSender::pendingKey(const ClipRecord& record) const {
  return pendingRecordKey(pendingStore_.prefix, pendingStore_.lane, record.startAt, record.s3Key);
}

void ClipSender::enqueue(QueueKey queue, Item item) {
  queues_[std::move(queue)].items.push_back(std::move(item));
  ++queued_;
  metrics_.clipRecordsQueued.Set(static_cast<double>(queued_ - parked_));
  changed_.notifyAll();
}

Result<PendingClip> ClipSender::prepare(std::string stream, ClipRecord record) {
  PendingClip clip{std::move(stream), std::move(record)};
  if (!pendingStore_.store) return clip;
  const std::string key = pendingKey(clip.record);
  {
    // Held before it is written: a read-back that lists it meanwhile must
    // not take it up while its completion is under way.
    MutexLock lock(mu_);
    held_.insert(key);
  }
  if (auto written = write(clip.stream, clip.record, clip.storedAs); !written) {
    MutexLock lock(mu_);
    held_.erase(key);
    return std::unexpected(written.error());
  }
  return clip;
}

void ClipSender::send(PendingClip clip) {
  hand(Item{std::move(clip.stream), std::move(clip.record), std::move(clip.storedAs)});
}

void ClipSender::unfinished(PendingClip clip, bool mayHaveTaken) {
  if (clip.storedAs.empty()) return;
  if (!mayHaveTaken) {
    if (auto removed = pendingStore_.store->deleteObject(pendingStore_.bucket, clip.storedAs);
        removed) {
      metrics_.clipRecordsStored.Decrement();
    } else {
      logf("[{}] 未完成对象的数据库记录无法从对象存储删除（读回时核对对象）: {}: {}", clip.stream,
           clip.storedAs, removed.error().message);
    }
  }
  // Not held any more: a read-back finds what is left and asks the store
  // whether the object exists before anything is posted.
  MutexLock lock(mu_);
  held_.erase(clip.storedAs);
}

void ClipSender::send(std::string stream, ClipRecord record) {
  Item item{std::move(stream), std::move(record)};
  if (pendingStore_.store) {
    {
      MutexLock lock(mu_);
      held_.insert(pendingKey(item.record));
    }
    // A store that cannot take it now: memory holds it, and the sender that
    // offers it writes it then.
    store(item);
  }
  hand(std::move(item));
}

void ClipSender::hand(Item item) {
  MutexLock lock(mu_);
  if (!item.storedAs.empty() && (spilled_ || queued_ - parked_ >= delivery_.memoryBound)) {
    // Memory is full, or earlier records wait in the store: behind them, in
    // order; the read-back takes it up, knowing its object exists.
    held_.erase(item.storedAs);
    confirmed_.insert(item.storedAs);
    spilled_ = true;
    ++spills_;
    changed_.notifyAll();
    return;
  }
  QueueKey queue{false, item.stream};
  enqueue(std::move(queue), std::move(item));
}

Status ClipSender::write(const std::string& stream, const ClipRecord& record,
                         std::string& storedAs) {
  const std::string key = pendingKey(record);
  auto written = pendingStore_.store->putObject(pendingStore_.bucket, key,
                                                encodePending(stream, record), "application/json");
  if (!written) return written;
  storedAs = key;
  metrics_.clipRecordsStored.Increment();
  return {};
}

bool ClipSender::store(Item& item) {
  if (auto written = write(item.stream, item.record, item.storedAs); !written) {
    logf("[{}] 数据库记录无法暂存到对象存储: {}: {}", item.stream, pendingKey(item.record),
         written.error().message);
    return false;
  }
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

void ClipSender::startReadingBack() {
  MutexLock lock(mu_);
  readBackStarted_ = true;
  changed_.notifyAll();
}

void ClipSender::stopReadingBack() {
  MutexLock lock(mu_);
  readBackStopped_ = true;
  changed_.notifyAll();
}

void ClipSender::loadPending() {
  if (!pendingStore_.store) return;
  (void)readBack();
}

ClipSender::Load ClipSender::readBack() {
  std::uint64_t spillsBefore = 0;
  {
    MutexLock lock(mu_);
    if (readingBackStopped()) return Load::kAll;
    spillsBefore = spills_;
  }
  auto listing = listAllKeys(*pendingStore_.store, pendingStore_.bucket,
                             laneFolder(pendingStore_.prefix, pendingStore_.lane), [this] {
                               MutexLock lock(mu_);
                               return readingBackStopped();
                             });
  if (!listing) {
    logf("列出暂存的数据库记录失败: {}", listing.error().message);
    return Load::kMissed;
  }
  metrics_.clipRecordsStored.Set(static_cast<double>(listing->items.size()));
  Load load = loadKeys(listing->items);
  if (load == Load::kAll && !listing->complete) load = Load::kMissed;
  MutexLock lock(mu_);
  // Everything that spilled before the listing is in memory now.
  if (load == Load::kAll && spills_ == spillsBefore) spilled_ = false;
  return load;
}

ClipSender::Load ClipSender::loadKeys(const std::vector<std::string>& keys) {
  if (keys.empty()) return Load::kAll;
  // Fetchers for this read-back only: an idle sender costs no thread for them.
  std::vector<std::thread> fetchers;
  {
    MutexLock lock(mu_);
    ++fetching_;
  }
  try {
    while (fetchers.size() < std::min(kFetchers, keys.size())) {
      fetchers.emplace_back([this] { fetchLoop(); });
    }
  } catch (const std::system_error&) {
    // Fewer fetchers, or none: then the records wait for a later look.
  }
  const Load load = fetchers.empty() ? Load::kMissed : takeUp(keys);
  {
    MutexLock lock(mu_);
    --fetching_;
    changed_.notifyAll();
  }
  for (std::thread& fetcher : fetchers) fetcher.join();
  return load;
}

ClipSender::Load ClipSender::takeUp(const std::vector<std::string>& keys) {
  Load load = Load::kAll;
  std::vector<std::string> unreadable;  // logged once the lock is let go
  // Fetches under way, in the order of the listing; a deque keeps the
  // address of each while others come and go at its ends.
  std::deque<Fetch> inFlight;
  std::size_t next = 0;
  {
    MutexLock lock(mu_);
    while (true) {
      // What has arrived at the front goes into memory in listing order:
      // each stream's records in start order.
      while (!inFlight.empty() && inFlight.front().done) {
        Fetch& fetch = inFlight.front();
        --loading_;
        switch (fetch.outcome) {
          case Fetch::Outcome::kLoaded:
            if (fetch.decoded) {
              confirmed_.erase(fetch.key);
              Item item{std::move(fetch.decoded->first), std::move(fetch.decoded->second),
                        fetch.key};
              QueueKey queue{false, item.stream};
              enqueue(std::move(queue), std::move(item));
            }
            break;
          case Fetch::Outcome::kUnreadable:
            held_.erase(fetch.key);
            unreadable_.insert(fetch.key);
            unreadable.push_back(fetch.key);
            break;
          case Fetch::Outcome::kGone:
            held_.erase(fetch.key);
            break;
          case Fetch::Outcome::kFailed:
            held_.erase(fetch.key);
            load = Load::kMissed;  // the store failed (or a stop came): again later
            break;
        }
        inFlight.pop_front();
      }
      if (readingBackStopped()) {
        // What no fetcher has taken is not fetched; the taken ones end
        // within the store's own time limits.
        std::erase_if(fetches_, [&](Fetch* f) {
          const bool mine = std::any_of(inFlight.begin(), inFlight.end(),
                                        [f](const Fetch& g) { return &g == f; });
          if (mine) f->done = true;
          return mine;
        });
        load = Load::kMissed;
      } else {
        // Keep kFetchWindow fetches under way, as far as memory has room.
        std::size_t inMemory = queued_ - parked_ + loading_;
        for (; next < keys.size() && inFlight.size() < kFetchWindow &&
               inMemory < delivery_.memoryBound;
             ++next) {
          if (unreadable_.contains(keys[next])) continue;  // left where it is, said once
          if (!held_.insert(keys[next]).second) continue;  // in memory already
          inFlight.push_back(Fetch{keys[next], !confirmed_.contains(keys[next])});
          fetches_.push_back(&inFlight.back());
          ++loading_;
          ++inMemory;
        }
        changed_.notifyAll();
        if (next < keys.size() && inFlight.empty()) {
          load = Load::kNoRoom;
          break;
        }
      }
      if (inFlight.empty()) break;
      changed_.waitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  }
  for (const std::string& key : unreadable) logf("暂存的数据库记录无法读取，保留不动: {}", key);
  return load;
}

void ClipSender::fetchLoop() {
  while (true) {
    Fetch* fetch = nullptr;
    {
      MutexLock lock(mu_);
      while (fetches_.empty()) {
        if (stopping_ || fetching_ == 0) return;
        changed_.waitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::hours(1));
      }
      fetch = fetches_.front();
      fetches_.pop_front();
    }
    Fetch filled{fetch->key, fetch->check};
    fetchOne(filled);
    MutexLock lock(mu_);
    fetch->outcome = filled.outcome;
    fetch->decoded = std::move(filled.decoded);
    fetch->done = true;
    changed_.notifyAll();
  }
}

void ClipSender::fetchOne(Fetch& fetch) {
  auto body = pendingStore_.store->getObject(pendingStore_.bucket, fetch.key);
  if (!body) return;  // kFailed
  fetch.decoded = decodePending(*body);
  if (!fetch.decoded) {
    fetch.outcome = Fetch::Outcome::kUnreadable;
    return;
  }
  fetch.outcome = Fetch::Outcome::kLoaded;
  if (!fetch.check) return;
  // A record written before a completion this process did not see: the
  // object decides, and its size is the object's.
  ClipRecord& record = fetch.decoded->second;
  auto head = pendingStore_.store->headObject(record.s3Bucket, record.s3Key);
  if (head) {
    record.sizeBytes = head->size;
    return;
  }
  fetch.outcome = Fetch::Outcome::kFailed;
  if (head.error().status != 404) return;  // the store cannot tell now: again later
  if (auto removed = pendingStore_.store->deleteObject(pendingStore_.bucket, fetch.key); !removed) {
    return;
  }
  metrics_.clipRecordsStored.Decrement();
  logf("[{}] 暂存的数据库记录对应的对象不存在（上传未完成），删除记录: {}", fetch.decoded->first,
       fetch.key);
  fetch.outcome = Fetch::Outcome::kGone;
}

void ClipSender::readBackLoop() {
  constexpr std::chrono::milliseconds kFirstRetry{1'000};
  constexpr std::chrono::milliseconds kLongestRetry{30'000};
  auto nextLook = std::chrono::steady_clock::now();  // at once: what an earlier run left
  std::chrono::milliseconds failWait = kFirstRetry;
  bool failing = false;
  while (true) {
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        if (readBackStarted_ && !readBackStopped_) {
          const bool room = queued_ - parked_ + loading_ < delivery_.memoryBound;
          if ((spilled_ && room && !failing) || now >= nextLook) break;
        }
        const bool idle = !readBackStarted_ || readBackStopped_;
        changed_.waitUntil(mu_, idle ? now + std::chrono::hours(1) : nextLook);
      }
    }
    const Load load = readBack();
    failing = load == Load::kMissed;
    const auto now = std::chrono::steady_clock::now();
    if (!failing) {
      // All taken, or memory is full: then again as soon as it has room.
      failWait = kFirstRetry;
      nextLook = now + delivery_.readBackInterval;
    } else {
      // A store that fails, or records that would not load: again soon, but
      // not in a tight loop.
      nextLook = now + failWait;
      failWait = std::min(failWait * 2, kLongestRetry);
    }
  }
}

std::size_t ClipSender::pending() const {
  MutexLock lock(mu_);
  return queued_ - parked_;
}

std::size_t ClipSender::refused() const {
  MutexLock lock(mu_);
  return parked_;
}

bool ClipSender::waitUntilDrained(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  const auto drained = [this]() REQUIRES(mu_) {
    return queued_ == parked_ && loading_ == 0 && (!spilled_ || readingBackStopped());
  };
  while (!drained()) {
    if (!changed_.waitUntil(mu_, deadline)) return drained();
  }
  return true;
}

std::map<ClipSender::QueueKey, ClipSender::Queue>::iterator ClipSender::nextReady(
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
    QueueKey queueName;
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        auto wake = std::chrono::steady_clock::now() + std::chrono::hours(1);
        const auto ready = nextReady(wake);
        if (ready != queues_.end()) {
          ready->second.posting = true;
          item = ready->second.items.front();
          queueName = ready->first;
          break;
        }
        changed_.waitUntil(mu_, wake);
      }
    }
    // Written as soon as the store takes writes again.
    if (pendingStore_.store && item.storedAs.empty()) store(item);
    const Posted posted = attempt(item);
    if (posted == Posted::kDelivered && !item.storedAs.empty()) forget(item);

    MutexLock lock(mu_);
    auto queue = queues_.find(queueName);
    queue->second.posting = false;
    const auto now = std::chrono::steady_clock::now();
    switch (posted) {
      case Posted::kDelivered:
        if (pendingStore_.store) held_.erase(pendingKey(item.record));
        queue->second.items.pop_front();
        --queued_;
        if (item.refused) --parked_;
        if (queue->second.items.empty()) queues_.erase(queue);
        break;
      case Posted::kRetry:
        queue->second.notBefore = now + retry_.backoff(item.attempts);
        queue->second.items.front() = std::move(item);
        break;
      case Posted::kRefused:
        if (item.refused) {  // set apart already: offered again later
          queue->second.notBefore = now + delivery_.refusedRetry;
          queue->second.items.front() = std::move(item);
          break;
        }
        // Set apart, so that its stream's later records go on.
        item.refused = true;
        ++parked_;
        queue->second.items.pop_front();
        --queued_;
        if (queue->second.items.empty()) queues_.erase(queue);
        {
          const QueueKey apart{true, pendingKey(item.record)};
          enqueue(apart, std::move(item));
          queues_[apart].notBefore = now + delivery_.refusedRetry;
        }
        break;
    }
    metrics_.clipRecordsQueued.Set(static_cast<double>(queued_ - parked_));
    changed_.notifyAll();
  }
}

ClipSender::Posted ClipSender::attempt(Item& item) {
  auto address = backend_.postClipRecord(item.record);
  ++item.attempts;
  if (address) {
    metrics_.clipRecordsDelivered.Increment();
    logf("[{}] 创建数据库记录: {}", item.stream, *address);
    return Posted::kDelivered;
  }
  const Error& error = address.error();
  if (error.transient) {
    if (item.attempts == 1) {
      logf("[{}] 创建数据库记录暂未送达，稍后重试: {} ({})", item.stream, error.message,
           item.record.s3Key);
    }
    metrics_.clipRecordRetries.Increment();
    return Posted::kRetry;
  }
  // A refusal: logged and counted once per record; the record is kept.
  if (!item.refused) {
    metrics_.clipRecordsFailed.Increment();
    metrics_.clipRecordsRefused(error.status).Increment();
    logf("[{}] 创建数据库记录失败: {}", item.stream, error.message);
  }
  return Posted::kRefused;
}

}  // namespace streamrec
