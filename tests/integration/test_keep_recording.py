"""Recordings that last (KEEP_RECORDING=1): a camera that drops is pulled
again at once, a stream the media server does not know is waited for, and a
drain and restart resumes what was recording. Against the real binary, store,
live source and backend; every object checked against its pull."""

import json
import time
import unittest

from harness import RecordingCase, decode_errors, frames_in, request_json, soon


class KeepRecordingTest(RecordingCase):
    def status_of(self, svc):
        items = [i for i in self.status_items(svc) if i["stream"] == self.stream]
        return items[0] if items else None

    def order_keys(self):
        listing = self.s3.list_objects_v2(Bucket=self.bucket, Prefix="recordings/")
        return [o["Key"] for o in listing.get("Contents", [])]

    def wait_order_keys(self, keys, timeout=10):
        """Waits until the standing orders in the bucket are `keys`: the
        keeper writes and deletes them off the control thread."""
        deadline = time.monotonic() + soon(timeout)
        while self.order_keys() != keys and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.order_keys(), keys)

    def wait_state(self, svc, state, last_error, timeout=30):
        """Waits until this stream's status entry shows `state` and
        `last_error`; returns the entry."""
        deadline = time.monotonic() + soon(timeout)
        while True:
            item = self.status_of(svc)
            if item and (item["state"], item["lastError"]) == (state, last_error):
                return item
            self.assertLess(time.monotonic(), deadline, item)
            time.sleep(0.05)

    def test_dropping_camera_is_pulled_again_and_a_restart_resumes(self):
        # Each pull ends after 2 s, as a camera whose publisher drops does.
        self.configure_stream(endAfterSeconds=2)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=10,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        self.wait_order_keys([f"recordings/0/{self.stream}.json"])
        for n in (1, 2, 3):
            svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{n} 完成", timeout=30)
        svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: 流结束（EOF），立即重新拉流$")
        # Recording again once the next pull brings video, the end forgotten.
        self.wait_state(svc, "recording", "")

        # A drain keeps the standing order; the next process resumes it.
        self.drain(svc)
        self.assertEqual(svc.wait_exit(timeout=30), 0)
        again = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=10,
                                   SALVAGE_INTERVAL_SECONDS=0)
        again.wait_for_log(rf"^\[{self.stream}\] 恢复录制任务$", timeout=30)
        again.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        status, _ = request_json(again.port, "POST", "/record/start", {"stream": self.stream})
        self.assertEqual(status, 409)  # resumed already

        # A stop ends it for good, and its order is gone.
        self.assertEqual(self.stop_recording(again)[0], 200)
        self.wait_exit_line(again)
        self.wait_order_keys([])
        # Every completed object announced once, whichever process delivered it.
        stored = set(self.object_keys())
        completed = {k for service in (svc, again) for k in self.keys_started(service)} & stored
        self.assertGreaterEqual(len(completed), 4)
        records = self.wait_all_announced([svc, again], timeout=30)
        # Pulls of both processes, matched by content (the two processes'
        # segments do not pair with the pulls by index). A pull that ended by
        # itself is stored whole; the one under way at the drain or the stop
        # holds everything written until the drain or the stop was sent.
        self.assert_records_match_pulls(records, to_its_end=True)
        self.assert_nothing_left_open()

    def test_unknown_stream_is_waited_for_and_never_silently_ends(self):
        self.configure_stream(status=404)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=2,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        # Waiting from its start, with no upload opened, until the stream is there.
        states = {self.status_of(svc)["state"]}
        deadline = time.monotonic() + soon(30)
        while not any(m.startswith(f"[{self.stream}] 继续录制: 拉流失败: HTTP 404，")
                      for m in svc.messages()):
            self.assertLess(time.monotonic(), deadline, "the 404 was never logged")
            states.add(self.status_of(svc)["state"])
        self.assertEqual(states, {"waiting"})
        self.assertEqual(self.wait_state(svc, "waiting", "拉流失败: HTTP 404")["segmentCount"], 0)
        self.assertFalse([m for m in svc.messages() if "开始分段" in m], svc.messages())
        # The camera appears: the next attempt records it.
        self.configure_stream(rate=200_000)
        self.wait_state(svc, "recording", "")
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        self.assertIsNotNone(self.status_of(svc))
        self.assertEqual(self.stop_recording(svc)[0], 200)
        self.wait_exit_line(svc)
        self.assert_nothing_left_open()

    def assert_whole_and_announced_once(self, services, cut=()):
        """Every object of this stream is announced once, holds its pull's
        bytes up to the pull's close and decodes without an error (but the
        objects in `cut`, made from whole parts, whose last fragment the
        part's end may cut); nothing is left open."""
        records = self.wait_all_announced(services)
        self.assert_records_match_pulls(
            [r for r in records if r["json"]["s3Key"] not in cut], to_its_end=True)
        for record in records:
            data, _, _ = self.object(record["json"]["s3Key"])
            if record["json"]["s3Key"] in cut:
                self.assertGreater(frames_in(data), 10)
            else:
                self.assertEqual(decode_errors(data), [], record["json"]["s3Key"])
        self.assert_nothing_left_open()
        return records

    def test_camera_away_and_back_is_recorded_on_both_sides(self):
        self.configure_stream(live=True)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=4, SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        # The publisher leaves cleanly: every pull ends at once; the next one
        # is held by the media server until the camera is back.
        self.configure_stream(live=True, absent=True)
        svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: 流结束（EOF），立即重新拉流$")
        time.sleep(3)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        self.configure_stream(live=True)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 1} 完成", timeout=30)
        self.assertEqual(self.status_of(svc)["state"], "recording")
        self.assertEqual(self.stop_recording(svc)[0], 200)
        self.wait_exit_line(svc)
        # The pull sent while the camera was away was held, not refused:
        # it is the one that recorded the camera's return.
        self.assertTrue(all(p["status"] == 200 for p in self.pulls()))
        self.assert_whole_and_announced_once([svc])

    def test_stream_held_then_unknown_is_waited_for_whatever_the_segment_length(self):
        # The media server holds a pull for a missing stream, then answers
        # 404: with segments shorter and longer than that hold.
        for segment, why in ((1, r"拉流失败: 1s 无应答"), (4, r"拉流失败: HTTP 404")):
            with self.subTest(segment=segment):
                self.stream = f"cam-held-{segment}-{time.monotonic_ns()}"
                self.configure_stream(live=True, absent=True, holdSeconds=2)
                svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=segment,
                                         SALVAGE_INTERVAL_SECONDS=0)
                self.start_recording(svc)
                svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: {why}，[0-9.]+s 后重新拉流$",
                                 timeout=30, count=2)
                # No upload while the stream is missing, the first attempt included.
                self.assertEqual(len(self.keys_started(svc)), 0)
                item = self.status_of(svc)
                self.assertEqual(item["lastError"], why)
                self.configure_stream(live=True)
                svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
                self.assertEqual(self.stop_recording(svc)[0], 200)
                self.wait_exit_line(svc)
                self.assert_whole_and_announced_once([svc])

    def test_media_server_restart_is_recorded_on_both_sides(self):
        self.configure_stream(live=True)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=4, SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        before = len(self.pulls())
        self.restart_media(2)
        # Pulls refused while it was down, then one that records again.
        self.wait_pull_sent(before, at_least=100_000)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 1} 完成", timeout=30)
        self.assertTrue(any(m.startswith(f"[{self.stream}] 继续录制: 拉流失败: ")
                            for m in svc.messages()), svc.messages())
        self.assertEqual(self.stop_recording(svc)[0], 200)
        self.wait_exit_line(svc)
        self.assert_whole_and_announced_once([svc])

    def test_sigkill_and_restart_resumes_and_salvages(self):
        self.configure_stream(rate=2_000_000)
        env = dict(KEEP_RECORDING=1, SEGMENT_DURATION=60)
        # No checkpoints in the killed one: the store holds its whole part alone.
        killed = self.start_service(SALVAGE_INTERVAL_SECONDS=0, CHECKPOINT_SECONDS=0, **env)
        self.start_recording(killed)
        killed.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        killed.stop()  # SIGKILL in the middle of the segment
        self.assertEqual(len(self.open_uploads()), 1)
        # The standing order brings the recording back; the sweep completes
        # the killed upload from the part the store accepted.
        again = self.start_service(SALVAGE_AFTER_SECONDS=1, SALVAGE_INTERVAL_SECONDS=1, **env)
        again.wait_for_log(rf"^\[{self.stream}\] 恢复录制任务$", timeout=30)
        again.wait_for_log(rf"^\[{self.stream}\] 补救未完成的上传: ", timeout=30)
        again.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        self.assertEqual(self.stop_recording(again)[0], 200)
        self.wait_exit_line(again)
        # This source writes at a byte rate, not whole fragments: a kill or a
        # stop cuts the last fragment of either object.
        cut = self.keys_started(killed) + self.keys_started(again)
        records = self.assert_whole_and_announced_once([killed, again], cut=cut)
        self.assertEqual(len(records), 2)  # the salvaged object and the resumed one
        salvaged = [r for r in records if r["json"]["s3Key"] in self.keys_started(killed)]
        self.assertEqual(len(salvaged), 1)
        self.assertEqual(salvaged[0]["json"]["sizeBytes"], str(5 << 20))
        self.assert_records_match_pulls(records)

    def test_status_is_byte_for_byte_todays_when_the_setting_is_off(self):
        self.configure_stream(live=True)
        svc = self.start_service(SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        _, body = request_json(svc.port, "GET", "/record/status")
        self.assertEqual(list(json.loads(body)["recordings"][0]),
                         ["stream", "cameraId", "startedAt", "totalBytes", "segmentCount"])
        self.assertEqual(self.order_keys(), [])


if __name__ == "__main__":
    unittest.main()
