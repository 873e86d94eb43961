#!/usr/bin/env python3
"""Measures clip record delivery against a backend that answers each record
after --delay seconds: N live test streams in short segments offer about
N / SEGMENT_DURATION records a second; the benchmark reports the records the
backend accepted per second and the queue (in memory and in the bucket) every
few seconds, for each delay given.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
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
import service  # noqa: E402
from measure import metric, parse_bench_args  # noqa: E402


def run(args, delay, media, backend):
    s3 = s3_client()
    bucket = "bench-" + uuid.uuid4().hex[:10]
    s3.create_bucket(Bucket=bucket)
    with backend.lock:
        backend.config = {"delay": delay}
        backend.records.clear()
    svc = service.Service(env={
        "ZLM_BASE": f"http://127.0.0.1:{media.server_address[1]}",
        "S3_ENDPOINT": STORE_ENDPOINT, "S3_ACCESS_KEY": ACCESS_KEY, "S3_SECRET_KEY": SECRET_KEY,
        "S3_BUCKET": bucket, "NESTJS_BASE": f"http://127.0.0.1:{backend.server_address[1]}",
        "SEGMENT_DURATION": str(args.segment), "CLIP_RECORD_SENDERS": str(args.senders)}).start()
    names = [f"delivery-{n}" for n in range(args.streams)]
    for name in names:
        with media.source.lock:
            media.source.configs[name] = {"live": True}
        request_json(svc.port, "POST", "/record/start", {"stream": name})
    began = time.monotonic()
    samples = []
    while time.monotonic() - began < args.seconds:
        time.sleep(5)
        with backend.lock:
            accepted = sum(1 for r in backend.records if r["status"] < 300)
        samples.append({"t": round(time.monotonic() - began), "delivered": accepted,
                        "queued": int(metric(svc, "recorder_clip_records_queued")),
                        "in_store": int(metric(svc, "recorder_clip_records_pending_in_store"))})
    for name in names:
        request_json(svc.port, "POST", "/record/stop", {"stream": name})
    completed = sum(1 for m in svc.messages() if " 完成 ✓" in m)
    svc.stop()
    elapsed = samples[-1]["t"]
    return {"backend_delay_s": delay, "senders": args.senders, "streams": args.streams,
            "offered_per_s": round(completed / elapsed, 2),
            "delivered_per_s": round(samples[-1]["delivered"] / elapsed, 2),
            "queue_over_time": samples}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delays", default="0.1,0.5,2")
    parser.add_argument("--streams", type=int, default=20)
    parser.add_argument("--segment", type=int, default=2, help="SEGMENT_DURATION")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--senders", type=int, default=8, help="CLIP_RECORD_SENDERS")
    args = parse_bench_args(parser)
    media = media_source.start()
    backend = backend_server.start()
    for delay in (float(d) for d in args.delays.split(",")):
        print(json.dumps(run(args, delay, media, backend)), flush=True)
    media.shutdown()
    backend.shutdown()


if __name__ == "__main__":
    main()
