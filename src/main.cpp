// The recording service: reads its settings, writes the banner, builds the
// outbound clients and serves the control API until the process ends or a
// SIGTERM/SIGINT drains it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/recording_routes.h"
#include "app/service.h"
#include "app/settings.h"
#include "app/shutdown.h"
#include "clients/backend_client.h"
#include "clients/http_client.h"
#include "delivery/clip_sender.h"
#include "keeping/kept_recordings.h"
#include "keeping/standing_orders.h"
#include "recorder/registry.h"
#include "salvage/salvager.h"
#include "util/version.h"

int main(int argc, char** argv) {
  using namespace streamrec;
  // The one argument it takes; it reads everything else from its
  // environment.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("stream-recorder %s\n", kVersion);
    return EXIT_SUCCESS;
  }
  if (argc > 1) {
    std::fprintf(stderr,
                 "usage: stream-recorder [--version] (settings come from the environment)\n");
    return 2;
  }

  // Before any other thread starts: they all inherit the mask, so that only
  // the drain's thread takes SIGTERM and SIGINT.
  blockShutdownSignals();
  const Settings settings = loadSettings(raiseOpenFileLimit());
  // Whether recordings are kept and hold video for the store: decided here,
  // once, and asked of this policy by everything below.
  const RecordingPolicy policy = recordingPolicy(settings);
  writeBanner(settings, policy);
  refuseUnusableSettings(settings);
  const std::string controlToken = requireControlToken(settings);

  initS3();
  Metrics metrics;
  HttpClient http;
  S3Client store = makeStoreClient(settings, http, metrics);
  HttpBackend backend(http, settings.nestjsBase, settings.internalKey);

  Catalogue catalogue(makeCatalogueWhere(settings, store), metrics, makeCatalogueReading(settings));
  ClipSender clips(backend, makeClipDelivery(settings),
                   makePendingRecords(settings, store, catalogue), metrics);
  requireClipSenders(clips);
  LiveUploads liveUploads;
  KeyClaims keyClaims;
  StandingOrders orders = makeStandingOrders(settings, store);
  const RecorderConfig recorderConfig = makeRecorderConfig(settings, policy);
  std::optional<KeptRecordings> kept;
  if (policy.keepsStandingOrders()) requireKeeper(kept.emplace(orders, Clock::real()));
  // Only kept recordings hold video for a store that is away.
  Spool spool(policy.holdsForStore() ? static_cast<std::size_t>(settings.spoolBytes) : 0,
              Clock::real(), metrics);
  CheckpointSenders checkpoints(defaults::kCheckpointSenders);
  Registry registry(
      RecorderServices{store, http, clips, liveUploads, keyClaims, Clock::real(), metrics,
                       kept ? &*kept : nullptr, &spool, &catalogue, &checkpoints},
      recorderConfig);
  Salvager salvager(store, clips, makeSalvageOptions(settings), liveUploads, Clock::real(), metrics,
                    &catalogue);
  installShutdownHandler(registry, salvager, clips, kept ? &*kept : nullptr,
                         policy.spoolsIn(&spool) ? &spool : nullptr,
                         std::chrono::seconds(settings.shutdownGrace));
  metrics.computeOnRead([&metrics, &registry] {
    metrics.recordingsWaiting.Set(static_cast<double>(registry.waitingCount()));
  });
  RecordingRoutes recording(registry);
  CatalogueRoutes catalogueRoutes(catalogue, catalogueLookBack(settings),
                                  std::chrono::seconds(settings.playbackMaxSeconds));
  const LinkSigner signer = makeLinkSigner(settings);
  PlaybackRoutes playbackRoutes(
      store, catalogue, metrics, static_cast<int>(settings.playbackWorkers),
      catalogueLookBack(settings), std::chrono::seconds(settings.playbackMaxSeconds), signer);
  HlsRoutes hlsRoutes(
      store, catalogue, metrics, signer,
      HlsSettings{settings.s3Bucket, catalogueLookBack(settings),
                  std::chrono::seconds(settings.playbackMaxSeconds),
                  std::chrono::seconds(settings.playbackLinkSeconds),
                  static_cast<int>(settings.playbackMediaWorkers), presignedLinks(settings)});
  catalogueRoutes.linkSpans(
      [&hlsRoutes](const std::string& stream, WallTime from, WallTime to) {
        return hlsRoutes.playlistLink(stream, from, to);
      },
      [&hlsRoutes](const std::string& stream, WallTime from, WallTime to) {
        return hlsRoutes.downloadLink(stream, from, to);
      });
  // Sweeps and the read-back of waiting records begin once the control API
  // listens: a service that cannot serve ends before it touches the store.
  startHTTPServer({settings.httpPort, settings.controlAddress, controlToken},
                  makeRouteTable(recording, catalogueRoutes, playbackRoutes, hlsRoutes, metrics,
                                 settings.metricsOpen == 1,
                                 presignedLinks(settings) ? originOf(settings.s3Endpoint) : ""),
                  settings.controlMaxConnections, metrics, [&salvager, &clips, &registry] {
                    clips.startReadingBack();
                    registry.resume();
                    startSalvage(salvager);
                  });
}
