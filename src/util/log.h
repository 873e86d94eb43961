#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace streamrec {

// The service log: one line per call on standard error, as
// "YYYY/MM/DD HH:MM:SS message" in local time. A line feed is added when the
// message has none. Safe to call from any thread; lines never interleave.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends every later line to `sink` (whole lines, prefix and line feed
// included) instead of standard error; an empty function restores it.
// Lets tests read what the service logged.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace streamrec
