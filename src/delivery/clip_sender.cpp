#include "delivery/clip_sender.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "clients/retry_policy.h"
#include "util/due_scan.h"
#include "util/log.h"

namespace streamrec {

ClipSender::ClipSender(Backend& backend, ClipDelivery delivery, PendingRecords pending,
                       Metrics& metrics)
    : backend_(backend),
      delivery_(delivery),
      // No window: a record is tried again for as long as it takes.
      postBackoff_{delivery_.backoff},
      pendingStore_(std::move(pending), metrics),
      metrics_(metrics) {
  {
    // Records an earlier run left come first: until the first read-back
    // took them, new ones queue behind them in the store.
    MutexLock lock(mu_);
    spilled_ = pendingStore_.enabled();
  }
  try {
    for (int i = 0; i < std::max(1, delivery_.senders); ++i) {
      threads_.emplace_back([this] { run(); });
    }
    if (pendingStore_.enabled()) {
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

void ClipSender::enqueue(QueueKey queue, Item item) {
  queues_[std::move(queue)].items.push_back(std::move(item));
  ++queued_;
  metrics_.clipRecordsQueued.Set(static_cast<double>(queued_ - parked_));
  changed_.notifyAll();
}

Result<PendingClip> ClipSender::prepare(std::string stream, ClipRecord record) {
  return keep(StoredRecord{std::move(stream), std::move(record)});
}

Result<PendingClip> ClipSender::prepareSalvaged(ClipRecord record) {
  // One record per object: a gone instance's own record of it goes first.
  if (pendingStore_.enabled()) {
    if (auto removed = pendingStore_.removeObjectLanes(record); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return keep(StoredRecord{{}, std::move(record), true});
}

Result<PendingClip> ClipSender::keep(StoredRecord stored) {
  if (!pendingStore_.enabled())
    return PendingClip{std::move(stored.stream), std::move(stored.record)};
  const std::string key = pendingStore_.keyOf(stored.record);
  {
    // Held before it is written: a read-back that lists it meanwhile must
    // not take it up while its completion is under way. One the read-back
    // holds already (an earlier salvage's, read back) is left to it: it
    // posts the record once the object exists.
    MutexLock lock(mu_);
    if (!held_.insert(key).second) return fail("its record is being read back: " + key);
  }
  auto written = pendingStore_.write(stored);
  if (!written) {
    MutexLock lock(mu_);
    held_.erase(key);
    return std::unexpected(written.error());
  }
  return PendingClip{std::move(stored.stream), std::move(stored.record), std::move(*written)};
}

void ClipSender::send(PendingClip clip) {
  hand(Item{std::move(clip.stream), std::move(clip.record), std::move(clip.storedAs)});
}

void ClipSender::unfinished(PendingClip clip, bool mayHaveTaken) {
  if (clip.storedAs.empty()) return;
  if (!mayHaveTaken) {
    if (auto removed = pendingStore_.remove(clip.storedAs); !removed) {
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
  if (pendingStore_.enabled()) {
    {
      MutexLock lock(mu_);
      held_.insert(pendingStore_.keyOf(item.record));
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

bool ClipSender::store(Item& item) {
  auto written = pendingStore_.write(StoredRecord{item.stream, item.record});
  if (!written) {
    logf("[{}] 数据库记录无法暂存到对象存储: {}: {}", item.stream, pendingStore_.keyOf(item.record),
         written.error().message);
    return false;
  }
  item.storedAs = std::move(*written);
  return true;
}

bool ClipSender::forget(const Item& item) {
  if (auto removed = pendingStore_.remove(item.storedAs); !removed) {
    // Delivered all the same: this process deletes it at a later read-back
    // and never posts it again; only a later run might, once more.
    logf("[{}] 已送达的数据库记录无法从对象存储删除（稍后再删）: {}: {}", item.stream,
         item.storedAs, removed.error().message);
    return false;
  }
  return true;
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
    if (!delivery_.clock->waitUntil(mu_, changed_, deadline)) return drained();
  }
  return true;
}

std::map<ClipSender::QueueKey, ClipSender::Queue>::iterator ClipSender::nextReady(
    std::optional<std::chrono::steady_clock::time_point>& wake) {
  const auto scan = firstDue(queues_, delivery_.clock->monoNow(),
                             [](const Queue& queue) { return queue.posting; });
  wake = scan.wake;
  return scan.due;
}

void ClipSender::waitForWork(const std::optional<std::chrono::steady_clock::time_point>& until) {
  // Without a time, only new work or the end wakes it.
  delivery_.clock->waitUntilDue(mu_, changed_, until);
}

void ClipSender::run() {
  while (true) {
    Item item;
    QueueKey queueName;
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        std::optional<std::chrono::steady_clock::time_point> wake;  // the first backoff's end
        const auto ready = nextReady(wake);
        if (ready != queues_.end()) {
          ready->second.posting = true;
          item = ready->second.items.front();
          queueName = ready->first;
          break;
        }
        waitForWork(wake);
      }
    }
    // Written as soon as the store takes writes again.
    if (pendingStore_.enabled() && item.storedAs.empty()) store(item);
    const Posted posted = attempt(item);
    const bool copyLeft = posted == Posted::kDelivered && !item.storedAs.empty() && !forget(item);

    MutexLock lock(mu_);
    auto queue = queues_.find(queueName);
    queue->second.posting = false;
    const auto now = delivery_.clock->monoNow();
    switch (posted) {
      case Posted::kDelivered:
        // Marked before it is let go: no read-back can take it up between.
        if (copyLeft) delivered_.insert(item.storedAs);
        // Held under the key it was stored or read back as (one an earlier
        // version wrote may differ from keyOf()).
        if (pendingStore_.enabled()) {
          held_.erase(item.storedAs.empty() ? pendingStore_.keyOf(item.record) : item.storedAs);
        }
        queue->second.items.pop_front();
        --queued_;
        if (item.refused) --parked_;
        if (queue->second.items.empty()) queues_.erase(queue);
        break;
      case Posted::kRetry:
        queue->second.notBefore = now + postBackoff_.wait(item.attempts);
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
          const QueueKey apart{true, pendingStore_.keyOf(item.record)};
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
