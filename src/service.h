#pragma once

// Start-up steps that main runs in order, each of which may end the process.

// Builds the process-wide object store client from the settings; a
// configuration that cannot be loaded ends the process with status 1.
void initS3();

// Builds the route table, writes the listen line and serves the control API
// on the calling thread. Never returns: when serving stops, the error text is
// logged and the process exits with status 1.
[[noreturn]] void startHTTPServer();
