"""The edges of a segment, made real: a time limit that passes during a part
upload, a store held across a seam, a stop while bytes wait in the socket,
and a media server that holds the next pull's answer. Every test checks the
bytes each pull wrote against what the store holds and the backend was told,
and the live stream's frame times across every seam."""

import threading
import time
import unittest

from harness import RecordingCase, StoreProxy, soon, video_pts


class SeamCase(RecordingCase):
    def finish(self, svc):
        """Stops the recording; returns its clip records once all arrived."""
        self.stop_recording(svc)
        return self.records_after_stop(svc)

    def records_after_stop(self, svc):
        """The clip records of a stopped recording, once all arrived."""
        done = int(self.wait_exit_line(svc, timeout=90).split("共完成 ")[1].split(" ")[0])
        self.wait_records(svc, done)
        return self.assert_every_record_holds_its_pull(svc)

    def assert_no_gap(self, records):
        times = [video_pts(self.object(r["json"]["s3Key"])[0]) for r in records]
        for i, (before, after) in enumerate(zip(times, times[1:])):
            self.assertTrue(before and after, f"seam {i + 1}: an object without video")
            self.assertLessEqual(after[0], before[-1] + 0.041,
                                 f"seam {i + 1}: {after[0] - before[-1]:.2f} s of video missing")


class HeldBytesTest(SeamCase):
    def test_store_held_longer_than_a_segment_at_a_seam_loses_nothing(self):
        # The first completion is held 1.5 segment lengths: meanwhile the next
        # segment's time runs out before its first read, while its pull's
        # socket fills with video.
        self.configure_stream(live=True)
        proxy = StoreProxy()
        proxy.hold_completions = [3.0]
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=2)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #5 完成", timeout=60)
        records = self.finish(svc)
        self.assertGreaterEqual(len(records), 5)
        # Every segment but the one the stop cut off before its pull answered
        # became an object: none ran out of time empty-handed.
        self.assertGreaterEqual(len(records), len(self.keys_started(svc)) - 1, svc.messages())
        self.assertFalse([m for m in svc.messages() if "本段无数据" in m], svc.messages())
        self.assert_no_gap(records)
        self.assert_every_pull_stored_to_its_end(svc, records)
        self.assert_nothing_left_open()

    def test_part_uploads_ending_at_the_time_limit_drop_nothing_on_many_streams(self):
        # 2.5 MB/s into parts of 5 MiB that take 0.8 s each: part 1 fills
        # after 2.1 s and its upload ends about when the 3 s are up, with
        # the bytes sent meanwhile waiting in the socket.
        proxy = StoreProxy()
        proxy.delay["part"] = 0.8
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=3)
        streams = [f"{self.stream}-{i}" for i in range(3)]
        for name in streams:
            self.media_put(f"/_config/{name}", {"rate": 2_500_000})
            self.start_recording(svc, stream=name)
        for name in streams:
            svc.wait_for_log(rf"^\[{name}\] 分段 #4 完成", timeout=60)
        for name in streams:
            self.stream = name
            records = self.finish(svc)
            self.assertGreaterEqual(len(records), 4)
            self.assert_every_pull_stored_to_its_end(svc, records)
        self.assert_nothing_left_open()

    def test_stop_keeps_every_byte_that_reached_the_service(self):
        # The stop lands while part 1 is being uploaded (1 s, and until the
        # stop was answered): what the source sends meanwhile waits in the
        # socket, and is kept.
        proxy = StoreProxy()
        proxy.delay["part"] = 1.0
        uploading = proxy.gates["part"] = threading.Event()
        self.configure_stream(rate=3_000_000)
        svc = self.start_service(S3_ENDPOINT=proxy.url, SEGMENT_DURATION=60)
        self.start_recording(svc)
        self.assertTrue(proxy.parts_seen.wait(soon(30)), "part 1 never went out")
        self.assertEqual(self.stop_recording(svc)[0], 200)
        uploading.set()
        records = self.records_after_stop(svc)
        self.assertEqual(len(records), 1)
        self.assertGreater(int(records[0]["json"]["sizeBytes"]), 5 << 20)
        self.assert_every_pull_stored_to_its_end(svc, records)
        self.assert_nothing_left_open()


class HeldAnswerTest(SeamCase):
    def test_a_held_next_pull_delays_nothing_already_recorded(self):
        # Every pull after the first is answered only after 5 s (and more for
        # a slower build, so that it outlasts the first segment's
        # completion), as the media server holds a stream that is briefly
        # gone; the source records a pull once it answers it.
        self.configure_stream(live=True, delayHeadAfterFirst=soon(5))
        svc = self.start_service(SEGMENT_DURATION=3)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成", timeout=30)
        completed = time.monotonic()
        answered = [p["opened"] for p in self.pulls()[1:]]
        self.assertTrue(not answered or completed < answered[0],
                        "the first segment waited for the next pull's answer")
        self.wait_records(svc, 1)
        first = self.clip_records(svc)[0]["json"]
        self.assertEqual(first["durationSec"], 3)
        records = self.finish(svc)
        self.assertEqual(records[0]["json"]["s3Key"], first["s3Key"])


if __name__ == "__main__":
    unittest.main()
