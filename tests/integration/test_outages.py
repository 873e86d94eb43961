"""Faults of the peers, made real: the store's gateway killed and restarted,
a fault proxy that answers 503 or stops answering, a slow or hung backend, a
media server that goes silent, and the seams between segments of a live
stream. Every test checks bytes: what the source sent against what the store
holds and the backend was told."""

import os
import signal
import subprocess
import time
import unittest

from harness import (SCRIPTS, RecordingCase, StoreProxy, decode_errors, gateway_away,
                     request_json, soon, video_pts)

MiB = 1 << 20


# These tests kill the store's gateway. Given a store of their own (STORE_DIR
# and STORE_PORT, with TEST_S3_ENDPOINT naming it: the test command's
# ctest does so), they start it here and stop it after, so that the other
# test modules, which share the main store, run beside them.
def store(action):
    subprocess.run(["bash", os.path.join(SCRIPTS, "store.sh"), action], check=True,
                   capture_output=True, timeout=300)


def setUpModule():
    if os.environ.get("OUTAGE_STORE"):
        store("start")


def tearDownModule():
    if os.environ.get("OUTAGE_STORE"):
        store("stop")


class StoreOutageTest(RecordingCase):
    def test_store_gone_for_10s_mid_segment_loses_nothing(self):
        self.configure_stream(rate=2_000_000, endAfterBytes=30_000_000)
        svc = self.start_service(SEGMENT_DURATION=120)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #2 ", timeout=30)
        with gateway_away():
            time.sleep(10)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc, timeout=90))
        self.wait_records(svc, 1)
        self.assertTrue(any(m.startswith("对象存储请求失败，20s 内重试: UploadPart") for m in svc.messages()),
                        svc.messages())
        self.assertTrue(any(m.startswith("对象存储恢复: UploadPart") for m in svc.messages()))
        records = self.assert_every_record_holds_its_pull(svc, exact=True)
        self.assertEqual(len(records), 1)
        self.assertEqual(records[0]["json"]["sizeBytes"], "30000000")
        self.assert_nothing_left_open()

    def test_store_restart_at_a_seam_loses_no_video(self):
        # The gateway dies as a segment ends: its last part and completion
        # wait for the store while the next pull, sent at the seam, waits
        # unread. The media server keeps that pull whole, so it is read.
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 达到分段时长", timeout=30)
        with gateway_away():
            time.sleep(10)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成", timeout=90)
        self.stop_recording(svc)
        count = int(self.wait_exit_line(svc, timeout=60).split("共完成 ")[1].split(" ")[0])
        self.wait_records(svc, count)
        self.assertFalse([m for m in svc.messages() if "未读，关闭并重新拉流" in m], svc.messages())
        records = self.assert_every_record_holds_its_pull(svc)
        times = [video_pts(self.object(r["json"]["s3Key"])[0]) for r in records]
        for i, (before, after) in enumerate(zip(times, times[1:])):
            self.assertTrue(before and after)
            self.assertLessEqual(after[0], before[-1] + 0.041,
                                 f"seam {i + 1}: {after[0] - before[-1]:.2f} s of video missing")
        self.assert_nothing_left_open()

    def test_kept_recordings_answer_at_once_and_a_stop_outlives_a_store_outage(self):
        # The routes never wait on the store; a stop answered while it is
        # away is written once it is back, so that a restart does not bring
        # the stream back.
        self.configure_stream(live=True)
        env = dict(KEEP_RECORDING=1, SEGMENT_DURATION=60, SALVAGE_INTERVAL_SECONDS=0)
        svc = self.start_service(**env)
        with gateway_away():
            # A route that waited on the store would take its retry window
            # (20 s).
            began = time.monotonic()
            self.start_recording(svc)
            self.assertLess(time.monotonic() - began, soon(1))
            svc.wait_for_log(rf"^\[{self.stream}\] 录制任务无法写入对象存储，", timeout=30)
            began = time.monotonic()
            self.assertEqual(self.stop_recording(svc)[0], 200)
            self.assertLess(time.monotonic() - began, soon(1))
            svc.wait_for_log(rf"^\[{self.stream}\] 录制任务无法从对象存储删除，", timeout=30)
        svc.wait_for_log(rf"^\[{self.stream}\] 录制任务已从对象存储删除$", timeout=60)
        self.wait_exit_line(svc, timeout=60)
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.wait_exit(timeout=30), 0)
        restarted = self.start_service(**env)
        restarted.wait_for_log(r"^录制任务恢复完毕: ", timeout=30)
        self.assertNotIn(f"[{self.stream}] 恢复录制任务", restarted.messages())
        self.assertEqual(self.status_items(restarted), [])

    def test_503_window_and_503s_on_completion_cost_nothing(self):
        proxy = StoreProxy()
        self.configure_stream(rate=2_000_000, endAfterBytes=20_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=120)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        proxy.outage(5, 503)
        proxy.fail_complete, proxy.fail_status = 3, 503
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc, timeout=90))
        self.wait_records(svc, 1)
        self.assertGreater(len(proxy.refused), 3)
        completions = [r for r in proxy.refused if r[0] == "POST" and "uploadId=" in r[1]]
        self.assertEqual(len(completions), 3, proxy.refused)
        self.assert_every_record_holds_its_pull(svc, exact=True)
        self.assertEqual(len(self.clip_records(svc)), 1)
        self.assert_nothing_left_open()

    def test_lost_completion_answer_still_announces_the_object(self):
        proxy = StoreProxy()
        proxy.lose_answers["complete"] = 1
        self.configure_stream(endAfterBytes=200_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60, STORE_RETRY_SECONDS=2)
        self.start_recording(svc)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc, timeout=60))
        self.wait_records(svc, 1)
        self.assert_every_record_holds_its_pull(svc, exact=True)
        self.assertFalse(any("保留未完成的上传" in m for m in svc.messages()))
        self.assert_nothing_left_open()

    def lost_opening_answer(self, **env):
        """The first opening reaches the store, which dies before it answers:
        the opening is tried again once the store is back, the upload the
        lost answer named is aborted, and the segment is stored whole under
        its own."""
        proxy = StoreProxy()
        proxy.lose_answers["create"] = 1
        proxy.down_after_lost_answer = 1
        self.configure_stream(live=True)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=4, STORE_RETRY_SECONDS=3,
                                 SALVAGE_INTERVAL_SECONDS=0, **env)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成", timeout=60)
        self.assertEqual(self.stop_recording(svc)[0], 200)
        count = int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0])
        self.wait_records(svc, count)
        self.assertEqual(len(self.assert_every_record_holds_its_pull(svc)), count)
        self.assert_nothing_left_open()
        first = self.keys_started(svc)[0]
        aborted = [m for m in svc.messages() if "已中止应答丢失的 CreateMultipartUpload" in m]
        self.assertEqual(len(aborted), 1, svc.messages())
        self.assertIn(f"s3://{self.bucket}/{first} uploadId=", aborted[0])

    def test_a_lost_opening_answer_tried_again_in_the_window_leaves_nothing_open(self):
        self.lost_opening_answer()

    def test_a_lost_opening_answer_tried_again_from_the_spool_leaves_nothing_open(self):
        self.lost_opening_answer(KEEP_RECORDING=1)

    def test_store_that_stops_answering_keeps_accepted_parts_open(self):
        proxy = StoreProxy()
        self.configure_stream(rate=2_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60, STORE_RETRY_SECONDS=3)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        proxy.stall(soon(120))  # longer than any bound below: a recorder that waits is caught
        began = time.monotonic()
        # Part 2 is abandoned once no byte moved for 10 s (libcurl averages
        # the speed over a few seconds, so up to about 15 s), and not tried
        # again past the 3 s window; so is the completion. The accepted part
        # stays in the store. Before, the recorder waited forever.
        exit_line = self.wait_exit_line(svc, timeout=90)
        self.assertLess(time.monotonic() - began, soon(60))
        self.assertIn("（共完成 0 段）", exit_line)
        key = self.keys_started(svc)[0]
        self.assertTrue(any(m.startswith(f"[{self.stream}] UploadPart 失败: ") for m in svc.messages()))
        self.assertTrue(any(m.startswith(f"[{self.stream}] 保留未完成的上传（已接受 1 块，{5 * MiB} 字节）: "
                                         f"s3://{self.bucket}/{key} uploadId=") for m in svc.messages()),
                        svc.messages())
        self.assertEqual(self.clip_records(svc), [])
        proxy.stall(0)
        self.assertEqual(self.open_uploads(), [key])
        upload = self.s3.list_multipart_uploads(Bucket=self.bucket)["Uploads"][0]
        parts = self.s3.list_parts(Bucket=self.bucket, Key=key, UploadId=upload["UploadId"])["Parts"]
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in parts], [(1, 5 * MiB)])
        self.s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=upload["UploadId"])

    def test_drain_ends_within_the_limits_while_the_store_hangs(self):
        proxy = StoreProxy()
        self.configure_stream(rate=2_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60, STORE_RETRY_SECONDS=3)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ", timeout=30)
        proxy.stall(soon(120))  # longer than any bound below: a drain that waits is caught
        self.assertTrue(proxy.stalls_seen.wait(soon(30)), "no store call met the stall")
        svc.proc.send_signal(signal.SIGTERM)
        began = time.monotonic()
        self.assertEqual(svc.wait_exit(timeout=90), 0)
        self.assertLess(time.monotonic() - began, soon(60))
        self.assertTrue(any("保留未完成的上传" in m for m in svc.messages()))
        proxy.stall(0)
        for upload in self.s3.list_multipart_uploads(Bucket=self.bucket).get("Uploads", []):
            self.s3.abort_multipart_upload(Bucket=self.bucket, Key=upload["Key"],
                                           UploadId=upload["UploadId"])


class KeptRecordingOutageTest(RecordingCase):
    def test_store_gone_past_the_retry_window_loses_no_video(self):
        # A kept recording reads on while the store is away: its segments are
        # cut on time and held in memory, then stored in order once it is back.
        self.configure_stream(live=True)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=4, STORE_RETRY_SECONDS=3,
                                 SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        with gateway_away():
            svc.wait_for_log(rf"^\[{self.stream}\] 对象存储暂不可用（", timeout=30)
            # Past the retry window several times over, segments go on.
            svc.wait_for_log(rf"^\[{self.stream}\] 分段 #[0-9]+ 已读完，暂存待写入 ", count=3,
                             timeout=60)
            item = self.status_items(svc)[0]
            self.assertEqual(item["state"], "waiting")
            self.assertGreater(item["spooledBytes"], 0)
            self.assertNotEqual(item["lastError"], "")
        svc.wait_for_log(rf"^\[{self.stream}\] 暂存的视频已全部写入对象存储（", timeout=120)
        # A gateway that has just started may refuse a call or two more,
        # which holds a part again for a moment.
        deadline = time.monotonic() + soon(30)
        while (item := self.status_items(svc)[0])["spooledBytes"] > 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.assertEqual(item["spooledFrom"], "")
        self.assertEqual(self.stop_recording(svc)[0], 200)
        count = int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0])
        self.wait_records(svc, count)
        records = self.assert_every_record_holds_its_pull(svc)
        self.assertEqual(len(records), count)
        # Announced once each, in the order of their starts, and the video
        # runs on from each object into the next.
        self.assertEqual(len({r["json"]["s3Key"] for r in records}), len(records))
        starts = [r["json"]["startAt"] for r in records]
        self.assertEqual(starts, sorted(starts))
        times = [video_pts(self.object(r["json"]["s3Key"])[0]) for r in records]
        for i, (before, after) in enumerate(zip(times, times[1:])):
            self.assertTrue(before and after)
            self.assertLessEqual(after[0], before[-1] + 0.041,
                                 f"seam {i + 1}: {after[0] - before[-1]:.2f} s of video missing")
        self.assertFalse([m for m in svc.messages() if "未读，关闭并重新拉流" in m])
        self.assert_nothing_left_open()
        # What was held in memory plays back with the rest as one file.
        self.assert_plays_back_whole(svc)

    def test_a_drain_stores_held_video_within_its_grace_and_names_what_it_could_not(self):
        # Within the grace: the store comes back during the drain, every
        # segment held is stored and announced, exit 0.
        self.configure_stream(live=True)
        env = dict(KEEP_RECORDING=1, SEGMENT_DURATION=4, STORE_RETRY_SECONDS=3,
                   SALVAGE_INTERVAL_SECONDS=0)
        svc = self.start_service(SHUTDOWN_GRACE_SECONDS=60, **env)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        with gateway_away():
            svc.wait_for_log(rf"^\[{self.stream}\] 分段 #[0-9]+ 已读完，暂存待写入 ", timeout=30)
            svc.proc.send_signal(signal.SIGTERM)
            svc.wait_for_log(r"^收到退出信号")
        self.assertEqual(svc.wait_exit(timeout=90), 0, svc.messages())
        count = int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0])
        self.wait_records(svc, count)
        records = self.assert_every_record_holds_its_pull(svc)
        self.assertEqual(len(records), count)
        self.assert_nothing_left_open()

        # Past the grace: exit 1, one line naming what was still held.
        other = self.start_service(SHUTDOWN_GRACE_SECONDS=2, **env)
        # The drain kept the standing order: the new process may have resumed
        # the recording before this start arrives.
        status, body = request_json(other.port, "POST", "/record/start", {"stream": self.stream})
        self.assertIn(status, (200, 409), body)
        other.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        with gateway_away():
            other.wait_for_log(rf"^\[{self.stream}\] 分段 #[0-9]+ 已读完，暂存待写入 ", timeout=30)
            other.proc.send_signal(signal.SIGTERM)
            self.assertEqual(other.wait_exit(timeout=60), 1)
        left = [m for m in other.messages() if "宽限期已到，暂存的视频未能写入对象存储" in m]
        self.assertEqual(len(left), 1, other.messages())
        self.assertRegex(left[0], rf"^\[{self.stream}\] 宽限期已到，暂存的视频未能写入对象存储: "
                                  r"[0-9]+ 段，[1-9][0-9]* 字节，最早 ")
        for upload in self.s3.list_multipart_uploads(Bucket=self.bucket).get("Uploads", []):
            self.s3.abort_multipart_upload(Bucket=self.bucket, Key=upload["Key"],
                                           UploadId=upload["UploadId"])

    def test_store_gone_past_the_retry_window_without_a_spool_keeps_what_was_read(self):
        # SPOOL_BYTES=0: the recording holds what it read and waits.
        self.configure_stream(live=True)
        svc = self.start_service(KEEP_RECORDING=1, SEGMENT_DURATION=4, STORE_RETRY_SECONDS=3,
                                 SALVAGE_INTERVAL_SECONDS=0, SPOOL_BYTES=0)
        self.start_recording(svc)
        # Away once the second segment's upload is open: killed at the seam
        # instead, its opening may fail, and a segment that could not open
        # holds nothing (it pulls again once the store is back).
        svc.wait_for_log(rf"^\[{self.stream}\] 开始分段 #2 CreateMultipartUpload", timeout=30)
        killed_at = time.monotonic()
        with gateway_away():
            # The segment under way ends while the store is away: its bytes
            # are held, tried again, and the recording waits.
            svc.wait_for_log(rf"^\[{self.stream}\] (UploadPart|CompleteMultipartUpload) 失败: "
                             r".*，保留已读取的 [0-9]+ 字节，[0-9.]+s 后重试$", timeout=30)
            # Past its retry window and tried again: still waiting.
            svc.wait_for_log(rf"^\[{self.stream}\] (UploadPart|CompleteMultipartUpload) 失败: "
                             r".*，保留已读取的 [0-9]+ 字节，[0-9.]+s 后重试$", timeout=30, count=2)
            self.assertEqual(self.status_items(svc)[0]["state"], "waiting")
        svc.wait_for_log(rf"^\[{self.stream}\] 对象存储已恢复，", timeout=60)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 2} 完成", timeout=60)
        self.assertEqual(self.status_items(svc)[0]["state"], "recording")
        self.assertEqual(self.stop_recording(svc)[0], 200)
        self.wait_exit_line(svc)
        # Every byte read before the outage is stored, every object is whole
        # and announced once, and nothing is left open.
        records = self.wait_all_announced([svc])
        self.assert_records_match_pulls(records, to_its_end=True, until=killed_at)
        for record in records:
            data, _, _ = self.object(record["json"]["s3Key"])
            self.assertEqual(decode_errors(data), [], record["json"]["s3Key"])
        self.assert_nothing_left_open()


class SlowPeersTest(RecordingCase):
    def assert_pulls_follow_each_other(self, pulls):
        # The next pull goes out at the seam, before this one is let go; one
        # that waited for the backend (8 s and more) would come that late.
        for before, after in zip(pulls, pulls[1:]):
            if before["closed"] is None:
                continue
            self.assertLess(after["opened"] - before["closed"], soon(1),
                            "the next pull came late: video was lost at the seam")

    def test_slow_backend_never_holds_the_recording_back(self):
        self.set_backend({"delay": 8})
        svc = self.start_service(SEGMENT_DURATION=2)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #4 完成", timeout=20)
        self.set_backend({})
        self.stop_recording(svc)
        done = int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0])
        pulls = self.pulls()
        self.assert_pulls_follow_each_other(pulls[:done])
        self.wait_records(svc, done)
        records = self.assert_every_record_holds_its_pull(svc)
        self.assertEqual(len(records), done)
        self.assert_nothing_left_open()

    def test_hung_backend_never_holds_the_recording_back(self):
        self.set_backend({"delay": 1000})
        svc = self.start_service(SEGMENT_DURATION=2)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成", timeout=20)
        self.assert_pulls_follow_each_other(self.pulls()[:3])
        self.stop_recording(svc)
        self.wait_exit_line(svc)  # the recorder ends although its records wait
        self.set_backend({})

    def test_silent_media_server_ends_the_segment_on_time(self):
        self.configure_stream(stallAfterBytes=100_000)
        svc = self.start_service(SEGMENT_DURATION=2)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=10)
        self.assertIn(f"[{self.stream}] 达到分段时长 2s，结束本段", svc.messages())
        # The silent pull was let go at the segment's end (the source sees
        # the close at once), not when a read gave up on it.
        deadline = time.monotonic() + soon(5)
        while (first := self.pulls()[0])["closed"] is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIsNotNone(first["closed"], "the silent pull is still open")
        self.assertLess(first["closed"] - first["opened"], 2 + soon(1))
        self.stop_recording(svc)
        self.wait_records(svc, int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0]))
        records = self.assert_every_record_holds_its_pull(svc)
        self.assertIn(records[0]["json"]["durationSec"], (2, 3))
        # The first segment holds everything its pull sent before going silent.
        self.assertEqual(records[0]["json"]["sizeBytes"], "100000")


class SeamTest(RecordingCase):
    def test_consecutive_segments_overlap_and_never_gap(self):
        # Each new pull starts at the stream's last keyframe (one a second), as
        # the real media server does; the store takes a second per part.
        self.configure_stream(live=True)
        proxy = StoreProxy()
        proxy.delay["part"] = 1.0
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=3)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #5 完成", timeout=60)
        self.stop_recording(svc)
        self.wait_records(svc, int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0]))
        records = self.assert_every_record_holds_its_pull(svc)
        self.assertGreaterEqual(len(records), 5)
        times = [video_pts(self.object(r["json"]["s3Key"])[0]) for r in records]
        for i, (before, after) in enumerate(zip(times, times[1:])):
            self.assertTrue(before and after)
            self.assertLessEqual(after[0], before[-1] + 0.041,
                                 f"seam {i + 1}: {after[0] - before[-1]:.2f} s of video missing")
        self.assert_nothing_left_open()


if __name__ == "__main__":
    unittest.main()
