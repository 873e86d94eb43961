/*
 * Turns the loaded Settings into the typed values the service is built from and carries out the
 * start-up steps that can end the process. The conversions cast and scale without checking, so
 * they rely on refuseUnusableSettings having run first. Steps that can fail log a line and exit
 * with EXIT_FAILURE instead of returning an error. Several results hold pointers or references to
 * the store, the catalogue or the route objects, which must therefore outlive them.
 * startHTTPServer comes last, since it takes over the calling thread and does not return.
 */
#include "app/service.h"

#include <sys/resource.h>

#include <cstdlib>
#include <limits>

#include "api/health_route.h"
#include "http/listener.h"
#include "util/log.h"

namespace streamrec {

// The number returned is what loadSettings takes as `openFileLimit`, so this runs before the
// settings are loaded. When the limit cannot be read at all, a fixed fallback stands in for it.
std::int64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return defaults::kOpenFileLimitFallback;
  if (limit.rlim_cur < limit.rlim_max) {
    // The change is tried on a copy, so `limit` still tells the truth if setrlimit refuses: with a
    // soft limit of 1024 and a hard one of 4096 the result is 4096 on success and 1024 on failure.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY is a marker, not a count, and could turn negative in the signed cast below;
  // 2147483647 stands for "no limit" instead.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(limit.rlim_cur);
}

// Any value but 1 picks the second policy; settingsErrors has already refused what is neither 0
// nor 1.
RecordingPolicy recordingPolicy(const Settings& settings) {
  return settings.keepRecording == 1 ? RecordingPolicy::keptUntilStopped()
                                     : RecordingPolicy::endsWithItsStream();
}

void writeBanner(const Settings& settings, const RecordingPolicy& policy) {
  logLine("=== Qent 录制服务启动 ===");
  logf("ZLM: {}, S3: {}, Backend: {}", settings.zlmBase, settings.s3Endpoint, settings.nestjsBase);
  // Whole division: 5242880 bytes print as 5, and a chunk under 1 MiB prints as 0.
  logf("分段时长: {}s, 分块大小: {}MB", settings.segmentDur, settings.chunkSize / 1048576);
  logf("录制模式: 连续录制，每 {}s 落地一个 S3 分段，由 /record/stop 停止", settings.segmentDur);
  if (policy.keepsStandingOrders()) {
    logLine("持续录制: 流结束或失败后自动重新拉流，直到 /record/stop 或退出");
    if (settings.spoolBytes > 0) {
      logf("暂存: 对象存储不可用时继续读流，视频在内存中暂存，最多 {} MB（SPOOL_BYTES）",
           settings.spoolBytes / 1048576);
    } else {
      logLine("暂存: 关闭（SPOOL_BYTES=0），对象存储不可用时录制等待");
    }
  }
  // Tells that a token is wanted, from either source, and what stays open without it; the token
  // itself is not printed.
  if (!settings.controlToken.empty() || !settings.controlTokenFile.empty()) {
    logf("控制接口需要令牌（Authorization: Bearer），/health、/record/player{} 与带签名的链接除外",
         settings.metricsOpen == 1 ? "、/metrics" : "");
  }
  // Silent for the default, instance 0 of 1. With index 1 of 3 the line says that this instance's
  // object keys have millisecond numbers leaving remainder 1 when divided by 3, such as 1, 4 and
  // 7.
  if (settings.instanceCount != 1 || settings.instanceIndex != 0) {
    logf("实例: {}/{}（对象键的毫秒数除以 {} 余 {}）", settings.instanceIndex,
         settings.instanceCount, settings.instanceCount, settings.instanceIndex);
  }
  for (const std::string& warning : settingsWarnings(settings)) logLine(warning);
}

// Logs each error before exiting, so an operator can mend them in one go rather than one per
// restart.
void refuseUnusableSettings(const Settings& settings) {
  const auto errors = settingsErrors(settings);
  if (errors.empty()) return;
  for (const std::string& error : errors) logLine(error);
  std::exit(EXIT_FAILURE);
}

void initS3() {
  if (auto ready = initCurl(); !ready) {
    logf("S3 config error: {}", ready.error().message);
    std::exit(EXIT_FAILURE);
  }
}

S3Client makeStoreClient(const Settings& settings, HttpClient& http, Metrics& metrics) {
  RetryPolicy retry;  // backoff as defaults say, the window as set
  // Only the window comes from the settings; replacing the whole policy here would lose the
  // default backoff.
  retry.window = std::chrono::seconds(settings.storeRetrySeconds);
  return S3Client(S3Config{settings.s3Endpoint, settings.s3Region, settings.s3AccessKey,
                           settings.s3SecretKey, retry},
                  http, metrics);
}

// Anything but "store" gives none. The empty braces leave the retry policy at its defaults:
// presigning computes a URL locally and sends no request that could be retried.
std::optional<S3Config> presignedLinks(const Settings& settings) {
  if (settings.playbackLinks != "store") return std::nullopt;
  return S3Config{
      settings.s3Endpoint, settings.s3Region, settings.s3AccessKey, settings.s3SecretKey, {}};
}

RecorderConfig makeRecorderConfig(const Settings& settings, const RecordingPolicy& policy) {
  // The values go in by position. The segment length and the checkpoint interval are both seconds,
  // so swapping them would still compile. The chunk size cast needs the positive value
  // settingsErrors insists on, as a negative one would become a huge size.
  return RecorderConfig{settings.zlmBase,
                        settings.s3Bucket,
                        static_cast<std::size_t>(settings.chunkSize),
                        std::chrono::seconds(settings.segmentDur),
                        Lane{settings.instanceIndex, settings.instanceCount},
                        policy,
                        settings.clipRecordMedia == 1,
                        std::chrono::seconds(settings.checkpointSeconds)};
}

std::chrono::seconds catalogueLookBack(const Settings& settings) {
  // A segment lasts its length, and longer only while the store is waited
  // for past its retry window, which a held segment's length bounds too.
  return std::chrono::seconds(2 * settings.segmentDur + settings.storeRetrySeconds + 60);
}

// The result keeps a pointer to `store`, which must outlive it.
CatalogueWhere makeCatalogueWhere(const Settings& settings, ObjectStore& store) {
  return CatalogueWhere{&store, settings.s3Bucket, settings.cataloguePrefix};
}

CatalogueReading makeCatalogueReading(const Settings& settings) {
  CatalogueReading reading;
  // The shift turns MiB into bytes: 64 becomes 67108864, and 0 stays 0. The upper bound of 1000000
  // in settingsErrors keeps the result well inside 64 bits.
  reading.cacheBytes = static_cast<std::size_t>(settings.catalogueCacheMb) << 20;
  // An hour is closed once no segment that began in it can still be live.
  reading.settle = catalogueLookBack(settings);
  reading.listingLife = std::chrono::milliseconds(settings.catalogueListingMs);
  return reading;
}

ClipDelivery makeClipDelivery(const Settings& settings) {
  ClipDelivery delivery;
  // The cast to int loses nothing, because settingsErrors holds the senders between 1 and 256.
  delivery.senders = static_cast<int>(settings.clipRecordSenders);
  delivery.memoryBound = static_cast<std::size_t>(settings.clipRecordQueue);
  return delivery;
}

// Both callbacks capture `catalogue` by reference and the first member points at `store`, so both
// objects must outlive the result and any copy of it.
PendingRecords makePendingRecords(const Settings& settings, ObjectStore& store,
                                  Catalogue& catalogue) {
  return PendingRecords{&store,
                        settings.s3Bucket,
                        settings.pendingRecordsPrefix,
                        Lane{settings.instanceIndex, settings.instanceCount},
                        [&catalogue](const std::string& stream, const std::string& objectKey) {
                          // A failed removal is logged and goes no further: this callback returns
                          // nothing, so its caller cannot learn of it.
                          if (auto removed = catalogue.remove(stream, objectKey); !removed) {
                            logf("[{}] 删除目录条目失败: {} ({})", stream, objectKey,
                                 removed.error().message);
                          }
                        },
                        [&catalogue](const std::string& stream, const ClipRecord& record) {
                          // With the catalogue off there is no entry to write, and that counts as
                          // success; an error here would look like a failed write to the caller.
                          if (!catalogue.enabled()) return Status{};
                          auto written = catalogue.writeFromObject(stream, record);
                          if (!written) {
                            logf("[{}] 补救: 写目录条目失败{}: s3://{}/{} ({})", stream,
                                 written.error().mayPassLater() ? "（记录留待下次读回）" : "",
                                 record.s3Bucket, record.s3Key, written.error().message);
                          }
                          // The failure is returned as well as logged, so the caller can act on
                          // it; the log line says the record is kept for a later read only when
                          // the error may pass.
                          return written;
                        }};
}

StandingOrders makeStandingOrders(const Settings& settings, ObjectStore& store) {
  // The lane is built from the same index and count as for the recorder, the pending records and
  // the salvager; the four must agree on which share of the bucket is this instance's.
  return StandingOrders(store, settings.s3Bucket, settings.recordingsPrefix,
                        Lane{settings.instanceIndex, settings.instanceCount});
}

SalvageOptions makeSalvageOptions(const Settings& settings) {
  SalvageOptions options;
  options.bucket = settings.s3Bucket;
  options.interval = std::chrono::seconds(settings.salvageIntervalSeconds);
  // The two ages are separate settings, the foreign one by default derived from this one in
  // loadSettings; both pass through unchanged as seconds.
  options.minimumAge = std::chrono::seconds(settings.salvageAfterSeconds);
  options.lane = Lane{settings.instanceIndex, settings.instanceCount};
  options.foreignAge = std::chrono::seconds(settings.salvageForeignAfterSeconds);
  return options;
}

// Starts nothing itself: it asks an object that has already tried to start its threads how that
// went. startSalvage, by contrast, makes the start call.
void requireClipSenders(const ClipSender& clips) {
  if (auto started = clips.started(); !started) {
    logf("数据库记录发送线程无法启动: {}", started.error().message);
    std::exit(EXIT_FAILURE);
  }
}

void requireKeeper(const KeptRecordings& kept) {
  if (auto started = kept.started(); !started) {
    logf("录制任务写入线程无法启动: {}", started.error().message);
    std::exit(EXIT_FAILURE);
  }
}

void startSalvage(Salvager& salvager) {
  if (auto started = salvager.start(); !started) {
    logf("补救扫描线程无法启动: {}", started.error().message);
    std::exit(EXIT_FAILURE);
  }
}

// The handlers hold references to the route objects and `metrics`, which must live as long as the
// table and the server that takes it over. `storeOrigin` is used while the table is built, when
// playerPage makes its handler.
std::vector<Route> makeRouteTable(RecordingRoutes& recording, CatalogueRoutes& catalogue,
                                  PlaybackRoutes& playback, HlsRoutes& hls, const Metrics& metrics,
                                  bool metricsOpen, const std::string& storeOrigin) {
  const auto bind =
      [&recording](void (RecordingRoutes::*route)(const ControlRequest&, ControlResponse&)) {
        // `recording` is captured by reference, but `route` by value: it is a parameter of `bind`
        // and is gone once `bind` returns, long before a request calls the handler.
        return [&recording, route](const ControlRequest& request, ControlResponse& response) {
          (recording.*route)(request, response);
        };
      };
  // The recording routes and /health judge the method themselves; the
  // others serve GET and HEAD alone.
  constexpr const char* kRead = "GET, HEAD";
  // Designated initialisers have to follow the order in which Route declares its fields, and a
  // flag left out keeps Route's default. A new route that should be open or take signed links must
  // say so here.
  return {
      {.path = "/health", .handler = handleHealth, .open = true},  // probes send no token
      {.path = "/record/start", .handler = bind(&RecordingRoutes::start)},
      {.path = "/record/stop", .handler = bind(&RecordingRoutes::stop)},
      {.path = "/record/status", .handler = bind(&RecordingRoutes::status)},
      {.path = "/record/catalogue",
       .handler = [&catalogue](
                      const ControlRequest& request,
                      ControlResponse& response) { catalogue.catalogue(request, response); },
       .methods = kRead},
      {.path = "/record/streams",
       .handler = [&catalogue](const ControlRequest& request,
                               ControlResponse& response) { catalogue.streams(request, response); },
       .methods = kRead},
      // A page; the routes it calls want the token.
      {.path = "/record/player",
       .handler = playerPage(storeOrigin),
       .open = true,
       .methods = kRead},
      // A download link is signed.
      {.path = "/record/playback",
       .handler = [&playback](const ControlRequest& request,
                              ControlResponse& response) { playback.playback(request, response); },
       .signedLinks = true,
       .methods = kRead},
      // Signed links let a player that sends no header follow them.
      {.path = HlsRoutes::kPlaylistPath,
       .handler = [&hls](const ControlRequest& request,
                         ControlResponse& response) { hls.playlist(request, response); },
       .signedLinks = true,
       .methods = kRead},
      {.path = HlsRoutes::kMediaPath,
       .handler = [&hls](const ControlRequest& request,
                         ControlResponse& response) { hls.media(request, response); },
       .signedLinks = true,
       .below = true,
       .methods = kRead},
      {.path = "/metrics",
       .handler = [&metrics](const ControlRequest&,
                             ControlResponse& response) { writeMetrics(metrics, response); },
       .open = metricsOpen,
       .methods = kRead},
  };
}

LinkSigner makeLinkSigner(const Settings& settings) {
  auto key = readPlaybackLinkKey(settings);
  if (!key) {
    logLine(key.error().message);
    std::exit(EXIT_FAILURE);
  }
  // An empty key means neither setting was given, since readPlaybackLinkKey refuses an empty file.
  // Links signed with a random key do not verify after a restart or on another instance, so
  // instances that share links need a configured key.
  return key->empty() ? LinkSigner::random() : LinkSigner(std::move(*key));
}

// CONTROL_TOKEN comes through as it is, its form having been checked by settingsErrors; a token
// from a file is checked during this call. An empty result leaves the API open.
std::string requireControlToken(const Settings& settings) {
  auto token = readControlToken(settings);
  if (!token) {
    logLine(token.error().message);
    std::exit(EXIT_FAILURE);
  }
  return std::move(*token);
}

void startHTTPServer(const ControlEndpoint& endpoint, std::vector<Route> routes,
                     std::int64_t maxConnections, Metrics& metrics,
                     const std::function<void()>& listening) {
  // The server takes over the route table but works with the caller's `metrics`, which must stay
  // alive while it serves.
  ControlServer server(std::move(routes), maxConnections, metrics, {}, endpoint.token);
  logf("HTTP 控制服务监听 0.0.0.0:{}", endpoint.port);
  if (auto opened = server.listen(endpoint.port, endpoint.address); !opened) {
    logLine(opened.error().message);
    std::exit(EXIT_FAILURE);
  }
  // Asked for after listen has succeeded, so the line shows the address actually bound rather than
  // the one configured.
  if (!endpoint.address.empty()) logf("控制接口绑定地址: {}", server.boundAddress());
  // Runs on this thread between opening and serving, so it has to return before serve is called.
  listening();
  const Error stopped = server.serve();
  logLine(stopped.message);
  // Reached whenever serve returns, whatever the reason, as the function is declared noreturn.
  // std::exit does not destroy `server` or the callers' local objects, so clean-up must not depend
  // on their destructors.
  std::exit(EXIT_FAILURE);
}

}  // namespace streamrec
