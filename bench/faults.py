#!/usr/bin/env python3
"""What faults around a kept recording (KEEP_RECORDING=1) cost in video: N
live test streams (one running stream per camera that every pull joins, its
timestamps going on across pulls, as the media server's) recorded in 10 s
segments while, one after another, every camera goes away for --away
seconds, the media source restarts (down --media-down seconds), and the
store's gateway is killed for each of --store-down seconds. Then every
object is read back: the video lost is each gap in the media timeline
between consecutive objects of a camera (a negative one is an overlap),
listed per fault; every object must decode and be announced once, and
nothing may be left open. Also reports, from the service's /metrics and
/proc, the most video held in memory for the store, the service's peak
resident memory, how long the held video took to reach the store once the
gateway was back, and the video given up for the budget (--spool-bytes).
A fault of 0 seconds is skipped.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README). Kills and restarts the store's gateway: run nothing
else against the store meanwhile.
"""

import argparse
import json
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import media_source  # noqa: E402
from harness import decode_errors, request_json, store_gateway, video_pts  # noqa: E402
from measure import parse_bench_args, recording_service  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=3)
    parser.add_argument("--away", type=float, default=5, help="seconds every camera is away")
    parser.add_argument("--media-down", type=float, default=3, help="seconds the media source is down")
    parser.add_argument("--store-down", type=float, nargs="*", default=[60],
                        help="seconds the store's gateway is down, one outage each")
    parser.add_argument("--settle", type=float, default=25, help="seconds recorded between faults")
    parser.add_argument("--spool-bytes", type=int, default=None, help="SPOOL_BYTES (default: the service's)")
    args = parse_bench_args(parser)

    media = media_source.start()
    port = media.server_address[1]
    s3, bucket, backend, svc = recording_service(f"http://127.0.0.1:{port}", 10)
    svc.env.update({"KEEP_RECORDING": "1", "SALVAGE_INTERVAL_SECONDS": "0"})
    if args.spool_bytes is not None:
        svc.env["SPOOL_BYTES"] = str(args.spool_bytes)
    svc.start()
    watch = Watch(svc)
    names = [f"cam-{n}" for n in range(args.streams)]
    for name in names:
        media.source.configs[name] = {"live": True}
        request_json(svc.port, "POST", "/record/start", {"stream": name})
    time.sleep(args.settle)

    faults = []  # (what, wall start, wall end)
    if args.away > 0:
        began = time.time()
        for name in names:
            media.source.configs[name] = {"live": True, "absent": True}
        time.sleep(args.away)
        for name in names:
            media.source.configs[name] = {"live": True}
        faults.append((f"cameras away {args.away:g} s", began, time.time()))
        time.sleep(args.settle)

    if args.media_down > 0:
        began = time.time()
        media_source.stop(media)
        time.sleep(args.media_down)
        media = media_source.start(port, source=media.source)
        faults.append((f"media source down {args.media_down:g} s", began, time.time()))
        time.sleep(args.settle)

    catch_up = []
    for down in args.store_down:
        began = time.time()
        store_gateway("gateway-kill")
        time.sleep(down)
        store_gateway("gateway-start")
        back = time.monotonic()
        faults.append((f"store down {down:g} s", began, time.time()))
        deadline = back + 600
        while watch.held() > 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        catch_up.append(round(time.monotonic() - back, 1))
        time.sleep(args.settle)

    for name in names:
        request_json(svc.port, "POST", "/record/stop", {"stream": name})
    svc.wait_for_log(r"录制线程退出", count=len(names), timeout=300)
    time.sleep(2)
    watch.stop()
    dropped_lines = [m for m in svc.messages() if "丢弃最早的暂存分段" in m]
    dropped = [(re.search(r"^\[([^]]+)\]", m).group(1), re.search(r"start=(\S+)", m).group(1),
                int(re.search(r"bytes=([0-9]+)", m).group(1))) for m in dropped_lines]
    svc.stop()

    keys = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
            for o in page.get("Contents", []) if not o["Key"].startswith("recordings/")]
    with backend.lock:
        records = [json.loads(r["body"]) for r in backend.records]
    announced = [r["s3Key"] for r in records]
    broken = []
    timelines = {}
    for key in announced:
        head = s3.head_object(Bucket=bucket, Key=key)
        stream = head["Metadata"].get("stream", "?")
        data = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        if decode_errors(data):
            broken.append(key)
        pts = video_pts(data)
        if pts:
            timelines.setdefault(stream, []).append((pts[0], pts[-1]))
    gaps = {}
    for stream, spans in timelines.items():
        spans.sort()
        gaps[stream] = [round(after[0] - before[1] - 0.04, 2)
                        for before, after in zip(spans, spans[1:])]
    open_uploads = s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    media.shutdown()
    backend.shutdown()
    print(json.dumps({
        "faults": [what for what, _, _ in faults],
        # Per camera, each gap over 0.1 s between consecutive objects, in
        # order: one per fault that cost video.
        "gaps_over_0_1_s": {s: [g for g in v if g > 0.1] for s, v in sorted(gaps.items())},
        "largest_overlap_s": min((g for v in gaps.values() for g in v), default=0),
        "objects": len(keys),
        "decode_errors": len(broken),
        "announced_twice": len(announced) - len(set(announced)),
        "not_announced": len(set(keys) - set(announced)),
        "left_open": len(open_uploads),
        "spool_bytes_most": watch.most_held,
        "service_rss_most_bytes": watch.most_rss,
        "catch_up_s": catch_up,
        "dropped_segments": len(dropped),
        "dropped_bytes": sum(b for _, _, b in dropped),
        "dropped_counter": watch.dropped,
        # Per camera, whether what was given up was its oldest held video first.
        "dropped_oldest_first": all(
            [s for c, s, _ in dropped if c == cam] == sorted(s for c, s, _ in dropped if c == cam)
            for cam in {c for c, _, _ in dropped}),
    }))


class Watch:
    """Samples the service's held video (/metrics) and resident memory
    (/proc) every 200 ms."""

    def __init__(self, svc):
        self.svc = svc
        self.most_held = 0
        self.most_rss = 0
        self.dropped = 0
        self._held = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def held(self):
        return self._held

    def _run(self):
        while not self._stop.wait(0.2):
            try:
                status, _, body = self.svc.request("GET", "/metrics")
                for line in body.decode().splitlines():
                    if line.startswith("recorder_spool_bytes "):
                        self._held = float(line.split()[1])
                        self.most_held = max(self.most_held, int(self._held))
                    elif line.startswith("recorder_spool_dropped_bytes_total "):
                        self.dropped = int(float(line.split()[1]))
                with open(f"/proc/{self.svc.proc.pid}/status") as f:
                    rss = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
                self.most_rss = max(self.most_rss, rss)
            except (OSError, StopIteration, ValueError):
                pass

    def stop(self):
        self._stop.set()
        self._thread.join()


if __name__ == "__main__":
    main()
