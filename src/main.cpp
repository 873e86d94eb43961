// The recording service: reads its settings, writes the banner, builds the
// outbound clients and serves the control API until the process ends or a
// SIGTERM/SIGINT drains it.

#include <chrono>

#include "api/recording_routes.h"
#include "app/service.h"
#include "app/settings.h"
#include "app/shutdown.h"
#include "clients/backend_client.h"
#include "clients/http_client.h"
#include "recorder/registry.h"

int main() {
  using namespace streamrec;

  const Settings settings = loadSettings(raiseOpenFileLimit());
  writeBanner(settings);
  refuseUnusableSettings(settings);

  initS3();
  HttpClient http;
  S3Client store = makeStoreClient(settings, http);
  HttpBackend backend(http, settings.nestjsBase, settings.internalKey);

  const RecorderConfig recorderConfig = makeRecorderConfig(settings);
  Registry registry;
  RecordingRoutes recording(registry, RecorderServices{store, http, backend}, recorderConfig);

  // Before any other thread starts: they all inherit its signal mask.
  installShutdownHandler(registry, std::chrono::seconds(settings.shutdownGrace));
  startHTTPServer(settings.httpPort, makeRouteTable(recording), settings.controlMaxConnections);
}
