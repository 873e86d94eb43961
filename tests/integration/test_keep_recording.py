"""Recordings that last (KEEP_RECORDING=1): a camera that drops is pulled
again at once, a stream the media server does not know is waited for, and a
drain and restart resumes what was recording. Against the real binary, store,
live source and backend; every object checked against its pull."""

import json
import signal
import time
import unittest

from harness import RecordingCase, request_json


class KeepRecordingTest(RecordingCase):
    def status_of(self, svc):
        items = [i for i in self.status_items(svc) if i["stream"] == self.stream]
        return items[0] if items else None

    def order_keys(self):
        listing = self.s3.list_objects_v2(Bucket=self.bucket, Prefix="recordings/")
        return [o["Key"] for o in listing.get("Contents", [])]

    def test_dropping_camera_is_pulled_again_and_a_restart_resumes(self):
        # Each pull ends after 2 s, as a camera whose publisher drops does.
        self.configure_stream(endAfterSeconds=2)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=10,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        self.assertEqual(self.order_keys(), [f"recordings/0/{self.stream}.json"])
        for n in (1, 2, 3):
            svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{n} 完成", timeout=30)
        svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: 流结束（EOF），立即重新拉流$")
        self.assertEqual(self.status_of(svc)["state"], "recording")
        self.assertEqual(self.status_of(svc)["lastError"], "流结束（EOF）")

        # A drain keeps the standing order; the next process resumes it.
        svc.proc.send_signal(signal.SIGTERM)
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
        self.assertEqual(self.order_keys(), [])
        # Every completed object announced once, whichever process delivered it.
        stored = set(self.object_keys())
        completed = {k for service in (svc, again) for k in self.keys_started(service)} & stored
        self.assertGreaterEqual(len(completed), 4)
        deadline = time.monotonic() + 30
        while not completed <= {r["json"]["s3Key"] for r in self.clip_records(svc) + self.clip_records(again)}:
            self.assertLess(time.monotonic(), deadline, "records were lost")
            time.sleep(0.2)
        for service in (svc, again):
            self.assert_every_record_holds_its_pull(service, exact=True)
        self.assert_nothing_left_open()

    def test_unknown_stream_is_waited_for_and_never_silently_ends(self):
        self.configure_stream(status=404)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=2,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: 拉流失败: HTTP 404，[0-9.]+s 后重新拉流$")
        for _ in range(50):
            item = self.status_of(svc)
            if item and item["state"] == "waiting":
                break
            time.sleep(0.05)
        self.assertEqual(item["state"], "waiting")
        self.assertEqual(item["lastError"], "拉流失败: HTTP 404")
        # The camera appears: the next attempt records it.
        self.configure_stream(endAfterBytes=200_000)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        self.assertIsNotNone(self.status_of(svc))
        self.assertEqual(self.stop_recording(svc)[0], 200)
        self.wait_exit_line(svc)
        self.assert_nothing_left_open()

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
