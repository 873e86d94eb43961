"""HLS playlists of the stored objects: byte ranges of each object served by
/record/media, signed links that need no token, and what a player decodes
from them across seams and a camera's absence."""

import calendar
import json
import os
import re
import struct
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from harness import STORE_ENDPOINT, RecordingCase, StoreProxy, av_packets, rfc3339, soon, video_packets


def get(port, path, headers=None):
    """(status, headers, body) of a GET of `path` (path and query)."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, {k.lower(): v for k, v in answer.headers.items()}, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


def get_url(url, headers=None):
    """(status, body) of a GET of a whole URL."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def post(port, path, body, headers):
    """The status of a POST of a JSON `body`."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", **headers})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def parse_playlist(text):
    """The tags before each media segment, and the segments: dicts of uri,
    length, offset, seconds, and the tags seen since the segment before."""
    segments, tags, pending = [], [], {}
    for line in text.splitlines():
        if line.startswith("#EXTINF:"):
            pending["seconds"] = float(line[len("#EXTINF:"):].rstrip(","))
        elif line.startswith("#EXT-X-BYTERANGE:"):
            length, offset = line[len("#EXT-X-BYTERANGE:"):].split("@")
            pending["length"], pending["offset"] = int(length), int(offset)
        elif line.startswith("#"):
            tags.append(line)
        elif line:
            pending["uri"] = line
            pending["tags"] = tags
            segments.append(pending)
            pending, tags = {}, []
    return segments, tags


def decoded_frames(url):
    """(pts, MD5 of the decoded picture) of every video frame ffmpeg decodes
    from `url`: frames it drops are missing, as a viewer would miss them."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-map", "0:v:0",
                          "-f", "framemd5", "-"], capture_output=True, text=True, timeout=300)
    frames = []
    for line in out.stdout.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        fields = [f.strip() for f in line.split(",")]
        frames.append((int(fields[2]), fields[5]))
    return frames, out.stderr


def decoded(url, stream):
    """The decode times (in seconds) of every frame ffmpeg decodes of
    `stream` ("v" or "a") from `url`, in the order it decodes them."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-map", f"0:{stream}:0",
                          "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=300)
    tb = re.search(r"#tb 0: (\d+)/(\d+)", out.stdout)
    scale = int(tb.group(1)) / int(tb.group(2))
    times = [int(line.split(",")[1]) * scale for line in out.stdout.splitlines()
             if line.strip() and not line.startswith("#")]
    return times, out.stderr


def each_instant_once(objects):
    """What a player should get of the stored `objects` (bytes, in order) by
    kind: the number of video and audio frames with each instant once.
    Within one clock a later object's frames up to the last one kept are its
    pull's repeats; a clock that goes back (a media server restart) is a new
    one, and its first two samples at one time are both frames."""
    counts, last = {"video": 0, "audio": 0}, {}
    for data in objects:
        packets, scales = av_packets(data)
        went_back = last and packets["video"][0][0] < last["video"] - 3 * scales["video"]
        for kind in counts:
            seam = None if went_back else last.get(kind)
            for dts, _ in ((p[0], p[1]) for p in packets[kind]):
                if seam is None or dts > seam:
                    counts[kind] += 1
                    last[kind] = dts
    return counts


def boxes(data, at=0, end=None):
    """(type, start, end) of each box of data[at:end]."""
    end = len(data) if end is None else end
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        size = end - at if size == 0 else size
        if size < 8:
            return
        yield kind, at, at + size
        at += size


def decode_times_masked(data):
    """`data` (boxes from a fragment's start) with every tfdt value zeroed,
    and the values, in order: bytes rewritten on a timeline compare equal to
    the stored ones but for those."""
    out, values = bytearray(data), []
    for kind, start, end in boxes(data):
        if kind != b"moof":
            continue
        for k, s, e in boxes(data, start + 8, end):
            if k != b"traf":
                continue
            for k2, s2, _ in boxes(data, s + 8, e):
                if k2 == b"tfdt":
                    width = 8 if data[s2 + 8] == 1 else 4
                    values.append(int.from_bytes(data[s2 + 12:s2 + 12 + width], "big"))
                    out[s2 + 12:s2 + 12 + width] = bytes(width)
    return bytes(out), values


def chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def video_in_page(driver, page, src, crossorigin=False):
    """A plain <video> of `src` (autoplaying, muted) on a page of the origin
    `page`: the element."""
    driver.get(f"{page}/health")
    attribute = " crossorigin=anonymous" if crossorigin else ""
    return driver.execute_script(
        f"document.body.innerHTML = '<video id=v muted autoplay{attribute}></video>';"
        "const v = document.getElementById('v'); v.src = arguments[0]; return v;", src)


class HlsTest(RecordingCase):
    def recorded_span(self, svc):
        """The catalogue's answer over what was recorded of this test's
        stream in the last two minutes, from its first covered instant to
        its last (with its signed "playlist" link of that span)."""
        now = int(time.time() * 1000)
        covered = self.catalogue(svc, now - 120_000, now + 5000)["covered"]
        return self.catalogue(svc, covered[0]["fromMs"], covered[-1]["toMs"])

    def wait_segment_begun_last(self, svc):
        """Waits for the segment begun last to be stored."""
        begun = re.findall(rf"\[{self.stream}\] 开始分段 #(\d+) ", "".join(svc.messages()))
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{max(map(int, begun))} 完成 ✓", timeout=60)

    def test_a_playlist_of_seams_and_an_absence_decodes_every_frame_once(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成 ✓", timeout=60)
        with self.media.source.lock:
            live = self.media.source.live[self.stream]
        live.pause(4)
        time.sleep(4)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 3} 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        answer = self.recorded_span(svc)
        link = answer["playlist"]
        self.assertTrue(link.startswith("/record/playlist.m3u8?"), link)
        status, headers, body = get(svc.port, link)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/vnd.apple.mpegurl")
        text = body.decode()
        segments, trailing = parse_playlist(text)
        for tag in ("#EXT-X-VERSION:7", "#EXT-X-PLAYLIST-TYPE:VOD", "#EXT-X-INDEPENDENT-SEGMENTS"):
            self.assertIn(tag, text)
        self.assertEqual(trailing, ["#EXT-X-ENDLIST"])
        target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", text).group(1))
        self.assertTrue(all(round(s["seconds"]) <= target for s in segments), text)
        self.assertGreaterEqual(len(segments), 4)
        # One map for every object (the init segments are the same), dated
        # at each object's first segment.
        self.assertEqual(text.count("#EXT-X-MAP:"), 1, text)
        self.assertEqual(segments[0]["tags"][-1].split(":")[0], "#EXT-X-PROGRAM-DATE-TIME")

        # Each byte range lies in its object and begins at a fragment.
        sizes = {s["s3Key"]: int(s["sizeBytes"]) for s in answer["segments"]}
        for s in segments:
            key = urllib.parse.unquote(urllib.parse.urlsplit(s["uri"]).path[len("media/"):])
            self.assertLessEqual(s["offset"] + s["length"], sizes[key], s)
            status, headers, data = get(
                svc.port, "/record/" + s["uri"],
                {"Range": f"bytes={s['offset']}-{s['offset'] + s['length'] - 1}"})
            self.assertEqual(status, 206)
            self.assertEqual(headers["content-range"],
                             f"bytes {s['offset']}-{s['offset'] + s['length'] - 1}/{sizes[key]}")
            # The same bytes but the decode times, each moved by the one
            # shift of its object (a 32-bit one modulo 2^32).
            stored = self.object(key)[0][s["offset"]:s["offset"] + s["length"]]
            served, times = decode_times_masked(data)
            kept, stored_times = decode_times_masked(stored)
            self.assertEqual(served, kept)
            self.assertLessEqual(len({t - u for t, u in zip(times, stored_times)}), 2)  # a track each
            self.assertIn(data[4:8], (b"styp", b"moof"))

        self.assert_decodes_every_frame(f"http://127.0.0.1:{svc.port}{link}", answer)

    def assert_decodes_every_frame(self, url, answer):
        """ffmpeg follows the playlist's maps and ranges: it decodes every
        video frame stored between the first and the last once, in order."""
        frames, errors = decoded_frames(url)
        stored = set()
        for entry in answer["segments"]:
            packets, _ = video_packets(self.object(entry["s3Key"])[0])
            stored.update(dts for dts, _, _ in packets)
        self.assertEqual(len(frames), len(stored), (len(frames), len(stored), errors))
        self.assertGreater(len({md5 for _, md5 in frames}), 1)
        self.assertEqual([p for p, _ in frames], sorted(p for p, _ in frames), "times go on")

    def test_service_links_go_on_through_a_restart_and_a_store_outage_in_every_player(self):
        # A media server restart (the stream registered anew, its clock from
        # 0, its first two samples at one time) and a store outage held in
        # memory: the service's links write every object's times on one
        # timeline, so ffmpeg and VLC play on across both.
        proxy = StoreProxy()
        self.configure_stream(live=True)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=4, KEEP_RECORDING=1,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=60)
        self.restart_media(1, streams_again=True)
        self.wait_segment_begun_last(svc)
        proxy.outage(6)
        svc.wait_for_log(rf"^\[{self.stream}\] 暂存的视频已全部写入对象存储", timeout=60)
        self.wait_segment_begun_last(svc)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        self.assertGreater(len(proxy.refused), 0, "the store was away")

        answer = self.recorded_span(svc)
        url = f"http://127.0.0.1:{svc.port}{answer['playlist']}"
        want = each_instant_once([self.object(s["s3Key"])[0] for s in answer["segments"]])
        audio_frame = 1024 / 48000
        got = {}
        for kind, stream in (("video", "v"), ("audio", "a")):
            times, errors = decoded(url, stream)
            got[kind] = times
            with self.subTest(kind=kind):
                self.assertEqual(len(times), want[kind], errors)
                self.assertTrue(all(b > a for a, b in zip(times, times[1:])), "times go on")
        # Picture and sound go on with no gap and no jump, across the
        # restart too: the only steps of more than a frame are those inside
        # the objects (the restarted stream sends its second sample of each
        # track at the first one's time, and the third at its own), and one
        # of the sound where the restart joins on: the restarted stream's
        # first sound begins a little after its first picture, as the
        # server sent them (the picture joins on the picture before).
        stored_steps = set()
        for entry in answer["segments"]:
            packets, scales = av_packets(self.object(entry["s3Key"])[0])
            for kind, frame in (("video", 1 / 25), ("audio", 1024 / 48000)):
                times = [p[0] / scales[kind] for p in packets[kind]]
                stored_steps |= {(kind, round(b - a, 2)) for a, b in zip(times, times[1:])
                                 if b - a > 1.5 * frame}
        for kind, frame in (("video", 1 / 25), ("audio", 1024 / 48000)):
            with self.subTest(kind=kind):
                times = got[kind]
                steps = [(kind, round(b - a, 2)) for a, b in zip(times, times[1:])
                         if b - a > 1.5 * frame]
                joins = [step for _, step in steps if (kind, step) not in stored_steps]
                self.assertLessEqual(len(joins), 0 if kind == "video" else 1, steps)
                self.assertTrue(all(step <= 0.1 for step in joins), steps)
        self.assertAlmostEqual(got["video"][0], got["audio"][0], delta=0.1)
        self.assertAlmostEqual(got["video"][-1], got["audio"][-1], delta=0.1)

        # VLC, which refuses to run as root, plays it to its end: what it
        # demuxed, written out again, holds every picture (but a few of the
        # last, which its muxer does not flush). Counted as packets: its TS
        # muxer may write the first pictures before their parameter sets,
        # which a decoder of that file then cannot read (seen once in CI).
        out = f"/tmp/vlc-{self.stream}.ts"
        self.addCleanup(lambda: os.path.exists(out) and os.remove(out))
        user = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
        run = subprocess.run(user + ["cvlc", "-q", "--play-and-exit",
                                     "--sout", f"#std{{access=file,mux=ts,dst={out}}}", url],
                             capture_output=True, text=True, timeout=soon(120))
        self.assertTrue(os.path.exists(out), run.stderr[-2000:])
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", out],
                               capture_output=True, text=True, timeout=soon(60))
        pictures = int((probe.stdout.split() or ["0"])[0])  # the stream, then its program
        self.assertGreaterEqual(pictures, want["video"] - 5, (probe.stderr, run.stderr[-2000:]))
        self.assertLessEqual(pictures, want["video"])

    def test_store_links_are_presigned_and_carry_no_byte_through_the_service(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1, PLAYBACK_LINKS="store")
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #4 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        answer = self.recorded_span(svc)
        self.assertEqual(len(answer["covered"]), 1, answer["covered"])
        status, _, body = get(svc.port, answer["playlist"])
        self.assertEqual(status, 200, body)
        segments, _ = parse_playlist(body.decode())
        uri = segments[0]["uri"]
        self.assertTrue(uri.startswith(f"{STORE_ENDPOINT}/{self.bucket}/"), uri)
        self.assertIn("X-Amz-Signature=", uri)
        self.assertIn(f'#EXT-X-MAP:URI="{STORE_ENDPOINT}/{self.bucket}/', body.decode())
        # The gateway checks the signature: an altered link is refused.
        self.assertEqual(get_url(uri.replace("X-Amz-Expires=", "X-Amz-Expires=1"))[0], 403)
        self.assertEqual(get_url(uri, {"Range": "bytes=0-7"})[0], 206)
        self.assert_decodes_every_frame(f"http://127.0.0.1:{svc.port}{answer['playlist']}", answer)
        self.assertEqual(self.metric(svc, "recorder_media_bytes_total"), 0)

    def test_links_bytes_and_signatures(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, CONTROL_TOKEN="t0ken", METRICS_OPEN=1)
        auth = {"Authorization": "Bearer t0ken"}
        self.assertEqual(post(svc.port, "/record/start", {"stream": self.stream, "cameraId": "cam",
                                                          "deviceId": "d", "channelId": "c"}, auth), 200)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=60)
        now = int(time.time() * 1000)
        query = urllib.parse.urlencode({"stream": self.stream, "from": rfc3339(now - 60_000),
                                        "to": rfc3339(now + 5000)})
        auth = {"Authorization": "Bearer t0ken"}
        status, _, body = get(svc.port, f"/record/catalogue?{query}", auth)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        link = answer["playlist"]
        # The signed link needs no token; the same ask without its
        # signature does, and an altered or expired one is refused.
        status, _, text = get(svc.port, link)
        self.assertEqual(status, 200, text)
        segments, _ = parse_playlist(text.decode())
        media = "/record/" + segments[0]["uri"]
        unsigned = re.sub(r"&expires=\d+&signature=[0-9a-f]+", "", link)
        altered = link.replace("stream=", "stream=x", 1)
        for path, want in ((unsigned, 401), (altered, 403), (media, 200),
                           (media.replace(".mp4?", "0.mp4?", 1), 403)):
            status, _, body = get(svc.port, path)
            self.assertEqual(status, want, (path, body[:200]))
        self.assertEqual(json.loads(get(svc.port, altered)[2])["error"],
                         "the link's signature is not valid")
        # A link made to live a second is refused once it has expired.
        brief = self.start_service(CONTROL_TOKEN="t0ken", PLAYBACK_LINK_SECONDS=1)
        status, _, body = get(brief.port, f"/record/catalogue?{query}", auth)
        short = json.loads(body)["playlist"]
        time.sleep(2.1)
        status, _, body = get(brief.port, short)
        self.assertEqual((status, json.loads(body)["error"]), (403, "the link has expired"))
        self.assertEqual(self.metric(svc, "recorder_playback_links_refused_total"), 3)
        # Only segment objects are served: not an entry, not a record.
        key = answer["segments"][0]["s3Key"]
        status, _, _ = get(svc.port, "/record/media?" + urllib.parse.urlencode(
            {"key": "catalogue/" + self.stream + "/x.json"}), {"Authorization": "Bearer t0ken"})
        self.assertEqual(status, 403)
        # Ranges as a player asks them, against the object's bytes.
        data, _, _ = self.object(key)
        size = len(data)
        query = urllib.parse.urlencode({"key": key})
        status, headers, whole = get(svc.port, f"/record/media?{query}", auth)
        self.assertEqual((status, whole, headers["accept-ranges"]), (200, data, "bytes"))
        etag = headers["etag"]
        for asked, want, part in (("bytes=0-", 206, data), (f"bytes=10-{size + 100}", 206, data[10:]),
                                  ("bytes=-100", 206, data[-100:]),
                                  (f"bytes={size}-", 416, None)):
            status, headers, body = get(svc.port, f"/record/media?{query}", {"Range": asked, **auth})
            self.assertEqual(status, want, asked)
            if part is not None:
                self.assertEqual(body, part, asked)
            else:
                self.assertEqual(headers["content-range"], f"bytes */{size}")
        self.assertEqual(get(svc.port, f"/record/media?{query}", {"If-None-Match": etag, **auth})[0], 304)
        status, _, body = get(svc.port, f"/record/media?{query}",
                              {"Range": "bytes=0-9", "If-Range": '"other"', **auth})
        self.assertEqual((status, body), (200, data))
        self.let_go.append((self.stream, time.monotonic()))
        self.assertEqual(post(svc.port, "/record/stop", {"stream": self.stream}, auth), 200)

    def test_chromium_plays_the_playlist_and_seeks_across_a_seam(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #4 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        answer = self.recorded_span(svc)
        segments, _ = parse_playlist(get(svc.port, answer["playlist"])[2].decode())
        # Each segment's place on the playlist's timeline (the durations
        # before it) and the wall instant it begins at (its program date,
        # or the one before it and the durations since), as a page maps an
        # instant to a player's time.
        at, wall = 0.0, None
        for seg in segments:
            dated = [t for t in seg["tags"] if t.startswith("#EXT-X-PROGRAM-DATE-TIME:")]
            if dated:
                stamp = dated[0].split(":", 1)[1]
                wall = calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + \
                    float("0" + stamp[19:-1])
            seg["at"], seg["wall"] = at, wall
            at += seg["seconds"]
            wall += seg["seconds"]
        objects = []
        for seg in segments:
            if seg["uri"] not in objects:
                objects.append(seg["uri"])
        # Half a second before the third object begins, by the wall clock.
        third = next(seg for seg in segments if seg["uri"] == objects[2])
        asked = third["wall"] - 0.5
        holding = next(seg for seg in segments if seg["wall"] <= asked < seg["wall"] + seg["seconds"])
        target = holding["at"] + asked - holding["wall"]
        driver = chromium()
        try:
            # A plain <video> of the playlist link, on the service's origin.
            video = video_in_page(driver, f"http://127.0.0.1:{svc.port}", answer["playlist"])
            state = lambda: driver.execute_script(
                "const v = arguments[0]; return {t: v.currentTime, w: v.videoWidth, "
                "e: v.error && v.error.code, d: v.duration, seeking: v.seeking, shown: v.shown}",
                video)
            deadline = time.monotonic() + soon(20)
            while time.monotonic() < deadline and state()["t"] < 1:
                time.sleep(0.1)
            first = state()
            self.assertGreaterEqual(first["t"], 1, first)
            self.assertEqual((first["e"], first["w"] > 0), (None, True), first)
            self.assertAlmostEqual(first["d"], sum(s["seconds"] for s in segments), delta=0.2)
            # Seek there: the first frame shown after the seek (its media
            # time, from the frame callback) is the one recorded at that
            # instant, and it plays on across the seam.
            driver.execute_script(
                "const v = arguments[0]; v.pause(); v.shown = null;"
                "v.addEventListener('seeked', () => v.requestVideoFrameCallback("
                "  (now, frame) => { v.shown = frame.mediaTime; }), {once: true});"
                "v.currentTime = arguments[1]; v.play();", video, target)
            deadline = time.monotonic() + soon(20)
            while time.monotonic() < deadline and state()["shown"] is None:
                time.sleep(0.05)
            shown = state()["shown"]
            self.assertIsNotNone(shown, state())
            self.assertLessEqual(abs(shown - target), 0.04 + 0.005, (shown, target))
            # That frame in its object: the decode time the link's shift
            # puts there (the player's time 0 is the timeline's 10 s), its
            # wall instant by the object's entry.
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(holding["uri"]).query)
            key = urllib.parse.unquote(urllib.parse.urlsplit(holding["uri"]).path[len("media/"):])
            entry = next(e for e in answer["segments"] if e["s3Key"] == key)
            video_track = next(t for t in entry["media"]["tracks"] if t["kind"] == "video")
            scale = video_track["timescale"]
            decode = round((shown + 10) * scale) - int(query["shift"][0])
            stored = [dts for dts, _, _ in video_packets(self.object(key)[0])[0]]
            self.assertLessEqual(min(abs(decode - d) for d in stored), 1, decode)
            recorded_at = entry["media"]["firstFrameAtMs"] / 1000 + \
                (decode - video_track["firstDecode"]) / scale
            self.assertLessEqual(abs(recorded_at - asked), 0.04 + 0.005, (recorded_at, asked))
            seam = third["at"]
            while time.monotonic() < deadline and state()["t"] < seam + 1:
                time.sleep(0.1)
            after = state()
            self.assertGreater(after["t"], seam + 1, after)
            self.assertIsNone(after["e"], after)
        finally:
            driver.quit()

    def test_chromium_plays_store_links_from_a_page_of_another_origin(self):
        # The page is on another origin than the service and the store: the
        # bucket's CORS rule admits it, and the element asks with crossorigin.
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1, PLAYBACK_LINKS="store")
        page = f"http://localhost:{svc.port}"
        self.admit_page_to_store(page)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        answer = self.recorded_span(svc)
        driver = chromium()
        try:
            video = video_in_page(driver, page, f"http://127.0.0.1:{svc.port}{answer['playlist']}",
                                  crossorigin=True)
            deadline = time.monotonic() + soon(20)
            state = {}
            while time.monotonic() < deadline:
                state = driver.execute_script(
                    "const v = arguments[0]; return {t: v.currentTime, e: v.error && v.error.code}",
                    video)
                if state["t"] > 5 or state["e"]:
                    break
                time.sleep(0.1)
            self.assertGreater(state["t"], 5, state)  # past the first seam
            self.assertIsNone(state["e"], state)
        finally:
            driver.quit()
        self.assertEqual(self.metric(svc, "recorder_media_bytes_total"), 0)


    def test_a_playlist_up_to_now_grows_as_objects_are_stored(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=60)
        now = int(time.time() * 1000)
        start = self.catalogue(svc, now - 60_000, now)["covered"][0]["fromMs"]
        path = "/record/playlist.m3u8?" + urllib.parse.urlencode(
            {"stream": self.stream, "start": rfc3339(start)})
        status, _, first = get(svc.port, path)
        self.assertEqual(status, 200, first)
        first = first.decode()
        self.assertIn("#EXT-X-PLAYLIST-TYPE:EVENT", first)
        self.assertNotIn("#EXT-X-ENDLIST", first)
        before, _ = parse_playlist(first)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #4 完成 ✓", timeout=60)
        after, _ = parse_playlist(get(svc.port, path)[2].decode())
        self.stop_recording(svc)
        # It grew by the objects stored since; what it listed stays listed
        # (the last range of the newest object then may now run further).
        self.assertGreater(len({s["uri"].split("?")[0] for s in after}),
                           len({s["uri"].split("?")[0] for s in before}))
        strip = lambda s: (s["uri"].split("?")[0], s["offset"])
        self.assertEqual([strip(s) for s in after[:len(before) - 1]],
                         [strip(s) for s in before[:-1]])
