#pragma once

#include <chrono>

#include "recorder/clip_sender.h"
#include "recorder/registry.h"

namespace streamrec {

// Blocks SIGTERM and SIGINT in the calling thread. Call it before any other
// thread starts: every later thread inherits the mask, so that only the
// drain's thread takes the signals.
void blockShutdownSignals();

// Makes SIGTERM and SIGINT drain the service instead of killing it: the
// registry is closed (new starts are answered 503), every recorder is stopped
// as by "/record/stop", and the process waits until each has finished its
// segment (completed and handed its clip record over), written its exit line,
// and every queued clip record has been answered; then it exits with status
// 0. When `grace` passes first, what is unfinished is logged and the exit
// status is 1. A second signal during the drain exits at once with status 1.
void installShutdownHandler(Registry& registry, ClipSender& clips, std::chrono::seconds grace);

}  // namespace streamrec
