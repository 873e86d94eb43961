/*
 * Checks how settings are read from the environment, which defaults and bounds apply, and how much
 * memory a control group leaves the process. The settings tests share the process environment, so
 * each puts a variable in place, loads a Settings value from it and then restores or clears the
 * variable before the next case. Bounds are checked by counting or reading the lines that
 * settingsErrors and settingsWarnings return. The memory tests build a small control group tree in
 * a temporary folder and point usableMemory at it. The last test compares the packaged settings
 * file with the defaults in the code.
 */
#include "app/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace streamrec {

namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive a
  // setenv or unsetenv of the same name. No value in `value` means unset, which is distinct from
  // an empty text.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left empty. Nested objects for
  // one name must end in reverse order, or the older value would be overwritten.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not a copy: the caller's text must outlive the object, since the destructor uses it again.
  const char* name_;
  std::optional<std::string> old_;
};

// One row of the integer table: `name` becomes part of the test's name, and a `value` of none
// leaves the variable unset.
struct IntCase {
  const char* name;
  std::optional<std::string> value;
  std::int64_t expected;
};

// GoogleTest finds this by argument lookup and prints the row's name when a case fails, instead of
// the bytes of the struct.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << c.name;
}

class GetEnvIntTest : public testing::TestWithParam<IntCase> {};

// The fallback passed is 300, so a row whose text is refused expects 300, and a row expecting
// another number shows that its text was really parsed.
TEST_P(GetEnvIntTest, ParsesOnlyPlainDecimal) {
  ScopedEnv env("RECORDER_TEST_INT", GetParam().value);
  EXPECT_EQ(getEnvInt("RECORDER_TEST_INT", 300), GetParam().expected);
}

// The max and min rows sit on the ends of the 64-bit range, and one step past either end falls
// back to 300 instead of wrapping or clamping. The max_with_zeros row shows that a plus sign and
// leading zeros are taken and that length alone does not count as overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, GetEnvIntTest,
    testing::Values(IntCase{"unset", std::nullopt, 300}, IntCase{"empty", "", 300},
                    IntCase{"plain", "42", 42}, IntCase{"plus_sign", "+300", 300},
                    IntCase{"leading_zero", "0300", 300}, IntCase{"negative", "-5", -5},
                    IntCase{"zero", "0", 0}, IntCase{"blank_before", " 300", 300},
                    IntCase{"blank_after", "300 ", 300}, IntCase{"unit", "300s", 300},
                    IntCase{"exponent", "3e2", 300}, IntCase{"hex", "0x12C", 300},
                    IntCase{"underscores", "1_000", 300}, IntCase{"fraction", "300.0", 300},
                    IntCase{"letters", "abc", 300}, IntCase{"plus_alone", "+", 300},
                    IntCase{"minus_alone", "-", 300}, IntCase{"two_signs", "+-5", 300},
                    IntCase{"two_minus", "--5", 300}, IntCase{"minus_plus", "-+5", 300},
                    IntCase{"max", "9223372036854775807", INT64_MAX},
                    IntCase{"min", "-9223372036854775808", INT64_MIN},
                    IntCase{"max_plus_one", "9223372036854775808", 300},
                    IntCase{"min_minus_one", "-9223372036854775809", 300},
                    IntCase{"max_with_zeros", "+0009223372036854775807", INT64_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block ends its ScopedEnv before the next begins. The second expects the blanks around 80 to
// be kept, so getEnv must not trim.
TEST(GetEnvTest, EmptyValueGivesDefaultAndOtherValuesStayByteForByte) {
  {
    ScopedEnv env("HTTP_PORT", "");
    EXPECT_EQ(getEnv("HTTP_PORT", "9090"), "9090");
  }
  {
    ScopedEnv env("HTTP_PORT", " 80 ");
    EXPECT_EQ(getEnv("HTTP_PORT", "9090"), " 80 ");
  }
}

TEST(LoadSettingsTest, DefaultsWhenNothingIsSet) {
  const char* names[] = {"ZLM_BASE",
                         "S3_ENDPOINT",
                         "S3_ACCESS_KEY",
                         "S3_SECRET_KEY",
                         "S3_BUCKET",
                         "S3_REGION",
                         "NESTJS_BASE",
                         "INTERNAL_API_KEY",
                         "SEGMENT_DURATION",
                         "CHUNK_SIZE",
                         "HTTP_PORT",
                         "SHUTDOWN_GRACE_SECONDS",
                         "STORE_RETRY_SECONDS",
                         "SALVAGE_INTERVAL_SECONDS",
                         "SALVAGE_AFTER_SECONDS",
                         "SALVAGE_FOREIGN_AFTER_SECONDS",
                         "INSTANCE_INDEX",
                         "INSTANCE_COUNT",
                         "CLIP_RECORD_SENDERS",
                         "CLIP_RECORD_QUEUE",
                         "PENDING_RECORDS_PREFIX",
                         "CONTROL_MAX_CONNECTIONS",
                         "KEEP_RECORDING",
                         "RECORDINGS_PREFIX",
                         "CATALOGUE_PREFIX",
                         "CLIP_RECORD_MEDIA",
                         "PLAYBACK_WORKERS",
                         "PLAYBACK_MAX_SECONDS",
                         "PLAYBACK_MEDIA_WORKERS",
                         "PLAYBACK_LINK_SECONDS",
                         "PLAYBACK_LINKS",
                         "PLAYBACK_LINK_KEY",
                         "PLAYBACK_LINK_KEY_FILE",
                         "CONTROL_TOKEN",
                         "CONTROL_TOKEN_FILE",
                         "METRICS_OPEN",
                         "CONTROL_ADDRESS"};
  // Held by pointer because a ScopedEnv has a destructor that changes the environment: growing a
  // vector of plain objects would copy them and run that destructor on the old ones, undoing the
  // clearing midway. All of them live to the end of the test.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name : names) cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));

  // A snapshot: the change of SEGMENT_DURATION further down does not reach `s`, so the checks
  // after it still see the defaults.
  const Settings s = loadSettings();
  EXPECT_EQ(s.zlmBase, "http://127.0.0.1:8081");
  EXPECT_EQ(s.s3Endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(s.s3AccessKey, "");
  EXPECT_EQ(s.s3SecretKey, "");
  EXPECT_EQ(s.s3Bucket, "vorn-video-events");
  EXPECT_EQ(s.s3Region, "us-east-1");
  EXPECT_EQ(s.nestjsBase, "http://127.0.0.1:3000/api/v1");
  EXPECT_EQ(s.internalKey, "");
  EXPECT_EQ(s.segmentDur, 300);
  EXPECT_EQ(s.chunkSize, 5242880);
  EXPECT_EQ(s.httpPort, "9090");
  EXPECT_EQ(s.shutdownGrace, 60);
  EXPECT_EQ(s.storeRetrySeconds, 20);
  EXPECT_EQ(s.salvageIntervalSeconds, 300);
  // The figures the README and the operator's guide give.
  EXPECT_EQ(s.salvageAfterSeconds, 1100);
  EXPECT_EQ(s.salvageForeignAfterSeconds, 21600);
  EXPECT_EQ(s.instanceIndex, 0);
  EXPECT_EQ(s.instanceCount, 1);
  EXPECT_EQ(s.clipRecordSenders, 8);
  EXPECT_EQ(s.clipRecordQueue, 10000);
  EXPECT_EQ(s.pendingRecordsPrefix, "pending-records/");
  EXPECT_EQ(s.keepRecording, 0);
  EXPECT_EQ(s.recordingsPrefix, "recordings/");
  EXPECT_EQ(s.cataloguePrefix, "catalogue/");
  EXPECT_EQ(s.clipRecordMedia, 0);
  EXPECT_EQ(s.playbackWorkers, 4);
  EXPECT_EQ(s.playbackMaxSeconds, 86400);
  // The control API open on every address, as it always was.
  EXPECT_EQ(s.controlToken, "");
  EXPECT_EQ(s.controlTokenFile, "");
  EXPECT_EQ(s.metricsOpen, 0);
  EXPECT_EQ(s.controlAddress, "");
  // value() throws when there is no value, so this line also requires the read to succeed with
  // neither token setting given.
  EXPECT_EQ(readControlToken(s).value(), "");

  // The default age neither overflows nor leaves its own bound.
  setenv("SEGMENT_DURATION", "9223372036854775807", 1);
  // The age is computed from the segment duration, here the largest 64-bit number. The result must
  // stop at 365 days, 31536000 seconds, which is also the largest SALVAGE_AFTER_SECONDS the bounds
  // table below accepts.
  EXPECT_EQ(loadSettings().salvageAfterSeconds, 365 * 86400);
  // Back to the cleared state; the ScopedEnv made for this name restores the original value when
  // the test ends.
  unsetenv("SEGMENT_DURATION");
  EXPECT_EQ(s.controlMaxConnections, 256);  // a quarter of the default open-file limit
  EXPECT_TRUE(settingsErrors(s).empty());
  EXPECT_TRUE(settingsWarnings(s).empty());
}

// `errors` and `warnings` are the numbers of lines expected, not flags, so a value reported twice
// fails its row.
struct LimitCase {
  const char* name;
  std::int64_t segmentDur;
  std::int64_t chunkSize;
  std::size_t errors;
  std::size_t warnings;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsLimitsTest : public testing::TestWithParam<LimitCase> {};

// Fills a Settings by hand instead of loading one, so the environment plays no part. The fields
// not taken from the row get values within their bounds, so that each line counted comes from the
// duration or the chunk size.
TEST_P(SettingsLimitsTest, RefusesUnusableValuesAndWarnsOfSmallParts) {
  Settings s;
  s.segmentDur = GetParam().segmentDur;
  s.chunkSize = GetParam().chunkSize;
  s.shutdownGrace = 60;
  s.controlMaxConnections = 1;
  s.storeRetrySeconds = 20;
  s.salvageIntervalSeconds = 300;
  s.salvageAfterSeconds = 920;
  EXPECT_EQ(settingsErrors(s).size(), GetParam().errors);
  EXPECT_EQ(settingsWarnings(s).size(), GetParam().warnings);
}

// The limits are tried on both sides: 86400 passes and 86401 does not, 5 GiB passes and one byte
// more does not. A refused chunk size gives no warning besides its error, and both_bad expects 2
// errors, so checking must go on after the first bad value.
INSTANTIATE_TEST_SUITE_P(Table, SettingsLimitsTest,
                         testing::Values(LimitCase{"defaults", 300, 5242880, 0, 0},
                                         LimitCase{"zero_duration", 0, 5242880, 1, 0},
                                         LimitCase{"negative_duration", -5, 5242880, 1, 0},
                                         LimitCase{"largest_duration", 86400, 5242880, 0, 0},
                                         LimitCase{"duration_past_a_day", 86401, 5242880, 1, 0},
                                         LimitCase{"zero_chunk", 300, 0, 1, 0},
                                         LimitCase{"negative_chunk", 300, -1, 1, 0},
                                         LimitCase{"chunk_above_5GiB", 300, (5LL << 30) + 1, 1, 0},
                                         LimitCase{"chunk_5GiB", 300, 5LL << 30, 0, 0},
                                         LimitCase{"small_chunk_warns", 300, 1048576, 0, 1},
                                         LimitCase{"one_byte_chunk_warns", 300, 1, 0, 1},
                                         LimitCase{"both_bad", 0, 0, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the bounds table: `accepted` says whether loading `value` through `variable` must
// leave the list of errors empty.
struct TimeCase {
  const char* variable;
  std::int64_t value;
  bool accepted;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.variable << "=" << c.value;
}

class TimeSettingBoundsTest : public testing::TestWithParam<TimeCase> {};

// Every time setting has an upper bound that no deadline can overflow:
// values at it work, values past it are refused with one line.
TEST_P(TimeSettingBoundsTest, RefusedPastTheBoundAcceptedUpToIt) {
  const TimeCase& c = GetParam();
  // Goes through the environment, unlike the limits test above, so that the variable's name, its
  // parsing and its bound are checked together.
  setenv(c.variable, std::to_string(c.value).c_str(), 1);
  const Settings s = loadSettings();
  // Cleared as soon as the settings are loaded and before any check, since the accepted branch and
  // a failed ASSERT both leave the function early.
  unsetenv(c.variable);
  const auto errors = settingsErrors(s);
  if (c.accepted) {
    // The streamed part is evaluated only when the check fails, and then the list has a first
    // element to show.
    EXPECT_TRUE(errors.empty()) << errors.front();
    return;
  }
  // ASSERT rather than EXPECT: with an empty list the test must stop before errors[0] is read.
  ASSERT_EQ(errors.size(), 1u);
  // Compares the start of the message, which carries the variable and the refused value. The
  // figures of the permitted range come after this prefix and are not checked.
  EXPECT_TRUE(errors[0].starts_with(fmt::format("{} 无效: {}（须在 ", c.variable, c.value)))
      << errors[0];
}

// Most settings are tried at the bound and one past it, such as 3600 and 3601. The far larger
// values would overflow a deadline: 9300000000 seconds is 9.3e18 nanoseconds, above the 64-bit
// limit of about 9.22e18.
INSTANTIATE_TEST_SUITE_P(Table, TimeSettingBoundsTest,
                         testing::Values(TimeCase{"SEGMENT_DURATION", 0, false},
                                         TimeCase{"SEGMENT_DURATION", 1, true},
                                         TimeCase{"SEGMENT_DURATION", 86400, true},
                                         TimeCase{"SEGMENT_DURATION", 86401, false},
                                         TimeCase{"SEGMENT_DURATION", 9223372036854775807, false},
                                         TimeCase{"SHUTDOWN_GRACE_SECONDS", -1, false},
                                         TimeCase{"SHUTDOWN_GRACE_SECONDS", 0, true},
                                         TimeCase{"SHUTDOWN_GRACE_SECONDS", 86400, true},
                                         TimeCase{"SHUTDOWN_GRACE_SECONDS", 86401, false},
                                         TimeCase{"SHUTDOWN_GRACE_SECONDS", 9300000000, false},
                                         TimeCase{"STORE_RETRY_SECONDS", 3600, true},
                                         TimeCase{"STORE_RETRY_SECONDS", 3601, false},
                                         TimeCase{"SALVAGE_INTERVAL_SECONDS", 604800, true},
                                         TimeCase{"SALVAGE_INTERVAL_SECONDS", 604801, false},
                                         TimeCase{"SALVAGE_AFTER_SECONDS", 0, true},
                                         TimeCase{"SALVAGE_AFTER_SECONDS", 31536000, true},
                                         TimeCase{"SALVAGE_AFTER_SECONDS", 31536001, false},
                                         TimeCase{"SALVAGE_AFTER_SECONDS", 10000000000, false}),
                         [](const auto& info) {
                           // A GoogleTest name may hold only letters, digits and underscores, so
                           // the sign is spelled out: -1 becomes SHUTDOWN_GRACE_SECONDS_minus1.
                           // Names must also be unique within the table.
                           const std::int64_t v = info.param.value;
                           return fmt::format("{}_{}{}", info.param.variable, v < 0 ? "minus" : "",
                                              v < 0 ? -v : v);
                         });

TEST(SettingsTest, DefaultsOfTheLargestOtherSettingsStayWithinTheSalvageBound) {
  // The default age follows the other two settings; at their bounds it is
  // still a value the bound accepts.
  setenv("SEGMENT_DURATION", "86400", 1);
  setenv("STORE_RETRY_SECONDS", "3600", 1);
  const Settings s = loadSettings();
  unsetenv("SEGMENT_DURATION");
  unsetenv("STORE_RETRY_SECONDS");
  // 105100 seconds is well under the 31536000 that the bounds table accepts for this setting.
  EXPECT_EQ(s.salvageAfterSeconds, 105100);
  EXPECT_TRUE(settingsErrors(s).empty());
}

// The argument stands for the open-file limit: 1024 / 4 is 256, 65536 / 4 is 16384 and is cut to
// 1024, and 2 / 4 rounds down to 0 and is raised to 1 so that the service can still take a
// connection.
TEST(SettingsTest, DefaultConnectionCapIsAQuarterOfTheFilesAtMost1024) {
  EXPECT_EQ(loadSettings(1024).controlMaxConnections, 256);
  EXPECT_EQ(loadSettings(65536).controlMaxConnections, 1024);
  EXPECT_EQ(loadSettings(2).controlMaxConnections, 1);
}

// A control group tree in a folder: the process's membership file and each
// group's memory.max, as the unified hierarchy lays them out.
class CgroupTree {
 public:
  // The process id keeps test processes running side by side apart. Two trees in one process would
  // share the folder, so each must be destroyed before the next is made.
  CgroupTree() : root_(std::filesystem::temp_directory_path() / fmt::format("cg-{}", ::getpid())) {
    std::filesystem::create_directories(root_);
  }
  ~CgroupTree() { std::filesystem::remove_all(root_); }
  // Writes the text that the kernel would show in /proc/self/cgroup.
  void member(const std::string& text) { write(root_ / "self-cgroup", text); }
  // An empty `group` means the root of the hierarchy, so the file lands directly in the "fs"
  // folder.
  void max(const std::string& group, const std::string& value) {
    limit(group, "memory.max", value);
  }
  // Creates the group's folders as needed. Writing the same file again replaces its content, which
  // lets one tree be tried with several limits.
  void limit(const std::string& group, const std::string& file, const std::string& value) {
    std::filesystem::create_directories(root_ / "fs" / group);
    write(root_ / "fs" / group / file, value + "\n");
  }
  // Passes the folder's own paths in place of the system's, so the result does not depend on the
  // groups the test itself runs in.
  std::int64_t usable(std::int64_t physical) const {
    return usableMemory(physical, (root_ / "self-cgroup").string(), (root_ / "fs").string());
  }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // usableMemory reads it.
    std::ofstream(path) << text;
  }
  std::filesystem::path root_;
};

// Each block builds its own tree and destroys it at its closing brace, so no limit file carries
// over to the next. The machine is taken to have 24 GiB.
TEST(UsableMemoryTest, TheLowestLimitOfTheGroupAndItsParentsBelowTheMachine) {
  constexpr std::int64_t kMachine = 24LL << 30;
  {
    // A container with its own cgroup namespace: it sits at the root.
    CgroupTree tree;
    tree.member("0::/\n");
    tree.max("", "2147483648");
    // The 2 GiB limit at the root is below the 24 GiB of the machine, so it is the answer.
    EXPECT_EQ(tree.usable(kMachine), 2147483648);
  }
  {
    // A unit under a slice with a lower limit; the unit's own is "max".
    CgroupTree tree;
    tree.member("0::/system.slice/stream-recorder.service\n");
    tree.max("system.slice", "1073741824");
    tree.max("system.slice/stream-recorder.service", "max");
    // The unit's "max" sets no limit of its own, so the 1 GiB of its parent slice must be found by
    // going up the path.
    EXPECT_EQ(tree.usable(kMachine), 1073741824);
  }
  {
    // Limits above the machine's memory, or none at all.
    CgroupTree tree;
    tree.member("0::/a\n");
    // 48 GiB for the group: a limit above the physical memory must not raise the result.
    tree.max("a", std::to_string(kMachine * 2));
    EXPECT_EQ(tree.usable(kMachine), kMachine);
  }
  {
    // cgroup v1 in a container: the host's path is shown, the container's
    // own group is mounted at the memory hierarchy's root; unlimited groups
    // show a huge number.
    CgroupTree tree;
    // The memory controller shares its line with cpuacct, so the list between the colons has to be
    // split. The path it names has no folder in this tree; the limit is found at the root of the
    // "memory" hierarchy instead.
    tree.member("4:cpuacct,memory:/kubepods/pod1/c1\n1:name=systemd:/\n0::/\n");
    tree.limit("memory", "memory.limit_in_bytes", "536870912");
    tree.max("", "max");
    EXPECT_EQ(tree.usable(kMachine), 536870912);
    // Replaces the 512 MiB written before. The new number is far above the machine's memory, so
    // the physical amount is the answer.
    tree.limit("memory", "memory.limit_in_bytes", "9223372036854771712");
    EXPECT_EQ(tree.usable(kMachine), kMachine);
  }
}

// The package's settings file names each setting with its default
// ("#NAME=value", empty where the default is computed at start): setting
// that value changes nothing the service reads, so the file says what the
// code does.
TEST(LoadSettingsTest, TheSettingsFileGivesEachSettingTheDefaultTheCodeHas) {
  std::ifstream file(SETTINGS_FILE);
  ASSERT_TRUE(file) << SETTINGS_FILE;
  std::vector<std::pair<std::string, std::string>> documented;
  for (std::string line; std::getline(file, line);) {
    const std::size_t eq = line.find('=');
    // The '=' must be at index 2 or later, so that at least one character of a name stands between
    // it and the '#'.
    if (!line.starts_with('#') || eq == std::string::npos || eq < 2) continue;
    // For "#HTTP_PORT=9090" the '=' is at index 10, which gives the 9 characters of the name; the
    // value is all that follows the first '=', so it may contain another.
    const std::string name = line.substr(1, eq - 1);
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
      continue;  // a comment, not a setting
    }
    documented.emplace_back(name, line.substr(eq + 1));
  }
  // Whatever the environment the test runs in sets.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const auto& [name, value] : documented) {
    // Safe to keep the pointer from c_str() because `documented` is complete by now and no longer
    // grows, and being declared earlier it is destroyed after `cleared`.
    cleared.push_back(std::make_unique<ScopedEnv>(name.c_str(), std::nullopt));
  }
  // The baseline is loaded after every documented name has been cleared, so it holds the defaults
  // of the code for those settings.
  const Settings unset = loadSettings();
  int checked = 0;
  for (const auto& [name, value] : documented) {
    if (value.empty()) continue;
    // Lives for one turn of the loop, so each value is tried alone with the other documented
    // settings unset.
    ScopedEnv given(name.c_str(), value);
    // Compares the whole Settings, so a documented value that shifts a default computed from it
    // fails here too.
    EXPECT_TRUE(loadSettings() == unset) << name << "=" << value << " is not the default";
    ++checked;
  }
  // Without a minimum count, a file whose lines no longer match the "#NAME=value" form would pass
  // with nothing compared.
  EXPECT_GT(checked, 20);  // the file was read
}

}  // namespace

}  // namespace streamrec
