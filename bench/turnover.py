#!/usr/bin/env python3
"""Measures segment turnover over many consecutive segments of one live test
stream (which replays from its last keyframe on every new pull, as the media
server does), against the real store and a capturing backend that answers at
once or after --backend-delay seconds, with the store answering at once,
taking --part-delay seconds per part, or holding one completion
--hold-seam segment lengths (through the tests' fault proxy):

- pull gap: from the source noticing the close of one segment's pull to the
  first byte of the next one's (the source notices a close only at its next
  write, up to one frame later, so values at or below zero mean "at once");
- media gap: from the last video frame of one stored object to the first of
  the next; negative values are the overlap, positive ones video lost.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import json
import os
import statistics
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import backend as backend_server  # noqa: E402
import media_source  # noqa: E402
from harness import (ACCESS_KEY, SECRET_KEY, STORE_ENDPOINT, StoreProxy,  # noqa: E402
                     request_json, s3_client, video_pts)
import service  # noqa: E402
from measure import parse_bench_args  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turnovers", type=int, default=20)
    parser.add_argument("--segment", type=int, default=1, help="SEGMENT_DURATION")
    parser.add_argument("--backend-delay", type=float, default=0)
    parser.add_argument("--part-delay", type=float, default=0, help="seconds the store takes per part")
    parser.add_argument("--hold-seam", type=float, default=0,
                        help="hold the third completion this many segment lengths")
    args = parse_bench_args(parser)

    s3 = s3_client()
    bucket = "bench-" + uuid.uuid4().hex[:10]
    s3.create_bucket(Bucket=bucket)
    media = media_source.start()
    backend = backend_server.start()
    with backend.lock:
        backend.config = {"delay": args.backend_delay} if args.backend_delay else {}
    endpoint = STORE_ENDPOINT
    if args.part_delay or args.hold_seam:
        proxy = StoreProxy()
        proxy.delay["part"] = args.part_delay
        proxy.hold_completions = [0, 0, args.hold_seam * args.segment]
        endpoint = proxy.url
    svc = service.Service(env={
        "ZLM_BASE": f"http://127.0.0.1:{media.server_address[1]}",
        "S3_ENDPOINT": endpoint, "S3_ACCESS_KEY": ACCESS_KEY, "S3_SECRET_KEY": SECRET_KEY,
        "S3_BUCKET": bucket, "NESTJS_BASE": f"http://127.0.0.1:{backend.server_address[1]}",
        "SEGMENT_DURATION": str(args.segment)}).start()
    name = "turnover"
    with media.source.lock:
        media.source.configs[name] = {"live": True}
    request_json(svc.port, "POST", "/record/start", {"stream": name})
    svc.wait_for_log(rf"^\[{name}\] 分段 #{args.turnovers + 1} 完成", timeout=args.turnovers * (args.segment + 10) + 30)
    request_json(svc.port, "POST", "/record/stop", {"stream": name})
    svc.wait_for_log(rf"^\[{name}\] 录制线程退出", timeout=60)
    time.sleep(0.5)
    with media.source.lock:
        pulls = [dict(p) for p in media.source.pulls if p["name"] == name]
    # The objects in the order they were recorded (a key is its segment's
    # start); a segment that got no data before its time was up (on a cold
    # store, opening the first upload can take seconds) left none.
    keys = sorted((o["Key"] for o in s3.list_objects_v2(Bucket=bucket).get("Contents", [])),
                  key=lambda k: int(k.rsplit("/", 1)[1].split(".")[0]))[:args.turnovers + 1]
    svc.stop()
    gaps = [(b["first_byte"] - a["closed"]) * 1000 for a, b in zip(pulls, pulls[1:])
            if a["closed"] is not None and b["first_byte"] is not None][:args.turnovers]
    frames = [video_pts(s3.get_object(Bucket=bucket, Key=k)["Body"].read()) for k in keys]
    media_gaps = [after[0] - before[-1] - 0.04 for before, after in zip(frames, frames[1:])
                  if before and after]
    print(json.dumps({
        "turnovers": len(gaps),
        "backend_delay_s": args.backend_delay,
        "part_delay_s": args.part_delay,
        "hold_seam_segments": args.hold_seam,
        "pull_gap_ms_median": round(statistics.median(gaps), 1),
        "pull_gap_ms_max": round(max(gaps), 1),
        "media_gap_s_median": round(statistics.median(media_gaps), 2),
        "media_gap_s_max": round(max(media_gaps), 2),
    }))
    media.shutdown()
    backend.shutdown()


if __name__ == "__main__":
    main()
