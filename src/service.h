#pragma once

#include <memory>

#include "clients/backend_client.h"
#include "clients/http_client.h"
#include "clients/s3_client.h"

// Start-up steps that main runs in order, each of which may end the process.

// The process-wide clients, built once by initS3 before the control listener
// starts and read-only afterwards.
extern std::unique_ptr<HttpClient> httpClient;  // the shared outbound HTTP client
extern std::unique_ptr<S3Client> s3Client;
extern std::unique_ptr<HttpBackend> backend;

class Registry;
extern Registry registry;  // the recorders by stream name, created empty at start

// Builds the process-wide clients from the settings; a configuration that
// cannot be loaded ends the process with status 1.
void initS3();

// Builds the route table, writes the listen line and serves the control API
// on the calling thread. Never returns: when serving stops, the error text is
// logged and the process exits with status 1.
[[noreturn]] void startHTTPServer();
