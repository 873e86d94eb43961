#include "util/scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

namespace streamrec {

namespace {

// The process's own nice value, read before any thread changed its own.
std::atomic<bool> baseKnown{false};
std::atomic<int> baseNice{0};

// On Linux the nice value is per thread: the thread's id names it alone.
std::optional<int> threadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) return std::nullopt;
  return nice;
}

}  // namespace

void asPromptWork() {
  const std::optional<int> nice = threadNice();
  if (!nice) return;
  if (!baseKnown.exchange(true)) baseNice.store(*nice);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), baseNice.load() - kPromptBoost);
}

void asBatchWork() {
  const std::optional<int> nice = threadNice();
  if (nice && baseKnown.load() && *nice < baseNice.load()) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), baseNice.load());
  }
  sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

}  // namespace streamrec
