#include "keeping/kept_recordings.h"

#include <atomic>
#include <system_error>

#include "util/defaults.h"
#include "util/due_scan.h"
#include "util/log.h"

namespace streamrec {

KeptRecordings::KeptRecordings(StandingOrders& orders, const Clock& clock)
    : orders_(orders), clock_(clock) {
  try {
    keeper_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    started_ = fail(e.code().message());
  }
}

KeptRecordings::~KeptRecordings() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notifyAll();
  }
  if (keeper_.joinable()) keeper_.join();
}

void KeptRecordings::keep(Recording order) {
  const std::string stream = order.stream;
  change(stream, std::move(order));
}

void KeptRecordings::drop(const std::string& stream) {
  change(stream, std::nullopt);
}

void KeptRecordings::change(const std::string& stream, std::optional<Recording> order) {
  MutexLock lock(mu_);
  if (order) {
    dropped_.erase(stream);
  } else {
    dropped_.insert(stream);
  }
  Change& next = changes_[stream];
  next.order = std::move(order);
  next.generation = ++generations_;
  next.notBefore = {};  // a new change goes out at once
  next.backoff.reset();
  next.failures = 0;
  changed_.notifyAll();
}

bool KeptRecordings::droppedHere(const std::string& stream) const {
  MutexLock lock(mu_);
  return dropped_.contains(stream);
}

void KeptRecordings::run() {
  while (true) {
    std::string stream;
    Change change;
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        const auto now = clock_.monoNow();
        const auto scan = firstDue(changes_, now, [](const Change& c) { return c.applying; });
        if (scan.due != changes_.end()) {
          scan.due->second.applying = true;
          stream = scan.due->first;
          change = scan.due->second;
          break;
        }
        if (!scan.wake) {
          // Nothing to try again: only a new change or the end wakes it.
          clock_.wait(mu_, changed_);
          continue;
        }
        // The backoff until the first change is due, on the clock; a new
        // change or the end comes first.
        const std::uint64_t seen = generations_;
        clock_.waitFor(mu_, changed_,
                       std::chrono::ceil<std::chrono::milliseconds>(*scan.wake - now),
                       [&]() REQUIRES(mu_) { return stopping_ || generations_ != seen; });
      }
    }
    const Status landed = change.order ? orders_.keep(*change.order) : orders_.drop(stream);
    std::chrono::milliseconds wait{};
    {
      MutexLock lock(mu_);
      Change& now = changes_[stream];
      now.applying = false;
      if (now.generation != change.generation) {
        // Changed meanwhile: the newer change goes out next.
      } else if (landed) {
        changes_.erase(stream);
      } else {
        ++now.failures;
        wait = now.backoff.next();
        now.notBefore = clock_.monoNow() + wait;
      }
      changed_.notifyAll();
    }
    const char* what = change.order ? "写入对象存储" : "从对象存储删除";
    if (!landed) {
      logf("[{}] 录制任务无法{}，{:.1f}s 后重试: {}", stream, what,
           std::chrono::duration<double>(wait).count(), landed.error().message);
    } else if (change.failures > 0) {
      logf("[{}] 录制任务已{}", stream, what);
    }
  }
}

void KeptRecordings::pause(std::chrono::milliseconds wait,
                           const std::function<bool()>& closed) const {
  // The drain closes the registry without telling this object: `closed` is
  // looked at every kResumePoll.
  Mutex mu;
  CondVar never;
  MutexLock lock(mu);
  for (auto left = wait; left > std::chrono::milliseconds::zero() && !closed();
       left -= defaults::kResumePoll) {
    clock_.waitFor(mu, never, std::min(left, defaults::kResumePoll), closed);
  }
}

void KeptRecordings::resume(const std::function<void(Recording)>& start,
                            const std::function<bool()>& closed) {
  std::vector<std::string> keys;
  for (Backoff backoff(defaults::kRestartBackoff); !closed();) {
    auto listed = orders_.keys();
    if (listed) {
      keys = std::move(*listed);
      break;
    }
    logf("无法列出录制任务，稍后重试: {}", listed.error().message);
    pause(backoff.next(), closed);
  }
  // A few readers side by side: each order is one GET, and a recording
  // starts as soon as its order is read, so that hundreds of recordings are
  // back within a fraction of a second, not one store call after another.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> resumed{0};
  const auto reader = [&] {
    for (std::size_t i = next++; i < keys.size() && !closed(); i = next++) {
      for (Backoff backoff(defaults::kRestartBackoff); !closed();) {
        auto order = orders_.read(keys[i]);
        if (order) {
          // Not an order, or one stopped here meanwhile: nothing to resume.
          if (*order && !droppedHere((*order)->stream)) {
            start(std::move(**order));
            ++resumed;
          }
          break;
        }
        if (order.error().status == 404) break;  // deleted since the listing
        logf("无法读取录制任务 {}，稍后重试: {}", keys[i], order.error().message);
        pause(backoff.next(), closed);
      }
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t n = 1; n < std::min(keys.size(), defaults::kResumeReaders); ++n) {
    try {
      readers.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // fewer readers: this thread reads too
    }
  }
  reader();
  for (std::thread& thread : readers) thread.join();
  if (!closed()) logf("录制任务恢复完毕: {} 个", resumed.load());
}

std::vector<std::string> KeptRecordings::waitUntilSettled(
    std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!changes_.empty() && clock_.waitUntil(mu_, changed_, deadline)) {
  }
  std::vector<std::string> unsettled;
  unsettled.reserve(changes_.size());
  for (const auto& [stream, change] : changes_) unsettled.push_back(stream);
  return unsettled;
}

}  // namespace streamrec
