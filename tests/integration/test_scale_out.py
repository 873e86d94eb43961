"""Several instances on one bucket, and clip records at scale: keys that never
collide, salvage by lane, records posted concurrently and kept in the store
until the backend has them. Against the real binary, store and backend."""

import calendar
import json
import signal
import threading
import time
import unittest

from harness import RecordingCase, StoreProxy, soon

MiB = 1 << 20


def start_all(case, svc, streams):
    """Starts every stream at the same moment, as a controlling application would."""
    threads = [threading.Thread(target=case.start_recording, args=(svc, s)) for s in streams]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class ScaleOutCase(RecordingCase):
    def keys_of(self, svc, stream):
        self.stream = stream
        return self.keys_started(svc)

    def finished_keys(self, svc, stream):
        """Keys of the segments `svc` began for `stream` that became objects."""
        stored = set()
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket):
            stored.update(o["Key"] for o in page.get("Contents", []))
        return [k for k in self.keys_of(svc, stream) if k in stored]

    def delivered(self):
        """(stream-less) clip record bodies the backend answered with 2xx, in arrival order."""
        with self.backend.lock:
            return [(json.loads(r["body"]), r["time"]) for r in self.backend.records
                    if r["status"] < 300]

    def record_live(self, count, segments, **env):
        """A service recording `count` live streams in 1 s segments until each
        has completed `segments`; (service, stream names)."""
        names = [f"{self.stream}-{n}" for n in range(count)]
        for name in names:
            self.media_put(f"/_config/{name}", {"live": True})
        svc = self.start_service(SEGMENT_DURATION=1, SALVAGE_INTERVAL_SECONDS=0, **env)
        start_all(self, svc, names)
        for name in names:
            svc.wait_for_log(rf"^\[{name}\] 分段 #{segments} 完成", timeout=30)
        return svc, names

    def stop_all(self, svc, streams):
        for s in streams:
            self.stop_recording(svc, stream=s)
        for s in streams:
            self.wait_exit_line(svc, stream=s)


class KeysTest(ScaleOutCase):
    def test_two_instances_starting_together_never_share_a_key(self):
        lanes = [self.start_service(SEGMENT_DURATION=1, INSTANCE_INDEX=i, INSTANCE_COUNT=2)
                 for i in range(2)]
        streams = [[f"{self.stream}-{i}-{n}" for n in range(8)] for i in range(2)]
        for names in streams:
            for name in names:
                self.media_put(f"/_config/{name}", {"live": True})
        threads = [threading.Thread(target=start_all, args=(self, svc, names))
                   for svc, names in zip(lanes, streams)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for svc, names in zip(lanes, streams):
            for name in names:
                svc.wait_for_log(rf"^\[{name}\] 分段 #4 完成", timeout=30)
        for svc, names in zip(lanes, streams):
            self.stop_all(svc, names)
        keys = {}
        for i, (svc, names) in enumerate(zip(lanes, streams)):
            for name in names:
                for key in self.keys_of(svc, name):
                    self.assertNotIn(key, keys, f"{name} and {keys.get(key)} share {key}")
                    keys[key] = name
                    self.assertEqual(int(key.split("/")[-1][:-4]) % 2, i, key)
        self.assertGreater(len(keys), 60)
        for svc, names in zip(lanes, streams):
            for name in names:
                self.stream = name
                self.wait_records(svc, len(self.finished_keys(svc, name)))
                records = self.assert_every_record_holds_its_pull(svc)  # its own stream's bytes
                self.assertEqual(len(records), len(self.finished_keys(svc, name)))
        self.assert_nothing_left_open()

    def test_a_key_that_already_names_an_object_is_never_reused(self):
        # One key a second for this lane; those of the next 5 s (more for a
        # slower build, which takes longer to start) exist already, as a wall
        # clock stepped back would meet them.
        now_ms = int(time.time() * 1000)
        first = now_ms + (7 - now_ms % 1000) % 1000
        taken = []
        for ms in range(first, first + int(soon(5)) * 1000, 1000):
            key = time.strftime("%Y/%m/%d/", time.gmtime(ms / 1000)) + f"{ms}.mp4"
            self.s3.put_object(Bucket=self.bucket, Key=key, Body=b"precious")
            taken.append(key)
        svc = self.start_service(SEGMENT_DURATION=1, INSTANCE_INDEX=7, INSTANCE_COUNT=1000)
        self.configure_stream(live=True)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成", timeout=30)
        self.stop_all(svc, [self.stream])
        keys = self.keys_started(svc)
        for key in keys:
            self.assertEqual(int(key.split("/")[-1][:-4]) % 1000, 7, key)
            self.assertNotIn(key, taken)
        for key in taken:
            self.assertEqual(self.object(key)[0], b"precious")
        self.wait_records(svc, len(self.finished_keys(svc, self.stream)))
        records = self.assert_every_record_holds_its_pull(svc)
        # The record says when the segment began (its pull went out just
        # before the source took it), not the key's millisecond, which lies
        # past the keys taken.
        pulls = self.pulls()
        for r in records:
            started = calendar.timegm(time.strptime(r["json"]["startAt"], "%Y-%m-%dT%H:%M:%SZ"))
            opened = pulls[keys.index(r["json"]["s3Key"])]["opened"]
            taken_at = time.time() - (time.monotonic() - opened)  # the source's instant, in wall time
            self.assertLessEqual(started, taken_at + 0.1, r["json"])
            self.assertGreater(started, taken_at - 1 - soon(1), r["json"])


class RecordsTest(ScaleOutCase):
    def test_records_keep_up_with_a_slow_backend_in_order_per_stream(self):
        # Ten streams at 2 s segments: five records a second, each answered
        # after 0.5 s; one at a time would deliver two a second.
        self.set_backend({"delay": 0.5})
        svc = self.start_service(SEGMENT_DURATION=2)
        names = [f"{self.stream}-{n}" for n in range(10)]
        for name in names:
            self.media_put(f"/_config/{name}", {"live": True})
        start_all(self, svc, names)
        for name in names:
            svc.wait_for_log(rf"^\[{name}\] 分段 #5 完成", timeout=40)
        self.stop_all(svc, names)
        stopped = time.time()
        expected = {k for name in names for k in self.finished_keys(svc, name)}
        deadline = time.monotonic() + soon(15)
        while not expected <= {b["s3Key"] for b, _ in self.delivered()}:
            self.assertLess(time.monotonic(), deadline, "the records fell behind")
            time.sleep(0.2)
        arrived = [(b, t) for b, t in self.delivered() if b["s3Key"] in expected]
        self.assertEqual(len(arrived), len(expected))
        # Posted side by side: the backend held three at once at some moment
        # (each is held 0.5 s from its arrival), six a second against the
        # five offered; posts one at a time are never held two at once.
        times = sorted(t for _, t in arrived)
        at_once = max(sum(1 for u in times if u <= t < u + 0.5) for t in times)
        self.assertGreaterEqual(at_once, 3, "records were posted one or two at a time")
        self.assertLess(max(times) - stopped, soon(6))
        for name in names:
            mine = [b["startAt"] for b, _ in arrived if b["cameraId"] == "cam&1"
                    and b["s3Key"] in self.finished_keys(svc, name)]
            self.assertEqual(mine, sorted(mine), f"{name}: records out of order")

    def test_records_survive_a_kill_during_a_backend_outage(self):
        self.set_backend({"status": 503})
        killed, names = self.record_live(3, 3)
        killed.stop()  # SIGKILL: its memory is gone
        completed = {k for name in names for k in self.finished_keys(killed, name)}
        self.assertFalse([b for b, _ in self.delivered() if b["s3Key"] in completed])

        self.set_backend({})
        restarted = self.start_service(SEGMENT_DURATION=1)
        deadline = time.monotonic() + soon(30)
        while not completed <= {b["s3Key"] for b, _ in self.delivered()}:
            self.assertLess(time.monotonic(), deadline, "records were lost with the process")
            time.sleep(0.2)
        # Nothing more to post: any second post of a record would be out by now.
        for name in ("recorder_clip_records_queued", "recorder_clip_records_pending_in_store"):
            self.wait_metric(restarted, name, lambda v: v == 0)
        keys = [b["s3Key"] for b, _ in self.delivered()]
        for key in completed:
            self.assertEqual(keys.count(key), 1, key)
            self.assertEqual(str(len(self.object(key)[0])),
                             next(b["sizeBytes"] for b, _ in self.delivered() if b["s3Key"] == key))
        listing = self.s3.list_objects_v2(Bucket=self.bucket, Prefix="pending-records/")
        self.assertEqual(listing.get("KeyCount", 0), 0, "delivered records were left in the store")
        restarted.stop()


    def pending_keys(self):
        keys = []
        for page in self.s3.get_paginator("list_objects_v2").paginate(
                Bucket=self.bucket, Prefix="pending-records/"):
            keys.extend(o["Key"] for o in page.get("Contents", []))
        return keys

    def wait_pending_gone(self, timeout=5):
        """Waits until no record is left under pending-records/ (removed just
        after its delivery line), for soon(`timeout`)."""
        deadline = time.monotonic() + soon(timeout)
        while self.pending_keys() and time.monotonic() < deadline:
            time.sleep(0.1)

    def wait_delivered(self, keys, timeout=30):
        deadline = time.monotonic() + soon(timeout)
        while not keys <= {b["s3Key"] for b, _ in self.delivered()}:
            self.assertLess(time.monotonic(), deadline, "records were lost")
            time.sleep(0.2)

    def test_records_survive_a_kill_while_the_sender_waits_on_a_hung_backend(self):
        # One sender, held 20 s by each post (more for a slower build: longer
        # than the recording lasts): every later record waits. Each must be
        # in the bucket once its object is complete.
        self.set_backend({"delay": soon(20)})
        killed, names = self.record_live(3, 4, CLIP_RECORD_SENDERS=1)
        killed.stop()  # SIGKILL
        completed = {k for name in names for k in self.finished_keys(killed, name)}
        self.assertGreaterEqual(len(completed), 12)
        pending = self.pending_keys()
        posted = {b["s3Key"] for b, _ in self.delivered()}  # at most the one under way
        self.assertLessEqual(len(posted & completed), 1)
        for key in completed:
            self.assertTrue(any(p.endswith("/" + key + ".json") for p in pending) or key in posted,
                            f"{key}: no record kept")

        self.set_backend({})
        restarted = self.start_service(SEGMENT_DURATION=1, SALVAGE_INTERVAL_SECONDS=0)
        self.wait_delivered(completed)
        self.wait_pending_gone()
        keys = [b["s3Key"] for b, _ in self.delivered()]
        # The post under way at the kill reached the backend, whose answer
        # the service never saw: that one, and only that one, comes twice.
        twice = [k for k in completed if keys.count(k) == 2]
        self.assertLessEqual(len(twice), 1)
        self.assertTrue(all(keys.count(k) in (1, 2) for k in completed))
        self.assertEqual(self.pending_keys(), [])
        restarted.stop()

    def test_passing_500s_and_refusals_lose_no_record(self):
        # A backend whose database is away answers 500 for a while: retried.
        self.set_backend({"status": 500})
        svc, names = self.record_live(2, 3)
        self.set_backend({})
        self.stop_all(svc, names)
        completed = {k for name in names for k in self.finished_keys(svc, name)}
        self.wait_delivered(completed)
        self.assertFalse([m for m in svc.messages() if "创建数据库记录失败" in m])

        # A refusal (a wrong key, a backend bug) keeps the record, logged
        # once; the record is offered again, here at the next start.
        self.set_backend({"status": 422})
        self.stream = f"{self.stream}-refused"
        self.configure_stream(endAfterBytes=100_000)
        refused = self.start_service(SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(refused)
        self.wait_exit_line(refused)
        kept = set(self.finished_keys(refused, self.stream))
        self.assertTrue(kept)
        refused.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录失败: HTTP 422: \{{\}}$",
                             count=len(kept))
        for key in kept:
            self.assertTrue(any(p.endswith("/" + key + ".json") for p in self.pending_keys()))
        refused.proc.send_signal(signal.SIGTERM)
        self.assertEqual(refused.wait_exit(timeout=30), 1)  # not delivered: an unclean stop
        # Once per record, however often each was offered.
        with self.backend.lock:
            refused_keys = {json.loads(r["body"])["s3Key"] for r in self.backend.records
                            if r["status"] == 422}
        self.assertLessEqual(kept, refused_keys)
        self.assertEqual(sum("创建数据库记录失败" in m for m in refused.messages()),
                         len(refused_keys), "".join(refused.lines))
        self.set_backend({})
        again = self.start_service(SALVAGE_INTERVAL_SECONDS=0)
        self.wait_delivered(kept)
        self.wait_pending_gone()
        self.assertEqual(self.pending_keys(), [])
        again.stop()


    def test_a_delivered_record_whose_copy_outlived_it_is_never_posted_again(self):
        # The store refuses to delete the first delivered record's copy; a
        # slow backend and a memory bound of one make later records wait in
        # the store, so read-backs list that copy while the process lives.
        proxy = StoreProxy()
        proxy.refuse_deletes_under = ("/pending-records/", 1)
        self.set_backend({"delay": 2.5})
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=1,
                                 SALVAGE_INTERVAL_SECONDS=0, CLIP_RECORD_QUEUE=1)
        self.media_put(f"/_config/{self.stream}", {"live": True})
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 已送达的数据库记录无法从对象存储删除", timeout=30)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #6 完成", timeout=30)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        self.set_backend({})
        finished = set(self.finished_keys(svc, self.stream))
        self.wait_delivered(finished)
        self.wait_pending_gone(timeout=30)
        self.assertEqual(self.pending_keys(), [])
        announced = [b["s3Key"] for b, _ in self.delivered()
                     if b["s3Key"] in finished]
        self.assertEqual(sorted(announced), sorted(finished))  # each once
        self.assert_every_record_holds_its_pull(svc)
        svc.stop()


class SalvageByLaneTest(ScaleOutCase):
    def leave_open(self, ms):
        key = time.strftime("%Y/%m/%d/", time.gmtime(ms / 1000)) + f"{ms}.mp4"
        upload = self.s3.create_multipart_upload(Bucket=self.bucket, Key=key,
                                                 Metadata={"stream": self.stream})["UploadId"]
        self.s3.upload_part(Bucket=self.bucket, Key=key, UploadId=upload, PartNumber=1, Body=b"v")
        return key

    def test_each_instance_salvages_its_own_lane_and_a_gone_lane_only_late(self):
        base = int(time.time() * 1000) // 2 * 2 - 3_600_000
        own, foreign = self.leave_open(base), self.leave_open(base + 1)
        svc = self.start_service(INSTANCE_INDEX=0, INSTANCE_COUNT=2, SALVAGE_AFTER_SECONDS=0,
                                 SALVAGE_FOREIGN_AFTER_SECONDS=7200, SALVAGE_INTERVAL_SECONDS=1)
        svc.wait_for_log(rf"补救未完成的上传: s3://{self.bucket}/{own} ", timeout=30)
        self.wait_sweeps(svc, 2)  # one more whole sweep after the one that salvaged
        self.assertEqual(self.open_uploads_all(), [foreign])
        svc.stop()
        # The other lane's instance is gone for good: past the long age (here
        # none), its upload is taken.
        late = self.start_service(INSTANCE_INDEX=0, INSTANCE_COUNT=2, SALVAGE_AFTER_SECONDS=0,
                                  SALVAGE_FOREIGN_AFTER_SECONDS=0, SALVAGE_INTERVAL_SECONDS=1)
        late.wait_for_log(rf"补救未完成的上传: s3://{self.bucket}/{foreign} ", timeout=30)
        self.assertEqual(self.open_uploads_all(), [])

    def open_uploads_all(self):
        listing = self.s3.list_multipart_uploads(Bucket=self.bucket)
        return [u["Key"] for u in listing.get("Uploads", [])]


if __name__ == "__main__":
    unittest.main()
