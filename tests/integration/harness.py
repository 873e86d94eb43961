"""Shared fixtures for the end-to-end tests: the local store, the live media
source, the capturing backend, and checks on what landed in the store."""

import contextlib
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    request_queue_size = 1024  # many store calls at once, as a real gateway takes them

import boto3
import botocore.config

import backend as backend_server
import media_source
from service import Service, soon

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
STORE_ENDPOINT = os.environ.get("TEST_S3_ENDPOINT", "")
ACCESS_KEY = os.environ.get("TEST_S3_ACCESS_KEY", "")
SECRET_KEY = os.environ.get("TEST_S3_SECRET_KEY", "")
# Bytes the source wrote within this long before the service was asked to
# let go of a pull (a stop or drain the test sent, or the service's next pull
# of the stream arriving at the source, which it sends at a seam before it
# takes the last bytes) may still have been on their way. It covers the test
# source's lag in seeing those events, not the service's speed: the service
# is judged from the events, however long it then takes.
IN_FLIGHT = 0.5


def s3_client():
    return boto3.client(
        "s3", endpoint_url=STORE_ENDPOINT, aws_access_key_id=ACCESS_KEY,
        aws_secret_access_key=SECRET_KEY, region_name="us-east-1",
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def empty_bucket(s3, bucket):
    """Deletes every object and open upload of `bucket`, then the bucket."""
    try:
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
            if keys:
                s3.delete_objects(Bucket=bucket, Delete={"Objects": keys, "Quiet": True})
        for upload in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", []):
            s3.abort_multipart_upload(Bucket=bucket, Key=upload["Key"], UploadId=upload["UploadId"])
        s3.delete_bucket(Bucket=bucket)
    except Exception as e:  # a store that is gone by now keeps nothing either
        print(f"cleaning up {bucket}: {e}")


def request_json(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=soon(30))
    try:
        data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
        conn.request(method, path, body=data)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def frames_in(data):
    """How many video frames ffprobe decodes from an MP4 held in memory."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", f.name],
            capture_output=True, text=True, timeout=60)
    try:
        return int(out.stdout.strip().split(",")[0])
    except ValueError:
        return 0


def decode_errors(data):
    """The error lines ffmpeg writes while decoding an MP4 held in memory
    (every frame, audio and video): none for an object that is whole."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", f.name, "-f", "null", "-"],
                             capture_output=True, text=True, timeout=120)
    return [line for line in out.stderr.splitlines() if line.strip()]


def video_packets(data):
    """(decode time in the video track's timescale, is a keyframe, byte
    position) of each video packet of an MP4 held in memory, in order, and
    that timescale."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=time_base:packet=dts,flags,pos", "-of", "json", f.name],
            capture_output=True, text=True, timeout=60)
    probe = json.loads(out.stdout)
    timescale = int(probe["streams"][0]["time_base"].split("/")[1])
    packets = [(int(p["dts"]), "K" in p["flags"], int(p.get("pos", -1)))
               for p in probe.get("packets", [])]
    return packets, timescale


def av_packets(data):
    """Per kind ("video", "audio"): each packet's (decode time, MD5 of its
    data, is a keyframe), in order, and per kind its track's timescale, of
    an MP4 held in memory."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
             "stream=index,codec_type,time_base:packet=stream_index,dts,flags,data_hash",
             "-of", "json", f.name], capture_output=True, text=True, timeout=60)
    probe = json.loads(out.stdout)
    kinds = {s["index"]: s["codec_type"] for s in probe["streams"]}
    timescales = {s["codec_type"]: int(s["time_base"].split("/")[1]) for s in probe["streams"]}
    packets = {kind: [] for kind in kinds.values()}
    for p in probe.get("packets", []):
        packets[kinds[p["stream_index"]]].append((int(p["dts"]), p["data_hash"], "K" in p["flags"]))
    return packets, timescales


def rfc3339(ms):
    """Milliseconds since the epoch in RFC 3339, UTC."""
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{ms % 1000:03d}Z"


def get_chunked(port, path, timeout=60):
    """GET `path`: (status, headers, body, trailers, whole), a chunked body
    read by hand so that its trailers and a missing last chunk show."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=soon(timeout))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        got = sock.recv(1 << 20)
        if not got:
            break
        data += got
    sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    if headers.get("transfer-encoding") != "chunked":
        return status, headers, rest, {}, True
    body, trailers = bytearray(), {}
    while True:
        line, sep, rest = rest.partition(b"\r\n")
        if not sep:
            return status, headers, bytes(body), trailers, False
        size = int(line, 16)
        if size == 0:
            for t in rest.split(b"\r\n"):
                if t:
                    k, v = t.decode().split(":", 1)
                    trailers[k.lower()] = v.strip()
            return status, headers, bytes(body), trailers, rest.endswith(b"\r\n")
        if len(rest) < size + 2:
            return status, headers, bytes(body), trailers, False
        body += rest[:size]
        rest = rest[size + 2:]


def video_pts(data):
    """Presentation times (seconds) of the video packets of an MP4 held in memory."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
             "-of", "csv=p=0", f.name], capture_output=True, text=True, timeout=60)
    return sorted(float(v) for v in out.stdout.split() if v and v != "N/A")


class StoreProxy:
    """A fault proxy in front of the real store. Requests pass through
    unchanged (so signatures stay valid) except those told to fail:
      fail_part_number  every upload of part N answers fail_status
      fail_complete     this many completions answer fail_status (-1: all)
      refuse_puts_under every PUT of a small object whose path holds this
                        text answers 403 AccessDenied (None: none)
      refuse_deletes_under  (text, n): the next n DELETEs whose path holds
                        the text answer 403 AccessDenied
      outage(seconds, status)  every request answers `status` for a while
      stall(seconds)    every request is held unanswered for a while, then
                        its connection is dropped
      delay             seconds added before forwarding, by "create"/"part"/"complete"
      gates             by "create"/"part"/"complete": a threading.Event each
                        such request waits for (soon(60) at most) before it
                        is forwarded, so that a test does its checks while
                        the call is under way however long they take
      hold_completions  seconds each of the next completions is held, then forwarded
      drop_completions  seconds each of the next completions is held, then
                        dropped without reaching the store
      lose_answers      by "create"/"complete": this many reach the store,
                        but their answers are lost (the connection is dropped);
                        libcurl sends such a request again at once on a new
                        connection, unseen by the service
      down_after_lost_answer  seconds every request then answers 503, as a
                        gateway that died after carrying out a request does
                        (the service sees that resend fail)
      after_completion_sent  called with the path once a completion was
                        passed on to the store, before its answer is read
    `creates_seen` and `completions_seen` are set as the first of each arrives;
    `completions_done` once a held or dropped completion was let go.
    `refused` lists the requests answered with a fault; `part_puts` each part
    upload forwarded (path, number, bytes, and when it was received and
    answered, monotonic, with the store's status)."""

    def __init__(self):
        self.fail_part_number = None
        self.fail_complete = 0
        self.fail_status = 500
        self.refuse_puts_under = None
        self.refuse_deletes_under = ("", 0)
        self.after_completion_sent = None
        self.delay = {"create": 0, "part": 0, "complete": 0}
        self.gates = {}
        self.hold_completions = []  # seconds the next completions are held, one each
        self.drop_completions = []  # the same, then dropped
        self.creates_seen = threading.Event()
        self.parts_seen = threading.Event()
        self.stalls_seen = threading.Event()
        self.completions_seen = threading.Event()
        self.completions_done = threading.Event()
        self.lose_answers = {"create": 0, "complete": 0}
        self.down_after_lost_answer = 0
        self.refused = []
        self.part_puts = []
        self._outage = (0, 503)
        self._stall_until = 0
        self._lock = threading.Lock()
        proxy = self
        target = STORE_ENDPOINT.split("://", 1)[1]

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status):
                proxy.refused.append((self.command, self.path, status))
                err = b"<Error><Code>InternalError</Code><Message>injected</Message></Error>"
                if status == 403:
                    err = b"<Error><Code>AccessDenied</Code><Message>injected</Message></Error>"
                if status == 503:
                    err = b"<Error><Code>ServiceUnavailable</Code><Message>injected</Message></Error>"
                self.send_response(status)
                self.send_header("Content-Length", str(len(err)))
                self.end_headers()
                self.wfile.write(err)

            def forward(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                status = proxy.fault(self.command, self.path)
                if status == "stall":
                    proxy.stalls_seen.set()
                    while time.monotonic() < proxy._stall_until:
                        time.sleep(0.05)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if status:
                    return self.answer(status)
                kind = None
                if self.command == "PUT" and "partNumber=" in self.path:
                    kind = "part"
                elif self.command == "POST":
                    kind = "complete" if "uploadId=" in self.path else (
                        "create" if "uploads" in self.path else None)
                seen = {"create": proxy.creates_seen, "part": proxy.parts_seen,
                        "complete": proxy.completions_seen}.get(kind)
                if seen:
                    seen.set()
                put = None
                if kind == "part":
                    number = int(urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                                 ["partNumber"][0])
                    put = dict(path=self.path, number=number, bytes=len(body),
                               received=time.monotonic(), answered=None, status=None)
                    proxy.part_puts.append(put)
                if kind and proxy.delay.get(kind):
                    time.sleep(proxy.delay[kind])
                if kind in proxy.gates:
                    proxy.gates[kind].wait(soon(60))
                if kind == "complete":
                    hold = proxy.take_completion_hold(proxy.hold_completions)
                    drop = proxy.take_completion_hold(proxy.drop_completions)
                    if hold or drop:
                        time.sleep(hold or drop)
                    if drop:
                        proxy.completions_done.set()
                        self.close_connection = True
                        self.connection.shutdown(socket.SHUT_RDWR)
                        return
                conn = http.client.HTTPConnection(target, timeout=60)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "expect"}
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    hook = proxy.after_completion_sent
                    if kind == "complete" and hook:
                        hook(self.path)
                    resp = conn.getresponse()
                    data = resp.read()
                except OSError:
                    # The store is down: the client sees a lost connection.
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                finally:
                    conn.close()
                if kind == "complete":
                    proxy.completions_done.set()
                if put:
                    put["answered"], put["status"] = time.monotonic(), resp.status
                if kind and proxy.take_lost_answer(kind):
                    if proxy.down_after_lost_answer:
                        proxy.outage(proxy.down_after_lost_answer)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(k, v)
                # A HEAD answer has no body but tells the object's length.
                length = resp.getheader("Content-Length") if self.command == "HEAD" else None
                self.send_header("Content-Length", length or str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = forward

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def take_completion_hold(self, holds):
        with self._lock:
            return holds.pop(0) if holds else 0

    def take_lost_answer(self, kind):
        with self._lock:
            if self.lose_answers.get(kind, 0) <= 0:
                return False
            self.lose_answers[kind] -= 1
            return True

    def outage(self, seconds, status=503):
        self._outage = (time.monotonic() + seconds, status)

    def stall(self, seconds):
        self._stall_until = time.monotonic() + seconds

    def fault(self, method, path):
        """None to forward, a status to answer, or "stall"."""
        now = time.monotonic()
        if now < self._stall_until:
            return "stall"
        if now < self._outage[0]:
            return self._outage[1]
        refused = self.refuse_puts_under
        if method == "PUT" and refused and refused in path and "partNumber=" not in path:
            return 403
        if method == "DELETE" and self.refuse_deletes_under[1] > 0:
            with self._lock:
                text, left = self.refuse_deletes_under
                if left > 0 and text in path:
                    self.refuse_deletes_under = (text, left - 1)
                    return 403
        if method == "PUT" and self.fail_part_number is not None:
            if f"partNumber={self.fail_part_number}&" in path:
                return self.fail_status
        if method == "POST" and "uploadId=" in path:
            with self._lock:
                if self.fail_complete:
                    self.fail_complete -= 1 if self.fail_complete > 0 else 0
                    return self.fail_status
        return None


def store_gateway(action):
    """Kills ("gateway-kill") or starts ("gateway-start") the real store's
    gateway alone; objects and open uploads survive in the OSD."""
    subprocess.run(["bash", os.path.join(SCRIPTS, "store.sh"), action], check=True,
                   capture_output=True, timeout=60)


@contextlib.contextmanager
def gateway_away():
    """The store's gateway killed for the `with` block, started again after
    it whatever the block did."""
    store_gateway("gateway-kill")
    try:
        yield
    finally:
        store_gateway("gateway-start")


class RecordingCase(unittest.TestCase):
    """A bucket of its own, the live source and the backend per test class;
    a service per test."""

    @classmethod
    def setUpClass(cls):
        if not STORE_ENDPOINT:
            raise AssertionError("TEST_S3_* not set: run through scripts/test.sh")
        cls.s3 = s3_client()
        cls.bucket = "rec-" + uuid.uuid4().hex[:12]
        cls.s3.create_bucket(Bucket=cls.bucket)
        cls.media = media_source.start()
        cls.media_url = f"http://127.0.0.1:{cls.media.server_address[1]}"
        cls.backend = backend_server.start()
        cls.backend_url = f"http://127.0.0.1:{cls.backend.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.media.shutdown()
        cls.backend.shutdown()
        # The test store keeps everything in memory: give it back.
        empty_bucket(cls.s3, cls.bucket)

    def setUp(self):
        self.stream = "cam-" + uuid.uuid4().hex[:8]
        self.services = []  # this test's services, whose keys are this test's
        self.let_go = []  # (stream, or None for all, monotonic) of each stop and drain sent
        self.set_backend({})

    def start_service(self, prefix=(), wait_ready=True, **env):
        base = {
            "ZLM_BASE": self.media_url,
            "S3_ENDPOINT": STORE_ENDPOINT,
            "S3_ACCESS_KEY": ACCESS_KEY,
            "S3_SECRET_KEY": SECRET_KEY,
            "S3_BUCKET": self.bucket,
            "NESTJS_BASE": self.backend_url + "/api/v1",
            "INTERNAL_API_KEY": "test-key",
            "SEGMENT_DURATION": "2",
            "CHUNK_SIZE": str(5 << 20),
        }
        base.update({k: str(v) for k, v in env.items()})
        svc = Service(env=base, prefix=prefix).start(wait_ready=wait_ready)
        self.addCleanup(svc.stop)
        self.services.append(svc)
        return svc

    @classmethod
    def restart_media(cls, down_seconds, streams_again=False):
        """Stops the media source (every pull closed, connections refused) and
        starts it again on the same port after `down_seconds`, keeping the
        record of its pulls, and its live streams unless `streams_again`:
        then each starts again as on the real server (its clock from 0, its
        init segment registered anew)."""
        port = cls.media.server_address[1]
        media_source.stop(cls.media)
        if streams_again:
            cls.media.source.forget_streams()
        time.sleep(down_seconds)
        cls.media = media_source.start(port, source=cls.media.source)

    def configure_stream(self, **config):
        self.media_put(f"/_config/{self.stream}", config)

    def media_put(self, path, config):
        conn = http.client.HTTPConnection("127.0.0.1", self.media.server_address[1], timeout=soon(10))
        conn.request("PUT", path, body=json.dumps(config))
        conn.getresponse().read()
        conn.close()

    def set_backend(self, config):
        with self.backend.lock:
            self.backend.config = config

    def admit_page_to_store(self, page):
        """The bucket's CORS rule that lets a page of origin `page` play the
        store's presigned links (ranged GETs and their heads)."""
        self.s3.put_bucket_cors(Bucket=self.bucket, CORSConfiguration={"CORSRules": [{
            "AllowedOrigins": [page], "AllowedMethods": ["GET", "HEAD"], "AllowedHeaders": ["*"],
            "ExposeHeaders": ["Content-Length", "Content-Range", "Accept-Ranges"],
            "MaxAgeSeconds": 600}]})

    def start_recording(self, svc, stream=None, camera="cam&1"):
        status, body = request_json(svc.port, "POST", "/record/start",
                                    {"stream": stream or self.stream, "cameraId": camera,
                                     "deviceId": "dev-1", "channelId": "ch-1"})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def stop_recording(self, svc, stream=None):
        self.let_go.append((stream or self.stream, time.monotonic()))
        return request_json(svc.port, "POST", "/record/stop", {"stream": stream or self.stream})

    def drain(self, svc, sig=signal.SIGTERM):
        """Asks `svc` to drain and exit (SIGTERM, or `sig`)."""
        self.let_go.append((None, time.monotonic()))
        svc.proc.send_signal(sig)

    def status_items(self, svc):
        status, body = request_json(svc.port, "GET", "/record/status")
        self.assertEqual(status, 200)
        return json.loads(body)["recordings"]

    def wait_exit_line(self, svc, stream=None, timeout=60):
        return svc.wait_for_log(rf"^\[{stream or self.stream}\] 录制线程退出", timeout=timeout)[0]

    def pulls(self, stream=None):
        with self.media.source.lock:
            return [dict(name=p["name"], sent=bytes(p["sent"]), status=p["status"],
                         opened=p["opened"], closed=p["closed"], writes=list(p["writes"]))
                    for p in self.media.source.pulls if p["name"] == (stream or self.stream)]

    def catalogue(self, svc, from_ms, to_ms):
        """The catalogue route's answer for this test's stream."""
        query = urllib.parse.urlencode(
            {"stream": self.stream, "from": rfc3339(from_ms), "to": rfc3339(to_ms)})
        status, body = request_json(svc.port, "GET", f"/record/catalogue?{query}")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def playback(self, svc, **params):
        """GET /record/playback for this test's stream: as get_chunked."""
        query = urllib.parse.urlencode(dict(stream=self.stream, **params))
        return get_chunked(svc.port, f"/record/playback?{query}")

    def sent_decode_times(self):
        """Every video decode time the source sent this test's stream, over
        all its pulls (the live source's clock runs on across pulls)."""
        sent = set()
        for pull in self.pulls():
            if pull["sent"]:
                sent.update(p[0] for p in video_packets(pull["sent"])[0])
        return sent

    def assert_plays_back_whole(self, svc, min_covered=1, every_frame_sent=True, away=False):
        """Plays everything the catalogue holds of this stream (the last hour)
        as one answer: it decodes, opens with a keyframe, its decode times
        strictly increase, and every frame stored between its first and last
        is in it exactly once, whatever seams, gaps and processes lie between;
        with `every_frame_sent`, so is every frame the source sent in that
        span. With `away`, the answer's times may jump where the camera was
        away while its media time ran on (the answer places those frames as
        they happened): the jumps, (index of the first frame after, ticks),
        are returned with the rest. Returns the catalogue's answer and the
        packets played (and the jumps)."""
        now = int(time.time() * 1000)
        answer = self.catalogue(svc, now - 3_600_000, now + 5000)
        covered = answer["covered"]
        self.assertGreaterEqual(len(covered), min_covered, covered)
        status, headers, data, trailers, whole = self.playback(
            svc, start=rfc3339(covered[0]["fromMs"]), end=rfc3339(covered[-1]["toMs"]))
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        self.assertEqual(headers["content-type"], "video/mp4")
        self.assertEqual(decode_errors(data), [])
        played, timescale = video_packets(data)
        dts = [p[0] for p in played]
        self.assertTrue(played[0][1], "the answer opens with a keyframe")
        self.assertEqual(dts, sorted(set(dts)), "decode times strictly increase, none repeated")
        stored = set()
        for segment in answer["segments"]:
            stored.update(p[0] for p in video_packets(self.object(segment["s3Key"])[0])[0])
        self.assertEqual(dts[0], min(stored), "the answer opens with the first frame stored")
        self.assertEqual(len(dts), len(stored), "every frame stored, once")
        # The answer's times against the stored ones: equal, but for the
        # jumps of absences.
        moved = [a - b for a, b in zip(dts, sorted(stored))]
        jumps = [(i, b - a) for i, (a, b) in enumerate(zip(moved, moved[1:]), 1) if a != b]
        if not away:
            self.assertEqual(jumps, [], "every frame stored, once, at its own time")
        self.assertTrue(all(ticks > 0 for _, ticks in jumps), jumps)
        media = sorted(stored)
        if every_frame_sent:
            expected = sorted(d for d in self.sent_decode_times() if media[0] <= d <= media[-1])
            self.assertEqual(media, expected, "every frame sent between the first and last, once")
        if away:
            return answer, played, timescale, jumps
        return answer, played, timescale

    def wait_pull_sent(self, index, at_least=1, timeout=30, stream=None):
        """Waits until pull `index` of this test's stream (or `stream`) has sent
        `at_least` bytes, for soon(`timeout`)."""
        deadline = time.monotonic() + soon(timeout)
        while time.monotonic() < deadline:
            pulls = self.pulls(stream)
            if len(pulls) > index and len(pulls[index]["sent"]) >= at_least:
                return
            time.sleep(0.05)
        raise AssertionError(f"pull {index} of {self.stream} did not send {at_least} bytes")

    def metric(self, svc, name):
        """The value of an unlabelled metric of `svc`."""
        status, _, body = svc.request("GET", "/metrics")
        self.assertEqual(status, 200)
        line = next(l for l in body.decode().splitlines() if l.startswith(name + " "))
        return float(line.split()[1])

    def wait_metric(self, svc, name, ok, timeout=30):
        """Waits until `ok(value)` holds for the metric `name` of `svc`, for
        soon(`timeout`)."""
        deadline = time.monotonic() + soon(timeout)
        while not ok(self.metric(svc, name)):
            self.assertLess(time.monotonic(), deadline, f"{name} never got there")
            time.sleep(0.1)

    def wait_sweeps(self, svc, count, timeout=30):
        """Waits until `count` more salvage sweeps than now have finished."""
        target = self.metric(svc, "recorder_salvage_sweeps_total") + count
        self.wait_metric(svc, "recorder_salvage_sweeps_total", lambda v: v >= target, timeout)

    def clip_records(self, svc):
        """The clip records posted for the segments this test's service began."""
        keys = self.keys_started(svc)
        with self.backend.lock:
            records = list(self.backend.records)
        mine = []
        for r in records:
            body = json.loads(r["body"])
            if body["s3Bucket"] == self.bucket and body["s3Key"] in keys:
                mine.append(dict(r, json=body))
        return mine

    def wait_records(self, svc, count, timeout=60):
        """Waits until `count` clip records of this stream were answered."""
        svc.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", count=count, timeout=timeout)

    def keys_started(self, svc):
        """Object keys of the segments begun, from the service's log, in order."""
        keys = []
        for m in svc.messages():
            if m.startswith(f"[{self.stream}] 开始分段 #"):
                keys.append(m.split(f"s3://{self.bucket}/", 1)[1])
        return keys

    def object(self, key):
        got = self.s3.get_object(Bucket=self.bucket, Key=key)
        return got["Body"].read(), got["ContentType"], got["ETag"]

    def object_keys(self):
        listing = self.s3.list_objects_v2(Bucket=self.bucket)
        return [o["Key"] for o in listing.get("Contents", [])]

    def open_uploads(self):
        """Keys of this test's segments whose uploads are still open."""
        mine = {key for svc in self.services for key in self.keys_started(svc)}
        listing = self.s3.list_multipart_uploads(Bucket=self.bucket)
        return [u["Key"] for u in listing.get("Uploads", []) if u["Key"] in mine]

    def assert_nothing_left_open(self):
        self.assertEqual(self.open_uploads(), [])

    def assert_every_record_holds_its_pull(self, svc, exact=False):
        """Each clip record names an object that holds what its segment's pull
        delivered, from the first byte on (all of it when `exact`), announced
        once, with the object's size."""
        keys, pulls = self.keys_started(svc), self.pulls()
        records = self.clip_records(svc)
        announced = [r["json"]["s3Key"] for r in records]
        self.assertEqual(len(announced), len(set(announced)), "a segment was announced twice")
        for record in records:
            key = record["json"]["s3Key"]
            data, _, _ = self.object(key)
            sent = pulls[keys.index(key)]["sent"]
            self.assertEqual(record["json"]["sizeBytes"], str(len(data)))
            self.assertEqual(data, sent[:len(data)], f"{key}: stored bytes differ from the pull")
            if exact:
                self.assertEqual(len(data), len(sent), f"{key}: bytes the pull delivered are missing")
        return records

    def assert_records_match_pulls(self, records, exact=False, to_its_end=False, until=None):
        """Each record names an object whose bytes are exactly one pull's of
        this stream (from its first byte: a prefix of it unless `exact`),
        with the object's size, and no object is announced twice; with
        `to_its_end`, it holds every byte the pull wrote until the service
        was asked to let go of it (assert_pull_stored_to_its_end), or until
        `until`, a monotonic time, when that came first. For runs where pulls
        and begun segments do not pair up one by one (refused pulls,
        restarts). Returns the pull index of each record."""
        pulls = self.pulls()
        announced = [r["json"]["s3Key"] for r in records]
        self.assertEqual(len(announced), len(set(announced)), "a segment was announced twice")
        matched = []
        for record in records:
            key = record["json"]["s3Key"]
            data, _, _ = self.object(key)
            self.assertEqual(record["json"]["sizeBytes"], str(len(data)))
            self.assertGreater(len(data), 0)
            # A pull no other object holds (two pulls of a clip from its start
            # begin with the same bytes).
            found = [i for i, p in enumerate(pulls) if i not in matched and
                     (p["sent"] == data if exact else p["sent"].startswith(data))]
            self.assertTrue(found, f"{key}: its bytes are no pull's ({len(data)} bytes)")
            matched.append(found[0])
            if to_its_end:
                self.assert_pull_stored_to_its_end(key, len(data), found[0], until)
        self.assertEqual(len(matched), len(set(matched)), "two objects hold the same pull")
        return matched

    def records_of(self, services):
        """The clip records of this test's stream posted for any of `services`."""
        return [r for svc in services for r in self.clip_records(svc)]

    def wait_all_announced(self, services, timeout=60):
        """Waits until every object of this test's segments is announced,
        for soon(`timeout`); returns the records."""
        deadline = time.monotonic() + soon(timeout)
        while True:
            stored = set(self.object_keys())
            begun = {k for svc in services for k in self.keys_started(svc)} & stored
            records = self.records_of(services)
            if begun <= {r["json"]["s3Key"] for r in records}:
                return records
            self.assertLess(time.monotonic(), deadline, "records were lost")
            time.sleep(0.2)

    def assert_every_pull_stored_to_its_end(self, svc, records):
        """Each record's object holds every byte its pull wrote until the
        service was asked to let go of it (assert_pull_stored_to_its_end)."""
        keys = self.keys_started(svc)
        for record in records:
            key = record["json"]["s3Key"]
            self.assert_pull_stored_to_its_end(key, int(record["json"]["sizeBytes"]),
                                               keys.index(key))

    def assert_pull_stored_to_its_end(self, key, stored, index, until=None):
        """The object `key` (`stored` bytes) holds every byte pull `index` of
        this stream wrote until IN_FLIGHT before the service was asked to let
        go of it: before the pull was closed, the next pull of the stream
        arrived (at a seam the service sends it before it takes the pull's
        last bytes), a stop or drain the test sent while it was open, or
        `until`, whichever came first. Those are events the test and its
        source see, so a slow service is held to the same bytes as a fast
        one: all it had been sent by then."""
        # The source sees a close only when a write to it fails: a pull
        # closed just now may not be marked yet.
        deadline = time.monotonic() + soon(10)
        while (pull := self.pulls()[index])["closed"] is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIsNotNone(pull["closed"], f"{key}: its pull is still open")
        pulls = self.pulls()
        ends = [pull["closed"]] + [t for stream, t in self.let_go
                                   if stream in (None, pull["name"]) and t >= pull["opened"]]
        ends += [p["opened"] for p in pulls[index + 1:] if p["opened"] > pull["opened"]][:1]
        if until is not None:
            ends.append(until)
        end = min(ends)
        written = max([n for t, n in pull["writes"] if t <= end - IN_FLIGHT], default=0)
        self.assertGreaterEqual(stored, written,
                                f"{key}: {written - stored} bytes that reached the service were "
                                f"dropped ({len(pull['sent'])} sent, {stored} stored, pull "
                                f"{index} let go {pull['closed'] - end:.2f} s before its close)")
