#include "util/task_pool.h"

#include <algorithm>

namespace streamrec {

TaskPool::TaskPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  queued_.notifyAll();
  for (std::thread& thread : threads_) thread.join();
}

void TaskPool::runAll(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  Batch batch{tasks.size()};
  MutexLock lock(mu_);
  for (const std::function<void()>& task : tasks) items_.push_back(Item{&task, &batch});
  queued_.notifyAll();
  while (batch.left > 0) done_.wait(mu_);
}

void TaskPool::work() {
  for (;;) {
    Item item;
    {
      MutexLock lock(mu_);
      while (items_.empty() && !closing_) queued_.wait(mu_);
      if (items_.empty()) return;
      item = items_.front();
      items_.pop_front();
    }
    (*item.task)();
    {
      MutexLock lock(mu_);
      --item.batch->left;
    }
    done_.notifyAll();  // the pool's, not the batch's: it outlives the wait
  }
}

}  // namespace streamrec
