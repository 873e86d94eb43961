#!/usr/bin/env python3
"""What a kill -9 costs a recording: one camera of the live test source
recorded in long segments (300 s by default) with the default checkpoints
(or --checkpoint), killed (SIGKILL) at a random instant --from to --to
seconds into its segment, --kills times. Each kill is followed at once by a
restart that records on and salvages the killed upload. For each kill,
the video lost is the time from the last byte the salvaged object holds
having been sent by the source to the kill (the time the process is down
aside); every salvaged object must be a prefix of what its pull sent,
decode up to its last whole fragment (a cut inside one is a valid end),
and be announced once.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import media_source  # noqa: E402
import service  # noqa: E402
from harness import decode_errors, request_json  # noqa: E402
from measure import parse_bench_args, recording_service  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=5)
    parser.add_argument("--segment", type=int, default=300)
    parser.add_argument("--from", dest="earliest", type=float, default=10)
    parser.add_argument("--to", dest="latest", type=float, default=120)
    parser.add_argument("--checkpoint", type=int, default=None,
                        help="CHECKPOINT_SECONDS (default: the service's)")
    args = parse_bench_args(parser)

    media = media_source.start()
    name = "cam-kill"
    media.source.configs[name] = {"live": True}
    s3, bucket, backend, first = recording_service(f"http://127.0.0.1:{media.server_address[1]}",
                                                   args.segment)
    env = dict(first.env, SALVAGE_AFTER_SECONDS="1", SALVAGE_INTERVAL_SECONDS="2")
    del env["HTTP_PORT"]  # each run its own
    if args.checkpoint is not None:
        env["CHECKPOINT_SECONDS"] = str(args.checkpoint)

    losses, rates, problems = [], [], []
    svc = service.Service(env=env).start()
    request_json(svc.port, "POST", "/record/start", {"stream": name})
    for _ in range(args.kills):
        svc.wait_for_log(rf"^\[{name}\] 开始分段 #1 ", timeout=30)
        key = [m for m in svc.messages() if m.startswith(f"[{name}] 开始分段 #1 ")][0].split(
            f"s3://{bucket}/", 1)[1]
        time.sleep(random.uniform(args.earliest, args.latest))
        killed_at = time.monotonic()
        svc.stop()  # SIGKILL
        with media.source.lock:
            pull = [p for p in media.source.pulls if p["name"] == name][-1]
            sent, writes = bytes(pull["sent"]), list(pull["writes"])
        svc = service.Service(env=env).start()
        request_json(svc.port, "POST", "/record/start", {"stream": name})
        svc.wait_for_log(rf"^\[{name}\] 补救未完成的上传: s3://{bucket}/{key} ", timeout=60)
        data = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        if data != sent[:len(data)]:
            problems.append(f"{key}: not a prefix of its pull")
        # A cut inside a fragment is a valid end: everything up to the last
        # whole fragment must decode without an error.
        whole, _ = media_source.boxes(data)
        while whole and whole[-1][0] != "mdat":
            whole.pop()
        if decode_errors(b"".join(box for _, box in whole)):
            problems.append(f"{key}: its whole fragments do not decode")
        last = max(t for t, n in writes if n <= len(data))
        losses.append(round(killed_at - last, 2))
        rates.append(len(sent) * 8 / 1e6 / max(1e-3, writes[-1][0] - writes[0][0]))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with backend.lock:
                mine = [r for r in backend.records if json.loads(r["body"])["s3Key"] == key]
            if mine:
                break
            time.sleep(0.2)
        time.sleep(1)
        with backend.lock:
            mine = [r for r in backend.records if json.loads(r["body"])["s3Key"] == key]
        if len(mine) != 1:
            problems.append(f"{key}: announced {len(mine)} times")
    svc.stop()
    media.shutdown()
    backend.shutdown()
    print(json.dumps({
        "segment_s": args.segment,
        "checkpoint_s": args.checkpoint,
        "mbit_per_s": round(sum(rates) / len(rates), 2),
        "lost_s": losses,
        "lost_most_s": max(losses),
        "problems": problems,
    }))


if __name__ == "__main__":
    main()
