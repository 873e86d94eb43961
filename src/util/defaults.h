#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "util/backoff.h"

// Every default of the service, once. Settings, the options structs of each
// layer and the tests refer to these; a value derived from others is one
// function of them, below the values it depends on.
namespace streamrec::defaults {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Peers.
inline constexpr std::string_view kMediaBase = "http://127.0.0.1:8081";           // ZLM_BASE
inline constexpr std::string_view kStoreEndpoint = "http://127.0.0.1:7480";       // S3_ENDPOINT
inline constexpr std::string_view kBucket = "vorn-video-events";                  // S3_BUCKET
inline constexpr std::string_view kRegion = "us-east-1";                          // S3_REGION
inline constexpr std::string_view kBackendBase = "http://127.0.0.1:3000/api/v1";  // NESTJS_BASE
inline constexpr std::string_view kControlPort = "9090";                          // HTTP_PORT

// The store's smallest part other than the last (5 MiB) and its largest.
inline constexpr std::int64_t kStoreMinPartSize = 5LL << 20;
inline constexpr std::int64_t kStoreMaxPartSize = 5LL << 30;

// Segments.
inline constexpr seconds kSegmentLength{300};                 // SEGMENT_DURATION
inline constexpr std::int64_t kPartSize = kStoreMinPartSize;  // CHUNK_SIZE
// A segment's tail (the bytes since its last whole part) is stored as a
// checkpoint this often (CHECKPOINT_SECONDS; 0: never): what a kill loses.
// At 2.4 Mbit/s a part is about 17.5 s, so one checkpoint per part: the
// store is written about 1.5 bytes per byte recorded (see README).
inline constexpr seconds kCheckpointInterval{9};
// The threads that send checkpoints, shared by every recording.
inline constexpr int kCheckpointSenders = 8;
inline constexpr seconds kShutdownGrace{60};  // SHUTDOWN_GRACE_SECONDS

// A recording ends when its stream ends or a segment fails (KEEP_RECORDING
// 0), or only when it is stopped or drained (1): then a stream that ended is
// pulled again at once, and after a failure the next attempt waits a backoff
// from kRestartFirstWait, doubling up to kRestartLongestWait, with jitter.
inline constexpr bool kKeepRecording = false;
// Where such recordings are kept across restarts (RECORDINGS_PREFIX).
inline constexpr std::string_view kRecordingsPrefix = "recordings/";
inline constexpr milliseconds kRestartFirstWait{1'000};
inline constexpr milliseconds kRestartLongestWait{10'000};
// The same schedule holds bytes for a store that is away, and tries again a
// standing order's write or delete and a resume's listing and reads.
inline constexpr BackoffSchedule kRestartBackoff{kRestartFirstWait, kRestartLongestWait, 0.5};
// Standing orders read side by side when a restart resumes them, and how
// often a resume waiting for the store looks whether a drain began.
inline constexpr std::size_t kResumeReaders = 8;
inline constexpr milliseconds kResumePoll{100};

// Kept recordings hold video the store cannot take yet in memory and read on
// (SPOOL_BYTES, over all recordings): by default a quarter of the memory the
// service may use (its control group's limit when below the machine's), at
// most kSpoolBytesCap; 0 holds nothing (a recording then waits for
// the store, its pull unread).
inline constexpr std::int64_t kSpoolMemoryShare = 4;  // one part in this many
inline constexpr std::int64_t kSpoolBytesCap = 4LL << 30;
// Store calls for held video at once, over all streams, while catching up.
inline constexpr std::ptrdiff_t kSpoolUploadsAtOnce = 4;
// Storages of stored parts kept for the next held parts.
inline constexpr std::size_t kSpoolFreeStorages = 4;
// A held segment's completion answered "already in progress" (a store that
// died during a completion keeps its lock for up to 10 minutes) is set aside
// while the stream's later segments are stored, tried again this often (the
// try asks the object whether the interrupted completion took), and left to
// salvage once the store's lock must have ended without it.
inline constexpr seconds kLockedCompletionRetry{10};
inline constexpr seconds kCompletionInProgressLimit{660};

// The media server keeps the video of a reader that does not read whole for
// this long (measured: a backlog of 25 s unread still arrived whole; at 40 s
// the server had closed the connection, and after 60 s unread the video
// after the hole was damaged).
inline constexpr seconds kMediaServerKeepsUnreadWhole{25};
// A pull sent and left unread (the next segment's, while the last one
// finishes against a slow store, or while its upload opens) is read as long
// as it is younger than this margin below that time; an older one is closed
// unread and sent again.
inline constexpr seconds kUnreadPullMargin{5};
constexpr seconds unreadPullLimit() {
  return kMediaServerKeepsUnreadWhole - kUnreadPullMargin;
}

// Store calls: a failure that may pass is tried again, with capped
// exponential backoff and full jitter, until the retry window has passed.
inline constexpr seconds kStoreRetryWindow{20};  // STORE_RETRY_SECONDS
inline constexpr milliseconds kStoreBackoffBase{200};
inline constexpr milliseconds kStoreBackoffCap{2'000};
inline constexpr BackoffSchedule kStoreBackoff{kStoreBackoffBase, kStoreBackoffCap};
// No store request may hang: connecting gives up after this, and an exchange
// once no byte has moved for the stall limit. Both are shorter than the
// retry window, so that a hung store is tried again too.
inline constexpr milliseconds kStoreConnectLimit{5'000};
inline constexpr seconds kStoreStallLimit{10};
// libcurl's low-speed check measures in whole seconds from its own samples
// and sees a stall up to this much late.
inline constexpr seconds kStallSeenLate{10};

// The longest one attempt of a store call takes against a store that has
// stopped answering: connecting, or an exchange that moves no byte, seen late.
constexpr seconds longestStoreAttempt() {
  return std::max<seconds>(std::chrono::ceil<seconds>(kStoreConnectLimit),
                           kStoreStallLimit + kStallSeenLate);
}

// Salvage of uploads left open.
inline constexpr seconds kSalvageInterval{300};  // SALVAGE_INTERVAL_SECONDS
// Records waiting in the store are taken up this often when nothing is
// salvaged.
inline constexpr seconds kPendingRecordsInterval{300};
// An upload whose completion the store refuses for good, still refused this
// long after it was first seen so, is aborted (its log line says "a day").
inline constexpr seconds kSalvageGiveUpAge{24 * 3600};
// Another lane's uploads are salvaged only this old at the least: their
// instance must be gone for good (SALVAGE_FOREIGN_AFTER_SECONDS).
inline constexpr seconds kSalvageForeignAgeFloor{6 * 3600};
inline constexpr int kSalvageListingPage = 1000;  // uploads per listing page
// The largest age an operator may set.
inline constexpr std::int64_t kMaxSalvageAgeSeconds = 365LL * 86'400;

// The age past which an upload of this lane is salvaged
// (SALVAGE_AFTER_SECONDS): longer than any live segment holds its upload
// open with these settings (its length, then every store call of its
// finishing with its whole retry window and one more attempt), plus ten
// minutes. Saturates at kMaxSalvageAgeSeconds.
constexpr std::int64_t salvageAgeSeconds(std::int64_t segmentSeconds,
                                         std::int64_t retryWindowSeconds) {
  // Store calls a segment may still make once its time is up: a part upload
  // begun just before, one while taking what the pull holds, the last part,
  // the completion and the HEAD that checks a lost answer.
  constexpr std::int64_t kFinishingCalls = 5;
  constexpr std::int64_t kMarginSeconds = 600;
  std::int64_t perCall = 0, age = 0;
  if (__builtin_add_overflow(retryWindowSeconds, longestStoreAttempt().count(), &perCall) ||
      __builtin_mul_overflow(perCall, kFinishingCalls, &age) ||
      __builtin_add_overflow(age, segmentSeconds, &age) ||
      __builtin_add_overflow(age, kMarginSeconds, &age)) {
    return kMaxSalvageAgeSeconds;
  }
  return std::min(age, kMaxSalvageAgeSeconds);
}

// The age past which another lane's upload is salvaged: never younger than
// this lane's own, and hours at the least.
constexpr std::int64_t foreignSalvageAgeSeconds(std::int64_t salvageAgeSeconds) {
  return std::clamp<std::int64_t>(salvageAgeSeconds, kSalvageForeignAgeFloor.count(),
                                  kMaxSalvageAgeSeconds);
}

// The catalogue: what each segment object holds, one entry per object
// (CATALOGUE_PREFIX); clip records carry "firstFrameAt" and
// "mediaDurationMs" too with CLIP_RECORD_MEDIA 1.
inline constexpr std::string_view kCataloguePrefix = "catalogue/";
inline constexpr bool kClipRecordMedia = false;
// Playback: answers served at once (PLAYBACK_WORKERS; more are told to come
// back after kPlaybackRetryAfter), and the longest span a playback or
// catalogue request may ask for (PLAYBACK_MAX_SECONDS).
inline constexpr int kPlaybackWorkers = 4;
// Catalogue answers made at once (each reads the store); more are told to
// come back after kPlaybackRetryAfter.
inline constexpr int kCatalogueWorkers = 4;
// Catalogue entries held in memory (CATALOGUE_CACHE_MB), and the store's
// small catalogue reads made at once by all of its answers together.
inline constexpr std::size_t kCatalogueCacheBytes = std::size_t{64} << 20;
inline constexpr int kCatalogueReaders = 32;
// How long a listing of one hour of a stream's catalogue is shared by the
// requests that ask it (CATALOGUE_LISTING_MS).
inline constexpr std::int64_t kCatalogueListingMs = 1000;
inline constexpr seconds kPlaybackRetryAfter{5};
// Ranged reads of stored objects /record/media streams at once (a browser
// asks several open-ended ranges per viewer), and how long a signed link
// to a playlist or an object lives.
inline constexpr int kMediaWorkers = 32;
inline constexpr std::int64_t kPlaybackLinkSeconds = 21600;
inline constexpr std::int64_t kPlaybackMaxSeconds = std::int64_t{24} * 3600;

// Clip records.
inline constexpr int kClipRecordSenders = 8;             // CLIP_RECORD_SENDERS
inline constexpr std::size_t kClipRecordQueue = 10'000;  // CLIP_RECORD_QUEUE
inline constexpr std::string_view kPendingRecordsPrefix =
    "pending-records/";  // PENDING_RECORDS_PREFIX
inline constexpr milliseconds kClipBackoffBase{1'000};
inline constexpr milliseconds kClipBackoffCap{30'000};
// Posting a record, and looking at the store again after a read-back failed.
inline constexpr BackoffSchedule kClipBackoff{kClipBackoffBase, kClipBackoffCap};
// The read-back's wait after a failed look takes the posting schedule's steps
// in their upper half: soon again, but never in a tight loop.
inline constexpr double kReadBackSpread = 0.5;
inline constexpr seconds kBackendExchangeLimit{30};  // one post, answer included
// A record the backend refused (an answer that is not a passing fault) is
// kept and offered again this often: a wrong key or a backend bug mended
// later takes it then.
inline constexpr seconds kRefusedRecordRetry{300};
// The store answers a small GET slowly (tens of milliseconds) but many at
// once: a read-back of waiting records keeps this many fetchers at it.
inline constexpr std::size_t kClipRecordFetchers = 16;

// The control API.
// How long a control connection may take over each step (see ControlLimits).
inline constexpr milliseconds kControlHeadLimit{10'000};
inline constexpr milliseconds kControlBodyLimit{30'000};
inline constexpr milliseconds kControlIdleLimit{60'000};
inline constexpr milliseconds kControlWriteLimit{10'000};
// TCP keepalive of control connections: first probe after this much
// silence, then every interval, at most this many.
inline constexpr seconds kKeepAliveIdle{60};
inline constexpr seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;
// A failing accept (descriptors or memory exhausted) waits from the first
// backoff, doubling to the longest.
inline constexpr milliseconds kAcceptFirstBackoff{5};
inline constexpr milliseconds kAcceptLongestBackoff{1'000};
inline constexpr BackoffSchedule kAcceptBackoff{kAcceptFirstBackoff, kAcceptLongestBackoff, 0.0};
// The open-file limit assumed when the system does not tell it.
inline constexpr std::int64_t kOpenFileLimitFallback = 1024;
// CONTROL_MAX_CONNECTIONS: a quarter of the open-file limit, at most this
// many, since idle connections each hold a thread and must never take the
// threads recordings need.
inline constexpr std::int64_t kMaxConnectionsCap = 1024;
constexpr std::int64_t maxConnections(std::int64_t openFileLimit) {
  return std::clamp<std::int64_t>(openFileLimit / 4, 1, kMaxConnectionsCap);
}

}  // namespace streamrec::defaults
