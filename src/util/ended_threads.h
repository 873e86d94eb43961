#pragma once

#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace streamrec {

// Threads that have run to their very end and wait to be joined: a thread
// cannot join itself, so its last step hands itself over here and the next
// caller of joinAll() (its owner, starting another or closing) joins it.
// Safe to call from any thread; its lock is a leaf (taken under an owner's
// lock, never the reverse).
class EndedThreads {
 public:
  void add(std::thread thread) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ended_.push_back(std::move(thread));
  }

  // Joins every thread handed over so far; each is at its very end.
  void joinAll() EXCLUDES(mu_) {
    std::vector<std::thread> ended;
    {
      MutexLock lock(mu_);
      ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();
  }

 private:
  Mutex mu_;
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
};

}  // namespace streamrec
