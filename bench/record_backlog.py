#!/usr/bin/env python3
"""Measures how fast a backlog of clip records waiting in the bucket is
delivered: --records records of this instance's lane are written to the
bucket first (as an earlier run that met a long backend outage leaves them),
then the service starts against a backend that answers each record after
--delay seconds; reports records delivered per second, the time to the last
one, and whether each was delivered exactly once.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import json
import os
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import backend as backend_server  # noqa: E402
from harness import ACCESS_KEY, SECRET_KEY, STORE_ENDPOINT, s3_client  # noqa: E402
import service  # noqa: E402
from measure import parse_bench_args  # noqa: E402

START_MS = 1797330000000


def pending_record(n, streams):
    """The key and body an earlier run keeps a record under (lane 0)."""
    ms = START_MS + n * 1000
    key = f"2026/12/15/{ms}.mp4"
    body = json.dumps({"cameraId": f"cam-{n % streams}", "durationSec": "1", "s3Bucket": "b",
                       "s3Key": key, "sizeBytes": str(n), "startAtMs": str(ms),
                       "stream": f"s{n % streams}"}, separators=(",", ":"))
    return f"pending-records/0/{ms:013d}/{key}.json", body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10_000)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--delay", type=float, default=0.01, help="backend answer time, seconds")
    parser.add_argument("--senders", type=int, default=8, help="CLIP_RECORD_SENDERS")
    parser.add_argument("--queue", type=int, default=10_000, help="CLIP_RECORD_QUEUE")
    args = parse_bench_args(parser)
    s3 = s3_client()
    bucket = "bench-" + uuid.uuid4().hex[:10]
    s3.create_bucket(Bucket=bucket)
    with ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda n: s3.put_object(Bucket=bucket, Key=pending_record(n, args.streams)[0],
                                              Body=pending_record(n, args.streams)[1].encode()),
                      range(args.records)))
    backend = backend_server.start()
    backend.config = {"delay": args.delay}
    began = time.monotonic()
    svc = service.Service(env={
        "S3_ENDPOINT": STORE_ENDPOINT, "S3_ACCESS_KEY": ACCESS_KEY, "S3_SECRET_KEY": SECRET_KEY,
        "S3_BUCKET": bucket, "NESTJS_BASE": f"http://127.0.0.1:{backend.server_address[1]}",
        "SALVAGE_INTERVAL_SECONDS": "0", "CLIP_RECORD_SENDERS": str(args.senders),
        "CLIP_RECORD_QUEUE": str(args.queue)}).start()
    while True:
        with backend.lock:
            got = len(backend.records)
        if got >= args.records:
            break
        if time.monotonic() - began > 600:
            break
        time.sleep(0.1)
    elapsed = time.monotonic() - began
    with backend.lock:
        keys = [json.loads(r["body"])["s3Key"] for r in backend.records]
        order = {}
        in_order = True
        for r in backend.records:
            body = json.loads(r["body"])
            last = order.get(body["cameraId"], -1)
            in_order = in_order and int(body["sizeBytes"]) > last
            order[body["cameraId"]] = int(body["sizeBytes"])
    _, _, metrics = svc.request("GET", "/metrics")
    store_ms = {}
    for line in metrics.decode().splitlines():
        for op in ("GetObject", "DeleteObject", "ListObjectsV2"):
            for part in ("sum", "count"):
                if line.startswith(f'recorder_store_request_duration_seconds_{part}{{operation="{op}"}}'):
                    store_ms.setdefault(op, {})[part] = float(line.split()[-1])
    svc.stop()
    backend.shutdown()
    print(json.dumps({"records": args.records, "backend_delay_s": args.delay,
                      "senders": args.senders, "queue": args.queue,
                      "seconds_to_last": round(elapsed, 1),
                      "delivered_per_s": round(len(keys) / elapsed, 1),
                      "each_once": len(keys) == len(set(keys)) == args.records,
                      "each_stream_in_order": in_order,
                      "floor_s": round(args.records * args.delay / args.senders, 1),
                      "store_ms_per_call": {op: round(1000 * v["sum"] / v["count"], 1)
                                            for op, v in store_ms.items() if v.get("count")}}))


if __name__ == "__main__":
    main()
