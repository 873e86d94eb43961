#!/usr/bin/env python3
"""Records N live test streams with the release binary and reports what it
costs: the service's CPU seconds per GiB recorded, and its resident memory per
recorder (peak above idle, divided by N).

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README). The streams are the test source's looped clip in real
time (about 1.5 Mbit/s each) unless --rate sets bytes per second per stream.
With the defaults each recorder fills one whole part buffer before the end,
so the memory figure includes a full part per recorder.
"""

import argparse
import json
import os
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import backend as backend_server  # noqa: E402
import media_source  # noqa: E402
from harness import ACCESS_KEY, SECRET_KEY, STORE_ENDPOINT, request_json, s3_client  # noqa: E402
from service import Service  # noqa: E402
from measure import parse_bench_args, proc_stat  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=40, help="recording time before the stop")
    parser.add_argument("--segment", type=int, default=30, help="SEGMENT_DURATION")
    parser.add_argument("--chunk", type=int, default=5 << 20, help="CHUNK_SIZE")
    parser.add_argument("--rate", type=int, default=0, help="bytes/s per stream (0: real time)")
    args = parse_bench_args(parser)

    s3 = s3_client()
    bucket = "bench-" + uuid.uuid4().hex[:10]
    s3.create_bucket(Bucket=bucket)
    media = media_source.start()
    backend = backend_server.start()
    names = [f"bench-{i}" for i in range(args.streams)]
    if args.rate:
        for name in names:
            with media.source.lock:
                media.source.configs[name] = {"rate": args.rate}

    svc = Service(env={
        "ZLM_BASE": f"http://127.0.0.1:{media.server_address[1]}",
        "S3_ENDPOINT": STORE_ENDPOINT, "S3_ACCESS_KEY": ACCESS_KEY, "S3_SECRET_KEY": SECRET_KEY,
        "S3_BUCKET": bucket, "NESTJS_BASE": f"http://127.0.0.1:{backend.server_address[1]}",
        "SEGMENT_DURATION": str(args.segment), "CHUNK_SIZE": str(args.chunk)}).start()
    # One short recording first, so that what the process sets up once (name
    # resolution, TLS and HTTP libraries, malloc arenas) is not counted
    # against the recorders measured.
    with media.source.lock:
        media.source.configs["warm-up"] = {"endAfterBytes": 10_000}
    request_json(svc.port, "POST", "/record/start", {"stream": "warm-up"})
    svc.wait_for_log(r"^\[warm-up\] 录制线程退出")
    time.sleep(0.5)
    cpu0, idle_rss = proc_stat(svc.proc.pid)

    for name in names:
        status, body = request_json(svc.port, "POST", "/record/start", {"stream": name, "cameraId": name})
        assert status == 200, body
    peak = idle_rss
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        peak = max(peak, proc_stat(svc.proc.pid)[1])
        time.sleep(0.2)
    for name in names:
        request_json(svc.port, "POST", "/record/stop", {"stream": name})
    while json.loads(request_json(svc.port, "GET", "/record/status")[1])["recordings"]:
        peak = max(peak, proc_stat(svc.proc.pid)[1])
        time.sleep(0.2)
    cpu1, _ = proc_stat(svc.proc.pid)
    # Clip records are posted by their own thread: let every one arrive.
    done = sum(1 for m in svc.messages() if m.startswith("[bench-") and "完成 ✓" in m)
    svc.wait_for_log(r"^\[bench-\d+\] 创建数据库记录: ", count=done, timeout=120)
    svc.stop()

    with backend.lock:
        recorded = sum(int(json.loads(r["body"])["sizeBytes"]) for r in backend.records
                       if json.loads(r["body"])["cameraId"] in names)
    cpu = cpu1 - cpu0
    result = {
        "streams": args.streams,
        "seconds": args.seconds,
        "chunk_size": args.chunk,
        "recorded_bytes": recorded,
        "cpu_seconds": round(cpu, 3),
        "cpu_seconds_per_gib": round(cpu / (recorded / (1 << 30)), 2) if recorded else None,
        "idle_rss_bytes": idle_rss,
        "peak_rss_bytes": peak,
        "rss_per_recorder_bytes": (peak - idle_rss) // args.streams,
        "rss_per_recorder_over_chunk": round((peak - idle_rss) / args.streams / args.chunk, 3),
    }
    print(json.dumps(result))
    media.shutdown()
    backend.shutdown()


if __name__ == "__main__":
    main()
