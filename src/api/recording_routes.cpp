#include "api/recording_routes.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "util/log.h"

namespace streamrec {

RecordingRoutes::RecordingRoutes(Registry& registry, const Clock& clock)
    : registry_(registry), clock_(clock) {}

void RecordingRoutes::start(const ControlRequest& request, ControlResponse& response) {
  if (request.method != "POST") return writeErrorAnswer(response, 405, "Method not allowed");
  // Checked again by the insert, which alone decides; this one spares a
  // draining service the body.
  if (registry_.closed()) return writeErrorAnswer(response, 503, "shutting down");

  Recording recording;
  if (!readRecording(request.body, recording))
    return writeErrorAnswer(response, 400, "Bad request");
  const std::string stream = recording.stream;
  const std::string cameraId = recording.cameraId;

  switch (registry_.start(std::move(recording))) {
    case Registry::Insert::kAdded:
      break;
    case Registry::Insert::kDuplicate:
      return writeErrorAnswer(response, 409, "already recording");
    case Registry::Insert::kClosed:
      return writeErrorAnswer(response, 503, "shutting down");
    case Registry::Insert::kNoThread:
      // Logged by the registry; recordings under way go on.
      return writeErrorAnswer(response, 503, "cannot start recording");
  }
  logf("HTTP /record/start: {} (camera={}) — 连续录制模式", stream, cameraId);

  JsonMap answer;
  answer.setBoolean("ok", true)
      .set("startedAt", formatTime(clock_.wallNow()))
      .set("stream", stream);
  writeJsonAnswer(response, answer.encode());
}

void RecordingRoutes::stop(const ControlRequest& request, ControlResponse& response) {
  if (request.method != "POST") return writeErrorAnswer(response, 405, "Method not allowed");

  // A body that does not decode is not refused: the name stays as decoded
  // so far, which is the empty name for an empty or malformed body.
  std::string stream;
  const JsonField fields[] = {{"stream", &stream}};
  (void)readJsonFields(request.body, fields);

  const std::shared_ptr<StreamRecorder> recorder = registry_.stop(stream);
  if (!recorder) return writeErrorAnswer(response, 404, "not recording");

  logf("HTTP /record/stop: {} (已完成 {} 段，等待当前分段收尾)", stream,
       recorder->snapshot().SegmentCount);

  JsonMap answer;
  answer.setBoolean("ok", true)
      .setInteger("segmentCount", recorder->snapshot().SegmentCount)
      .set("stream", stream);
  writeJsonAnswer(response, answer.encode());
}

void RecordingRoutes::status(const ControlRequest&, ControlResponse& response) {
  const std::vector<StatusItem> items = registry_.list();

  // Recordings cut their segments in step, so their start times fall on few
  // distinct seconds: each second is formatted once per answer.
  std::unordered_map<std::int64_t, std::string> startTexts;
  const auto startText = [&startTexts](const std::optional<WallTime>& at) -> const std::string& {
    const std::int64_t second =
        at ? std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count()
           : std::numeric_limits<std::int64_t>::min();
    auto [it, added] = startTexts.try_emplace(second);
    if (added) it->second = formatTime(at);
    return it->second;
  };

  constexpr std::size_t kBytesPerItem = 128;  // a typical entry, with room
  JsonWriter writer;
  writer.reserve(items.size() * kBytesPerItem);
  writer.beginObject().key("recordings").beginArray();
  for (const StatusItem& item : items) {
    writer.beginObject()
        .key("stream")
        .string(item.Stream)
        .key("cameraId")
        .string(item.CameraID)
        .key("startedAt")
        .string(startText(item.StartedAt))
        .key("totalBytes")
        .integer(item.TotalBytes)
        .key("segmentCount")
        .integer(item.SegmentCount);
    if (item.State) {
      writer.key("state").string(*item.State).key("lastError").string(item.LastError);
      writer.key("lastFirstFrameAt")
          .string(item.LastFirstFrameAt ? formatTime(item.LastFirstFrameAt) : "");
    }
    if (item.SpooledBytes) {
      writer.key("spooledBytes").integer(*item.SpooledBytes);
      writer.key("spooledFrom").string(item.SpooledFrom ? startText(item.SpooledFrom) : "");
    }
    writer.endObject();
  }
  writer.endArray().endObject();
  writeJsonAnswer(response, writer.take());
}

}  // namespace streamrec
