#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace streamrec {

// The service's configuration, read once from the environment at start and
// never changed afterwards, so every thread reads it without a lock.
struct Settings {
  std::string zlmBase;                  // ZLM_BASE: media server, "<base>/rtp/<stream>.live.mp4"
  std::string s3Endpoint;               // S3_ENDPOINT
  std::string s3AccessKey;              // S3_ACCESS_KEY
  std::string s3SecretKey;              // S3_SECRET_KEY
  std::string s3Bucket;                 // S3_BUCKET
  std::string s3Region;                 // S3_REGION
  std::string nestjsBase;               // NESTJS_BASE: backend, "<base>/video/clips/internal"
  std::string internalKey;              // INTERNAL_API_KEY
  std::int64_t segmentDur;              // SEGMENT_DURATION, seconds
  std::int64_t chunkSize;               // CHUNK_SIZE, bytes
  std::string httpPort;                 // HTTP_PORT
  std::int64_t shutdownGrace;           // SHUTDOWN_GRACE_SECONDS
  std::int64_t controlMaxConnections;   // CONTROL_MAX_CONNECTIONS
  std::int64_t storeRetrySeconds;       // STORE_RETRY_SECONDS
  std::int64_t salvageIntervalSeconds;  // SALVAGE_INTERVAL_SECONDS; 0: no sweeps
  std::int64_t salvageAfterSeconds;     // SALVAGE_AFTER_SECONDS
  std::int64_t salvageForeignAfterSeconds = 6LL * 3600;   // SALVAGE_FOREIGN_AFTER_SECONDS
  std::int64_t instanceIndex = 0;                         // INSTANCE_INDEX
  std::int64_t instanceCount = 1;                         // INSTANCE_COUNT
  std::int64_t clipRecordSenders = 8;                     // CLIP_RECORD_SENDERS
  std::int64_t clipRecordQueue = 10000;                   // CLIP_RECORD_QUEUE
  std::string pendingRecordsPrefix = "pending-records/";  // PENDING_RECORDS_PREFIX
};

// The environment variable's value when set and non-empty, else `def`.
std::string getEnv(const char* key, std::string_view def);

// The variable's value as a signed 64-bit decimal integer ("+" or "-" then
// digits, nothing else), else `def`, silently.
std::int64_t getEnvInt(const char* key, std::int64_t def);

// The default SALVAGE_AFTER_SECONDS: longer than any live segment holds its
// upload open with these settings (its length, then every store call of its
// finishing with its whole retry window), plus ten minutes.
std::int64_t defaultSalvageAfter(std::int64_t segmentDur, std::int64_t storeRetrySeconds);

// Reads every setting; `openFileLimit` (the process's open-file limit) sets
// the default of CONTROL_MAX_CONNECTIONS, a quarter of it, 1024 at most.
Settings loadSettings(std::int64_t openFileLimit = 1024);

// What keeps the service from working with `s`: one line per refused value.
std::vector<std::string> settingsErrors(const Settings& s);

// Values that work but that an operator most likely did not mean.
std::vector<std::string> settingsWarnings(const Settings& s);

// The bounds of every time setting, in seconds. The upper ones keep every
// deadline the service computes (now plus a setting, in nanoseconds of a
// 64-bit clock) far from overflowing, and are past anything an operator
// means: a segment of a day already needs about 45 GB at 4 Mbit/s.
struct TimeBound {
  const char* name;
  std::int64_t Settings::*field;
  std::int64_t least;
  std::int64_t most;
};
inline constexpr std::int64_t kDay = 86'400;
inline constexpr std::int64_t kMaxSalvageAfter = 365 * kDay;
inline constexpr TimeBound kTimeBounds[] = {
    {"SEGMENT_DURATION", &Settings::segmentDur, 1, kDay},
    {"SHUTDOWN_GRACE_SECONDS", &Settings::shutdownGrace, 0, kDay},
    {"STORE_RETRY_SECONDS", &Settings::storeRetrySeconds, 0, 3600},
    {"SALVAGE_INTERVAL_SECONDS", &Settings::salvageIntervalSeconds, 0, 7 * kDay},
    {"SALVAGE_AFTER_SECONDS", &Settings::salvageAfterSeconds, 0, kMaxSalvageAfter},
    {"SALVAGE_FOREIGN_AFTER_SECONDS", &Settings::salvageForeignAfterSeconds, 0, kMaxSalvageAfter},
};

// The default CONTROL_MAX_CONNECTIONS is a quarter of the open-file limit,
// and never more than this: idle connections each hold a thread, and must
// never take the threads recordings need.
inline constexpr std::int64_t kDefaultMaxConnectionsCap = 1024;

// Instances sharing one bucket: keys are spread over at most this many lanes.
inline constexpr std::int64_t kMaxInstances = 1000;

// The store's smallest part other than the last (5 MiB) and largest (5 GiB).
inline constexpr std::int64_t kMinPartSize = 5LL << 20;
inline constexpr std::int64_t kMaxPartSize = 5LL << 30;

}  // namespace streamrec
