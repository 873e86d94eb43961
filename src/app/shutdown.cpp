#include "app/shutdown.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

void drain(Registry& registry, Salvager& salvager, ClipSender& clips, std::chrono::seconds grace) {
  const sigset_t signals = shutdownSignals();
  int signal = 0;
  sigwait(&signals, &signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  logf("收到退出信号，停止全部录制，等待当前分段收尾（最多 {}s）", grace.count());

  for (const auto& recorder : registry.close()) recorder->stop();
  salvager.stop();

  // A second signal while waiting cuts the drain short.
  try {
    std::thread([signals] {
      int again = 0;
      sigwait(&signals, &again);
      logLine("再次收到退出信号，立即退出");
      exitNow(EXIT_FAILURE);
    }).detach();
  } catch (const std::system_error& e) {
    // The drain goes on; a second signal then waits for it.
    logf("无法启动第二次信号的处理线程: {}", e.code().message());
  }

  bool clean = registry.waitUntilIdle(deadline);
  if (!clean) {
    for (const StatusItem& unfinished : registry.list()) {
      logf("[{}] 宽限期已到，当前分段未能收尾", unfinished.Stream);
    }
  }
  // The sweep hands over the record of every upload it completed before it
  // ends; only then is the sender's queue complete.
  if (!salvager.waitUntilStopped(deadline)) {
    logLine("宽限期已到，补救扫描未能结束");
    clean = false;
  }
  if (!clips.waitUntilDrained(deadline)) {
    logf("宽限期已到，{} 条数据库记录未送达", clips.pending());
    clean = false;
  }
  if (const std::size_t lost = clips.givenUp(); lost > 0) {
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
                            std::chrono::seconds grace) {
  std::thread(drain, std::ref(registry), std::ref(salvager), std::ref(clips), grace).detach();
}

}  // namespace streamrec
