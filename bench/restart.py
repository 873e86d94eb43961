#!/usr/bin/env python3
"""What an upgrade costs: N kept recordings (KEEP_RECORDING=1) of the camera
source (bench/camera_source.cpp), then SIGTERM, and a new process started as
soon as the old one exited, as `systemctl restart` does; the new process
resumes every recording from the bucket. Reports the drain (SIGTERM to exit),
the time the control API was away (SIGTERM to listening again), and per
camera:

- media gap: from the close of the last pull before the restart (the drain
  stores every byte of it) to the first byte of the first pull after it: the
  video no object holds. The real media server starts every pull with its
  keyframe cache (up to one keyframe interval back), which covers that much
  of the gap; this source does not, so the figure is the worst case;
- first new byte: from SIGTERM to that first byte.

Also checks that every object of the run is announced once and that nothing
is left open. Needs the local store (scripts/store.sh start) and its settings
exported as TEST_S3_* (see README).
"""

import argparse
import json
import os
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

from harness import request_json  # noqa: E402
from measure import parse_bench_args, recording_service, start_camera_source  # noqa: E402
import service  # noqa: E402


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=3)
    parser.add_argument("--kbits", type=int, default=2000, help="video bit rate per stream, kbit/s")
    parser.add_argument("--segment", type=int, default=10, help="SEGMENT_DURATION")
    parser.add_argument("--before", type=float, default=15, help="seconds recorded before the restart")
    parser.add_argument("--after", type=float, default=15, help="seconds recorded after it")
    args = parse_bench_args(parser)

    log = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False).name
    source, port, _ = start_camera_source(args.kbits, "--log", log)
    s3, bucket, backend, old = recording_service(f"http://127.0.0.1:{port}", args.segment)
    old.env.update({"KEEP_RECORDING": "1", "SALVAGE_INTERVAL_SECONDS": "0"})
    old.start()
    names = [f"cam-{n}" for n in range(args.streams)]
    for name in names:
        status, body = request_json(old.port, "POST", "/record/start", {"stream": name})
        if status != 200:
            sys.exit(f"start {name}: {status} {body!r}")
    time.sleep(args.before)

    sigterm = time.time()
    old.proc.send_signal(signal.SIGTERM)
    code = old.wait_exit(timeout=120)
    exited = time.time()
    new = service.Service(env=old.env, port=old.port).start()
    listening = time.time()
    new.wait_for_log(r"^\[cam-[0-9]+\] 恢复录制任务$", count=args.streams, timeout=120)
    time.sleep(args.after)
    for name in names:
        request_json(new.port, "POST", "/record/stop", {"stream": name})
    new.wait_for_log(r"录制线程退出", count=args.streams, timeout=120)
    new.wait_for_log(r"^\[cam-[0-9]+\] 创建数据库记录: ", count=1, timeout=60)
    time.sleep(1)

    # Every object announced once, nothing open. The bucket also holds the
    # standing orders and, until delivered, clip records: neither is a clip.
    def segment_keys():
        return {o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
                for o in page.get("Contents", [])
                if not o["Key"].startswith(("recordings/", "pending-records/"))}

    def announced_keys():
        with backend.lock:
            return [json.loads(r["body"])["s3Key"] for r in backend.records]

    keys = segment_keys()
    wait_until(lambda: keys <= set(announced_keys()), 60, "the clip records")
    announced = announced_keys()
    open_uploads = s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    new.stop()
    source.terminate()
    source.wait()
    backend.shutdown()

    with open(log) as f:
        pulls = [json.loads(line) for line in f if line.strip()]
    os.unlink(log)
    gaps, first_bytes = [], []
    for name in names:
        mine = sorted((p for p in pulls if p["name"] == name), key=lambda p: p["opened"])
        before = [p for p in mine if p["opened"] < sigterm]
        after = [p for p in mine if p["opened"] >= sigterm]
        if not before or not after:
            sys.exit(f"{name}: no pull on one side of the restart")
        gaps.append(after[0]["opened"] - before[-1]["closed"])
        first_bytes.append(after[0]["opened"] - sigterm)

    print(json.dumps({
        "streams": args.streams,
        "segment_s": args.segment,
        "drain_s": round(exited - sigterm, 2),
        "drain_exit_status": code,
        "control_api_away_s": round(listening - sigterm, 2),
        "media_gap_s_median": round(statistics.median(gaps), 2),
        "media_gap_s_max": round(max(gaps), 2),
        "sigterm_to_first_new_byte_s_median": round(statistics.median(first_bytes), 2),
        "sigterm_to_first_new_byte_s_max": round(max(first_bytes), 2),
        "objects": len(keys),
        "announced_twice": len(announced) - len(set(announced)),
        "not_announced": len(keys - set(announced)),
        "left_open": len(open_uploads),
    }))


if __name__ == "__main__":
    main()
