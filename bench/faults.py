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
nothing may be left open.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README). Kills and restarts the store's gateway: run nothing
else against the store meanwhile.
"""

import argparse
import json
import os
import sys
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
    args = parse_bench_args(parser)

    media = media_source.start()
    port = media.server_address[1]
    s3, bucket, backend, svc = recording_service(f"http://127.0.0.1:{port}", 10)
    svc.env.update({"KEEP_RECORDING": "1", "SALVAGE_INTERVAL_SECONDS": "0"})
    svc.start()
    names = [f"cam-{n}" for n in range(args.streams)]
    for name in names:
        media.source.configs[name] = {"live": True}
        request_json(svc.port, "POST", "/record/start", {"stream": name})
    time.sleep(args.settle)

    faults = []  # (what, wall start, wall end)
    began = time.time()
    for name in names:
        media.source.configs[name] = {"live": True, "absent": True}
    time.sleep(args.away)
    for name in names:
        media.source.configs[name] = {"live": True}
    faults.append((f"cameras away {args.away:g} s", began, time.time()))
    time.sleep(args.settle)

    began = time.time()
    media_source.stop(media)
    time.sleep(args.media_down)
    media = media_source.start(port, source=media.source)
    faults.append((f"media source down {args.media_down:g} s", began, time.time()))
    time.sleep(args.settle)

    for down in args.store_down:
        began = time.time()
        store_gateway("gateway-kill")
        time.sleep(down)
        store_gateway("gateway-start")
        faults.append((f"store down {down:g} s", began, time.time()))
        time.sleep(args.settle + 20)

    for name in names:
        request_json(svc.port, "POST", "/record/stop", {"stream": name})
    svc.wait_for_log(r"录制线程退出", count=len(names), timeout=300)
    time.sleep(2)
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
    }))


if __name__ == "__main__":
    main()
