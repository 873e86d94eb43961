#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace streamrec {

// The service log: one line per call on standard error, as
// "YYYY/MM/DD HH:MM:SS message" in local time. A line feed is added when the
// message has none. Control characters inside the message (C0, DEL, U+2028,
// U+2029) are written escaped ("\n", "\x00"), so text from outside can never
// start a line of its own. Safe to call from any thread; lines never
// interleave.
void logLine(std::string_view message);

// `text` with the control characters that logLine escapes written escaped.
std::string escapeForLog(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends every later line to `sink` (whole lines, prefix and line feed
// included) instead of standard error; an empty function restores it.
// Lets tests read what the service logged.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace streamrec
