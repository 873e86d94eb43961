#pragma once

#include <atomic>
#include <mutex>

typedef void CURLM;

// The cancellable context of one request: another thread calls cancel() to
// make a blocked send or read of that request return at once with an error.
// Safe to call from any thread, any number of times, before, during or after
// the request; a cancel after the request has ended has no effect.
class CancelContext {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class HttpStream;
  // The request that a cancel must wake; false when already cancelled.
  bool attach(CURLM* multi);
  void detach();

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  CURLM* multi_ = nullptr;  // guarded by mu_
};
