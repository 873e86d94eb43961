#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/defaults.h"
#include "util/error.h"

namespace streamrec {

// The service's configuration, read once from the environment at start and
// never changed afterwards, so every thread reads it without a lock. A
// default-constructed one holds every default.
struct Settings {
  // ZLM_BASE: media server, "<base>/rtp/<stream>.live.mp4".
  std::string zlmBase{defaults::kMediaBase};
  std::string s3Endpoint{defaults::kStoreEndpoint};  // S3_ENDPOINT
  std::string s3AccessKey;                           // S3_ACCESS_KEY
  std::string s3SecretKey;                           // S3_SECRET_KEY
  std::string s3Bucket{defaults::kBucket};           // S3_BUCKET
  std::string s3Region{defaults::kRegion};           // S3_REGION
  // NESTJS_BASE: backend, "<base>/video/clips/internal".
  std::string nestjsBase{defaults::kBackendBase};
  std::string internalKey;                                        // INTERNAL_API_KEY
  std::int64_t segmentDur = defaults::kSegmentLength.count();     // SEGMENT_DURATION, seconds
  std::int64_t chunkSize = defaults::kPartSize;                   // CHUNK_SIZE, bytes
  std::string httpPort{defaults::kControlPort};                   // HTTP_PORT
  std::int64_t shutdownGrace = defaults::kShutdownGrace.count();  // SHUTDOWN_GRACE_SECONDS
  // CONTROL_MAX_CONNECTIONS; loadSettings() derives it from the open-file limit.
  std::int64_t controlMaxConnections = defaults::maxConnections(defaults::kOpenFileLimitFallback);
  std::int64_t storeRetrySeconds = defaults::kStoreRetryWindow.count();    // STORE_RETRY_SECONDS
  std::int64_t checkpointSeconds = defaults::kCheckpointInterval.count();  // CHECKPOINT_SECONDS
  // SALVAGE_INTERVAL_SECONDS; 0: no sweeps.
  std::int64_t salvageIntervalSeconds = defaults::kSalvageInterval.count();
  // SALVAGE_AFTER_SECONDS and SALVAGE_FOREIGN_AFTER_SECONDS, derived from the
  // values above.
  std::int64_t salvageAfterSeconds = defaults::salvageAgeSeconds(segmentDur, storeRetrySeconds);
  std::int64_t salvageForeignAfterSeconds = defaults::foreignSalvageAgeSeconds(salvageAfterSeconds);
  std::int64_t instanceIndex = 0;                                     // INSTANCE_INDEX
  std::int64_t instanceCount = 1;                                     // INSTANCE_COUNT
  std::int64_t clipRecordSenders = defaults::kClipRecordSenders;      // CLIP_RECORD_SENDERS
  std::int64_t clipRecordQueue = defaults::kClipRecordQueue;          // CLIP_RECORD_QUEUE
  std::string pendingRecordsPrefix{defaults::kPendingRecordsPrefix};  // PENDING_RECORDS_PREFIX
  std::int64_t keepRecording = defaults::kKeepRecording ? 1 : 0;      // KEEP_RECORDING: 0 or 1
  std::string recordingsPrefix{defaults::kRecordingsPrefix};          // RECORDINGS_PREFIX
  std::string cataloguePrefix{defaults::kCataloguePrefix};            // CATALOGUE_PREFIX
  std::int64_t clipRecordMedia = defaults::kClipRecordMedia ? 1 : 0;  // CLIP_RECORD_MEDIA: 0 or 1
  std::int64_t playbackWorkers = defaults::kPlaybackWorkers;          // PLAYBACK_WORKERS
  std::int64_t catalogueCacheMb =
      static_cast<std::int64_t>(defaults::kCatalogueCacheBytes >> 20);  // CATALOGUE_CACHE_MB
  std::int64_t catalogueListingMs = defaults::kCatalogueListingMs;      // CATALOGUE_LISTING_MS
  std::int64_t playbackMaxSeconds = defaults::kPlaybackMaxSeconds;      // PLAYBACK_MAX_SECONDS
  std::int64_t playbackMediaWorkers = defaults::kMediaWorkers;          // PLAYBACK_MEDIA_WORKERS
  std::int64_t playbackLinkSeconds = defaults::kPlaybackLinkSeconds;    // PLAYBACK_LINK_SECONDS
  // PLAYBACK_LINKS: where a playlist's links point: "service"
  // (/record/media) or "store" (the objects' presigned URLs).
  std::string playbackLinks{"service"};
  // PLAYBACK_LINK_KEY or, read once at start, the file PLAYBACK_LINK_KEY_FILE
  // names (one of the two): the key signed links are made with; empty: a
  // random one per process.
  std::string playbackLinkKey;
  std::string playbackLinkKeyFile;
  // SPOOL_BYTES: video of kept recordings held in memory while the store is
  // away, over all of them; by default defaultSpoolBytes().
  std::int64_t spoolBytes = 0;
  // CONTROL_TOKEN or, read once at start, the file CONTROL_TOKEN_FILE names
  // (one of the two); empty: the control API is open.
  std::string controlToken;
  std::string controlTokenFile;
  std::int64_t metricsOpen = 0;  // METRICS_OPEN: 1 = /metrics without the token
  std::string controlAddress;    // CONTROL_ADDRESS; empty: every local address

  bool operator==(const Settings&) const = default;
};

// The control token as the service uses it: CONTROL_TOKEN, or the content of
// CONTROL_TOKEN_FILE without its trailing line break and blanks. The error is
// one line naming the setting, never the token.
Result<std::string> readControlToken(const Settings& s);

// The signed links' key as the service uses it: PLAYBACK_LINK_KEY, or the
// content of PLAYBACK_LINK_KEY_FILE without its trailing line break and
// blanks; empty when neither is set. The error names the setting, never
// the key.
Result<std::string> readPlaybackLinkKey(const Settings& s);

// The environment variable's value when set and non-empty, else `def`.
std::string getEnv(const char* key, std::string_view def);

// The variable's value as a signed 64-bit decimal integer ("+" or "-" then
// digits, nothing else), else `def`, silently.
std::int64_t getEnvInt(const char* key, std::int64_t def);

// The memory the service may use: `physical`, or the lowest memory limit of
// its control group and the groups above it when lower (a container's
// limit, a unit's MemoryMax), cgroup v2 or v1. `procSelfCgroup` and
// `cgroupRoot` are /proc/self/cgroup and /sys/fs/cgroup but in tests.
std::int64_t usableMemory(std::int64_t physical, const std::string& procSelfCgroup,
                          const std::string& cgroupRoot);

// A quarter of usableMemory(), at most defaults::kSpoolBytesCap.
std::int64_t defaultSpoolBytes();

// Reads every setting, each with its default from util/defaults.h;
// `openFileLimit` (the process's open-file limit) sets the default of
// CONTROL_MAX_CONNECTIONS.
Settings loadSettings(std::int64_t openFileLimit = defaults::kOpenFileLimitFallback);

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
inline constexpr std::int64_t kMaxSalvageAfter = defaults::kMaxSalvageAgeSeconds;
inline constexpr TimeBound kTimeBounds[] = {
    {"SEGMENT_DURATION", &Settings::segmentDur, 1, kDay},
    {"SHUTDOWN_GRACE_SECONDS", &Settings::shutdownGrace, 0, kDay},
    {"STORE_RETRY_SECONDS", &Settings::storeRetrySeconds, 0, 3600},
    {"CHECKPOINT_SECONDS", &Settings::checkpointSeconds, 0, 3600},
    {"SALVAGE_INTERVAL_SECONDS", &Settings::salvageIntervalSeconds, 0, 7 * kDay},
    {"SALVAGE_AFTER_SECONDS", &Settings::salvageAfterSeconds, 0, kMaxSalvageAfter},
    {"SALVAGE_FOREIGN_AFTER_SECONDS", &Settings::salvageForeignAfterSeconds, 0, kMaxSalvageAfter},
};

// Instances sharing one bucket: keys are spread over at most this many lanes.
inline constexpr std::int64_t kMaxInstances = 1000;

}  // namespace streamrec
