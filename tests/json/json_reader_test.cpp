/*
 * Feeds request bodies to readJsonFields, which copies named string members of a JSON object into
 * the strings a caller points it to. The table separates two kinds of failure: bad syntax leaves
 * the targets untouched, while a member of the wrong type fails the read but lets the other
 * members through. A last test bounds how deeply a body may nest.
 */
#include "json/json_reader.h"

#include <gtest/gtest.h>

namespace streamrec {

namespace {

// A case may list only the leading members: {"a"} expects stream "a" and the other three empty.
struct StartFields {
  std::string stream = {}, cameraId = {}, deviceId = {}, channelId = {};
};

struct ReadCase {
  // Also used as the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string body;
  bool ok;
  // Compared even when ok is false, since a failed read may still have filled some fields.
  StartFields expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// Field names are given in lower case, while the keys in the body match in whatever case they
// come. The strings in f are written directly, so f must outlive the call and may be partly filled
// when an error comes back.
Status readStart(std::string_view body, StartFields& f) {
  const JsonField fields[] = {{"stream", &f.stream},
                              {"cameraid", &f.cameraId},
                              {"deviceid", &f.deviceId},
                              {"channelid", &f.channelId}};
  return readJsonFields(body, fields);
}

class JsonReaderTest : public testing::TestWithParam<ReadCase> {};

TEST_P(JsonReaderTest, ReadsFieldsAsSpecified) {
  const ReadCase& c = GetParam();
  StartFields got;
  const Status status = readStart(c.body, got);
  EXPECT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().message);
  EXPECT_EQ(got.stream, c.expected.stream);
  EXPECT_EQ(got.cameraId, c.expected.cameraId);
  EXPECT_EQ(got.deviceId, c.expected.deviceId);
  EXPECT_EQ(got.channelId, c.expected.channelId);
}

// Only the first JSON value counts: text after it is ignored, but an empty body is an error, while
// "null" is a valid body that sets nothing. In "malformed_sets_nothing" both members precede the
// stray comma and still stay empty. Of duplicate keys the later string wins, yet a later null
// keeps the earlier value. Broken text is repaired, not refused: a lone surrogate becomes one
// U+FFFD, and FF C0 AF becomes three, one for each byte. Some literals are split because a
// following "b" would be taken into the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderTest,
    testing::Values(
        ReadCase{"all_fields",
                 R"({"stream":"s1","cameraId":"c","deviceId":"d","channelId":"ch"})",
                 true,
                 {"s1", "c", "d", "ch"}},
        ReadCase{"empty_body", "", false, {}}, ReadCase{"blank_body", " \r\n\t", false, {}},
        ReadCase{"null_body", "null", true, {}}, ReadCase{"empty_object", "{}", true, {}},
        ReadCase{"upper_case_keys", R"({"STREAM":"a","CAMERAID":"b"})", true, {"a", "b", "", ""}},
        ReadCase{"mixed_case_keys", R"({"StReAm":"a","cameraID":"b"})", true, {"a", "b", "", ""}},
        ReadCase{"long_s_folds_to_s", "{\"\xC5\xBFtream\":\"a\"}", true, {"a", "", "", ""}},
        ReadCase{"kelvin_sign_is_not_c", "{\"\xE2\x84\xAA\":\"a\"}", true, {}},
        ReadCase{"unknown_key_skipped", R"({"streams":"x","stream":"a","n":5})", true, {"a"}},
        ReadCase{"later_duplicate_wins", R"({"stream":"a","STREAM":"b"})", true, {"b"}},
        ReadCase{"null_member_keeps_field", R"({"stream":"a","Stream":null})", true, {"a"}},
        ReadCase{"number_as_camera_is_error_others_apply",
                 R"({"stream":"a","cameraId":5,"deviceId":"d"})",
                 false,
                 {"a", "", "d", ""}},
        ReadCase{
            "object_as_stream_is_error", R"({"stream":{"x":1},"cameraId":"c"})", false, {"", "c"}},
        ReadCase{"bool_as_stream_is_error", R"({"stream":true})", false, {}},
        ReadCase{"trailing_garbage_ignored", R"({"stream":"a"} trailing {oops)", true, {"a"}},
        ReadCase{"second_value_ignored", R"({"stream":"a"}{"stream":"b"})", true, {"a"}},
        ReadCase{"malformed_sets_nothing", R"({"stream":"a","cameraId":"b",})", false, {}},
        ReadCase{"unterminated_sets_nothing", R"({"stream":"a")", false, {}},
        ReadCase{"raw_control_in_string", "{\"stream\":\"a\nb\"}", false, {}},
        ReadCase{"top_level_array", R"([{"stream":"a"}])", false, {}},
        ReadCase{"top_level_string", R"("stream")", false, {}},
        ReadCase{"top_level_number", "42", false, {}},
        ReadCase{"top_level_bool", "true", false, {}},
        ReadCase{"escapes",
                 R"({"stream":"a\"\\\/\b\f\n\r\t\u00e9\u4E2D"})",
                 true,
                 {"a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD"}},
        ReadCase{"surrogate_pair", R"({"stream":"\ud83c\udfa5"})", true, {"\xF0\x9F\x8E\xA5"}},
        ReadCase{"lone_high_surrogate",
                 R"({"stream":"a\ud83cb"})",
                 true,
                 {"a\xEF\xBF\xBD"
                  "b"}},
        ReadCase{"lone_low_surrogate", R"({"stream":"\udfa5"})", true, {"\xEF\xBF\xBD"}},
        ReadCase{"high_then_non_low_escape",
                 R"({"stream":"\ud83c\u0041"})",
                 true,
                 {"\xEF\xBF\xBD"
                  "A"}},
        ReadCase{"ill_formed_utf8",
                 "{\"stream\":\"a\xFF\xC0\xAF"
                 "b\"}",
                 true,
                 {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                  "b"}},
        ReadCase{"bad_escape", R"({"stream":"\x"})", false, {}},
        ReadCase{"bad_unicode_escape", R"({"stream":"\u12G4"})", false, {}},
        ReadCase{"numbers_and_nesting_skipped",
                 R"({"n":-1.5e+3,"a":[1,[2,{"b":null}]],"stream":"a"})",
                 true,
                 {"a"}},
        ReadCase{"bad_number", R"({"n":01,"stream":"a"})", false, {}},
        ReadCase{"whitespace_everywhere", " {\n \"stream\" : \"a\" \t}\n", true, {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderDepthTest, DeepNestingIsAnErrorNotACrash) {
  StartFields got;
  // The nested arrays sit under an unknown key, so this also shows that skipping 400 levels ends
  // at the right place and "stream" is still found.
  const std::string moderate =
      "{\"a\":" + std::string(400, '[') + std::string(400, ']') + ",\"stream\":\"s\"}";
  EXPECT_TRUE(readStart(moderate, got).has_value());
  EXPECT_EQ(got.stream, "s");

  // Skipped values are held to the depth limit too; recursing through 200000 levels could exhaust
  // the stack.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(readStart(deep, got).has_value());
}

}  // namespace

}  // namespace streamrec
