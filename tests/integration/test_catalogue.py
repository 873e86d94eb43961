"""The catalogue: what each stored object really holds, written beside it
before its completion, and the route that finds a stream's time range."""

import json
import time
import urllib.parse

from harness import RecordingCase, request_json, soon, video_packets


class CatalogueTest(RecordingCase):
    def entry(self, key):
        """The catalogue entry of this stream's object `key`."""
        ms = key.rsplit("/", 1)[1].split(".")[0]
        got = self.s3.get_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{ms}.json")
        return json.loads(got["Body"].read())

    def test_each_object_has_an_entry_true_to_its_bytes_and_the_route_finds_the_range(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1, CLIP_RECORD_MEDIA=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成 ✓", timeout=60)
        # Kept recordings show the last object's first frame.
        item = self.status_items(svc)[0]
        self.assertRegex(item["lastFirstFrameAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        completed = [m for m in svc.messages() if m.startswith(f"[{self.stream}] 分段 #")]
        self.wait_records(svc, len(completed))
        records = self.clip_records(svc)
        self.assertGreaterEqual(len(records), 3)

        with self.media.source.lock:
            live = self.media.source.live[self.stream]
        with live.cond:
            made_at = {(track, decode): made for track, decode, made in live.dated}
        for record in records:
            body = record["json"]
            key = body["s3Key"]
            entry = self.entry(key)
            with self.subTest(key=key):
                # The record's members, as the backend was told them.
                for name in ("cameraId", "durationSec", "s3Bucket", "s3Key", "sizeBytes", "startAt",
                             "firstFrameAt", "mediaDurationMs"):
                    self.assertEqual(str(entry.get(name, entry["media"].get(name))), str(body[name]), name)
                self.assertEqual(entry["stream"], self.stream)
                media = entry["media"]
                self.assertTrue(media["known"])
                data, _, _ = self.object(key)
                packets, timescale = video_packets(data)
                video = [t for t in media["tracks"] if t["kind"] == "video"][0]
                self.assertEqual(video["timescale"], timescale)
                frame = packets[1][0] - packets[0][0]
                # First and last frame within one frame of what ffprobe reads.
                self.assertLessEqual(abs(video["firstDecode"] - packets[0][0]), frame)
                self.assertLessEqual(abs(video["lastDecode"] - packets[-1][0]), frame)
                # Each keyframe's offset begins a fragment whose first sample
                # is that keyframe: the next video packet after it is a sync
                # sample of the same decode time.
                self.assertGreater(len(media["keyframes"]), 0)
                for decode, offset in media["keyframes"]:
                    self.assertIn(data[offset + 4:offset + 8], (b"styp", b"moof"))
                    after = [p for p in packets if p[2] > offset][0]
                    self.assertEqual((after[0], after[1]), (decode, True))
                self.assertEqual(media["initBytes"] > 0, True)
                self.assertIn(data[media["initBytes"] + 4:media["initBytes"] + 8], (b"styp", b"moof"))
                self.assertEqual(media["mediaDurationMs"], body["mediaDurationMs"])
                # The first frame's wall-clock instant: within 0.1 s of when the
                # source made it, as soon as the service reads what arrives
                # (the first frame of every pull but the first came in its
                # cached burst, up to a second late against its media time).
                made = made_at[(video["id"], video["firstDecode"])]
                self.assertLessEqual(abs(media["firstFrameAtMs"] - made * 1000), soon(0.1) * 1000)

        # The route: every object, one covered span across the seams.
        first = self.entry(records[0]["json"]["s3Key"])["media"]["firstFrameAtMs"]
        last = self.entry(records[-1]["json"]["s3Key"])["media"]
        end = last["firstFrameAtMs"] + last["mediaDurationMs"]
        fmt = lambda ms: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{ms % 1000:03d}Z"
        query = urllib.parse.urlencode({"stream": self.stream, "from": fmt(first - 5000), "to": fmt(end + 5000)})
        status, body = request_json(svc.port, "GET", f"/record/catalogue?{query}")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual([s["s3Key"] for s in answer["segments"]], [r["json"]["s3Key"] for r in records])
        self.assertEqual(len(answer["covered"]), 1, answer["covered"])
        self.assertLessEqual(abs(answer["covered"][0]["fromMs"] - first), 1)
        self.assertEqual(len(answer["gaps"]), 2)  # the 5 s asked for before and after

        for query, want in (("stream=x&from=bad&to=2026-12-18T00:00:00Z", 400),
                            ("from=2026-12-18T00:00:00Z&to=2026-12-18T00:01:00Z", 400),
                            ("stream=x&from=2026-12-18T00:01:00Z&to=2026-12-18T00:00:00Z", 416)):
            status, _ = request_json(svc.port, "GET", f"/record/catalogue?{query}")
            self.assertEqual(status, want, query)
