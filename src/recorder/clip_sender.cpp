#include "recorder/clip_sender.h"

#include <algorithm>
#include <random>

#include "util/log.h"

namespace streamrec {

ClipSender::ClipSender(Backend& backend, ClipDelivery delivery, Metrics& metrics)
    : backend_(backend), delivery_(delivery), metrics_(metrics), thread_([this] { run(); }) {}

ClipSender::~ClipSender() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notifyAll();
  }
  thread_.join();
}

void ClipSender::send(std::string stream, ClipRecord record) {
  MutexLock lock(mu_);
  queue_.push_back({std::move(stream), std::move(record)});
  metrics_.clipRecordsQueued.Set(static_cast<double>(queue_.size()));
  changed_.notifyAll();
}

std::size_t ClipSender::pending() const {
  MutexLock lock(mu_);
  return queue_.size();
}

std::size_t ClipSender::givenUp() const {
  MutexLock lock(mu_);
  return givenUp_;
}

bool ClipSender::waitUntilDrained(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!queue_.empty()) {
    if (!changed_.waitUntil(mu_, deadline)) return queue_.empty();
  }
  return true;
}

bool ClipSender::pause(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(mu_);
  while (!stopping_ && changed_.waitUntil(mu_, until)) {
  }
  return !stopping_;
}

void ClipSender::run() {
  while (true) {
    Item item;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) {
        changed_.waitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::hours(1));
      }
      if (stopping_) return;
      item = queue_.front();  // stays queued, and counted, while it is posted
    }
    deliver(item);
    MutexLock lock(mu_);
    queue_.pop_front();
    metrics_.clipRecordsQueued.Set(static_cast<double>(queue_.size()));
    changed_.notifyAll();
  }
}

void ClipSender::deliver(const Item& item) {
  std::mt19937_64 random{std::random_device{}()};
  const auto giveUpAt = std::chrono::steady_clock::now() + delivery_.patience;
  for (int attempt = 1;; ++attempt) {
    auto address = backend_.postClipRecord(item.record);
    if (address) {
      metrics_.clipRecordsDelivered.Increment();
      logf("[{}] 创建数据库记录: {}", item.stream, *address);
      return;
    }
    const int doublings = std::min(attempt - 1, 20);
    const auto ceiling = std::min<std::chrono::milliseconds>(
        delivery_.backoffCap, delivery_.backoffBase * (1LL << doublings));
    const std::chrono::milliseconds wait(
        std::uniform_int_distribution<long long>(ceiling.count() / 2, ceiling.count())(random));
    if (!address.error().transient || std::chrono::steady_clock::now() + wait >= giveUpAt) {
      metrics_.clipRecordsFailed.Increment();
      {
        MutexLock lock(mu_);
        ++givenUp_;
      }
      logf("[{}] 创建数据库记录失败: {}", item.stream, address.error().message);
      return;
    }
    if (attempt == 1) {
      logf("[{}] 创建数据库记录暂未送达，稍后重试: {} ({})", item.stream, address.error().message,
           item.record.s3Key);
    }
    if (!pause(wait)) return;
    metrics_.clipRecordRetries.Increment();
  }
}

}  // namespace streamrec
