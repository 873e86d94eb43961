#pragma once

#include <atomic>
#include <functional>

#include "util/mutex.h"

namespace streamrec {

// The cancel handle of one request: another thread calls cancel() to make a
// blocked send or read of that request return at once with an error. The
// request registers a wake function for as long as it may block.
// Safe to call from any thread, any number of times, before, during or after
// the request; a cancel after the request has ended has no effect.
class CancelContext {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers what wakes the request's blocked wait. Returns false, keeping
  // nothing, when the context was already cancelled.
  bool setWaker(std::function<void()> wake);
  void clearWaker();

 private:
  std::atomic<bool> cancelled_{false};
  Mutex mu_;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

}  // namespace streamrec
