#!/usr/bin/env python3
"""A day's catalogue: how long /record/catalogue (or, with --route playlist,
/record/playlist.m3u8, made from the same entries) takes for the last 24 hours
of one stream recorded in 10 s segments (8,640 entries, the last hour still
under way), against the local gateway with Nagle off (tcp_nodelay=1) and
with a second gateway on the same store with Nagle on, a gateway's default
(scripts/store.sh nagle-gateway-start). For each: the first answer ever
(no hour index written yet: every entry read, the closed hours' indexes
written), the first answer of a process started afterwards (indexes, and
the open hours' entries one by one) and the next answer of that process
(from memory, the listings alone).

  python3 bench/catalogue_day.py [--entries 8640] [--segment 10] [--runs 3]
                                 [--route catalogue|playlist]

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

from harness import ACCESS_KEY, SECRET_KEY, STORE_ENDPOINT, empty_bucket, s3_client  # noqa: E402
from measure import parse_bench_args  # noqa: E402
import service  # noqa: E402

STREAM = "day"


def rfc3339(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{int(ms) % 1000:03d}Z"


def entry(bucket, start_ms, segment):
    """An entry as the recorder writes one of a segment of `segment` seconds
    from the media server: video at 90 kHz with a keyframe every 2 s, and
    audio."""
    key = time.strftime("%Y/%m/%d/", time.gmtime(start_ms / 1000)) + f"{start_ms:013d}.mp4"
    first = start_ms - 1200
    v0, a0 = first * 90, first * 48
    frames = segment * 25
    return key, {
        "cameraId": STREAM, "durationSec": segment, "format": "mp4",
        "notes": "bench", "s3Bucket": bucket, "s3Key": key, "sizeBytes": str(segment * 250_000),
        "startAt": rfc3339(start_ms), "trigger": "schedule", "stream": STREAM, "startAtMs": start_ms,
        "media": {
            "known": True, "firstFrameAt": rfc3339(first), "firstFrameAtMs": first,
            "mediaDurationMs": segment * 1000 + 1200, "initBytes": 1183,
            "initDigest": "6f1d2c3b4a596877",
            "tracks": [
                {"id": 1, "kind": "video", "codec": "avc1", "timescale": 90000, "firstDecode": v0,
                 "lastDecode": v0 + (frames + 29) * 3600, "end": v0 + (frames + 30) * 3600},
                {"id": 2, "kind": "audio", "codec": "mp4a", "timescale": 48000, "firstDecode": a0,
                 "lastDecode": a0 + (segment + 1) * 48000 - 1024, "end": a0 + (segment + 1) * 48000}],
            "keyframes": [[v0 + k * 180_000, 1183 + k * 500_000] for k in range(segment // 2 + 1)],
            "jumps": [], "absences": []},
    }


def write_day(s3, bucket, end_ms, count, segment):
    start = end_ms - count * segment * 1000

    def put(i):
        key, body = entry(bucket, start + i * segment * 1000, segment)
        ms = key.rsplit("/", 1)[1].split(".")[0]
        s3.put_object(Bucket=bucket, Key=f"catalogue/{STREAM}/{ms}.json",
                      Body=json.dumps(body, ensure_ascii=False).encode(), ContentType="application/json")

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        list(pool.map(put, range(count)))
    return start


def timed_answer(svc, start_ms, end_ms, route):
    """How long the route took, how many objects it named, its size."""
    if route == "playlist":
        query = urllib.parse.urlencode({"stream": STREAM, "start": rfc3339(start_ms),
                                        "end": rfc3339(end_ms)})
        path = f"/record/playlist.m3u8?{query}"
    else:
        query = urllib.parse.urlencode({"stream": STREAM, "from": rfc3339(start_ms),
                                        "to": rfc3339(end_ms)})
        path = f"/record/catalogue?{query}"
    began = time.monotonic()
    status, _, body = svc.request("GET", path)
    took = time.monotonic() - began
    if status != 200:
        sys.exit(f"{route} answered {status}: {body[:200]!r}")
    if route == "playlist":
        named = {line for line in body.decode().splitlines() if line and not line.startswith("#")}
        return took, len(named), len(body)
    answer = json.loads(body)
    return took, len(answer["segments"]), len(body)


def serve(endpoint, bucket, segment):
    svc = service.Service(env={
        "ZLM_BASE": "http://127.0.0.1:9", "S3_ENDPOINT": endpoint, "S3_ACCESS_KEY": ACCESS_KEY,
        "S3_SECRET_KEY": SECRET_KEY, "S3_BUCKET": bucket, "NESTJS_BASE": "http://127.0.0.1:9",
        "SEGMENT_DURATION": str(segment), "SALVAGE_INTERVAL_SECONDS": "0"})
    svc.start()
    return svc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=8640)
    parser.add_argument("--segment", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--route", choices=("catalogue", "playlist"), default="catalogue")
    args = parse_bench_args(parser)
    nagle = subprocess.run(["bash", os.path.join(HERE, "..", "scripts", "store.sh"), "nagle-gateway-start"],
                           check=True, capture_output=True, text=True).stdout.strip()
    s3 = s3_client()
    print(f"/record/{args.route}: {args.entries} entries of {args.segment} s segments, the last 24 h up to now; "
          f"{args.runs} runs each (median, then each)")
    for name, endpoint in (("Nagle off", STORE_ENDPOINT), ("Nagle on", nagle)):
        figures = {"first answer, no index yet": [], "fresh process, indexes written": [],
                   "same process again": []}
        for _ in range(args.runs):
            bucket = "bench-" + uuid.uuid4().hex[:10]
            s3.create_bucket(Bucket=bucket)
            try:
                end = int(time.time() * 1000)
                start = write_day(s3, bucket, end, args.entries, args.segment)
                for label, again in (("first answer, no index yet", False),
                                     ("fresh process, indexes written", True)):
                    svc = serve(endpoint, bucket, args.segment)
                    try:
                        took, n, size = timed_answer(svc, start, end, args.route)
                        figures[label].append(took)
                        if again:
                            took, n, size = timed_answer(svc, start, end, args.route)
                            figures["same process again"].append(took)
                    finally:
                        svc.stop()
                    if n != args.entries:
                        sys.exit(f"{n} entries answered, {args.entries} written")
            finally:
                empty_bucket(s3, bucket)
        print(f"{name} ({endpoint}), answer {size / 1e6:.1f} MB:")
        for label, values in figures.items():
            print(f"  {label:34s} {statistics.median(values):6.2f} s  "
                  + " ".join(f"{v:.2f}" for v in values))


if __name__ == "__main__":
    main()
