#include "clients/cancel_context.h"

#include <curl/curl.h>

void CancelContext::cancel() {
  std::lock_guard lock(mu_);
  cancelled_.store(true, std::memory_order_release);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

bool CancelContext::attach(CURLM* multi) {
  std::lock_guard lock(mu_);
  multi_ = multi;
  return !cancelled();
}

void CancelContext::detach() {
  std::lock_guard lock(mu_);
  multi_ = nullptr;
}
