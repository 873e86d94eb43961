#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace streamrec {

namespace {

std::mutex logMu;
std::function<void(std::string_view)> logSink;  // guarded by logMu

std::string timestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = timestampNow();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(logMu);
  if (logSink) {
    logSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMu);
  logSink = std::move(sink);
}

}  // namespace streamrec
