#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/catalogue_routes.h"
#include "api/hls_routes.h"
#include "api/playback_routes.h"
#include "api/player_page.h"
#include "api/recording_routes.h"
#include "app/settings.h"
#include "catalogue/catalogue.h"
#include "clients/http_client.h"
#include "clients/s3_client.h"
#include "http/router.h"
#include "keeping/kept_recordings.h"
#include "keeping/standing_orders.h"
#include "recorder/checkpoint.h"
#include "recorder/recorder_config.h"
#include "salvage/salvager.h"

namespace streamrec {

// The start-up steps that main runs in order; the ones that can fail end the
// process with status 1 after their log line.

// Raises the soft open-file limit to the hard one, as far as the system lets
// it, and returns the limit in force.
std::int64_t raiseOpenFileLimit();

// The four banner lines, then a line per setting that looks like a mistake.
void writeBanner(const Settings& settings, const RecordingPolicy& policy);

// Ends the process when a setting cannot work, after one line for each.
void refuseUnusableSettings(const Settings& settings);

// libcurl's process-wide set-up, which must run before any other thread
// starts; a failure is the store client's configuration error.
void initS3();

// The object store client for the configured endpoint, region and key pair.
S3Client makeStoreClient(const Settings& settings, HttpClient& http, Metrics& metrics);

// The recording policy KEEP_RECORDING chooses: the one place the setting is
// read; everything else asks the policy.
RecordingPolicy recordingPolicy(const Settings& settings);

// What every recorder is told.
RecorderConfig makeRecorderConfig(const Settings& settings, const RecordingPolicy& policy);
CatalogueWhere makeCatalogueWhere(const Settings& settings, ObjectStore& store);
CatalogueReading makeCatalogueReading(const Settings& settings);
// How long before a span a segment that reaches into it may have begun.
std::chrono::seconds catalogueLookBack(const Settings& settings);

// How clip records are delivered, and where they wait meanwhile.
ClipDelivery makeClipDelivery(const Settings& settings);
// The records waiting in the bucket; a record dropped because its object
// never came takes that object's catalogue entry with it.
PendingRecords makePendingRecords(const Settings& settings, ObjectStore& store,
                                  Catalogue& catalogue);

// Where recordings that keep recording are kept across restarts.
StandingOrders makeStandingOrders(const Settings& settings, ObjectStore& store);

// How and when uploads left open are salvaged.
SalvageOptions makeSalvageOptions(const Settings& settings);

// Ends the process with status 1, after one line saying why, when the clip
// record senders could not all be started (the task limit).
void requireClipSenders(const ClipSender& clips);
// Ends the process with one line when the standing orders' keeper thread
// could not be made.
void requireKeeper(const KeptRecordings& kept);

// Starts the salvage sweeps; a service that cannot sweep logs why and exits
// with status 1.
void startSalvage(Salvager& salvager);

// The control API's route table, in its fixed order, and "/metrics";
// "/health" is open whatever the token, "/metrics" with `metricsOpen`.
// `storeOrigin`: where the player page's video may come from besides the
// service (PLAYBACK_LINKS=store), empty for nowhere.
std::vector<Route> makeRouteTable(RecordingRoutes& recording, CatalogueRoutes& catalogue,
                                  PlaybackRoutes& playback, HlsRoutes& hls, const Metrics& metrics,
                                  bool metricsOpen = false, const std::string& storeOrigin = {});

// The control token (see readControlToken); ends the process with status 1
// after one line when its file cannot be read or holds no token.
std::string requireControlToken(const Settings& settings);

// The store's keys to presign a playlist's links with when PLAYBACK_LINKS
// is "store"; none when they point at the service.
std::optional<S3Config> presignedLinks(const Settings& settings);

// The signer of playback links: PLAYBACK_LINK_KEY (or its file), else a
// random key; a key that cannot be read ends the process with one line.
LinkSigner makeLinkSigner(const Settings& settings);

// Where the control API listens and who may use it.
struct ControlEndpoint {
  std::string port;
  std::string address;  // empty: every local address
  std::string token;    // empty: open
};

// Writes the listen line, opens the listener, writes the address bound when
// one was chosen, runs `listening` once it is open, and serves the control
// API on the calling thread. Never returns: when the listener cannot be
// opened or serving stops, the error text is logged and the process exits
// with status 1.
[[noreturn]] void startHTTPServer(const ControlEndpoint& endpoint, std::vector<Route> routes,
                                  std::int64_t maxConnections, Metrics& metrics,
                                  const std::function<void()>& listening);

}  // namespace streamrec
