/*
 * Checks that text passed to the logger cannot break out of its line. A table covers the escaping
 * by itself, and a second test captures real log calls through a sink and looks at the finished
 * lines.
 */
#include "util/log.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct EscapeCase {
  std::string text;
  std::string logged;
};

class LogEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapeTest, ControlCharactersNeverStartALine) {
  EXPECT_EQ(escapeForLog(GetParam().text), GetParam().logged);
}

// The explicit length 3 keeps the text after the NUL. Ordinary backslashes and the cut-off UTF-8
// sequence e2 80, the first two bytes of U+2028, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, LogEscapeTest,
    testing::Values(EscapeCase{"plain 分段 ✓", "plain 分段 ✓"}, EscapeCase{"a\nb", "a\\nb"},
                    EscapeCase{"a\r\nb", "a\\r\\nb"}, EscapeCase{"t\tx", "t\\tx"},
                    EscapeCase{std::string("n\0l", 3), "n\\x00l"},
                    EscapeCase{"\x1b[31m", "\\x1b[31m"}, EscapeCase{"del\x7f", "del\\x7f"},
                    EscapeCase{"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
                    EscapeCase{"back\\slash", "back\\slash"}, EscapeCase{"\xe2\x80", "\xe2\x80"}));

TEST(LogTest, OneCallWritesExactlyOneLine) {
  std::vector<std::string> written;
  setLogSink([&](std::string_view line) { written.emplace_back(line); });
  logf("[{}] 开始分段", "x\n2026/01/01 00:00:00 [fake] 分段 #9 完成 ✓ bytes=1");
  logLine("ends in a line feed\n");
  // Reset before the assertions, since the sink refers to the local vector and a failing ASSERT_EQ
  // returns at once.
  setLogSink({});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(
      written[0].ends_with(" [x\\n2026/01/01 00:00:00 [fake] 分段 #9 完成 ✓ bytes=1] 开始分段\n"))
      << written[0];
  EXPECT_EQ(std::count(written[0].begin(), written[0].end(), '\n'), 1);
  EXPECT_TRUE(written[1].ends_with(" ends in a line feed\n"));
}

}  // namespace

}  // namespace streamrec
