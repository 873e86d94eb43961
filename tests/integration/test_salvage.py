"""Uploads left open by a kill become objects and clip records: the built
service against the real store, a live source and the capturing backend."""

import json
import random
import signal
import threading
import time
import unittest
import uuid

from harness import RecordingCase, StoreProxy, frames_in, soon

MiB = 1 << 20


class SalvageAfterKillTest(RecordingCase):
    def test_sigkill_mid_segment_loses_nothing_the_store_accepted(self):
        self.configure_stream(rate=2_000_000)
        # No checkpoints: the store holds whole parts alone.
        killed = self.start_service(SEGMENT_DURATION=120, SALVAGE_INTERVAL_SECONDS=0,
                                    CHECKPOINT_SECONDS=0)
        self.start_recording(killed, camera="cam&9")
        killed.wait_for_log(rf"^\[{self.stream}\] UploadPart #3 ", timeout=30)
        killed.stop()  # SIGKILL, in the middle of the segment
        key = self.keys_started(killed)[0]
        self.assertEqual(self.open_uploads(), [key])

        # A restart sweeps at once; a short age makes the killed upload due.
        restarted = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1)
        restarted.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: s3://{self.bucket}/{key} ", timeout=30)
        restarted.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", timeout=30)

        data, content_type, _ = self.object(key)
        self.assertEqual(content_type, "video/mp4")
        self.assertGreaterEqual(len(data), 3 * 5 * MiB)
        self.assertEqual(len(data) % (5 * MiB), 0)  # whole parts: what the store accepted
        self.assertEqual(data, self.pulls()[0]["sent"][:len(data)])
        self.assertGreater(frames_in(data), 10)

        with self.backend.lock:
            records = [json.loads(r["body"]) for r in self.backend.records]
        mine = [r for r in records if r["s3Key"] == key]
        self.assertEqual(len(mine), 1)
        record = mine[0]
        self.assertEqual(record["cameraId"], "cam&9")
        self.assertEqual(record["sizeBytes"], str(len(data)))
        self.assertEqual(record["s3Bucket"], self.bucket)
        started = int(key.split("/")[-1][:-4]) // 1000
        self.assertEqual(started, int(time.mktime(time.strptime(record["startAt"], "%Y-%m-%dT%H:%M:%SZ"))))
        self.assertGreaterEqual(record["durationSec"], 3)  # three parts at about 2.6 s each
        self.assert_nothing_left_open()


class CheckpointedTailTest(RecordingCase):
    CHECKPOINT = 4

    def records_for(self, key):
        with self.backend.lock:
            return [json.loads(r["body"]) for r in self.backend.records
                    if json.loads(r["body"])["s3Key"] == key]

    def sent_by(self, pull, instant):
        """How many bytes `pull` had sent by the monotonic `instant`."""
        return max([n for t, n in pull["writes"] if t <= instant], default=0)

    def test_a_kill_loses_at_most_one_checkpoint_interval(self):
        # Two recordings of the live source, one with checkpoints and one
        # without, killed (SIGKILL) at the same random instant 10 to 40 s
        # into a 60 s segment; a restart salvages both at once.
        # The checkpointed one stores through a proxy, which tells when the
        # store took each part and checkpoint, and how long it took.
        streams = {"checkpointed": self.stream, "without": self.stream + "-off"}
        proxy = StoreProxy()
        services = {}
        for name, stream in streams.items():
            self.stream = stream
            self.configure_stream(live=True)
            checkpointed = name == "checkpointed"
            services[name] = self.start_service(
                SEGMENT_DURATION=60, SALVAGE_INTERVAL_SECONDS=0,
                CHECKPOINT_SECONDS=self.CHECKPOINT if checkpointed else 0,
                **({"S3_ENDPOINT": proxy.url} if checkpointed else {}))
            self.start_recording(services[name], stream=stream)
        for name, stream in streams.items():
            self.stream = stream
            services[name].wait_for_log(rf"^\[{stream}\] 开始分段 #1 ", timeout=30)
        time.sleep(random.uniform(10, 40))
        killed_at = time.monotonic()
        for svc in services.values():
            svc.stop()  # SIGKILL
        restarted = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1)

        losses = {}
        for name, stream in streams.items():
            self.stream = stream
            key = self.keys_started(services[name])[0]
            pull = self.pulls()[0]
            sent = pull["sent"]
            restarted.wait_for_log(
                rf"(^\[{stream}\] 补救未完成的上传:|^补救: 中止.*的上传) s3://{self.bucket}/{key} ",
                timeout=30)
            stored = self.object_keys()
            data = self.object(key)[0] if key in stored else b""
            # A prefix of what the source sent: the store holds no byte twice
            # or out of place, whatever number replaced which.
            self.assertEqual(data, sent[:len(data)], name)
            losses[name] = (killed_at - max(t for t, n in pull["writes"] if n <= len(data))
                            if data else killed_at - pull["writes"][0][0])
            if name == "checkpointed":
                puts = [p for p in proxy.part_puts if p["path"].startswith(f"/{self.bucket}/{key}?")]
                # Everything the store had taken by the kill: per part number,
                # the last upload it answered.
                held = {}
                for put in sorted(puts, key=lambda p: p["answered"] or killed_at):
                    if put["status"] == 200 and put["answered"] < killed_at:
                        held[put["number"]] = put["bytes"]
                self.assertGreaterEqual(len(data), sum(held.values()), held)
                # Every byte sent up to one interval before the kill, and
                # before that the longest the store took over a part or a
                # checkpoint, as long as the one under way at the kill had
                # been, and soon(1) for the reads in between.
                took = [p["answered"] - p["received"] for p in puts
                        if p["answered"] and p["answered"] < killed_at]
                under_way = [killed_at - p["received"] for p in puts if p["received"] < killed_at
                             and not (p["answered"] and p["answered"] < killed_at)]
                allowance = (self.CHECKPOINT + max(took, default=0) + max(under_way, default=0)
                             + soon(1))
                self.assertGreaterEqual(
                    len(data), self.sent_by(pull, killed_at - allowance), (losses, allowance))
                self.assertGreater(frames_in(data), 10)
                deadline = time.monotonic() + soon(30)
                while not self.records_for(key):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.2)
                self.wait_sweeps(restarted, 2)  # a second post would come at once or with a sweep
                records = self.records_for(key)
                self.assertEqual(len(records), 1)
                self.assertEqual(records[0]["sizeBytes"], str(len(data)))
            else:
                # Without checkpoints only whole parts survive: today's loss.
                self.assertEqual(len(data) % (5 * MiB), 0)
        print(f"\nvideo lost to the kill (s): {losses}")
        self.assert_nothing_left_open()


class KillDuringCompletionTest(RecordingCase):
    """The record is written before the completion is sent: a kill while the
    completion is on its way loses no record of the object it makes, and
    announces no object it did not make."""

    def kill_during_completion(self, proxy):
        """Kills the service while the proxy holds its completion, which the
        proxy lets go once the process is gone; (service, key, when the
        upload was opened, monotonic, about)."""
        self.configure_stream(endAfterBytes=300_000)
        completing = proxy.gates["complete"] = threading.Event()
        killed = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60,
                                    SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(killed)
        self.assertTrue(proxy.creates_seen.wait(soon(30)))
        opened = time.monotonic()
        self.assertTrue(proxy.completions_seen.wait(soon(30)))
        killed.stop()  # SIGKILL while the store has not answered the completion
        completing.set()
        self.assertTrue(proxy.completions_done.wait(soon(30)))
        return killed, self.keys_started(killed)[0], opened

    def test_completion_that_took_after_the_kill_is_announced_by_the_next_run(self):
        proxy = StoreProxy()  # the completion reaches the store after the kill
        killed, key, _ = self.kill_during_completion(proxy)
        self.assertEqual(self.open_uploads(), [])  # the completion took
        restarted = self.start_service(SALVAGE_INTERVAL_SECONDS=0)
        restarted.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", timeout=30)
        records = self.records_of([killed, restarted])
        self.assertEqual([r["json"]["s3Key"] for r in records], [key])
        self.assertEqual(self.assert_records_match_pulls(records, exact=True), [0])

    def test_completion_that_never_arrived_is_left_to_salvage_which_announces_it_once(self):
        proxy = StoreProxy()
        proxy.drop_completions = [0.1]  # after the kill, dropped: it never reaches the store
        killed, key, opened = self.kill_during_completion(proxy)
        self.assertEqual(self.open_uploads(), [key])
        # The read-back at start finds no object and drops the record; the
        # second sweep, once the upload is past its age, completes it. The
        # age is set past the upload's at the first sweep, by as long as a
        # start takes (the store's times are whole seconds).
        age = time.monotonic() - opened
        after = int(age + soon(2)) + 2
        restarted = self.start_service(SALVAGE_AFTER_SECONDS=after,
                                       SALVAGE_INTERVAL_SECONDS=after - int(age) + 1)
        restarted.wait_for_log(rf"^\[{self.stream}\] 暂存的数据库记录对应的对象不存在", timeout=30)
        restarted.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: s3://{self.bucket}/{key} ",
                               timeout=30)
        restarted.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", timeout=30)
        records = self.records_of([killed, restarted])
        self.assertEqual([r["json"]["s3Key"] for r in records], [key])
        self.assertEqual(self.assert_records_match_pulls(records, exact=True), [0])
        self.assert_nothing_left_open()


class SalvageRecordFirstTest(RecordingCase):
    """Salvage writes its record before it completes an upload: with the
    store refusing those writes and a kill at each step of salvage's
    completion, the next run announces the object exactly once."""

    def killed_upload(self):
        self.stream = "cam-" + uuid.uuid4().hex[:8]
        self.configure_stream(rate=2_000_000)
        killed = self.start_service(SEGMENT_DURATION=120, SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(killed, camera="cam&s")
        killed.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        killed.stop()  # SIGKILL: the upload is left open
        return killed, self.keys_started(killed)[0]

    def test_a_kill_at_each_step_of_salvages_completion_announces_the_object_once(self):
        for step in ("record refused", "completion on its way", "record not delivered"):
            with self.subTest(step):
                first, key = self.killed_upload()
                proxy = StoreProxy()
                proxy.refuse_puts_under = "/pending-records/"
                salvaging = self.start_service(S3_ENDPOINT=proxy.url, SALVAGE_AFTER_SECONDS=1,
                                               SALVAGE_INTERVAL_SECONDS=1)
                salvaging.wait_for_log(r"^补救失败: 数据库记录无法暂存，不完成上传", timeout=30)
                self.assertEqual(self.open_uploads(), [key])  # not completed without its record
                if step == "completion on its way":
                    # Held until the kill, then dropped: it never reaches the store.
                    on_its_way = proxy.gates["complete"] = threading.Event()
                    proxy.drop_completions = [0.1]
                    proxy.refuse_puts_under = None
                    self.assertTrue(proxy.completions_seen.wait(soon(30)))
                elif step == "record not delivered":
                    self.set_backend({"status": 503})
                    proxy.refuse_puts_under = None
                    salvaging.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: ", timeout=30)
                salvaging.stop()  # SIGKILL
                if step == "completion on its way":
                    on_its_way.set()
                    self.assertTrue(proxy.completions_done.wait(soon(30)))
                self.set_backend({})
                self.assertEqual(self.open_uploads(), [] if step == "record not delivered" else [key])

                restarted = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1)
                restarted.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", timeout=30)
                self.wait_sweeps(restarted, 2)  # a second announcement would come with a sweep
                records = [r for r in self.records_of([first, salvaging, restarted])
                           if r["status"] < 300]
                self.assertEqual([r["json"]["s3Key"] for r in records], [key])
                record = records[0]["json"]
                self.assertEqual(record["cameraId"], "cam&s")
                data = self.object(key)[0]
                self.assertEqual(record["sizeBytes"], str(len(data)))
                self.assertGreaterEqual(len(data), 5 * MiB)
                self.assertEqual(data, self.pulls()[0]["sent"][:len(data)])
                # The object's catalogue entry is there whichever run completed it.
                listing = self.s3.list_objects_v2(Bucket=self.bucket,
                                                  Prefix=f"catalogue/{self.stream}/")
                self.assertEqual(len(listing.get("Contents", [])), 1)
                self.assertEqual(self.s3.list_objects_v2(
                    Bucket=self.bucket, Prefix="pending-records/").get("KeyCount"), 0)
                restarted.stop()
        self.assert_nothing_left_open()


class LiveUploadTest(RecordingCase):
    def test_own_sweep_leaves_a_live_upload_alone_and_a_restart_salvages_it(self):
        self.configure_stream(rate=2_000_000)
        svc = self.start_service(SEGMENT_DURATION=120, SALVAGE_AFTER_SECONDS=1,
                                 SALVAGE_INTERVAL_SECONDS=1)
        self.start_recording(svc)
        # Parts 1 and 2 take about 5 s: sweeps run every second meanwhile,
        # and the upload is past the age for all but the first.
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #3 ", timeout=30)
        self.assertFalse([m for m in svc.messages() if "补救" in m], svc.messages())
        key = self.keys_started(svc)[0]
        self.assertEqual(self.open_uploads(), [key])
        svc.stop()  # SIGKILL: the upload is nobody's now

        restarted = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1)
        restarted.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: s3://{self.bucket}/{key} ",
                               timeout=30)
        restarted.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ", timeout=30)
        data, _, _ = self.object(key)
        self.assertGreaterEqual(len(data), 3 * 5 * MiB)
        self.assertEqual(data, self.pulls()[0]["sent"][:len(data)])
        self.assert_nothing_left_open()


class DrainDuringSweepTest(RecordingCase):
    def test_sigterm_while_the_sweep_completes_an_upload_announces_it_before_exit(self):
        key = "2026/01/02/1767312000000.mp4"
        upload = self.s3.create_multipart_upload(Bucket=self.bucket, Key=key,
                                                 Metadata={"stream": self.stream})["UploadId"]
        body = b"video" * 1000
        self.s3.upload_part(Bucket=self.bucket, Key=key, UploadId=upload, PartNumber=1, Body=body)
        proxy = StoreProxy()
        # The store takes its time over the completion: until the drain
        # began, and 3 s more.
        draining = proxy.gates["complete"] = threading.Event()
        proxy.hold_completions = [3.0]
        svc = self.start_service(S3_ENDPOINT=proxy.url, SALVAGE_AFTER_SECONDS=0,
                                 SALVAGE_INTERVAL_SECONDS=1)
        self.assertTrue(proxy.completions_seen.wait(soon(30)))
        svc.proc.send_signal(signal.SIGTERM)
        draining.set()
        self.assertEqual(svc.wait_exit(timeout=60), 0, svc.messages())
        with self.backend.lock:
            records = [json.loads(r["body"]) for r in self.backend.records]
        mine = [r for r in records if r["s3Key"] == key]
        self.assertEqual(len(mine), 1, "the salvaged object was not announced before the exit")
        self.assertEqual(mine[0]["sizeBytes"], str(len(body)))
        self.assertEqual(self.object(key)[0], body)
        self.assertIn("录制服务退出", svc.messages()[-1])


class SharedBucketTest(RecordingCase):
    def test_a_sweep_never_touches_another_instances_live_upload(self):
        recording = self.start_service(SEGMENT_DURATION=6, SALVAGE_INTERVAL_SECONDS=0)
        sweeping = self.start_service(SALVAGE_AFTER_SECONDS=30, SALVAGE_INTERVAL_SECONDS=1)
        self.start_recording(recording)
        recording.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        self.stop_recording(recording)
        done = int(self.wait_exit_line(recording).split("共完成 ")[1].split(" ")[0])
        self.wait_records(recording, done)
        self.assertFalse([m for m in sweeping.messages() if "补救" in m], sweeping.messages())
        self.assert_every_record_holds_its_pull(recording)
        self.assert_nothing_left_open()


class SalvageChoosesTest(RecordingCase):
    def test_empty_uploads_are_aborted_and_foreign_keys_left_alone(self):
        empty = "2026/01/01/1767225600000.mp4"
        empty_id = self.s3.create_multipart_upload(Bucket=self.bucket, Key=empty)["UploadId"]
        foreign = "exports/2026-01-01.mp4"
        foreign_id = self.s3.create_multipart_upload(Bucket=self.bucket, Key=foreign)["UploadId"]
        self.s3.upload_part(Bucket=self.bucket, Key=foreign, UploadId=foreign_id, PartNumber=1, Body=b"x")
        svc = self.start_service(SALVAGE_AFTER_SECONDS=0, SALVAGE_INTERVAL_SECONDS=1)
        svc.wait_for_log(rf"^补救: 中止无分块的上传 s3://{self.bucket}/{empty} uploadId={empty_id}$")
        self.wait_sweeps(svc, 2)  # one more whole sweep after the one that aborted
        left = self.s3.list_multipart_uploads(Bucket=self.bucket).get("Uploads", [])
        self.assertEqual([(u["Key"], u["UploadId"]) for u in left], [(foreign, foreign_id)])
        self.s3.abort_multipart_upload(Bucket=self.bucket, Key=foreign, UploadId=foreign_id)


if __name__ == "__main__":
    unittest.main()
