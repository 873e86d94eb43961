#include "clients/cancel_context.h"

namespace streamrec {

void CancelContext::cancel() {
  MutexLock lock(mu_);
  cancelled_.store(true, std::memory_order_release);
  // Under the lock, so that the request cannot clear its waker and go away
  // while it is being called. A waker only signals and returns at once.
  if (wake_) wake_();
}

bool CancelContext::setWaker(std::function<void()> wake) {
  MutexLock lock(mu_);
  if (cancelled()) return false;
  wake_ = std::move(wake);
  return true;
}

void CancelContext::clearWaker() {
  MutexLock lock(mu_);
  wake_ = nullptr;
}

}  // namespace streamrec
