// The read-back of ClipSender: records waiting in the store that memory
// does not hold yet are listed, fetched by fetchers started for the purpose
// (their objects checked where their completion was not seen) and queued in
// the order of their segments' start, as far as the memory bound allows.

#include <algorithm>
#include <system_error>

#include "delivery/clip_sender.h"
#include "util/backoff.h"
#include "util/log.h"

namespace streamrec {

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
  if (!pendingStore_.enabled()) return;
  (void)readBack();
}

ClipSender::Load ClipSender::readBack() {
  std::uint64_t spillsBefore = 0;
  {
    MutexLock lock(mu_);
    if (readingBackStopped()) return Load::kAll;
    spillsBefore = spills_;
  }
  auto listing = pendingStore_.list([this] {
    MutexLock lock(mu_);
    return readingBackStopped();
  });
  if (!listing) {
    logf("列出暂存的数据库记录失败: {}", listing.error().message);
    return Load::kMissed;
  }
  Load load = loadKeys(listing->items);
  if (load == Load::kAll && !listing->complete) load = Load::kMissed;
  MutexLock lock(mu_);
  // Everything that spilled before the listing is in memory now.
  if (load == Load::kAll && spills_ == spillsBefore) {
    spilled_ = false;
    changed_.notifyAll();  // a wait for the drain may be waiting for this alone
  }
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
  std::vector<std::string> unreadable;       // logged once the lock is let go
  std::vector<std::string> deliveredCopies;  // deleted once the lock is let go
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
        using Outcome = PendingRecordStore::Loaded::Outcome;
        switch (fetch.loaded.outcome) {
          case Outcome::kLoaded:
            if (auto& loaded = fetch.loaded.record) {
              confirmed_.erase(fetch.key);
              Item item{std::move(loaded->stream), std::move(loaded->record), fetch.key};
              QueueKey queue{false, item.stream};
              enqueue(std::move(queue), std::move(item));
            }
            break;
          case Outcome::kUnreadable:
            held_.erase(fetch.key);
            unreadable_.insert(fetch.key);
            unreadable.push_back(fetch.key);
            break;
          case Outcome::kGone:
            held_.erase(fetch.key);
            break;
          case Outcome::kFailed:
            held_.erase(fetch.key);
            load = Load::kMissed;  // the store failed (or a stop came): again later
            break;
        }
        inFlight.pop_front();
      }
      if (readingBackStopped()) {
        // What no fetcher has taken is not fetched; the taken ones end
        // within the store's own time limits.
        const auto untaken = std::erase_if(fetches_, [&](Fetch* f) {
          const bool mine = std::any_of(inFlight.begin(), inFlight.end(),
                                        [f](const Fetch& g) { return &g == f; });
          if (mine) f->done = true;
          return mine;
        });
        load = Load::kMissed;
        // Those are done now: taken off at the loop's top, not waited for
        // (no fetcher will tell of them).
        if (untaken > 0) continue;
      } else {
        // Keep kFetchWindow fetches under way, as far as memory has room.
        std::size_t inMemory = queued_ - parked_ + loading_;
        for (; next < keys.size() && inFlight.size() < kFetchWindow &&
               inMemory < delivery_.memoryBound;
             ++next) {
          if (unreadable_.contains(keys[next])) continue;  // left where it is, said once
          if (delivered_.contains(keys[next])) {
            deliveredCopies.push_back(keys[next]);  // delivered by this process: not again
            continue;
          }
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
      // A fetch done, or the read-back stopped, tells it.
      delivery_.clock->wait(mu_, changed_);
    }
  }
  for (const std::string& key : unreadable) logf("暂存的数据库记录无法读取，保留不动: {}", key);
  for (const std::string& key : deliveredCopies) {
    if (auto removed = pendingStore_.remove(key); !removed) {
      load = Load::kMissed;  // tried again at the next look
      continue;
    }
    MutexLock lock(mu_);
    delivered_.erase(key);
  }
  return load;
}

void ClipSender::fetchLoop() {
  while (true) {
    Fetch* fetch = nullptr;
    {
      MutexLock lock(mu_);
      while (fetches_.empty()) {
        if (stopping_ || fetching_ == 0) return;
        delivery_.clock->wait(mu_, changed_);
      }
      fetch = fetches_.front();
      fetches_.pop_front();
    }
    const std::string key = fetch->key;
    const bool check = fetch->check;
    PendingRecordStore::Loaded loaded = pendingStore_.load(key, check);
    MutexLock lock(mu_);
    fetch->loaded = std::move(loaded);
    fetch->done = true;
    changed_.notifyAll();
  }
}

void ClipSender::readBackLoop() {
  const Clock& clock = *delivery_.clock;
  auto nextLook = clock.monoNow();  // at once: what an earlier run left
  // A store that fails, or records that would not load: again soon, on the
  // records' own schedule, but not in a tight loop.
  Backoff failWait(delivery_.backoff.withSpread(defaults::kReadBackSpread));
  bool failing = false;
  while (true) {
    {
      MutexLock lock(mu_);
      while (true) {
        if (stopping_) return;
        if (readBackStarted_ && !readBackStopped_) {
          const bool room = queued_ - parked_ + loading_ < delivery_.memoryBound;
          if ((spilled_ && room && !failing) || clock.monoNow() >= nextLook) break;
        }
        const bool idle = !readBackStarted_ || readBackStopped_;
        waitForWork(idle ? std::nullopt : std::optional(nextLook));
      }
    }
    const Load load = readBack();
    failing = load == Load::kMissed;
    const auto now = clock.monoNow();
    if (!failing) {
      // All taken, or memory is full: then again as soon as it has room.
      failWait.reset();
      nextLook = now + delivery_.readBackInterval;
    } else {
      nextLook = now + failWait.next();
    }
  }
}

}  // namespace streamrec
