"""Playback: any span of a stream read back from the bucket as one
fragmented MP4, exact at every seam."""

import json
import socket
import subprocess
import tempfile
import time
import urllib.parse

from harness import RecordingCase, decode_errors, request_json


def rfc3339(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{ms % 1000:03d}Z"


def get_chunked(port, path, timeout=60):
    """GET `path`: (status, headers, body, trailers, whole), the chunked body
    read by hand so that its trailers and a missing last chunk show."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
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


def packets(data):
    """(dts, is a keyframe) of the video packets of an MP4 in memory, in
    order, and the video track's timescale."""
    with tempfile.NamedTemporaryFile(suffix=".mp4") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=time_base:packet=dts,flags", "-of", "json", f.name],
            capture_output=True, text=True, timeout=60)
    probe = json.loads(out.stdout)
    timescale = int(probe["streams"][0]["time_base"].split("/")[1])
    return [(int(p["dts"]), "K" in p["flags"]) for p in probe["packets"]], timescale


class PlaybackTest(RecordingCase):
    def playback(self, svc, **params):
        query = urllib.parse.urlencode(dict(stream=self.stream, **params))
        return get_chunked(svc.port, f"/record/playback?{query}")

    def test_a_minute_across_six_seams_plays_as_one_file_with_every_frame_once(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=9, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #8 完成 ✓", timeout=150)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        status, body = request_json(svc.port, "GET", "/record/catalogue?" + urllib.parse.urlencode(
            {"stream": self.stream, "from": rfc3339(int(time.time() * 1000) - 120_000),
             "to": rfc3339(int(time.time() * 1000) + 5000)}))
        self.assertEqual(status, 200, body)
        catalogue = json.loads(body)
        self.assertEqual(len(catalogue["covered"]), 1, catalogue["covered"])
        covered = catalogue["covered"][0]
        segments = catalogue["segments"]
        self.assertGreaterEqual(len(segments), 8)

        # A minute from 1.5 s into the second object: six seams inside.
        start = segments[1]["media"]["firstFrameAtMs"] + 1500
        end = start + 60_000
        self.assertLess(end, covered["toMs"])
        seams = [s["media"]["firstFrameAtMs"] for s in segments if start < s["media"]["firstFrameAtMs"] < end]
        self.assertGreaterEqual(len(seams), 6)
        status, headers, data, trailers, whole = self.playback(svc, start=rfc3339(start), end=rfc3339(end))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "video/mp4")
        self.assertTrue(whole)
        self.assertEqual(trailers.get("x-playback-end"), "complete")
        self.assertEqual(decode_errors(data), [])

        got, timescale = packets(data)
        dts = [d for d, _ in got]
        self.assertTrue(got[0][1], "the answer begins with a keyframe")
        self.assertEqual(dts, sorted(set(dts)), "decode times strictly increase, none repeated")
        # Every frame the source sent between the answer's first and last is
        # in it exactly once.
        sent = set()
        for pull in self.pulls():
            if pull["sent"]:
                sent.update(d for d, _ in packets(bytes(pull["sent"]))[0])
        expected = sorted(d for d in sent if dts[0] <= d <= dts[-1])
        self.assertEqual(dts, expected)
        # The span: from the keyframe at or before the start (a keyframe a
        # second) to one fragment past the end.
        span = (dts[-1] - dts[0]) / timescale
        self.assertGreaterEqual(span, (end - start) / 1000 - 0.1)
        self.assertLessEqual(span, (end - start) / 1000 + 1.1)

        # A span inside one object.
        first = segments[2]["media"]
        status, _, data, trailers, whole = self.playback(
            svc, start=rfc3339(first["firstFrameAtMs"] + 1200), duration="1")
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        inside, _ = packets(data)
        self.assertTrue(inside[0][1])
        self.assertGreaterEqual((inside[-1][0] - inside[0][0]) / timescale, 0.9)

        # What is asked wrongly, and a span with nothing in it.
        for params, want in (({"start": "noon", "duration": "5"}, 400),
                             ({"start": rfc3339(start)}, 400),
                             ({"start": rfc3339(end), "end": rfc3339(start)}, 416),
                             ({"start": rfc3339(start), "duration": str(25 * 3600)}, 416),
                             ({"start": rfc3339(end + 3_600_000), "duration": "10"}, 404)):
            status, headers, data, _, _ = self.playback(svc, **params)
            self.assertEqual(status, want, params)
            if want == 404:
                self.assertEqual(json.loads(data)["error"], "nothing recorded in the range")
