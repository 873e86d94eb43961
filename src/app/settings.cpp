/*
 * Builds the service's configuration from environment variables, works out the defaults that
 * depend on the machine, and judges the result. loadSettings does not report problems: a malformed
 * integer falls back to its default, while a well-formed one out of range is kept for
 * settingsErrors to refuse. settingsWarnings then points out values that are legal but doubtful.
 * Secrets named by a file are not part of Settings: readControlToken and readPlaybackLinkKey read
 * the file and check its content themselves, so they are called after settingsErrors has passed.
 * The default for the spool comes from physical memory cut down by the process's control group
 * limits.
 */
#include "app/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>

#include <unistd.h>

#include <fmt/format.h>

#include "http/access.h"
#include "http/listener.h"
#include "layout/bucket_layout.h"
#include "util/env.h"

namespace streamrec {

// An empty variable counts as unset, so setting one to nothing cannot clear a default.
std::string getEnv(const char* key, std::string_view def) {
  return envValue(key).value_or(std::string(def));
}

// "5", "+5" and "-5" are read as numbers; "5s", " 5" and a value past 64 bits give `def`. No range
// is checked here.
std::int64_t getEnvInt(const char* key, std::int64_t def) {
  const std::optional<std::string> raw = envValue(key);
  if (!raw) return def;
  // A view into `raw`, which must stay alive while it is read. front() below needs at least one
  // character, so envValue has to keep giving nothing for an empty value.
  std::string_view text(*raw);
  // from_chars takes a leading "-" but not "+", and stops at the first
  // non-digit, so both ends are checked here.
  if (text.front() == '+') {
    // from_chars would accept a minus after the plus is removed, so "+-5" would pass as -5 without
    // this test; a lone "+" also gives the default.
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return def;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Both tests are needed: `ec` catches text without digits and numbers that overflow, `end`
  // catches a tail, as in "10s", where the 10 alone parses well.
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return value;
}

namespace {

// The lowest limit in `file` of the group `group` under `hierarchy` and of
// every group above it (each one's limit applies), if below `usable`.
std::int64_t lowestLimit(std::int64_t usable, const std::string& hierarchy, std::string group,
                         const char* file) {
  // Climbs one level per turn: "/a/b" reads the file in /a/b, then in /a, then at the root.
  // `group` must begin with "/", which usableMemory checks, or the loop would not reach its end.
  while (true) {
    // The root already ends in a slash, so none is added for it. A file that does not exist or
    // cannot be opened fails the extraction below and leaves `usable` as it was.
    std::ifstream max(hierarchy + group + (group == "/" ? "" : "/") + file);
    std::string value;
    std::int64_t limit = 0;
    // "max" (v2) does not parse: no limit.
    if (max >> value &&
        std::from_chars(value.data(), value.data() + value.size(), limit).ec == std::errc() &&
        limit > 0) {
      // A v1 group without a limit shows a huge number instead of "max"; taking the minimum makes
      // that harmless too.
      usable = std::min(usable, limit);
    }
    // Tested after the read, so that a limit at the root counts as well.
    if (group == "/") return usable;
    const auto slash = group.find_last_of('/');
    // A slash at position 0 means the parent is the root. substr(0, 0) would give an empty group
    // there, which is not "/" and would keep the loop turning forever.
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

}  // namespace

std::int64_t usableMemory(std::int64_t physical, const std::string& procSelfCgroup,
                          const std::string& cgroupRoot) {
  // "0::/path" names the group in the unified hierarchy (v2),
  // "<n>:<controllers>:/path" one in the hierarchy of those controllers (v1).
  // In a container the path may be the host's while its own group is
  // mounted at the root: walking up to the root meets it either way.
  std::ifstream membership(procSelfCgroup);
  // `usable` is carried from line to line, so where v1 and v2 are both mounted the lowest limit of
  // either wins. If the membership file cannot be read there are no lines, and `physical` is
  // returned.
  std::string line;
  std::int64_t usable = physical;
  while (std::getline(membership, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    // Both positions are tested together: when the first colon is missing, `first + 1` wraps to 0
    // and the second search merely starts over, so neither may be used before this point.
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Everything after the second colon is the path, which may itself contain colons.
    std::string group = line.substr(second + 1);
    if (group.empty() || group.front() != '/') continue;
    if (line.starts_with("0::")) {
      usable = lowestLimit(usable, cgroupRoot, group, "memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      // The commas around the list make the match a whole word: "cpu,memory" is found, a
      // controller whose name merely contains "memory" is not. For "5:cpu,memory:/x/y" the first
      // file read is memory/x/y/memory.limit_in_bytes under `cgroupRoot`.
      usable = lowestLimit(usable, cgroupRoot + "/memory", group, "memory.limit_in_bytes");
    }
  }
  return usable;
}

std::int64_t defaultSpoolBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when it does not know. The default is then 0, which turns the spool off
  // rather than guessing at a size.
  if (pages <= 0 || pageSize <= 0) return 0;
  // The cast comes before the product, so the multiplication is done in 64 bits even where long is
  // 32.
  const std::int64_t memory = usableMemory(static_cast<std::int64_t>(pages) * pageSize,
                                           "/proc/self/cgroup", "/sys/fs/cgroup");
  // With 8 GiB usable, a quarter is 2 GiB, and the cap then applies if it is lower.
  return std::min(memory / defaults::kSpoolMemoryShare, defaults::kSpoolBytesCap);
}

Settings loadSettings(std::int64_t openFileLimit) {
  namespace d = defaults;
  // Order matters below: the salvage ages are computed from fields of `s` that must have been read
  // already.
  Settings s;
  s.zlmBase = getEnv("ZLM_BASE", d::kMediaBase);
  s.s3Endpoint = getEnv("S3_ENDPOINT", d::kStoreEndpoint);
  s.s3AccessKey = getEnv("S3_ACCESS_KEY", "");
  s.s3SecretKey = getEnv("S3_SECRET_KEY", "");
  s.s3Bucket = getEnv("S3_BUCKET", d::kBucket);
  s.s3Region = getEnv("S3_REGION", d::kRegion);
  s.nestjsBase = getEnv("NESTJS_BASE", d::kBackendBase);
  s.internalKey = getEnv("INTERNAL_API_KEY", "");
  s.segmentDur = getEnvInt("SEGMENT_DURATION", d::kSegmentLength.count());
  s.chunkSize = getEnvInt("CHUNK_SIZE", d::kPartSize);
  s.httpPort = getEnv("HTTP_PORT", d::kControlPort);
  s.shutdownGrace = getEnvInt("SHUTDOWN_GRACE_SECONDS", d::kShutdownGrace.count());
  s.storeRetrySeconds = getEnvInt("STORE_RETRY_SECONDS", d::kStoreRetryWindow.count());
  s.checkpointSeconds = getEnvInt("CHECKPOINT_SECONDS", d::kCheckpointInterval.count());
  s.salvageIntervalSeconds = getEnvInt("SALVAGE_INTERVAL_SECONDS", d::kSalvageInterval.count());
  // The default follows the segment length and retry window just read, not the built-in ones that
  // the member initialiser in Settings used. The foreign age in turn builds on this result, so
  // moving either line up would derive it from stale values.
  s.salvageAfterSeconds =
      getEnvInt("SALVAGE_AFTER_SECONDS", d::salvageAgeSeconds(s.segmentDur, s.storeRetrySeconds));
  s.salvageForeignAfterSeconds = getEnvInt("SALVAGE_FOREIGN_AFTER_SECONDS",
                                           d::foreignSalvageAgeSeconds(s.salvageAfterSeconds));
  s.instanceIndex = getEnvInt("INSTANCE_INDEX", 0);
  s.instanceCount = getEnvInt("INSTANCE_COUNT", 1);
  s.clipRecordSenders = getEnvInt("CLIP_RECORD_SENDERS", d::kClipRecordSenders);
  s.clipRecordQueue =
      getEnvInt("CLIP_RECORD_QUEUE", static_cast<std::int64_t>(d::kClipRecordQueue));
  s.pendingRecordsPrefix = getEnv("PENDING_RECORDS_PREFIX", d::kPendingRecordsPrefix);
  s.keepRecording = getEnvInt("KEEP_RECORDING", d::kKeepRecording ? 1 : 0);
  s.recordingsPrefix = getEnv("RECORDINGS_PREFIX", d::kRecordingsPrefix);
  s.cataloguePrefix = getEnv("CATALOGUE_PREFIX", d::kCataloguePrefix);
  s.clipRecordMedia = getEnvInt("CLIP_RECORD_MEDIA", d::kClipRecordMedia ? 1 : 0);
  s.playbackWorkers = getEnvInt("PLAYBACK_WORKERS", d::kPlaybackWorkers);
  // The default is taken from the member itself, because the constant is in bytes and Settings has
  // already turned it into MiB.
  s.catalogueCacheMb = getEnvInt("CATALOGUE_CACHE_MB", s.catalogueCacheMb);
  s.catalogueListingMs = getEnvInt("CATALOGUE_LISTING_MS", d::kCatalogueListingMs);
  s.playbackMaxSeconds = getEnvInt("PLAYBACK_MAX_SECONDS", d::kPlaybackMaxSeconds);
  s.playbackMediaWorkers = getEnvInt("PLAYBACK_MEDIA_WORKERS", d::kMediaWorkers);
  s.playbackLinkSeconds = getEnvInt("PLAYBACK_LINK_SECONDS", d::kPlaybackLinkSeconds);
  s.playbackLinks = getEnv("PLAYBACK_LINKS", "service");
  s.playbackLinkKey = getEnv("PLAYBACK_LINK_KEY", "");
  s.playbackLinkKeyFile = getEnv("PLAYBACK_LINK_KEY_FILE", "");
  // The default is an argument, so the memory limits are looked up even when SPOOL_BYTES is set.
  s.spoolBytes = getEnvInt("SPOOL_BYTES", defaultSpoolBytes());
  s.controlMaxConnections = getEnvInt("CONTROL_MAX_CONNECTIONS", d::maxConnections(openFileLimit));
  s.controlToken = getEnv("CONTROL_TOKEN", "");
  s.controlTokenFile = getEnv("CONTROL_TOKEN_FILE", "");
  s.metricsOpen = getEnvInt("METRICS_OPEN", 0);
  s.controlAddress = getEnv("CONTROL_ADDRESS", "");
  return s;
}

namespace {

// Shared by the errors for a token from the environment and one from a file, so that both state
// the same rule.
constexpr std::string_view kTokenForm =
    "须为 RFC 6750 的 b64token：字母、数字与 -._~+/，可以 = 结尾";

}  // namespace

namespace {

// A secret kept in a file: its content without its trailing line break and
// blanks; none longer than `most` bytes. The error names the setting.
Result<std::string> readSecretFile(const char* setting, const std::string& path, std::size_t most) {
  std::ifstream file(path, std::ios::binary);
  std::string secret;
  // One byte more than allowed is asked for, so the callers can tell a secret that is too long
  // from one that just fits: of 5000 letters 4097 come back, and they refuse more than 4096. It
  // also leaves room for the line break after a secret of exactly 4096.
  secret.resize(most + 1);
  if (file) file.read(secret.data(), static_cast<std::streamsize>(secret.size()));
  // A file shorter than the buffer sets both the fail and the end-of-file state, which is the
  // ordinary case. Failure without end of file means that it could not be opened or read.
  if (!file && !file.eof()) {
    return fail(fmt::format("{} 无法读取: {}: {}", setting, path, std::strerror(errno)));
  }
  // Cuts the buffer to the bytes really read; without this the zero bytes of the padding would
  // become part of the secret.
  secret.resize(static_cast<std::size_t>(file.gcount()));
  // Only the end is trimmed; blanks at the front stay part of the secret.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                             secret.back() == ' ' || secret.back() == '\t')) {
    secret.pop_back();
  }
  return secret;
}

}  // namespace

Result<std::string> readPlaybackLinkKey(const Settings& s) {
  // The file wins whenever it is named; settingsErrors has refused having both set, so nothing is
  // silently ignored.
  if (s.playbackLinkKeyFile.empty()) return s.playbackLinkKey;
  constexpr std::size_t kMostBytes = 4096;
  auto key = readSecretFile("PLAYBACK_LINK_KEY_FILE", s.playbackLinkKeyFile, kMostBytes);
  if (!key) return key;
  // A file that is blank after trimming is an error. Passed on as an empty key, it would make
  // makeLinkSigner quietly choose a random one.
  if (key->empty() || key->size() > kMostBytes) {
    return fail(fmt::format("PLAYBACK_LINK_KEY_FILE 中的密钥无效（须为 1 到 {} 字节）: {}",
                            kMostBytes, s.playbackLinkKeyFile));
  }
  return key;
}

Result<std::string> readControlToken(const Settings& s) {
  if (s.controlTokenFile.empty()) return s.controlToken;
  // A token is short: a file far larger is not one.
  constexpr std::size_t kMostBytes = 4096;
  auto read = readSecretFile("CONTROL_TOKEN_FILE", s.controlTokenFile, kMostBytes);
  if (!read) return read;
  const std::string& token = *read;
  // settingsErrors sees only the file's path, so the form of the token is checked here. The
  // message gives the path and the expected form, not the token.
  if (token.size() > kMostBytes || !isBearerToken(token)) {
    return fail(
        fmt::format("CONTROL_TOKEN_FILE 中的令牌无效（{}）: {}", kTokenForm, s.controlTokenFile));
  }
  return token;
}

// Each check adds its own line and the next still runs, so one start reports the problems
// together; an empty result means the settings may be used. Later code casts and scales these
// values relying on the ranges kept here.
std::vector<std::string> settingsErrors(const Settings& s) {
  std::vector<std::string> errors;
  // `field` is a pointer to a member, so one loop covers the whole table and a new time setting
  // needs just a row in kTimeBounds. Both ends are allowed: for SEGMENT_DURATION 1 and 86400 pass,
  // 0 and 86401 do not.
  for (const TimeBound& bound : kTimeBounds) {
    const std::int64_t value = s.*bound.field;
    if (value < bound.least || value > bound.most) {
      errors.push_back(fmt::format("{} 无效: {}（须在 {} 到 {} 秒之间）", bound.name, value,
                                   bound.least, bound.most));
    }
  }
  if (s.chunkSize < 1 || s.chunkSize > defaults::kStoreMaxPartSize) {
    errors.push_back(fmt::format("CHUNK_SIZE 无效: {}（须在 1 到 {} 字节之间）", s.chunkSize,
                                 defaults::kStoreMaxPartSize));
  }
  // Indexes count from 0: with 2 instances, 0 and 1 are valid and 2 is refused. The count must be
  // at least 1 because the object keys' millisecond numbers are divided by it.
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
  // The flags are compared with 1 where they are used, so a 2 let through here would silently mean
  // off.
  if (s.keepRecording != 0 && s.keepRecording != 1) {
    errors.push_back(fmt::format("KEEP_RECORDING 无效: {}（须为 0 或 1）", s.keepRecording));
  }
  // 0 is a valid choice, the one that turns the spool off.
  if (s.spoolBytes < 0) {
    errors.push_back(fmt::format("SPOOL_BYTES 无效: {}（须为 0 或正整数）", s.spoolBytes));
  }
  if (s.clipRecordMedia != 0 && s.clipRecordMedia != 1) {
    errors.push_back(fmt::format("CLIP_RECORD_MEDIA 无效: {}（须为 0 或 1）", s.clipRecordMedia));
  }
  if (s.catalogueCacheMb < 0 || s.catalogueCacheMb > 1'000'000) {
    errors.push_back(
        fmt::format("CATALOGUE_CACHE_MB 无效: {}（须在 0 到 1000000 之间）", s.catalogueCacheMb));
  }
  if (s.catalogueListingMs < 0 || s.catalogueListingMs > 60'000) {
    errors.push_back(
        fmt::format("CATALOGUE_LISTING_MS 无效: {}（须在 0 到 60000 之间）", s.catalogueListingMs));
  }
  if (s.playbackWorkers < 1 || s.playbackWorkers > 1000) {
    errors.push_back(
        fmt::format("PLAYBACK_WORKERS 无效: {}（须在 1 到 1000 之间）", s.playbackWorkers));
  }
  if (s.playbackMediaWorkers < 1 || s.playbackMediaWorkers > 1000) {
    errors.push_back(fmt::format("PLAYBACK_MEDIA_WORKERS 无效: {}（须在 1 到 1000 之间）",
                                 s.playbackMediaWorkers));
  }
  // The limit is 30 days, 2592000 seconds, written out as text in the message; the two have to
  // change together.
  if (s.playbackLinkSeconds < 1 || s.playbackLinkSeconds > std::int64_t{30} * 86400) {
    errors.push_back(fmt::format("PLAYBACK_LINK_SECONDS 无效: {}（须在 1 到 2592000 秒之间）",
                                 s.playbackLinkSeconds));
  }
  // The match is exact, so "Store" is refused; presignedLinks would otherwise treat it like
  // "service" without a word.
  if (s.playbackLinks != "service" && s.playbackLinks != "store") {
    errors.push_back(
        fmt::format("PLAYBACK_LINKS 无效: {}（须为 service 或 store）", s.playbackLinks));
  }
  if (!s.playbackLinkKey.empty() && !s.playbackLinkKeyFile.empty()) {
    errors.push_back("PLAYBACK_LINK_KEY 与 PLAYBACK_LINK_KEY_FILE 只能设置一个");
  }
  if (s.playbackMaxSeconds < 1) {
    errors.push_back(
        fmt::format("PLAYBACK_MAX_SECONDS 无效: {}（须为正整数）", s.playbackMaxSeconds));
  }
  // The bucket's layout: no prefix taken for a segment key, none listing
  // another's objects.
  for (std::string& problem :
       prefixProblems(s.pendingRecordsPrefix, s.recordingsPrefix, s.cataloguePrefix)) {
    // One line per problem, moved out of a list that exists just for this loop.
    errors.push_back(std::move(problem));
  }
  // With both set, only the conflict is reported and the form of CONTROL_TOKEN is not looked at.
  // Neither message repeats the token.
  if (!s.controlToken.empty() && !s.controlTokenFile.empty()) {
    errors.push_back("CONTROL_TOKEN 与 CONTROL_TOKEN_FILE 只能设置一个");
  } else if (!s.controlToken.empty() && !isBearerToken(s.controlToken)) {
    errors.push_back(fmt::format("CONTROL_TOKEN 无效（{}）", kTokenForm));
  }
  if (s.metricsOpen != 0 && s.metricsOpen != 1) {
    errors.push_back(fmt::format("METRICS_OPEN 无效: {}（须为 0 或 1）", s.metricsOpen));
  }
  // An empty address is the default and stands for every local address, so checkListenAddress must
  // accept it.
  if (!checkListenAddress(s.controlAddress)) {
    errors.push_back(
        fmt::format("CONTROL_ADDRESS 无效: {}（须为一个 IPv4 或 IPv6 地址）", s.controlAddress));
  }
  if (s.controlMaxConnections < 1) {
    errors.push_back(
        fmt::format("CONTROL_MAX_CONNECTIONS 无效: {}（须为正整数）", s.controlMaxConnections));
  }
  return errors;
}

std::vector<std::string> settingsWarnings(const Settings& s) {
  std::vector<std::string> warnings;
  // Values below 1 are left out, since settingsErrors refuses those anyway. Exactly 5 MiB gives no
  // warning. A smaller part is allowed as the last or sole one of an upload, so this is a warning
  // and not an error.
  if (s.chunkSize >= 1 && s.chunkSize < defaults::kStoreMinPartSize) {
    warnings.push_back(
        fmt::format("警告: CHUNK_SIZE={} 小于 {} (5MiB)，对象存储会拒绝完成含多个分块的分段",
                    s.chunkSize, defaults::kStoreMinPartSize));
  }
  return warnings;
}

}  // namespace streamrec
