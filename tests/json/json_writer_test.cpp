/*
 * Checks the JSON output side at three levels: string escaping, the streaming JsonWriter, and
 * JsonMap, which collects members before encoding them. They differ in member order: the writer
 * emits keys as the calls come, the map sorts them.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

namespace streamrec {

namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class JsonStringEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapeTest, EscapesAsSpecified) {
  std::string out;
  appendJsonString(out, GetParam().input);
  EXPECT_EQ(out, "\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringEscapeTest,
    testing::Values(
        EscapeCase{"plain", "abc", "abc"}, EscapeCase{"quote_backslash", "a\"b\\c", "a\\\"b\\\\c"},
        EscapeCase{"short_escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        EscapeCase{"other_controls_lower_hex", std::string("\x00\x01\x1f", 3),
                   "\\u0000\\u0001\\u001f"},
        EscapeCase{"del_kept", "\x7f", "\x7f"},
        EscapeCase{"html_characters", "<a>&", "\\u003ca\\u003e\\u0026"},
        EscapeCase{"line_and_paragraph_separators", "\u2028\u2029", "\\u2028\\u2029"},
        EscapeCase{"non_ascii_kept", "自动录制(不落地-Qent) ✓", "自动录制(不落地-Qent) ✓"},
        EscapeCase{"four_byte_kept", "\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
        EscapeCase{"lone_continuation_byte", "a\x80z", "a\\ufffdz"},
        EscapeCase{"truncated_sequence_each_byte", "\xE4\xB8", "\\ufffd\\ufffd"},
        EscapeCase{"overlong_slash", "\xC0\xAF", "\\ufffd\\ufffd"},
        EscapeCase{"encoded_surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"above_max_rune", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"invalid_then_valid", "\xFF\xE4\xB8\xAD", "\\ufffd中"}),
    [](const auto& info) { return std::string(info.param.name); });

// The writer places the commas itself, also after a nested value: the empty object in the list is
// followed by ",1".
TEST(JsonWriterTest, WritesRecordMembersInFieldOrderCompactly) {
  JsonWriter w;
  w.beginObject().key("stream").string("s").key("total").integer(-7).key("ok").boolean(true);
  w.key("list").beginArray().beginObject().endObject().integer(1).endArray().endObject();
  EXPECT_EQ(w.text(), R"({"stream":"s","total":-7,"ok":true,"list":[{},1]})");
}

TEST(JsonWriterTest, EmptyArrayIsNotNull) {
  JsonWriter w;
  w.beginObject().key("recordings").beginArray().endArray().endObject();
  EXPECT_EQ(w.text(), R"({"recordings":[]})");
}

// Members are set out of order here, so the sorted result cannot come from insertion order.
TEST(JsonMapTest, SortsMembersByKeyBytes) {
  JsonMap m;
  m.set("stream", "x")
      .setBoolean("ok", true)
      .set("startedAt", "t")
      .set("\xC3\xA9", "e")
      .set("Z", "z");
  // "Z" (0x5A) < "ok" < "startedAt" < "stream" < "é" (0xC3...)
  EXPECT_EQ(m.encode(), R"({"Z":"z","ok":true,"startedAt":"t","stream":"x","é":"e"})");
}

// Setting a key again leaves one member, not a duplicate key in the output.
TEST(JsonMapTest, LaterSetReplacesEarlier) {
  JsonMap m;
  m.setInteger("n", 1).setInteger("n", 2);
  EXPECT_EQ(m.encode(), R"({"n":2})");
}

}  // namespace

}  // namespace streamrec
