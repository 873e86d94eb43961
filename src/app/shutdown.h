#pragma once

#include <chrono>

#include "delivery/clip_sender.h"
#include "keeping/kept_recordings.h"
#include "recorder/registry.h"
#include "recorder/spool.h"
#include "salvage/salvager.h"
#include "util/clock.h"

namespace streamrec {

// Blocks SIGTERM and SIGINT in the calling thread. Call it before any other
// thread starts: every later thread inherits the mask, so that only the
// drain's thread takes the signals.
void blockShutdownSignals();

// Makes SIGTERM and SIGINT drain the service instead of killing it: the
// registry is closed (new starts are answered 503), every recorder is stopped
// as by "/record/stop" and the salvage sweeps stop between two uploads, and
// the process waits until each recorder has finished its segment (completed
// and handed its clip record over) and written its exit line, the sweep under
// way has handed over the record of every upload it completed, and every
// clip record has been answered; then it exits with status 0, provided every
// object completed in this process was announced. When `grace` passes first,
// or a record could not be delivered, what is unfinished is logged and the
// exit status is 1. A second signal during the drain exits at once with
// status 1. With kept recordings (`kept` not null), the drain also waits for
// every standing order change already made (a stop's delete above all) to
// land; one that does not within the grace is logged and exits 1. All of it
// runs on one thread that lives as long as the process
// and ends it; the grace is measured on `clock`. When that thread cannot be made, the process ends
// with status 1 after one line saying why.
void installShutdownHandler(Registry& registry, Salvager& salvager, ClipSender& clips,
                            KeptRecordings* kept, Spool* spool, std::chrono::seconds grace,
                            const Clock& clock = Clock::real());

}  // namespace streamrec
