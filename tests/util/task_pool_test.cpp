#include "util/task_pool.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace streamrec {
namespace {

// Many callers hand batches over at once, more tasks than threads: each
// returns once its own tasks ran, every one of them once, and none waits
// on another's.
TEST(TaskPoolTest, EachCallerReturnsOnceItsOwnBatchHasRun) {
  TaskPool pool(4);
  constexpr int kCallers = 32;
  constexpr int kTasks = 7;
  std::vector<std::atomic<int>> ran(kCallers * kTasks);
  std::vector<std::thread> callers;
  std::atomic<int> whole{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::function<void()>> tasks;
        for (int t = 0; t < kTasks; ++t) {
          tasks.emplace_back([&ran, i = c * kTasks + t] { ran[static_cast<std::size_t>(i)]++; });
        }
        pool.runAll(tasks);
        // Its batch has run whole when runAll returns.
        bool all = true;
        for (int t = 0; t < kTasks; ++t) {
          all = all && ran[static_cast<std::size_t>(c * kTasks + t)].load() == round + 1;
        }
        if (all) whole++;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(whole.load(), kCallers * 20);
}

}  // namespace
}  // namespace streamrec
