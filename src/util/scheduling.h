#pragma once

namespace streamrec {

// Latency work: the calling thread, and the threads it starts from then on,
// take a nice value kPromptBoost below the process's, so that on a machine
// kept busy by the store and the media server the control API's short
// answers are not queued behind their long runs. Permitted by CAP_SYS_NICE
// or a nice limit (RLIMIT_NICE; the systemd unit sets LimitNICE); otherwise
// the thread stays as it was.
void asPromptWork();

// Throughput work: the calling thread takes the process's nice value back
// (a recording thread is started from a control thread) and the batch
// policy: it keeps its share of the CPU, but its wake-ups no longer preempt
// other threads. Where the scheduler refuses the policy the thread stays as
// it was.
void asBatchWork();

inline constexpr int kPromptBoost = 5;

}  // namespace streamrec
