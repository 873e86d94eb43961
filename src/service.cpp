#include "service.h"

#include <cstdlib>

#include "control_server.h"
#include "health_route.h"
#include "log.h"
#include "settings.h"

void initS3() {
  // The object store client arrives with the store integration.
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
