#pragma once

#include <chrono>

#include "recorder/registry.h"

namespace streamrec {

// Makes SIGTERM and SIGINT drain the service instead of killing it: the
// registry is closed (new starts are answered 503), every recorder is stopped
// as by "/record/stop", and the process waits until each has finished its
// segment (completed and announced) and written its exit line, then exits
// with status 0; when `grace` passes first, the unfinished recordings are
// logged and the exit status is 1. A second signal during the drain exits at
// once with status 1.
//
// Blocks both signals in the calling thread, so it must run before any other
// thread starts: every later thread inherits the mask and only the waiting
// thread takes the signals.
void installShutdownHandler(Registry& registry, std::chrono::seconds grace);

}  // namespace streamrec
