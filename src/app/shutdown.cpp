#include "app/shutdown.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "recorder/stream_recorder.h"
#include "util/log.h"

namespace streamrec {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  // Recording threads may still run: skip static destructors under them.
  std::_Exit(status);
}

// A second signal while the drain waits cuts it short. The drain's one
// thread waits in short slices and looks for it in between, so that no
// second thread is needed.
constexpr std::chrono::milliseconds kSignalCheck{100};

void exitOnSecondSignal(const sigset_t& signals) {
  const timespec now{0, 0};
  if (sigtimedwait(&signals, nullptr, &now) < 0) return;
  logLine("再次收到退出信号，立即退出");
  exitNow(EXIT_FAILURE);
}

// Waits until `wait(slice end)` says done or `deadline` passes, in slices;
// true when done.
template <typename Wait>
bool waitWatchingSignals(const Clock& clock, const sigset_t& signals,
                         std::chrono::steady_clock::time_point deadline, Wait wait) {
  while (true) {
    const auto slice = std::min(deadline, clock.monoNow() + kSignalCheck);
    if (wait(slice)) return true;
    exitOnSecondSignal(signals);
    if (slice >= deadline) return false;
  }
}

void drain(Registry& registry, Salvager& salvager, ClipSender& clips, KeptRecordings* kept,
           Spool* spool, std::chrono::seconds grace, const Clock& clock) {
  const sigset_t signals = shutdownSignals();
  int signal = 0;
  sigwait(&signals, &signal);
  const auto deadline = clock.monoNow() + grace;
  // Closed before the line is written: once it is in the log, every start
  // is refused.
  const auto recorders = registry.close();
  logf("收到退出信号，停止全部录制，等待当前分段收尾（最多 {}s）", grace.count());

  for (const auto& recorder : recorders) recorder->stop();
  salvager.stop();
  clips.stopReadingBack();  // what waits in the store stays there

  bool clean = waitWatchingSignals(clock, signals, deadline,
                                   [&](auto until) { return registry.waitUntilIdle(until); });
  if (!clean) {
    for (const StatusItem& unfinished : registry.list()) {
      logf("[{}] 宽限期已到，当前分段未能收尾", unfinished.Stream);
    }
  }
  // Video held while the store was away is stored as long as the grace
  // lasts; what is still held then is lost with the process.
  if (spool != nullptr) {
    std::map<std::string, Spool::Held> left;
    waitWatchingSignals(clock, signals, deadline, [&](auto until) {
      left = spool->waitUntilStored(until);
      return left.empty();
    });
    for (const auto& [stream, held] : left) {
      logf("[{}] 宽限期已到，暂存的视频未能写入对象存储: {} 段，{} 字节，最早 {}", stream,
           held.segments, held.bytes, formatTime(held.oldest));
    }
    if (!left.empty()) clean = false;
  }
  // The sweep hands over the record of every upload it completed before it
  // ends; only then is the sender's queue complete.
  if (!waitWatchingSignals(clock, signals, deadline,
                           [&](auto until) { return salvager.waitUntilStopped(until); })) {
    logLine("宽限期已到，补救扫描未能结束");
    clean = false;
  }
  if (!waitWatchingSignals(clock, signals, deadline,
                           [&](auto until) { return clips.waitUntilDrained(until); })) {
    logf("宽限期已到，{} 条数据库记录未送达", clips.pending());
    clean = false;
  }
  // The orders stay as they are (a drain keeps its recordings); only the
  // changes already made must land, so that a stop answered is not undone
  // by the next start.
  if (kept != nullptr) {
    std::vector<std::string> unsettled;
    waitWatchingSignals(clock, signals, deadline, [&](auto until) {
      unsettled = kept->waitUntilSettled(until);
      return unsettled.empty();
    });
    for (const std::string& stream : unsettled) {
      logf("[{}] 宽限期已到，录制任务的变更未能写入对象存储", stream);
    }
    if (!unsettled.empty()) clean = false;
  }
  if (const std::size_t lost = clips.refused(); lost > 0) {
    logf("{} 条数据库记录未能送达，对应的对象未通知后端", lost);
    clean = false;
  }
  if (!clean) {
    // An unclean stop: a supervisor should see it.
    logLine("录制服务退出");
    exitNow(EXIT_FAILURE);
  }
  logLine("录制服务退出");
  exitNow(EXIT_SUCCESS);
}

}  // namespace

void blockShutdownSignals() {
  const sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void installShutdownHandler(Registry& registry, Salvager& salvager, ClipSender& clips,
                            KeptRecordings* kept, Spool* spool, std::chrono::seconds grace,
                            const Clock& clock) {
  // Its lifetime is the process's: it waits for the first signal and ends
  // the process itself, so nothing joins it.
  try {
    std::thread(drain, std::ref(registry), std::ref(salvager), std::ref(clips), kept, spool, grace,
                std::cref(clock))
        .detach();
  } catch (const std::system_error& e) {
    logf("退出信号处理线程无法启动: {}", e.code().message());
    exitNow(EXIT_FAILURE);
  }
}

}  // namespace streamrec
