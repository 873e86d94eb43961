#include "app/settings.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "clients/s3_client.h"
#include "util/env.h"

namespace streamrec {

std::string getEnv(const char* key, std::string_view def) {
  return envValue(key).value_or(std::string(def));
}

std::int64_t getEnvInt(const char* key, std::int64_t def) {
  const std::optional<std::string> raw = envValue(key);
  if (!raw) return def;
  std::string_view text(*raw);
  // from_chars takes a leading "-" but not "+", and stops at the first
  // non-digit, so both ends are checked here.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return def;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return value;
}

std::int64_t defaultSalvageAfter(std::int64_t segmentDur, std::int64_t storeRetrySeconds) {
  // Store calls a segment may still make once its time is up: a part upload
  // begun just before, one while taking what the pull holds, the last part,
  // the completion and the HEAD that checks a lost answer. Each may retry
  // for the whole window and then make one more attempt.
  constexpr std::int64_t kFinishingCalls = 5;
  constexpr std::int64_t kMarginSeconds = 600;
  const std::int64_t attempt = S3Client::kLongestAttempt.count();
  // Saturating: the two settings may be anything the parser took.
  std::int64_t perCall = 0, age = 0;
  if (__builtin_add_overflow(storeRetrySeconds, attempt, &perCall) ||
      __builtin_mul_overflow(perCall, kFinishingCalls, &age) ||
      __builtin_add_overflow(age, segmentDur, &age) ||
      __builtin_add_overflow(age, kMarginSeconds, &age)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

Settings loadSettings(std::int64_t openFileLimit) {
  Settings s;
  s.zlmBase = getEnv("ZLM_BASE", "http://127.0.0.1:8081");
  s.s3Endpoint = getEnv("S3_ENDPOINT", "http://127.0.0.1:7480");
  s.s3AccessKey = getEnv("S3_ACCESS_KEY", "");
  s.s3SecretKey = getEnv("S3_SECRET_KEY", "");
  s.s3Bucket = getEnv("S3_BUCKET", "vorn-video-events");
  s.s3Region = getEnv("S3_REGION", "us-east-1");
  s.nestjsBase = getEnv("NESTJS_BASE", "http://127.0.0.1:3000/api/v1");
  s.internalKey = getEnv("INTERNAL_API_KEY", "");
  s.segmentDur = getEnvInt("SEGMENT_DURATION", 300);
  s.chunkSize = getEnvInt("CHUNK_SIZE", 5242880);
  s.httpPort = getEnv("HTTP_PORT", "9090");
  s.shutdownGrace = getEnvInt("SHUTDOWN_GRACE_SECONDS", 60);
  s.storeRetrySeconds = getEnvInt("STORE_RETRY_SECONDS", 20);
  s.salvageIntervalSeconds = getEnvInt("SALVAGE_INTERVAL_SECONDS", 300);
  // Within its own bound, so that only a setting given wrong is refused.
  s.salvageAfterSeconds =
      getEnvInt("SALVAGE_AFTER_SECONDS",
                std::min(defaultSalvageAfter(s.segmentDur, s.storeRetrySeconds), kMaxSalvageAfter));
  // Never younger than this lane's own age; hours, so that only an instance
  // gone for good leaves its uploads to the others.
  s.salvageForeignAfterSeconds =
      getEnvInt("SALVAGE_FOREIGN_AFTER_SECONDS",
                std::clamp<std::int64_t>(s.salvageAfterSeconds, 6LL * 3600, kMaxSalvageAfter));
  s.instanceIndex = getEnvInt("INSTANCE_INDEX", 0);
  s.instanceCount = getEnvInt("INSTANCE_COUNT", 1);
  s.clipRecordSenders = getEnvInt("CLIP_RECORD_SENDERS", 8);
  s.clipRecordQueue = getEnvInt("CLIP_RECORD_QUEUE", 10000);
  s.pendingRecordsPrefix = getEnv("PENDING_RECORDS_PREFIX", "pending-records/");
  s.controlMaxConnections =
      getEnvInt("CONTROL_MAX_CONNECTIONS",
                std::clamp<std::int64_t>(openFileLimit / 4, 1, kDefaultMaxConnectionsCap));
  return s;
}

std::vector<std::string> settingsErrors(const Settings& s) {
  std::vector<std::string> errors;
  for (const TimeBound& bound : kTimeBounds) {
    const std::int64_t value = s.*bound.field;
    if (value < bound.least || value > bound.most) {
      errors.push_back(fmt::format("{} 无效: {}（须在 {} 到 {} 秒之间）", bound.name, value,
                                   bound.least, bound.most));
    }
  }
  if (s.chunkSize < 1 || s.chunkSize > kMaxPartSize) {
    errors.push_back(
        fmt::format("CHUNK_SIZE 无效: {}（须在 1 到 {} 字节之间）", s.chunkSize, kMaxPartSize));
  }
  if (s.instanceCount < 1 || s.instanceCount > kMaxInstances || s.instanceIndex < 0 ||
      s.instanceIndex >= s.instanceCount) {
    errors.push_back(fmt::format(
        "INSTANCE_INDEX/INSTANCE_COUNT 无效: {}/{}（须 0 ≤ INSTANCE_INDEX < INSTANCE_COUNT ≤ {}）",
        s.instanceIndex, s.instanceCount, kMaxInstances));
  }
  if (s.clipRecordSenders < 1 || s.clipRecordSenders > 256) {
    errors.push_back(
        fmt::format("CLIP_RECORD_SENDERS 无效: {}（须在 1 到 256 之间）", s.clipRecordSenders));
  }
  if (s.clipRecordQueue < 1) {
    errors.push_back(fmt::format("CLIP_RECORD_QUEUE 无效: {}（须为正整数）", s.clipRecordQueue));
  }
  // Segment keys start with four digits; the records must never be taken
  // for one, nor be listed with them.
  if (!s.pendingRecordsPrefix.empty() && s.pendingRecordsPrefix.front() >= '0' &&
      s.pendingRecordsPrefix.front() <= '9') {
    errors.push_back(
        fmt::format("PENDING_RECORDS_PREFIX 无效: {}（不能以数字开头）", s.pendingRecordsPrefix));
  }
  if (s.controlMaxConnections < 1) {
    errors.push_back(
        fmt::format("CONTROL_MAX_CONNECTIONS 无效: {}（须为正整数）", s.controlMaxConnections));
  }
  return errors;
}

std::vector<std::string> settingsWarnings(const Settings& s) {
  std::vector<std::string> warnings;
  if (s.chunkSize >= 1 && s.chunkSize < kMinPartSize) {
    warnings.push_back(
        fmt::format("警告: CHUNK_SIZE={} 小于 5242880 (5MiB)，对象存储会拒绝完成含多个分块的分段",
                    s.chunkSize));
  }
  return warnings;
}

}  // namespace streamrec
