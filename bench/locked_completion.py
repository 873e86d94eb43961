#!/usr/bin/env python3
"""What a completion the store keeps locked costs the other held video of
its camera: N live test streams recorded with kept recordings in 10 s
segments through a proxy in front of the store; the proxy passes one
completion on to the store's gateway and kills the gateway a few
milliseconds later, while the gateway carries it out (it then answers every
completion of that upload "already in progress" for up to 10 minutes once
it is back). The gateway stays down --down seconds, so every camera holds
video in memory. Reported: how long after the gateway was back each camera
was caught up (no video held), which camera's completion was locked and
when its object was completed, whether every object was announced once,
decodes, and whether anything was left open.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README). Kills and restarts the store's gateway: run nothing
else against the store meanwhile. A kill that lands before the gateway
took the completion, or after it answered, locks nothing (the report says
so): run it again, or change --kill-after-ms.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import media_source  # noqa: E402
from harness import StoreProxy, decode_errors, request_json, store_gateway  # noqa: E402
from measure import parse_bench_args, recording_service  # noqa: E402


def gateway_pid():
    path = os.path.join(os.environ.get("STORE_DIR", "/tmp/stream-recorder-store"), "run",
                        "client.rgw.pid")
    with open(path) as f:
        return int(f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=3)
    parser.add_argument("--down", type=float, default=300, help="seconds the gateway is down")
    parser.add_argument("--settle", type=float, default=25, help="seconds recorded before and after")
    parser.add_argument("--kill-after-ms", type=float, default=4,
                        help="how long after the completion is passed on the gateway is killed")
    args = parse_bench_args(parser)

    media = media_source.start()
    proxy = StoreProxy()
    s3, bucket, backend, svc = recording_service(f"http://127.0.0.1:{media.server_address[1]}", 10)
    svc.env.update({"KEEP_RECORDING": "1", "SALVAGE_INTERVAL_SECONDS": "0",
                    "S3_ENDPOINT": proxy.url})
    svc.start()
    names = [f"cam-{n}" for n in range(args.streams)]
    for name in names:
        media.source.configs[name] = {"live": True}
        request_json(svc.port, "POST", "/record/start", {"stream": name})
    time.sleep(args.settle)

    # The next completion reaches the gateway, which dies while at it.
    pid = gateway_pid()
    killed = {}
    once = threading.Lock()

    def kill(path):
        if not once.acquire(blocking=False):
            return
        time.sleep(args.kill_after_ms / 1000)
        os.kill(pid, signal.SIGKILL)
        killed["path"] = path

    proxy.after_completion_sent = kill
    deadline = time.monotonic() + 60
    while not killed and time.monotonic() < deadline:
        time.sleep(0.05)
    proxy.after_completion_sent = None
    store_gateway("gateway-kill")  # its pid file; the process is gone already
    time.sleep(args.down)
    store_gateway("gateway-start")
    back = time.monotonic()

    caught_up = {}
    while len(caught_up) < len(names) and time.monotonic() < back + 900:
        _, body = request_json(svc.port, "GET", "/record/status")
        for item in json.loads(body)["recordings"]:
            if item["stream"] not in caught_up and item.get("state") == "recording":
                caught_up[item["stream"]] = round(time.monotonic() - back, 1)
        time.sleep(0.5)
    locked_key = killed.get("path", "").split("?", 1)[0].split("/", 2)[-1]
    locked_lines = [m for m in svc.messages() if "被对象存储锁定" in m]
    completed_after = None
    while time.monotonic() < back + 720:  # the store's lock ends within 10 minutes
        if any(o["Key"] == locked_key for page in s3.get_paginator("list_objects_v2").paginate(
                Bucket=bucket, Prefix=locked_key) for o in page.get("Contents", [])):
            completed_after = round(time.monotonic() - back, 1)
            break
        if not locked_lines:
            break
        time.sleep(2)

    for name in names:
        request_json(svc.port, "POST", "/record/stop", {"stream": name})
    svc.wait_for_log(r"录制线程退出", count=len(names), timeout=300)
    time.sleep(5)
    svc.stop()

    keys = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket)
            for o in page.get("Contents", []) if o["Key"].endswith(".mp4")]
    with backend.lock:
        announced = [json.loads(r["body"])["s3Key"] for r in backend.records
                     if r.get("status", 201) < 300]
    broken = [k for k in keys if decode_errors(s3.get_object(Bucket=bucket, Key=k)["Body"].read())]
    open_uploads = s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
    media.shutdown()
    backend.shutdown()
    print(json.dumps({
        "locked_key": locked_key if locked_lines else None,
        "locked_camera": locked_lines[0].split("]", 1)[0][1:] if locked_lines else None,
        "set_aside_lines": len(locked_lines),
        "caught_up_s": caught_up,
        "locked_object_completed_after_s": completed_after,
        "objects": len(keys),
        "decode_errors": len(broken),
        "announced_twice": len(announced) - len(set(announced)),
        "not_announced": len(set(keys) - set(announced)),
        "left_open": [u["Key"] for u in open_uploads],
    }))


if __name__ == "__main__":
    main()
