/*
 * Both directions walk one table that pairs each JSON member name with a field of Recording, so a
 * row added there is written and read alike. Encoding copies fields out under their written names;
 * reading gives the JSON reader lower-case names and the addresses of the caller's own fields.
 */
#include "layout/recording.h"

#include <array>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace streamrec {

namespace {

// Each member as written, and in lower case as the reader matches it.
struct Member {
  std::string_view name;
  std::string_view lowerName;
  std::string Recording::*field;
};
// The array's length also sizes readRecording's field list.
constexpr std::array<Member, 4> kMembers{{{"stream", "stream", &Recording::stream},
                                          {"cameraId", "cameraid", &Recording::cameraId},
                                          {"deviceId", "deviceid", &Recording::deviceId},
                                          {"channelId", "channelid", &Recording::channelId}}};

}  // namespace

std::string encodeRecording(const Recording& recording) {
  JsonMap map;
  for (const Member& member : kMembers) map.set(member.name, recording.*member.field);
  return map.encode();
}

Status readRecording(std::string_view body, Recording& recording) {
  std::array<JsonField, kMembers.size()> fields;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    fields[i] = {kMembers[i].lowerName, &(recording.*kMembers[i].field)};
  }
  return readJsonFields(body, fields);
}

}  // namespace streamrec
