#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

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

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 (E2 80 A8/A9) end a line for many log viewers.
    if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void logLine(std::string_view message) {
  // The one line feed that ends the line is the log's own; every other
  // control character is escaped, so that one call writes exactly one line
  // whatever a stream name or a peer's error text holds.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = timestampNow();
  line += escapeForLog(message);
  line.push_back('\n');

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
