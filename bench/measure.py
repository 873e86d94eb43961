"""What the benchmarks share: the camera source and a service recording into
a fresh bucket of the local store, and what they read off a running service
(its CPU time and resident memory from /proc, one value of its /metrics
answer)."""

import os
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_bench_args(parser):
    """Parses a benchmark's arguments, adding --binary (the service binary,
    the release build's by default), which the service runs from then on;
    exits when the local store's settings are not exported."""
    import service
    from harness import STORE_ENDPOINT
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release", "stream-recorder"))
    args = parser.parse_args()
    if not STORE_ENDPOINT:
        sys.exit("TEST_S3_* not set: start the local store and export its settings (see README)")
    args.binary = os.path.abspath(args.binary)
    service.BINARY = args.binary
    return args


SOURCE = os.environ.get("CAMERA_SOURCE", os.path.join(HERE, "..", "build", "release", "bench", "camera-source"))


def clip_path(kbits):
    """The camera clip at `kbits` video, made once."""
    import camera_source
    return camera_source.make_clip(os.path.join(tempfile.gettempdir(), f"camera-source-{kbits}k.mp4"), kbits)


def start_camera_source(kbits, *extra):
    """The camera source (bench/camera_source.cpp, built with the release
    preset) playing the clip at `kbits`: (process, port, its banner)."""
    proc = subprocess.Popen([SOURCE, "--clip", clip_path(kbits), *extra], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, int(line.rsplit(" ", 1)[1]), line.strip()


def recording_service(media_base, segment):
    """A fresh bucket, a capturing backend and the service (not yet started)
    pulling from `media_base`: (s3 client, bucket, backend, service)."""
    import backend as backend_server
    import service
    from harness import ACCESS_KEY, SECRET_KEY, STORE_ENDPOINT, s3_client
    s3 = s3_client()
    bucket = "bench-" + uuid.uuid4().hex[:10]
    s3.create_bucket(Bucket=bucket)
    backend = backend_server.start()
    svc = service.Service(env={
        "ZLM_BASE": media_base, "S3_ENDPOINT": STORE_ENDPOINT, "S3_ACCESS_KEY": ACCESS_KEY,
        "S3_SECRET_KEY": SECRET_KEY, "S3_BUCKET": bucket,
        "NESTJS_BASE": f"http://127.0.0.1:{backend.server_address[1]}",
        "SEGMENT_DURATION": str(segment)})
    return s3, bucket, backend, svc


def proc_stat(pid):
    """(CPU seconds used so far, resident bytes) of process `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return cpu, rss


def metric(svc, name):
    """The value of the unlabelled series `name`, 0 when absent."""
    _, _, body = svc.request("GET", "/metrics")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return 0.0


def metric_total(svc, name):
    """The sum of every series of `name`, whatever its labels."""
    _, _, body = svc.request("GET", "/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in body.decode().splitlines()
               if line.startswith((name + " ", name + "{")))
