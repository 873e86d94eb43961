#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace streamrec {

// A bounded set of threads for short blocking calls that many callers
// share (the store's small reads): each thread keeps its own connections,
// so at most `most` such calls run at once, whoever asks. Threads are
// started as batches need them and then kept; where none can be started
// (the task limit), the caller runs its batch itself. runAll() hands a
// batch over and returns once every task of it has run. Safe from any
// thread; a task must not call runAll() itself.
class TaskPool {
 public:
  explicit TaskPool(int most) : most_(static_cast<std::size_t>(std::max(most, 1))) {}
  // Runs what is queued, then joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void runAll(std::span<const std::function<void()>> tasks) EXCLUDES(mu_);

 private:
  struct Batch {
    std::size_t left = 0;  // guarded by the pool's mu_
    // Its last task ran: told under mu_, so that the batch, on its
    // caller's stack, outlives the telling. One per batch, so that a task
    // done wakes its own caller, not every caller waiting.
    CondVar done;
  };
  struct Item {
    const std::function<void()>* task = nullptr;
    Batch* batch = nullptr;
  };
  void work() EXCLUDES(mu_);
  static constexpr std::chrono::seconds kIdleLook{1};

  const std::size_t most_;
  Mutex mu_;
  CondVar queued_;  // an item was queued, or the pool closes
  std::deque<Item> items_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for an item
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace streamrec
