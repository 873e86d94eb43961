#!/usr/bin/env python3
"""Many streams on one instance: N concurrent recordings from
bench/camera_source.cpp (one fragment per frame per track, at a low camera
rate) into the local store, for a while. Meanwhile `/record/status` is asked
every 100 ms and timed, the service's CPU, resident memory, threads and
descriptors are sampled, and every announced object is checked against the
source: its size equals the clip record's; where the service closed the pull
with nothing unread (a FIN), it holds exactly the bytes the service's kernel
acknowledged; otherwise it holds every byte its pull was handed at least half
a second before the service closed it and no byte more than the pull was
sent; one object in --content-every is compared byte for byte with what the
source sent. Checked objects are deleted, so the in-memory
store holds only segments under way. At the end every pull must have its
object, every object its record, and no upload may be left open.

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README). Prints one JSON line; exits 1 when a check failed.
"""

import argparse
import collections
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

import camera_source  # noqa: E402
from harness import empty_bucket, request_json  # noqa: E402
from measure import clip_path, metric, parse_bench_args, proc_stat, recording_service, start_camera_source  # noqa: E402


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pull_log(path):
    """Ended pulls by stream, in the order they were opened."""
    pulls = collections.defaultdict(list)
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.endswith("\n"):
                    entry = json.loads(line)
                    pulls[entry["name"]].append(entry)
    for entries in pulls.values():
        entries.sort(key=lambda e: e["opened"])
    return pulls


def key_ms(key):
    return int(key.rsplit("/", 1)[1].removesuffix(".mp4"))


class Checker:
    """Checks announced objects against the source's pulls, then deletes them."""

    def __init__(self, args, s3, bucket, backend, header, frags):
        self.args, self.s3, self.bucket, self.backend = args, s3, bucket, backend
        self.header, self.frags = header, frags
        self.loop = camera_source.Loop(frags)
        self.records = collections.defaultdict(list)  # stream -> records seen, by key
        self.seen = 0
        self.sizes = {}  # key -> stored bytes
        self.failures = []
        self.content_checked = 0
        self.stopped = {}  # stream -> when its stop was asked for
        self.unused_at_stop = 0
        self.clean_closes = 0  # objects whose pull the service closed with nothing unread

    def take_records(self):
        with self.backend.lock:
            fresh = self.backend.records[self.seen:]
            self.seen = len(self.backend.records)
        new = []
        for record in fresh:
            body = json.loads(record["body"])
            key = body["s3Key"]
            if key in self.sizes or any(r["s3Key"] == key for r in self.records[body["cameraId"]]):
                self.failures.append(f"{key}: announced twice")
                continue
            self.records[body["cameraId"]].append(body)
            new.append(body)
        return new

    def check_sizes(self, body):
        key = body["s3Key"]
        try:
            head = self.s3.head_object(Bucket=self.bucket, Key=key)
        except Exception as e:
            self.failures.append(f"{key}: announced but not readable: {e}")
            return
        stored = head["ContentLength"]
        if stored != int(body["sizeBytes"]):
            self.failures.append(f"{key}: record says {body['sizeBytes']} bytes, object holds {stored}")
        self.sizes[key] = stored

    def expected(self, pull, length):
        out, index = bytearray(self.header), pull["start"]
        while len(out) < length:
            out += self.loop.frame(index)
            index += 1
        return bytes(out[:length])

    def check_against_pulls(self, pulls, final):
        """Matches each stream's records, by key, to its ended pulls, in order."""
        matched = 0
        if final:
            # A pull sent at a seam whose next segment a stop then forestalled
            # ends with no object: the recording was over.
            for name, ended in pulls.items():
                extra = ended[len(self.records.get(name, [])):]
                for pull in extra:
                    if pull["closed"] < self.stopped.get(name, float("inf")) or pull is not ended[-1]:
                        self.failures.append(f"a pull of {name} opened at {pull['opened']:.3f} "
                                             f"has no object ({pull['sent']} bytes sent)")
                    else:
                        self.unused_at_stop += 1
        for name, records in self.records.items():
            records.sort(key=lambda r: key_ms(r["s3Key"]))
            ended = pulls.get(name, [])
            for n, body in enumerate(records):
                if body.get("_checked"):
                    matched += 1
                    continue
                if n >= len(ended):
                    if final:
                        self.failures.append(f"{body['s3Key']}: no ended pull of {name} for it")
                    break
                pull, key = ended[n], body["s3Key"]
                stored = self.sizes.get(key)
                if stored is None:
                    break
                payload = pull["sent"] - pull["head"]
                wired = pull["by_wire"] - pull["head"]
                # A pull the service closed with nothing unread in its socket
                # (a FIN, not a reset) was read to the last byte its kernel
                # acknowledged: all of it must be stored, no tolerance.
                exact = pull.get("acked", -1) >= 0 and not pull.get("reset") and not pull.get("cut")
                if exact:
                    self.clean_closes += 1
                if exact and stored != pull["acked"] - pull["head"]:
                    self.failures.append(f"{key}: closed cleanly after {pull['acked'] - pull['head']} "
                                         f"bytes reached it, {stored} stored")
                elif stored > payload:
                    self.failures.append(f"{key}: {stored} bytes stored, its pull was sent {payload}")
                elif stored < wired:
                    # When the first byte not stored was handed to the kernel,
                    # before the source saw the pull closed.
                    first = min((t for t, n in pull.get("tail", []) if n - pull["head"] > stored),
                                default=None)
                    before = (f", {pull['closed'] - first:.2f} s before the close, loop lag "
                              f"{pull.get('loop_lag', 0):.2f} s") if first else ""
                    self.failures.append(f"{key}: {wired - stored} bytes that reached the service "
                                         f"were dropped ({payload} sent, {stored} stored{before})")
                if matched % self.args.content_every == 0:
                    data = self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
                    if data != self.expected(pull, len(data)):
                        self.failures.append(f"{key}: bytes differ from what its pull sent")
                    self.content_checked += 1
                self.s3.delete_object(Bucket=self.bucket, Key=key)
                body["_checked"] = True
                matched += 1
        return matched

    def round(self, pulls, final=False):
        for body in self.take_records():
            self.check_sizes(body)
        return self.check_against_pulls(pulls, final)


PROBE = r"""
import http.client, sys, time
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
while sys.stdin.readline():
    began = time.perf_counter()
    try:
        conn.request("GET", "/record/status")
        resp = conn.getresponse()
        body = resp.read()
    except (OSError, http.client.HTTPException):
        conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
        print("error", flush=True)
        continue
    took = time.perf_counter() - began
    began = time.perf_counter()
    conn.request("GET", "/health")
    conn.getresponse().read()
    print(took, body.count(b'"stream"'), time.perf_counter() - began, flush=True)
"""


class StatusProbe(threading.Thread):
    """Times GET /record/status (and /health, for comparison) every 100 ms
    on one kept-alive connection,
    from a process of its own, so that the benchmark's own work does not
    show in the figures."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.proc = subprocess.Popen([sys.executable, "-c", PROBE, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.times, self.health, self.running, self.errors = [], [], [], 0
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.wait(0.1):
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline().split()
            if answer[0] == "error":
                self.errors += 1
                continue
            self.times.append(float(answer[0]))
            self.running.append(int(answer[1]))
            self.health.append(float(answer[2]))
        self.proc.stdin.close()
        self.proc.wait()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else None


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--kbits", type=int, default=256, help="video bit rate per stream, kbit/s")
    parser.add_argument("--seconds", type=float, default=300, help="time all streams record together")
    parser.add_argument("--segment", type=int, default=60, help="SEGMENT_DURATION")
    parser.add_argument("--ramp", type=float, default=None,
                        help="seconds over which the streams are started (default: one segment)")
    parser.add_argument("--content-every", type=int, default=20,
                        help="compare every n-th object byte for byte")
    args = parse_bench_args(parser)
    raise_open_files()

    log = os.path.join(tempfile.mkdtemp(prefix="many-streams-"), "pulls.jsonl")
    source, port, banner = start_camera_source(args.kbits, "--log", log)
    base = f"http://127.0.0.1:{port}"
    header, frags = camera_source.fragments(clip_path(args.kbits))

    s3, bucket, backend, svc = recording_service(base, args.segment)
    checker = Checker(args, s3, bucket, backend, header, frags)
    report = {"streams": args.streams, "video_kbits": args.kbits, "seconds": args.seconds,
              "segment": args.segment, "ramp": args.ramp, "source": banner}
    try:
        svc.start()
        pid = svc.proc.pid
        idle_cpu, idle_rss = proc_stat(pid)
        report["idle"] = {"rss_bytes": idle_rss, "threads": threads(pid), "fds": open_descriptors(pid)}

        # Started over one segment length, as cameras come online, so that
        # seams are spread over the minute as in the field; all at once,
        # every seam of every stream would meet (see --ramp 0).
        began = time.monotonic()
        ramp = args.segment if args.ramp is None else args.ramp
        report["ramp"] = ramp
        refused = []
        for n in range(args.streams):
            time.sleep(max(0.0, began + ramp * n / args.streams - time.monotonic()))
            status, body = request_json(svc.port, "POST", "/record/start",
                                        {"stream": f"cam-{n}", "cameraId": f"cam-{n}"})
            if status != 200:
                refused.append((n, status, body.decode(errors="replace")))
        report["start_all_s"] = round(time.monotonic() - began, 2)
        if refused:
            checker.failures.append(f"{len(refused)} starts refused, first: {refused[0]}")

        probe = StatusProbe(svc.port)
        probe.start()
        cpu0, _ = proc_stat(pid)
        bytes0 = metric(svc, "recorder_pull_bytes_total")
        peak = {"rss": 0, "threads": 0, "fds": 0}
        deadline = time.monotonic() + args.seconds
        next_check = time.monotonic() + 15
        while time.monotonic() < deadline:
            time.sleep(1)
            _, rss = proc_stat(pid)
            peak = {"rss": max(peak["rss"], rss), "threads": max(peak["threads"], threads(pid)),
                    "fds": max(peak["fds"], open_descriptors(pid))}
            if time.monotonic() >= next_check:
                checker.round(pull_log(log))
                next_check = time.monotonic() + 15
        cpu1, _ = proc_stat(pid)
        pulled = metric(svc, "recorder_pull_bytes_total") - bytes0
        probe.stop_flag.set()
        probe.join()

        for n in range(args.streams):
            checker.stopped[f"cam-{n}"] = time.time()
            request_json(svc.port, "POST", "/record/stop", {"stream": f"cam-{n}"})
        svc.wait_for_log(r"录制线程退出", count=args.streams, timeout=300)
        completed = sum(1 for m in svc.messages() if " 完成 ✓" in m)
        wait_until = time.monotonic() + 120
        while time.monotonic() < wait_until:
            with backend.lock:
                if len(backend.records) >= completed:
                    break
            time.sleep(1)
        time.sleep(2)  # the source logs the last pulls' ends
        matched = checker.round(pull_log(log), final=True)

        pulls = pull_log(log)
        pull_count = sum(len(v) for v in pulls.values())
        if matched + checker.unused_at_stop != pull_count:
            checker.failures.append(f"{pull_count} pulls ended, {matched} of them matched to an object")
        leftover = s3.list_objects_v2(Bucket=bucket).get("KeyCount", 0)
        if leftover:
            checker.failures.append(f"{leftover} objects in the bucket were never announced")
        uploads = len(s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []))
        if uploads:
            checker.failures.append(f"{uploads} uploads left open")

        gib = 1 << 30
        minutes = args.streams * args.seconds / 60
        times = probe.times
        report.update({
            "pulls": pull_count, "pulls_forestalled_by_the_stop": checker.unused_at_stop,
            "objects_checked_exactly": checker.clean_closes,
            "objects_completed": completed, "records": checker.seen,
            "objects_compared_byte_for_byte": checker.content_checked,
            "status": {"answers": len(times), "p50_ms": round(percentile(times, 0.5) * 1e3, 2),
                       "p99_ms": round(percentile(times, 0.99) * 1e3, 2),
                       "max_ms": round(max(times) * 1e3, 2),
                       "errors": probe.errors,
                       "health_p50_ms": round(percentile(probe.health, 0.5) * 1e3, 2),
                       "health_p99_ms": round(percentile(probe.health, 0.99) * 1e3, 2),
                       "recording_min": min(probe.running) if probe.running else None},
            "service": {"cpu_s": round(cpu1 - cpu0, 1), "bytes": int(pulled),
                        "cpu_s_per_gib": round((cpu1 - cpu0) / (pulled / gib), 2) if pulled else None,
                        "cpu_s_per_stream_minute": round((cpu1 - cpu0) / minutes, 4),
                        "cpu_cores": round((cpu1 - cpu0) / args.seconds, 2),
                        "rss_peak_bytes": peak["rss"],
                        "rss_per_recorder_bytes": int((peak["rss"] - idle_rss) / args.streams),
                        "threads_peak": peak["threads"], "fds_peak": peak["fds"]},
            "failures": checker.failures[:20], "failure_count": len(checker.failures),
        })
        if report["status"]["p99_ms"] >= 5:
            checker.failures.append("status p99 not below 5 ms")
        report["failures"], report["failure_count"] = checker.failures[:20], len(checker.failures)
    finally:
        svc.stop()
        backend.shutdown()
        source.kill()
        empty_bucket(s3, bucket)
    print(json.dumps(report))
    sys.exit(1 if checker.failures else 0)


if __name__ == "__main__":
    main()
