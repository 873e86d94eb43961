#!/usr/bin/env bash
# Builds the container image (packaging/container/build.sh) and runs it with
# podman as an operator would, against the local store (TEST_S3_* as
# scripts/store.sh gives them), a live test stream and a capturing backend:
# /health answers and so does the image's health check, the process is not
# root and its root file system is read-only, the default spool budget is a
# quarter of the container's memory limit, a recording stores a segment
# whose object holds the bytes its clip record announces, and `podman stop`
# drains it with exit status 0 within the grace. Needs root (sudo otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
: "${TEST_S3_ENDPOINT:?start the local store first (scripts/store.sh) and export its settings as TEST_*}"

bash packaging/container/build.sh | tee /tmp/container-build.$$
image=$(sed -n 's/^image: \([^ ]*\) .*/\1/p' /tmp/container-build.$$)
rm -f /tmp/container-build.$$

exec python3 - "$image" "${as_root[@]}" <<'PY'
import json, os, socket, subprocess, sys, time, uuid
sys.path.insert(0, "scripts")
import backend, media_source  # the test stand-ins
import boto3
from botocore.config import Config

image, as_root = sys.argv[1], sys.argv[2:]
GRACE = 20
name = "stream-recorder-check-" + uuid.uuid4().hex[:8]


def podman(*args, check=True):
    return subprocess.run(as_root + ["podman", *args], check=check, capture_output=True, text=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path)
    resp = conn.getresponse()
    return resp.status, resp.read()


def fail(why):
    print(f"container-check: {why}", file=sys.stderr)
    print(podman("logs", name, check=False).stderr[-4000:], file=sys.stderr)
    sys.exit(1)


s3 = boto3.client("s3", endpoint_url=os.environ["TEST_S3_ENDPOINT"],
                  aws_access_key_id=os.environ["TEST_S3_ACCESS_KEY"],
                  aws_secret_access_key=os.environ["TEST_S3_SECRET_KEY"],
                  region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
bucket = "container-" + uuid.uuid4().hex[:8]
s3.create_bucket(Bucket=bucket)
media = media_source.start()
records = backend.start()
port = free_port()
stream = "cam-" + uuid.uuid4().hex[:8]
env = {
    "ZLM_BASE": f"http://127.0.0.1:{media.server_address[1]}",
    "S3_ENDPOINT": os.environ["TEST_S3_ENDPOINT"],
    "S3_ACCESS_KEY": os.environ["TEST_S3_ACCESS_KEY"],
    "S3_SECRET_KEY": os.environ["TEST_S3_SECRET_KEY"],
    "S3_BUCKET": bucket,
    "NESTJS_BASE": f"http://127.0.0.1:{records.server_address[1]}/api/v1",
    "INTERNAL_API_KEY": "check-key",
    "HTTP_PORT": str(port),
    "SEGMENT_DURATION": "4",
    "KEEP_RECORDING": "1",
    "SHUTDOWN_GRACE_SECONDS": str(GRACE),
}
# The settings in a file of the owner's alone: the store's secret stays off
# command lines.
env_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), name + ".env")
with open(os.open(env_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
    f.writelines(f"{k}={v}\n" for k, v in env.items())
run = ["run", "--detach", "--name", name, "--read-only", "--network", "host",
       "--env-file", env_file,
       # Limits at or below the machine's own: podman's raised defaults are
       # refused in an unprivileged sandbox.
       "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=1000:1000",
       "--stop-timeout", str(GRACE + 15),
       # The default spool budget follows the container's limit: a quarter.
       "--memory", "400m",
       # The health check is run by hand below: its timer needs systemd.
       "--health-interval", "disable"]
# crun refuses a machine whose cgroups are in hybrid mode (v1 controllers
# with a v2 mount); runc takes it.
if podman("info", "--format", "{{.Host.CgroupsVersion}}").stdout.strip() != "v2":
    run += ["--runtime", "runc"]
try:
    podman(*run, image)
    for _ in range(100):
        try:
            if get(port, "/health")[0] == 200:
                break
        except OSError:
            pass
        time.sleep(0.1)
    else:
        fail("/health did not answer")
    if podman("healthcheck", "run", name, check=False).returncode != 0:
        fail("the image's health check failed on a running service")
    banner = podman("logs", name).stderr
    if "最多 100 MB（SPOOL_BYTES）" not in banner:
        fail("the default SPOOL_BYTES is not a quarter of the container's 400 MiB")
    uid = podman("exec", name, "id", "-u").stdout.strip()
    if uid in ("", "0"):
        fail(f"the service runs as uid {uid!r}")
    inspect = json.loads(podman("inspect", name).stdout)[0]
    if not inspect["HostConfig"]["ReadonlyRootfs"]:
        fail("the root file system is writable")
    # As root inside, so that only the read-only mount can refuse it.
    if podman("exec", "--user", "0", name, "touch", "/usr/bin/x", check=False).returncode == 0:
        fail("the root file system took a write")

    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/record/start", json.dumps({"stream": stream, "cameraId": "cam-1", "deviceId": "d1", "channelId": "c1"}),
                 {"Content-Type": "application/json"})
    if conn.getresponse().status != 200:
        fail("/record/start was refused")
    # Two segments stored and announced, then a stop in the middle of the
    # third: the drain completes and announces it.
    deadline = time.time() + 60
    while time.time() < deadline and len(records.records) < 2:
        time.sleep(0.2)
    if len(records.records) < 2:
        fail("not two clip records within 60 s")
    time.sleep(2)
    started = time.time()
    stopped = podman("stop", "--time", str(GRACE + 15), name, check=False)
    took = time.time() - started
    state = json.loads(podman("inspect", name).stdout)[0]["State"]
    if stopped.returncode != 0 or state["ExitCode"] != 0:
        fail(f"podman stop: exit status {state['ExitCode']} ({stopped.stderr.strip()})")
    if took > GRACE:
        fail(f"the drain took {took:.1f} s, past its grace of {GRACE} s")
    # Every announced segment is in the store with the announced bytes.
    announced = [json.loads(r["body"]) for r in records.records]
    if len(announced) < 3:
        fail(f"the drain announced no segment ({len(announced)} in all)")
    for record in announced:
        head = s3.head_object(Bucket=bucket, Key=record["s3Key"])
        if str(head["ContentLength"]) != record["sizeBytes"] or int(record["sizeBytes"]) == 0:
            fail(f"{record['s3Key']}: {head['ContentLength']} bytes stored, {record['sizeBytes']} announced")
    if len({r["s3Key"] for r in announced}) != len(announced):
        fail("a segment was announced twice")
    if s3.list_multipart_uploads(Bucket=bucket).get("Uploads"):
        fail("an upload was left open")
    print(f"container-check: {image} as uid {uid}, read-only; {len(announced)} segments stored and "
          f"announced; podman stop drained in {took:.1f} s with exit status 0")
finally:
    os.unlink(env_file)
    podman("rm", "--force", name, check=False)
    media.shutdown()
    records.shutdown()
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for o in page.get("Contents", []):
            s3.delete_object(Bucket=bucket, Key=o["Key"])
    s3.delete_bucket(Bucket=bucket)
PY
