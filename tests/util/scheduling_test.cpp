#include "util/scheduling.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace streamrec {
namespace {

int ownNice() {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// A control thread runs ahead of the process when the nice limit allows it;
// a recording thread it starts gives the lead back and takes the batch
// policy, so a thousand recordings never share the control API's priority.
TEST(SchedulingTest, ControlThreadsRunAheadAndTheRecordingThreadsTheyStartDoNot) {
  const int base = ownNice();
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  // Root (CAP_SYS_NICE) or a nice limit reaching base - kPromptBoost.
  const bool permitted =
      geteuid() == 0 || static_cast<long>(limit.rlim_cur) >= 20 - (base - kPromptBoost);

  int prompt = 0;
  int inherited = 0;
  int batch = 0;
  int policy = -1;
  std::thread([&] {
    asPromptWork();
    prompt = ownNice();
    std::thread([&] {
      inherited = ownNice();
      asBatchWork();
      batch = ownNice();
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
    }).join();
  }).join();

  EXPECT_EQ(prompt, permitted ? base - kPromptBoost : base);
  EXPECT_EQ(inherited, prompt);  // threads a control thread starts inherit its lead
  EXPECT_EQ(batch, base);
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(ownNice(), base);  // the calling thread was never touched
}

}  // namespace
}  // namespace streamrec
