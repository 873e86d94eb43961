"""The whole recording path, end to end: the built service against a real
S3 store, a live fragmented-MP4 source and a capturing backend."""

import http.client
import json
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import RecordingCase, StoreProxy, frames_in, request_json, soon

ZERO_TIME = "0001-01-01T00:00:00Z"


class ContinuousRecordingTest(RecordingCase):
    def test_segments_land_one_after_another_and_are_announced(self):
        svc = self.start_service(SEGMENT_DURATION=2)
        answer = self.start_recording(svc)
        self.assertEqual(answer["stream"], self.stream)
        self.assertTrue(answer["ok"])

        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=30)
        items = self.status_items(svc)
        self.assertEqual(len(items), 1)
        self.assertEqual(list(items[0]), ["stream", "cameraId", "startedAt", "totalBytes", "segmentCount"])
        self.assertEqual(items[0]["cameraId"], "cam&1")
        self.assertNotEqual(items[0]["startedAt"], ZERO_TIME)
        self.assertGreaterEqual(items[0]["segmentCount"], 2)

        self.wait_pull_sent(2, 100_000)  # the third segment has bytes when the stop comes
        status, body = self.stop_recording(svc)
        self.assertEqual(status, 200)
        self.assertRegex(body.decode(), r'^\{"ok":true,"segmentCount":\d+,"stream":"cam-[0-9a-f]+"\}\n$')
        exit_line = self.wait_exit_line(svc)
        self.assertEqual(self.status_items(svc), [])

        # Each segment began with its own pull; every completed one was
        # announced. (A stop that lands before a new segment's first byte
        # aborts that one.)
        completed = [m for m in svc.messages() if m.startswith(f"[{self.stream}] 分段 #")]
        self.wait_records(svc, len(completed))
        keys = self.keys_started(svc)
        records = self.clip_records(svc)
        pulls = self.pulls()
        self.assertGreaterEqual(len(records), 3)
        self.assertEqual(len(records), len(completed))
        self.assertEqual(len(pulls), len(keys))
        self.assertIn(f"（共完成 {len(records)} 段）", exit_line)

        short = 0
        for i, record in enumerate(records):
            key = record["json"]["s3Key"]
            pull = pulls[keys.index(key)]
            self.assertRegex(key, r"^\d{4}/\d\d/\d\d/\d{13}\.mp4$")
            data, content_type, _ = self.object(key)
            self.assertEqual(content_type, "video/mp4")
            self.assertTrue(pull["sent"].startswith(data), f"segment {i}: stored bytes differ from the pull")
            self.assertGreater(len(data), 0)
            if len(data) < 100_000:
                # A segment whose time ran out while the one before it was
                # being finished (a slow build) keeps what its pull held.
                short += 1
            else:
                self.assertGreater(frames_in(data), 10, f"segment {i} does not play")

            clip = record["json"]
            self.assertEqual(record["path"], "/api/v1/video/clips/internal")
            headers = dict(record["headers"])
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertEqual(headers["X-Api-Key"], "test-key")
            self.assertEqual(list(clip), sorted(clip))
            self.assertIn(r'"cameraId":"cam\u00261"', record["body"])
            self.assertEqual(clip["s3Key"], key)
            self.assertEqual(clip["s3Bucket"], self.bucket)
            self.assertEqual(clip["sizeBytes"], str(len(data)))
            self.assertEqual((clip["format"], clip["trigger"]), ("mp4", "schedule"))
            self.assertEqual(clip["notes"], "自动录制(不落地-Qent)")
            self.assertEqual(int(key.split("/")[-1][:-4]) // 1000,
                             int(time.mktime(time.strptime(clip["startAt"], "%Y-%m-%dT%H:%M:%SZ"))))
            if i < 2:
                self.assertGreaterEqual(clip["durationSec"], 2)
        self.assertLess(short, len(records) - 1, "most segments hold whole seconds of video")
        self.assert_nothing_left_open()

        # The log tells the story of each segment in order.
        lines = [m for m in svc.messages() if m.startswith(f"[{self.stream}]")]
        self.assertRegex(lines[0], rf"^\[{self.stream}\] 开始分段 #1 CreateMultipartUpload: s3://{self.bucket}/")
        self.assertIn(f"[{self.stream}] 达到分段时长 2s，结束本段", lines)
        self.assertIn(f"[{self.stream}] 立即开始下一段录制（已累计 1 段）", lines)

    def test_multi_part_segments_from_a_fast_source(self):
        size = 3 * (5 << 20) + 123_456  # three whole parts and a rest
        self.configure_stream(rate=40_000_000, endAfterBytes=size)
        svc = self.start_service(SEGMENT_DURATION=120)
        self.start_recording(svc)
        self.wait_exit_line(svc, timeout=90)

        key = self.keys_started(svc)[0]
        data, _, etag = self.object(key)
        self.assertEqual(data, self.pulls()[0]["sent"])
        self.assertEqual(len(data), size)
        self.assertTrue(etag.strip('"').endswith("-4"), etag)  # a multipart ETag names its parts
        # The rest is uploaded as the last part, or is the checkpoint of it
        # that the store already holds.
        sizes = [int(m.rsplit("size=", 1)[1]) for m in svc.messages()
                 if m.startswith((f"[{self.stream}] UploadPart #", f"[{self.stream}] 最后一块即检查点 #"))]
        self.assertEqual(sizes, [5 << 20] * 3 + [123_456])
        self.assertIn(f"[{self.stream}] CompleteMultipartUpload parts=4 bytes={size}", svc.messages())
        self.wait_records(svc, 1)
        self.assertEqual(self.clip_records(svc)[0]["json"]["sizeBytes"], str(size))
        self.assertGreater(frames_in(data), 10)
        self.assert_nothing_left_open()


class StreamEndsTest(RecordingCase):
    def test_a_start_with_nothing_but_a_name_records(self):
        self.configure_stream(endAfterBytes=100_000)
        svc = self.start_service(SEGMENT_DURATION=60)
        status, body = request_json(svc.port, "POST", "/record/start", {"stream": self.stream})
        self.assertEqual(status, 200, body)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc))
        self.wait_records(svc, 1)
        self.assert_every_record_holds_its_pull(svc, exact=True)
        self.assertEqual(self.clip_records(svc)[0]["json"]["cameraId"], "")

    def test_clean_end_stores_every_byte_and_ends_the_recorder(self):
        self.configure_stream(endAfterBytes=400_000, framing="chunked")
        svc = self.start_service(SEGMENT_DURATION=60)
        self.start_recording(svc)
        exit_line = self.wait_exit_line(svc)
        self.assertIn("（共完成 1 段）", exit_line)
        self.assertIn(f"[{self.stream}] 流结束（EOF）", svc.messages())
        data, _, _ = self.object(self.keys_started(svc)[0])
        self.assertEqual(data, self.pulls()[0]["sent"])
        self.assertEqual(len(data), 400_000)
        self.assertEqual(self.status_items(svc), [])
        status, _ = self.stop_recording(svc)
        self.assertEqual(status, 404)
        self.assert_nothing_left_open()

    def test_end_before_any_byte_aborts_the_upload(self):
        self.configure_stream(endAfterBytes=0)
        svc = self.start_service()
        self.start_recording(svc)
        self.assertIn("（共完成 0 段）", self.wait_exit_line(svc))
        self.assertIn(f"[{self.stream}] 本段无数据，AbortMultipartUpload", svc.messages())
        self.assertEqual(self.clip_records(svc), [])
        self.assert_nothing_left_open()

    def test_error_status_is_a_failed_pull_not_a_clip(self):
        self.configure_stream(status=404)
        svc = self.start_service()
        self.start_recording(svc)
        self.wait_exit_line(svc)
        self.assertIn(f"[{self.stream}] 拉流失败: HTTP 404", svc.messages())
        self.assertEqual(self.clip_records(svc), [])
        self.assertNotIn(self.keys_started(svc)[0], self.object_keys())
        self.assert_nothing_left_open()

    def test_connection_reset_keeps_what_was_read(self):
        self.configure_stream(dropAfterBytes=300_000, framing="chunked")
        svc = self.start_service(SEGMENT_DURATION=60)
        self.start_recording(svc)
        self.wait_exit_line(svc)
        self.assertTrue(any(m.startswith(f"[{self.stream}] 读取流错误: ") for m in svc.messages()))
        data, _, _ = self.object(self.keys_started(svc)[0])
        self.assertTrue(self.pulls()[0]["sent"].startswith(data))
        self.assertGreater(len(data), 0)
        self.wait_records(svc, 1)
        self.assertEqual(len(self.clip_records(svc)), 1)
        self.assert_nothing_left_open()

    def test_unreachable_media_server(self):
        svc = self.start_service(ZLM_BASE="http://127.0.0.1:1")
        self.start_recording(svc)
        self.wait_exit_line(svc)
        self.assertTrue(any(m.startswith(f"[{self.stream}] 拉流失败: ") for m in svc.messages()))
        self.assert_nothing_left_open()


class StoreAndBackendFailuresTest(RecordingCase):
    def test_store_refusing_the_key_pair_ends_the_recorder(self):
        svc = self.start_service(S3_SECRET_KEY="wrong-secret")
        self.start_recording(svc)
        self.assertIn("（共完成 0 段）", self.wait_exit_line(svc))
        self.assertTrue(any(re.match(rf"^\[{self.stream}\] CreateMultipartUpload 失败: SignatureDoesNotMatch", m)
                            for m in svc.messages()), svc.messages())
        # The pull goes out before the store is asked, and is closed unread.
        self.assertLessEqual(len(self.pulls()), 1)
        self.assertEqual(self.keys_started(svc), [])

    def test_failed_part_keeps_the_parts_already_accepted(self):
        proxy = StoreProxy()
        proxy.fail_part_number = 3
        self.configure_stream(rate=40_000_000, endAfterBytes=4 * (5 << 20))
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=120, STORE_RETRY_SECONDS=2)
        self.start_recording(svc)
        self.wait_exit_line(svc, timeout=90)
        self.assertTrue(any(m.startswith(f"[{self.stream}] UploadPart 失败: InternalError") for m in svc.messages()))
        # Tried again within the window: refusals beyond those of the tail's
        # checkpoints (part 3 too, sent once each).
        self.assertGreaterEqual(
            len(proxy.refused) - self.metric(svc, "recorder_checkpoints_failed_total"), 2)
        data, _, _ = self.object(self.keys_started(svc)[0])
        self.assertEqual(len(data), 2 * (5 << 20))
        self.assertTrue(self.pulls()[0]["sent"].startswith(data))
        self.wait_records(svc, 1)
        self.assertEqual(self.clip_records(svc)[0]["json"]["sizeBytes"], str(2 * (5 << 20)))
        self.assert_nothing_left_open()

    def test_failed_completion_keeps_the_upload_and_announces_nothing(self):
        proxy = StoreProxy()
        proxy.fail_complete = -1
        self.configure_stream(endAfterBytes=200_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, STORE_RETRY_SECONDS=1)
        self.start_recording(svc)
        self.assertIn("（共完成 0 段）", self.wait_exit_line(svc))
        key = self.keys_started(svc)[0]
        self.assertTrue(any(m.startswith(f"[{self.stream}] CompleteMultipartUpload 失败: InternalError")
                            for m in svc.messages()))
        self.assertTrue(any(m.startswith(f"[{self.stream}] 保留未完成的上传（已接受 1 块，200000 字节）: "
                                         f"s3://{self.bucket}/{key} uploadId=") for m in svc.messages()))
        self.assertEqual(self.clip_records(svc), [])
        # The accepted video is still in the store, as an open upload.
        upload = self.s3.list_multipart_uploads(Bucket=self.bucket)["Uploads"][0]
        self.assertEqual(upload["Key"], key)
        self.s3.abort_multipart_upload(Bucket=self.bucket, Key=key, UploadId=upload["UploadId"])

    def test_backend_failures_do_not_stop_the_counting(self):
        self.set_backend({"status": 422})
        self.configure_stream(endAfterBytes=100_000)
        svc = self.start_service()
        self.start_recording(svc)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc))
        svc.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录失败: HTTP 422: \{{\}}$")
        self.assertEqual(len(self.clip_records(svc)), 1)  # a refusal is offered again minutes later

        self.stream += "-b"
        self.configure_stream(endAfterBytes=100_000)
        svc2 = self.start_service(NESTJS_BASE="http://127.0.0.1:1")
        self.start_recording(svc2)
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc2))
        # No backend at all: the record waits and is tried again.
        svc2.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录暂未送达，稍后重试: ")


class StopAndDrainTest(RecordingCase):
    def test_stop_finishes_the_segment_then_the_name_is_free(self):
        proxy = StoreProxy()
        completing = proxy.gates["complete"] = threading.Event()  # the recorder finishes until set
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 开始分段 #1")
        self.wait_pull_sent(0, 100_000)
        self.assertEqual(self.stop_recording(svc)[0], 200)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ")
        # Finishing: still listed, a second stop is answered, a start is refused.
        self.assertEqual(len(self.status_items(svc)), 1)
        self.assertEqual(self.stop_recording(svc)[0], 200)
        status, body = request_json(svc.port, "POST", "/record/start", {"stream": self.stream})
        self.assertEqual((status, body), (409, b"already recording\n"))
        completing.set()

        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc))
        self.assertEqual(self.stop_recording(svc), (404, b"not recording\n"))
        svc.wait_for_log(rf"^\[{self.stream}\] 创建数据库记录: ")
        self.assertEqual(len(self.clip_records(svc)), 1)
        self.start_recording(svc)  # a new recorder may start now

    def test_stop_while_the_upload_opens_stores_what_the_pull_holds(self):
        # The store opens the upload only once the stop was answered, which
        # comes once the pull holds video.
        proxy = StoreProxy()
        opening = proxy.gates["create"] = threading.Event()
        self.configure_stream(rate=2_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60)
        self.start_recording(svc)
        self.assertTrue(proxy.creates_seen.wait(soon(30)))
        self.wait_pull_sent(0, 100_000)
        self.assertEqual(self.stop_recording(svc)[0], 200)
        opening.set()
        self.assertIn("（共完成 1 段）", self.wait_exit_line(svc))
        self.wait_records(svc, 1)
        records = self.assert_every_record_holds_its_pull(svc)
        self.assert_every_pull_stored_to_its_end(svc, records)
        self.assert_nothing_left_open()

    def test_sigterm_completes_and_announces_the_segment_before_exit(self):
        self.set_backend({"delay": 2})
        svc = self.start_service(SEGMENT_DURATION=60)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 开始分段 #1")
        self.wait_pull_sent(0, 100_000)
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_for_log("收到退出信号")
        status, body = request_json(svc.port, "POST", "/record/start", {"stream": "late"})
        self.assertEqual((status, body), (503, b"shutting down\n"))
        self.assertEqual(svc.wait_exit(timeout=30), 0)

        self.assertTrue(any(m.startswith(f"[{self.stream}] 分段 #1 完成 ✓") for m in svc.messages()))
        records = self.clip_records(svc)
        self.assertEqual(len(records), 1)
        data, _, _ = self.object(records[0]["json"]["s3Key"])
        self.assertTrue(self.pulls()[0]["sent"].startswith(data))
        self.assertGreater(frames_in(data), 10)
        self.assert_nothing_left_open()

    def test_grace_period_bounds_the_drain(self):
        proxy = StoreProxy()
        proxy.gates["complete"] = threading.Event()  # never answered within the test
        self.configure_stream(endAfterBytes=50_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SHUTDOWN_GRACE_SECONDS=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] UploadPart #1 ")
        svc.proc.send_signal(signal.SIGINT)
        self.assertEqual(svc.wait_exit(timeout=10), 1)  # unclean: a segment was left unfinished
        self.assertIn(f"[{self.stream}] 宽限期已到，当前分段未能收尾", svc.messages())

    def test_drain_waits_for_queued_clip_records_within_the_grace(self):
        self.set_backend({"delay": 10})
        self.configure_stream(endAfterBytes=50_000)
        svc = self.start_service(SHUTDOWN_GRACE_SECONDS=1)
        self.start_recording(svc)
        self.wait_exit_line(svc)
        svc.proc.send_signal(signal.SIGINT)
        self.assertEqual(svc.wait_exit(timeout=10), 1)
        self.assertIn("宽限期已到，1 条数据库记录未送达", svc.messages())


class ConnectionFloodTest(RecordingCase):
    def test_idle_connection_flood_spares_recordings_and_health(self):
        # 256 descriptors: the default cap is 64 control connections.
        svc = self.start_service(prefix=("prlimit", "--nofile=256:256"), SEGMENT_DURATION=2)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 开始分段 #1")
        flood = []
        try:
            for _ in range(600):
                try:
                    flood.append(socket.create_connection(("127.0.0.1", svc.port), timeout=5))
                except OSError:
                    break
            # The recording keeps cutting segments while the flood holds.
            done = len(svc.wait_for_log(rf"^\[{self.stream}\] 分段 #\d+ 完成", timeout=20))
            svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 2} 完成", timeout=20)
        finally:
            for s in flood:
                s.close()
        self.assertEqual(len(svc.wait_for_log(r"^控制连接已达上限 64")), 1)
        deadline = time.monotonic() + soon(10)
        while True:
            try:
                self.assertEqual(svc.request("GET", "/health")[0], 200)
                break
            except (OSError, http.client.HTTPException):
                self.assertLess(time.monotonic(), deadline, "health never answered again")
                time.sleep(0.1)
        self.assertIsNone(svc.proc.poll())
        self.stop_recording(svc)
        self.wait_records(svc, int(self.wait_exit_line(svc).split("共完成 ")[1].split(" ")[0]))
        for record in self.clip_records(svc):
            data, _, _ = self.object(record["json"]["s3Key"])
            self.assertEqual(record["json"]["sizeBytes"], str(len(data)))
        self.assertFalse(any("录制线程退出" in m and "error" in m for m in svc.messages()))
        self.assert_nothing_left_open()


def scrape(svc):
    """The /metrics answer, checked by promtool, as {(name, labels): value}."""
    status, headers, body = svc.request("GET", "/metrics")
    assert status == 200, status
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8", headers
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr
    values = {}
    for line in body.decode().splitlines():
        if line.startswith("#") or not line:
            continue
        name_labels, value = line.rsplit(" ", 1)
        values[name_labels] = float(value)
    return values


class MetricsTest(RecordingCase):
    def test_counters_move_as_a_segment_is_recorded(self):
        self.configure_stream(endAfterBytes=300_000)
        svc = self.start_service(SEGMENT_DURATION=60)
        before = scrape(svc)
        self.start_recording(svc)
        self.wait_exit_line(svc)
        self.wait_records(svc, 1)
        after = scrape(svc)
        # The record leaves the queue once its copy in the bucket is removed,
        # just after its delivery line.
        deadline = time.monotonic() + soon(5)
        while after["recorder_clip_records_queued"] != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
            after = scrape(svc)

        def moved(series):
            return after.get(series, 0) - before.get(series, 0)

        self.assertEqual(moved("recorder_pull_bytes_total"), 300_000)
        self.assertEqual(moved("recorder_store_accepted_bytes_total"), 300_000)
        self.assertEqual(moved("recorder_parts_uploaded_total"), 1)
        self.assertEqual(moved("recorder_pulls_opened_total"), 1)
        self.assertEqual(moved('recorder_segments_finished_total{outcome="eof"}'), 1)
        self.assertEqual(moved("recorder_clip_records_delivered_total"), 1)
        self.assertEqual(after["recorder_clip_records_queued"], 0)
        self.assertEqual(after["recorder_recordings_active"], 0)
        self.assertEqual(moved('recorder_control_requests_total{code="200",route="/record/start"}'), 1)
        # A checkpoint of the tail (while the segment lasts longer than its
        # first is due) is an UploadPart of its own; one the store kept as
        # the last part spares the final upload.
        self.assertEqual(moved("recorder_checkpoints_failed_total"), 0)
        last_is_checkpoint = sum(m.startswith(f"[{self.stream}] 最后一块即检查点 #") for m in svc.messages())
        self.assertEqual(moved('recorder_store_request_duration_seconds_count{operation="UploadPart"}'),
                         1 - last_is_checkpoint + moved("recorder_checkpoints_stored_total"))
        self.assertEqual(moved('recorder_store_request_duration_seconds_count{operation="CompleteMultipartUpload"}'), 1)
        self.assertEqual(moved("recorder_uploads_left_open_total"), 0)
        self.assertEqual(self.clip_records(svc)[0]["json"]["sizeBytes"], "300000")


class RoutesOverHttpTest(RecordingCase):
    def test_concurrent_starts_of_one_name_accept_exactly_one(self):
        svc = self.start_service()
        results = []
        barrier = threading.Barrier(12)

        def start():
            barrier.wait()
            results.append(request_json(svc.port, "POST", "/record/start", {"stream": self.stream})[0])

        threads = [threading.Thread(target=start) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [200] + [409] * 11)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

    def test_error_answers(self):
        svc = self.start_service()
        for method, path, body, expected in (
                ("GET", "/record/start", None, (405, b"Method not allowed\n")),
                ("post", "/record/stop", "{}", (405, b"Method not allowed\n")),
                ("POST", "/record/start", "", (400, b"Bad request\n")),
                ("POST", "/record/start", '{"stream":"x","cameraId":7}', (400, b"Bad request\n")),
                ("POST", "/record/stop", "garbage", (404, b"not recording\n"))):
            self.assertEqual(request_json(svc.port, method, path, body), expected, (method, path, body))
        status, body = request_json(svc.port, "DELETE", "/record/status", "ignored")
        self.assertEqual((status, body), (200, b'{"recordings":[]}\n'))


if __name__ == "__main__":
    unittest.main()
