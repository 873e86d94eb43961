#include "http/listener.h"

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct PortCase {
  const char* text;
  int port;  // -1: refused
};

void PrintTo(const PortCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ListenPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(ListenPortTest, AcceptsExactlyPortNumbersAndServiceNames) {
  const auto port = parseListenPort(GetParam().text);
  if (GetParam().port < 0) {
    ASSERT_FALSE(port.has_value()) << *port;
    EXPECT_NE(port.error().message.find(GetParam().text), std::string::npos);
  } else {
    ASSERT_TRUE(port.has_value()) << port.error().message;
    EXPECT_EQ(*port, GetParam().port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenPortTest,
    testing::Values(PortCase{"0", 0}, PortCase{"9090", 9090}, PortCase{"065535", 65535},
                    PortCase{"65535", 65535}, PortCase{"65536", -1}, PortCase{"70000", -1},
                    PortCase{"114631", -1}, PortCase{"99999999999999999999", -1},
                    PortCase{"-1", -1}, PortCase{"+80", -1}, PortCase{" 80", -1},
                    PortCase{"80 ", -1}, PortCase{"0x50", -1}, PortCase{"http", 80},
                    PortCase{"abc", -1}, PortCase{"ht tp", -1}));

TEST(ListenPortTest, RefusalNamesTheValue) {
  EXPECT_EQ(parseListenPort("70000").error().message, "listen tcp: address 70000: invalid port");
}

}  // namespace

}  // namespace streamrec
