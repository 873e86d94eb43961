/*
 * Builds the shared clients, then serves control requests through one recordings object that works
 * on them and on the registry. initS3 must run before startHTTPServer, which dereferences all
 * three client pointers. Failures end in std::exit, which destroys static objects but not the
 * locals of the running function.
 */
#include "service.h"

#include <cstdlib>

#include "api/recording_routes.h"
#include "control_server.h"
#include "health_route.h"
#include "log.h"
#include "recorder/registry.h"
#include "settings.h"
#include "shutdown.h"

// Statics are destroyed in reverse order of definition, so httpClient goes last, after the two
// clients constructed from it.
std::unique_ptr<HttpClient> httpClient;
std::unique_ptr<S3Client> s3Client;
std::unique_ptr<HttpBackend> backend;
Registry registry;

void initS3() {
  if (auto ready = initCurl(); !ready) {
    logf("S3 config error: {}", ready.error().message);
    std::exit(EXIT_FAILURE);
  }
  httpClient = std::make_unique<HttpClient>();
  s3Client = std::make_unique<S3Client>(
      S3Config{
          settings.s3Endpoint, settings.s3Region, settings.s3AccessKey, settings.s3SecretKey, {}},
      *httpClient);
  backend = std::make_unique<HttpBackend>(*httpClient, settings.nestjsBase, settings.internalKey);
}

void startHTTPServer() {
  static RecordingRoutes recording(registry, RecorderServices{*s3Client, *httpClient, *backend});
  // `recording` is static, so the inner lambda uses it without a capture and holds only the member
  // pointer.
  const auto bind = [](void (RecordingRoutes::*route)(const ControlRequest&, ControlResponse&)) {
    return [route](const ControlRequest& request, ControlResponse& response) {
      (recording.*route)(request, response);
    };
  };
  ControlServer server({
      {"/health", handleHealth},
      {"/record/start", bind(&RecordingRoutes::start)},
      {"/record/stop", bind(&RecordingRoutes::stop)},
      {"/record/status", bind(&RecordingRoutes::status)},
  });
  installShutdownHandler(registry, recording, std::chrono::seconds(settings.shutdownGrace));

  logf("HTTP 控制服务监听 0.0.0.0:{}", settings.httpPort);
  if (auto listening = server.listen(settings.httpPort); !listening) {
    logLine(listening.error().message);
    std::exit(EXIT_FAILURE);
  }
  const Error stopped = server.serve();
  logLine(stopped.message);
  std::exit(EXIT_FAILURE);
}
