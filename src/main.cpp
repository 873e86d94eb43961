// The recording service: reads its settings, writes the banner, builds the
// object store client and serves the control API until the process ends.

#include <cstdlib>

#include "log.h"
#include "service.h"
#include "settings.h"

int main() {
  settings = loadSettings();

  logLine("=== Qent 录制服务启动 ===");
  logf("ZLM: {}, S3: {}, Backend: {}", settings.zlmBase, settings.s3Endpoint, settings.nestjsBase);
  logf("分段时长: {}s, 分块大小: {}MB", settings.segmentDur, settings.chunkSize / 1048576);
  logf("录制模式: 连续录制，每 {}s 落地一个 S3 分段，由 /record/stop 停止", settings.segmentDur);

  for (const std::string& warning : settingsWarnings(settings)) logLine(warning);
  if (const auto errors = settingsErrors(settings); !errors.empty()) {
    for (const std::string& error : errors) logLine(error);
    return EXIT_FAILURE;
  }

  initS3();
  startHTTPServer();
}
