"""The catalogue after faults: it tells only what the store holds, dates an
absence as it happened, keeps every stream name's entries under their own
folder, and the status and metrics say the same while the store is away."""

import json
import time
import urllib.parse

import media_source
from harness import (RecordingCase, StoreProxy, decode_errors, request_json, rfc3339, soon,
                     video_packets)


class CatalogueFaultsCase(RecordingCase):
    def answer(self, svc, stream, from_ms, to_ms):
        query = urllib.parse.urlencode({"stream": stream, "from": rfc3339(from_ms),
                                        "to": rfc3339(to_ms)})
        status, body = request_json(svc.port, "GET", f"/record/catalogue?{query}")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def made_at(self, stream=None):
        """(track, decode time) -> when the live source made that fragment."""
        with self.media.source.lock:
            live = self.media.source.live[stream or self.stream]
        with live.cond:
            return {(track, decode): made for track, decode, made in live.dated}


class AbsenceTest(CatalogueFaultsCase):
    def test_a_camera_away_while_its_stream_is_kept_is_a_gap_of_its_length(self):
        # The media server keeps the stream: the media time runs on across the
        # absence while no frame arrives, and the pull opened at the seam
        # during it is answered at once with the frames cached from before.
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=60)
        with self.media.source.lock:
            live = self.media.source.live[self.stream]
        live.pause(5)
        time.sleep(5)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #6 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        records = self.wait_all_announced([svc])
        now = int(time.time() * 1000)
        answer = self.answer(svc, self.stream, now - 120_000, now)
        gaps = [g for g in answer["gaps"] if g["fromMs"] > answer["covered"][0]["fromMs"]
                and g["toMs"] < answer["covered"][-1]["toMs"]]
        self.assertEqual(len(gaps), 1, answer["covered"])
        gap = gaps[0]
        # The gap is the absence: from the last frame before it to the first
        # after it, as the source made them.
        made_at = self.made_at()
        video_id = [t for t in answer["segments"][0]["media"]["tracks"]
                    if t["kind"] == "video"][0]["id"]
        made = sorted(m for (track, _), m in made_at.items() if track == video_id)
        went, came = max(zip(made, made[1:]), key=lambda pair: pair[1] - pair[0])
        self.assertGreater(came - went, 4.5)
        self.assertLessEqual(abs((gap["toMs"] - gap["fromMs"]) / 1000 - (came - went)),
                             soon(0.2), (gap, went, came))
        self.assertLessEqual(abs(gap["toMs"] / 1000 - came), soon(0.2), (gap, came))
        # Every object is dated as its frames were made, the ones whose pull
        # was opened during the absence or just after it too (their first
        # frames came from the cache, some seconds after they were made).
        for record in records:
            key = record["json"]["s3Key"]
            entry = [s for s in answer["segments"] if s["s3Key"] == key][0]
            media = entry["media"]
            video = [t for t in media["tracks"] if t["kind"] == "video"][0]
            made = made_at[(video["id"], video["firstDecode"])]
            with self.subTest(key=key):
                self.assertLessEqual(abs(media["firstFrameAtMs"] / 1000 - made), soon(0.1))
        # Playback across it: every frame once, none repeated, those after
        # the absence as they happened: the answer's times jump by it.
        _, _, timescale, jumps = self.assert_plays_back_whole(svc, min_covered=2, away=True)
        self.assertEqual(len(jumps), 1, jumps)
        self.assertLessEqual(abs(jumps[0][1] / timescale - (came - went)), soon(0.2), jumps)


class SalvagedObjectTest(CatalogueFaultsCase):
    def test_a_kill_between_checkpoints_leaves_an_object_whole_to_its_last_frame(self):
        # The source's writes end inside fragments, as the real server's
        # reads do; the process is killed between two checkpoints of its
        # second segment, and a restart salvages the upload.
        self.configure_stream(live=True, splitWrites=True)
        svc = self.start_service(SEGMENT_DURATION=10, CHECKPOINT_SECONDS=2,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成 ✓", timeout=60)
        # The second segment's first checkpoint comes about 2 s in, the next
        # 2 s later; the kill falls between them, far from the segment's end.
        stored = self.metric(svc, "recorder_checkpoints_stored_total")
        self.wait_metric(svc, "recorder_checkpoints_stored_total", lambda v: v > stored)
        time.sleep(0.7)  # past the checkpoint, with fragments arriving in halves
        svc.stop()  # SIGKILL
        self.assertFalse(any(m.startswith(f"[{self.stream}] 分段 #2 完成") for m in svc.messages()))
        key = self.keys_started(svc)[1]
        restarted = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1)
        restarted.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: s3://{self.bucket}/{key} ",
                               timeout=30)
        data, _, _ = self.object(key)
        sent = self.pulls()[1]["sent"]
        self.assertEqual(data, sent[:len(data)])
        # It ends where a fragment ends: every frame in it decodes.
        whole, rest = media_source.boxes(data)
        self.assertEqual((whole[-1][0], len(rest)), ("mdat", 0))
        self.assertEqual(decode_errors(data), [])
        packets, _ = video_packets(data)
        self.assertGreater(len(packets), 25)
        # Dated as the live process dated the stream (the entry before it).
        ms = key.rsplit("/", 1)[1].split(".")[0]
        got = self.s3.get_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{ms}.json")
        media = json.loads(got["Body"].read())["media"]
        video = [t for t in media["tracks"] if t["kind"] == "video"][0]
        made = self.made_at()[(video["id"], video["firstDecode"])]
        self.assertLessEqual(abs(media["firstFrameAtMs"] / 1000 - made), soon(0.1))


class HourIndexTest(CatalogueFaultsCase):
    def test_a_closed_hour_is_read_through_its_index_and_repaired_by_its_listing(self):
        # A real entry, copied into an hour two days ago as twelve 5-minute
        # segments: the first answer writes the hour's index, a process
        # started later reads it whole from there, and what changed since
        # (an entry removed, one written again, one new) is read alone.
        self.configure_stream(endAfterBytes=400_000)
        svc = self.start_service(SEGMENT_DURATION=60)
        self.start_recording(svc)
        self.wait_exit_line(svc)
        self.wait_records(svc, 1)
        real = self.clip_records(svc)[0]["json"]["s3Key"]
        ms = real.rsplit("/", 1)[1].split(".")[0]
        got = self.s3.get_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{ms}.json")
        template = json.loads(got["Body"].read())
        hour = (int(time.time() * 1000) - 2 * 86_400_000) // 3_600_000 * 3_600_000

        def put(i, size=None, later_ms=0):
            entry = json.loads(json.dumps(template))
            start = hour + i * 300_000 + later_ms
            shift = start - entry["startAtMs"]
            entry["startAtMs"], entry["startAt"] = start, rfc3339(start)
            entry["s3Key"] = time.strftime("%Y/%m/%d/", time.gmtime(start / 1000)) + f"{start:013d}.mp4"
            entry["media"]["firstFrameAtMs"] += shift
            entry["media"]["firstFrameAt"] = rfc3339(entry["media"]["firstFrameAtMs"])
            entry["sizeBytes"] = str(size or 1000 + i)
            self.s3.put_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{start:013d}.json",
                               Body=json.dumps(entry, ensure_ascii=False).encode())

        for i in range(12):
            put(i)
        index_key = f"catalogue/{self.stream}/hours/{hour:013d}.json"

        def index():
            body = json.loads(self.s3.get_object(Bucket=self.bucket, Key=index_key)["Body"].read())
            listed = self.s3.list_objects_v2(Bucket=self.bucket, Prefix=f"catalogue/{self.stream}/")
            etags = {o["Key"]: o["ETag"] for o in listed["Contents"]}
            # Each entry with the ETag its own object has.
            for item in body["entries"]:
                self.assertEqual(item["etag"], etags[item["key"]], item["key"])
            return [e["entry"]["sizeBytes"] for e in body["entries"]]

        def sizes(answering):
            answer = self.answer(answering, self.stream, hour, hour + 3_600_000 - 1)
            return [s["sizeBytes"] for s in answer["segments"]]

        want = [str(1000 + i) for i in range(12)]
        self.assertEqual(sizes(svc), want)
        self.assertEqual(index(), want)
        self.assertEqual(self.metric(svc, "recorder_catalogue_indexes_written_total"), 1)
        svc.stop()

        self.s3.delete_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{hour + 300_000:013d}.json")
        put(5, size=7777)
        put(11, size=9999, later_ms=150_000)  # a salvaged object's, written late
        want = [w for i, w in enumerate(want) if i != 1]
        want[4] = "7777"
        want.append("9999")
        later = self.start_service(SEGMENT_DURATION=60)
        self.assertEqual(sizes(later), want)
        self.assertEqual(index(), want)
        self.assertEqual(self.metric(later, "recorder_catalogue_indexes_written_total"), 1)
        # Nothing new: nothing written again.
        self.assertEqual(sizes(later), want)
        self.assertEqual(self.metric(later, "recorder_catalogue_indexes_written_total"), 1)


class StreamNameTest(CatalogueFaultsCase):
    def test_streams_named_dot_and_dot_dot_keep_their_own_folder(self):
        for name in (".", ".."):
            with self.subTest(stream=name):
                self.stream = name
                self.configure_stream(endAfterBytes=400_000)
                svc = self.start_service(SEGMENT_DURATION=60)
                self.start_recording(svc, stream=name)
                self.wait_exit_line(svc)
                self.wait_records(svc, 1)
                key = self.clip_records(svc)[0]["json"]["s3Key"]
                ms = key.rsplit("/", 1)[1].split(".")[0]
                # The entry's key holds the name as it stands.
                listed = self.s3.list_objects_v2(Bucket=self.bucket, Prefix=f"catalogue/{name}/")
                self.assertEqual([o["Key"] for o in listed.get("Contents", [])],
                                 [f"catalogue/{name}/{ms}.json"])
                now = int(time.time() * 1000)
                answer = self.answer(svc, name, now - 120_000, now + 5000)
                self.assertEqual([s["s3Key"] for s in answer["segments"]], [key])
                covered = answer["covered"][0]
                status, _, data, trailers, whole = self.playback(
                    svc, start=rfc3339(covered["fromMs"]), end=rfc3339(covered["toMs"]))
                self.assertEqual((status, whole, trailers.get("x-playback-end")),
                                 (200, True, "complete"))
                # Every frame of its whole fragments (a cut pull's last one
                # holds no whole frame a player can show).
                stored, _, _ = self.object(key)
                video = [t for t in answer["segments"][0]["media"]["tracks"]
                         if t["kind"] == "video"][0]
                self.assertEqual([p[0] for p in video_packets(data)[0]],
                                 [p[0] for p in video_packets(stored)[0]
                                  if p[0] <= video["lastDecode"]])
                svc.stop()


class RefusedPartTest(CatalogueFaultsCase):
    def test_a_part_refused_for_good_leaves_no_covered_time_the_object_lacks(self):
        # The store refuses the segment's second part for good: the object
        # holds its first part (and the checkpoint of the second, if one was
        # stored), and its entry tells that, not every byte read.
        proxy = StoreProxy()
        proxy.fail_part_number, proxy.fail_status = 2, 400
        self.configure_stream(rate=1_000_000, endAfterBytes=8_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=120,
                                 CHECKPOINT_SECONDS=0)
        self.start_recording(svc)
        self.wait_exit_line(svc, timeout=90)
        self.wait_records(svc, 1)
        record = self.clip_records(svc)[0]["json"]
        data, _, _ = self.object(record["s3Key"])
        self.assertEqual(len(data), 5 << 20)
        ms = record["s3Key"].rsplit("/", 1)[1].split(".")[0]
        got = self.s3.get_object(Bucket=self.bucket, Key=f"catalogue/{self.stream}/{ms}.json")
        media = json.loads(got["Body"].read())["media"]
        packets, _ = video_packets(data)
        video = [t for t in media["tracks"] if t["kind"] == "video"][0]
        # Its last frame is the object's last whole one; no keyframe past its end.
        self.assertLessEqual(video["lastDecode"], packets[-1][0])
        self.assertTrue(all(offset < len(data) for _, offset in media["keyframes"]))
        # The catalogue covers what the object holds, not the time read after.
        _, timescale = video_packets(data)
        stored_seconds = (packets[-1][0] - packets[0][0]) / timescale
        now = int(time.time() * 1000)
        answer = self.answer(svc, self.stream, now - 600_000, now + 5000)
        covered = sum(c["toMs"] - c["fromMs"] for c in answer["covered"]) / 1000
        self.assertLessEqual(covered, stored_seconds + 0.2, answer["covered"])
        # A playback of it is whole: it never asks the store past the object.
        status, _, played, trailers, whole = self.playback(
            svc, start=rfc3339(answer["covered"][0]["fromMs"]),
            end=rfc3339(answer["covered"][-1]["toMs"]))
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        self.assertEqual([p[0] for p in video_packets(played)[0]],
                         [p[0] for p in packets if p[0] <= video["lastDecode"]])


class StatusAndMetricsTest(CatalogueFaultsCase):
    def test_the_waiting_count_is_the_status_through_a_store_outage(self):
        proxy = StoreProxy()
        streams = [f"{self.stream}-{i}" for i in range(3)]
        for name in streams:
            self.media_put(f"/_config/{name}", {"live": True})
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=3, KEEP_RECORDING=1,
                                 SALVAGE_INTERVAL_SECONDS=0)
        for name in streams:
            self.start_recording(svc, stream=name)
        for name in streams:
            svc.wait_for_log(rf"^\[{name}\] 分段 #1 完成 ✓", timeout=60)

        def poll():
            """(waiting by the metric, by the status, video held): the metric
            read before and after the status, so a change between the two
            shows as the two readings differing."""
            before = self.metric(svc, "recorder_recordings_waiting")
            items = self.status_items(svc)
            after = self.metric(svc, "recorder_recordings_waiting")
            waiting = sum(1 for i in items if i.get("state") == "waiting")
            held = sum(i.get("spooledBytes", 0) for i in items)
            return before, waiting, after, held, items

        proxy.outage(12, 503)
        outage_end = time.monotonic() + 12
        seen_waiting = 0
        while time.monotonic() < outage_end - 1:
            before, waiting, after, _, _ = poll()
            self.assertIn(waiting, (before, after))
            seen_waiting = max(seen_waiting, waiting)
            time.sleep(0.5)
        self.assertEqual(seen_waiting, len(streams), "every recording waited for the store")
        # Once its held video is stored, each recording records again, the
        # metric with it: within a new pull's answer, not at its next part.
        for name in streams:
            svc.wait_for_log(rf"^\[{name}\] 暂存的视频已全部写入对象存储（", timeout=60)
        deadline = time.monotonic() + soon(3)
        while True:
            before, waiting, after, held, items = poll()
            self.assertIn(waiting, (before, after))
            if waiting == 0 and after == 0:
                break
            self.assertLess(time.monotonic(), deadline, items)
            time.sleep(0.1)
        self.assertEqual(held, 0)
        for name in streams:
            self.stop_recording(svc, stream=name)
