#include "service.h"

#include <cstdlib>

#include "control_server.h"
#include "health_route.h"
#include "log.h"
#include "settings.h"

std::unique_ptr<HttpClient> httpClient;
std::unique_ptr<S3Client> s3Client;
std::unique_ptr<HttpBackend> backend;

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
  std::vector<Route> routes = {
      {"/health", handleHealth},
  };
  ControlServer server(std::move(routes));

  logf("HTTP 控制服务监听 0.0.0.0:{}", settings.httpPort);
  if (auto listening = server.listen(settings.httpPort); !listening) {
    logLine(listening.error().message);
    std::exit(EXIT_FAILURE);
  }
  const Error stopped = server.serve();
  logLine(stopped.message);
  std::exit(EXIT_FAILURE);
}
