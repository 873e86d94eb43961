#include "util/task_pool.h"

#include <algorithm>
#include <system_error>

namespace streamrec {

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  queued_.notifyAll();
  for (std::thread& thread : threads) thread.join();
}

void TaskPool::runAll(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  Batch batch{tasks.size(), {}};
  {
    MutexLock lock(mu_);
    // As many threads as the work waiting wants, up to the bound.
    while (idle_ < items_.size() + tasks.size() && threads_.size() < most_) {
      try {
        threads_.emplace_back([this] { work(); });
        ++idle_;
      } catch (const std::system_error&) {
        break;  // the task limit: the threads there are take it
      }
    }
    if (!threads_.empty()) {
      for (const std::function<void()>& task : tasks) items_.push_back(Item{&task, &batch});
      // One waiting thread woken a task: the rest sleep on (each woken
      // thread wants the lock, and most would find nothing left).
      if (tasks.size() >= idle_) {
        queued_.notifyAll();
      } else {
        for (std::size_t i = 0; i < tasks.size(); ++i) queued_.notifyOne();
      }
      while (batch.left > 0) batch.done.wait(mu_);
      return;
    }
  }
  // No thread at all: the caller's own.
  for (const std::function<void()>& task : tasks) task();
}

void TaskPool::work() {
  for (;;) {
    Item item;
    {
      MutexLock lock(mu_);
      // Woken one thread a task; a waiting thread still looks again each
      // kIdleLook, so that a wake-up the C library loses (glibc's lost
      // pthread_cond_signal, its bug 25847) delays a task, never strands it.
      while (items_.empty() && !closing_) {
        queued_.waitUntil(mu_, std::chrono::steady_clock::now() + kIdleLook);
      }
      if (items_.empty()) return;
      item = items_.front();
      items_.pop_front();
      --idle_;
    }
    (*item.task)();
    MutexLock lock(mu_);
    ++idle_;
    if (--item.batch->left == 0) item.batch->done.notifyAll();  // its caller alone waits on it
  }
}

}  // namespace streamrec
