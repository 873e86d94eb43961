#!/usr/bin/env python3
"""Reading at a camera's cadence: N streams from bench/camera_source.cpp (one
fragment per frame per track, as the media server writes), recorded by the
release binary into the local store, then read by N bare readers
(`curl -o /dev/null`) for the same time, then the bytes' floor is taken from a
bulk run (bench/record_streams.py, one stream of large writes at 20 MB/s),
side by side in one run. Reports CPU seconds per GiB and per stream-minute for
the service and the bare reader, the floor's CPU per GiB, and the service's
resident memory per recorder.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

from harness import request_json  # noqa: E402
from measure import (metric, metric_total, parse_bench_args, proc_stat,  # noqa: E402
                     recording_service, start_camera_source)


def store_counts(svc):
    """(checkpoint bytes the store took, store requests made) so far: every
    byte read goes into its object once, and checkpoints write the tails
    again."""
    return (metric(svc, "recorder_checkpoint_bytes_total"),
            metric_total(svc, "recorder_store_request_duration_seconds_count"))


def record(args, base):
    _, _, backend, svc = recording_service(base, args.segment)
    svc.start()
    request_json(svc.port, "POST", "/record/start", {"stream": "warm-up"})
    time.sleep(2)
    request_json(svc.port, "POST", "/record/stop", {"stream": "warm-up"})
    svc.wait_for_log(r"^\[warm-up\] 录制线程退出")
    time.sleep(0.5)
    _, idle_rss = proc_stat(svc.proc.pid)
    for n in range(args.streams):
        request_json(svc.port, "POST", "/record/start", {"stream": f"cam-{n}"})
    # Measured once every recorder has touched its part buffer (it keeps it
    # from segment to segment): the steady state of a long recording.
    time.sleep(args.warm)
    bytes0 = metric(svc, "recorder_pull_bytes_total")
    written0, requests0 = store_counts(svc)
    cpu0, _ = proc_stat(svc.proc.pid)
    peak, deadline = idle_rss, time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        peak = max(peak, proc_stat(svc.proc.pid)[1])
        time.sleep(0.5)
    cpu1, _ = proc_stat(svc.proc.pid)
    got = metric(svc, "recorder_pull_bytes_total") - bytes0
    written1, requests1 = store_counts(svc)
    store = (1 + (written1 - written0) / got, (requests1 - requests0) / (args.streams * args.seconds / 60))
    for n in range(args.streams):
        request_json(svc.port, "POST", "/record/stop", {"stream": f"cam-{n}"})
    svc.wait_for_log(r"录制线程退出", count=args.streams + 1, timeout=120)
    svc.stop()
    backend.shutdown()
    return cpu1 - cpu0, got, (peak - idle_rss) / args.streams, store


def bare_read(args, base):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    readers = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(args.seconds),
                                 "-w", "%{size_download}", f"{base}/rtp/cam-{n}.live.mp4"],
                                stdout=subprocess.PIPE, text=True) for n in range(args.streams)]
    got = sum(int(float(r.communicate()[0] or 0)) for r in readers)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime), got


def bytes_floor(args):
    """CPU per GiB of the bytes themselves: one stream of large writes at
    20 MB/s (GET, part upload, the payload's SHA-256), from the bulk
    benchmark."""
    out = subprocess.run([sys.executable, os.path.join(HERE, "record_streams.py"), "--streams", "1",
                          "--seconds", str(args.floor_seconds), "--segment", "10", "--rate", "20000000",
                          "--binary", args.binary], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["cpu_seconds_per_gib"]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=20)
    parser.add_argument("--kbits", type=int, default=2000, help="video bit rate per stream, kbit/s")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--segment", type=int, default=60, help="SEGMENT_DURATION")
    parser.add_argument("--warm", type=float, default=25, help="seconds recorded before measuring")
    parser.add_argument("--rounds", type=int, default=1, help="interleaved rounds; medians are reported")
    parser.add_argument("--floor-seconds", type=float, default=20,
                        help="length of the bulk run giving the bytes' floor (0: none)")
    args = parse_bench_args(parser)
    source, port, banner = start_camera_source(args.kbits)
    base = f"http://127.0.0.1:{port}"
    rounds = []
    try:
        # Rounds interleave the contenders, so that a slow minute of the
        # machine weighs on all of them.
        for _ in range(args.rounds):
            svc_cpu, svc_bytes, rss, store = record(args, base)
            curl_cpu, curl_bytes = bare_read(args, base)
            floor = bytes_floor(args) if args.floor_seconds > 0 else None
            rounds.append((svc_cpu, svc_bytes, rss, curl_cpu, curl_bytes, floor, store))
    finally:
        source.kill()
    gib = 1 << 30
    minutes = args.streams * args.seconds / 60
    svc_per_gib = median([r[0] / (r[1] / gib) for r in rounds])
    curl_per_gib = median([r[3] / (r[4] / gib) for r in rounds])
    floors = [r[5] for r in rounds if r[5] is not None]
    floor = median(floors) if floors else None
    print(json.dumps({
        "streams": args.streams, "video_kbits": args.kbits, "seconds": args.seconds,
        "rounds": args.rounds, "source": banner,
        "service": {"cpu_s_per_gib": round(svc_per_gib, 2),
                    "cpu_s_per_stream_minute": round(median([r[0] for r in rounds]) / minutes, 4),
                    "rss_per_recorder_bytes": int(median([r[2] for r in rounds])),
                    "times_the_floor": round(svc_per_gib / floor, 2) if floor else None,
                    # Bytes sent to the store per byte read (each once in
                    # its object, plus the checkpoints), and store requests
                    # of every kind.
                    "store_bytes_per_byte_recorded": round(median([r[6][0] for r in rounds]), 3),
                    "store_requests_per_stream_minute": round(median([r[6][1] for r in rounds]), 2)},
        "bare_reader": {"cpu_s_per_gib": round(curl_per_gib, 2),
                        "cpu_s_per_stream_minute": round(median([r[3] for r in rounds]) / minutes, 4)},
        "bytes_floor": {"cpu_s_per_gib": floor},
    }))


if __name__ == "__main__":
    main()
