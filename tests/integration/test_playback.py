"""Playback: any span of a stream read back from the bucket as one
fragmented MP4, exact at every seam."""

import json
import signal
import time

from harness import RecordingCase, av_packets, decode_errors, rfc3339, video_packets


class PlaybackTest(RecordingCase):
    def test_a_minute_across_six_seams_plays_as_one_file_with_every_frame_once(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=9, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #8 完成 ✓", timeout=150)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        now = int(time.time() * 1000)
        catalogue = self.catalogue(svc, now - 180_000, now + 5000)
        self.assertEqual(len(catalogue["covered"]), 1, catalogue["covered"])
        covered = catalogue["covered"][0]
        segments = catalogue["segments"]
        self.assertGreaterEqual(len(segments), 8)

        # A minute from 1.5 s into the second object: six seams inside.
        start = segments[1]["media"]["firstFrameAtMs"] + 1500
        end = start + 60_000
        self.assertLess(end, covered["toMs"])
        seams = [s["media"]["firstFrameAtMs"] for s in segments if start < s["media"]["firstFrameAtMs"] < end]
        self.assertGreaterEqual(len(seams), 6)
        status, headers, data, trailers, whole = self.playback(svc, start=rfc3339(start), end=rfc3339(end))
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "video/mp4")
        self.assertTrue(whole)
        self.assertEqual(trailers.get("x-playback-end"), "complete")
        self.assertEqual(decode_errors(data), [])

        got, timescale = video_packets(data)
        dts = [p[0] for p in got]
        self.assertTrue(got[0][1], "the answer begins with a keyframe")
        self.assertEqual(dts, sorted(set(dts)), "decode times strictly increase, none repeated")
        # Every frame the source sent between the answer's first and last is
        # in it exactly once.
        expected = sorted(d for d in self.sent_decode_times() if dts[0] <= d <= dts[-1])
        self.assertEqual(dts, expected)
        # The span: from the keyframe at or before the start (a keyframe a
        # second) to one fragment past the end.
        span = (dts[-1] - dts[0]) / timescale
        self.assertGreaterEqual(span, (end - start) / 1000 - 0.1)
        self.assertLessEqual(span, (end - start) / 1000 + 1.1)

        # A span inside one object.
        first = segments[2]["media"]
        status, _, data, trailers, whole = self.playback(
            svc, start=rfc3339(first["firstFrameAtMs"] + 1200), duration="1")
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        inside, _ = video_packets(data)
        self.assertTrue(inside[0][1])
        self.assertGreaterEqual((inside[-1][0] - inside[0][0]) / timescale, 0.9)

        # What is asked wrongly, and a span with nothing in it.
        for params, want in (({"start": "noon", "duration": "5"}, 400),
                             ({"start": rfc3339(start)}, 400),
                             ({"start": rfc3339(end), "end": rfc3339(start)}, 416),
                             ({"start": rfc3339(start), "duration": str(25 * 3600)}, 416),
                             ({"start": rfc3339(end + 3_600_000), "duration": "10"}, 404)):
            status, headers, data, _, _ = self.playback(svc, **params)
            self.assertEqual(status, want, params)
            if want == 404:
                self.assertEqual(json.loads(data)["error"], "nothing recorded in the range")

    def test_a_span_across_a_restart_and_a_cameras_absence_plays_as_one_file(self):
        # A drain and a restart (the recording resumed by the next process),
        # then the camera away for a few seconds: one answer plays all of it,
        # the gaps left out and every frame recorded on either side once. (What
        # a restart itself costs is the keep-recording tests' to check.)
        self.configure_stream(live=True)
        env = dict(SEGMENT_DURATION=4, KEEP_RECORDING=1, SALVAGE_INTERVAL_SECONDS=0)
        first = self.start_service(**env)
        self.start_recording(first)
        first.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=30)
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(timeout=30), 0)
        svc = self.start_service(**env)
        svc.wait_for_log(rf"^\[{self.stream}\] 恢复录制任务$", timeout=30)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #1 完成 ✓", timeout=30)
        self.configure_stream(live=True, absent=True)
        svc.wait_for_log(rf"^\[{self.stream}\] 继续录制: 流结束（EOF），立即重新拉流$")
        time.sleep(3)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        self.configure_stream(live=True)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 2} 完成 ✓", timeout=30)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        answer, played, timescale = self.assert_plays_back_whole(
            svc, min_covered=2, every_frame_sent=False)
        # The camera's absence is a gap in the catalogue and in the answer's
        # decode times; the restart's (a second or less) may be too short to be one.
        # (3 s away, less the cached group of pictures the next pull opened with.)
        widest = max(b[0] - a[0] for a, b in zip(played, played[1:])) / timescale
        self.assertGreater(widest, 1.5)
        gaps = [g["toMs"] - g["fromMs"] for g in answer["gaps"]]
        self.assertGreater(max(gaps), 1500, answer["gaps"])

    def test_a_media_server_restart_is_a_seam_with_the_sound_in_step(self):
        # The media server restarts: every pull is closed, and the stream
        # comes back registered anew (its init segment's creation times
        # differ) with its clock from 0. One answer across it plays every
        # stored picture and sound once, each track's times going on, and
        # the sound as far from the picture as the source had it.
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1, SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #2 完成 ✓", timeout=30)
        self.restart_media(1, streams_again=True)
        done = len([m for m in svc.messages() if " 完成 ✓" in m])
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #{done + 2} 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        now = int(time.time() * 1000)
        catalogue = self.catalogue(svc, now - 120_000, now + 5000)
        segments = catalogue["segments"]
        status, _, data, trailers, whole = self.playback(
            svc, start=rfc3339(catalogue["covered"][0]["fromMs"]),
            end=rfc3339(catalogue["covered"][-1]["toMs"]))
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        self.assertEqual(decode_errors(data), [])
        got, timescales = av_packets(data)

        # What the objects hold, in order, each instant once: within one
        # clock a later object's frames up to the last one kept are its
        # pull's repeats; a clock that starts again is the restart. Within
        # an object every packet is one, two at one time too.
        want = {"video": [], "audio": []}
        restart_at = {}  # kind -> index of the first packet after the restart
        firsts = {}      # kind -> decode time of each clock's first packet, in seconds
        last = {}
        for n, segment in enumerate(segments):
            stored, _, _ = self.object(segment["s3Key"])
            packets, scales = av_packets(stored)
            went_back = n > 0 and packets["video"][0][0] < last["video"] - 3 * scales["video"]
            for kind in ("video", "audio"):
                if went_back:
                    restart_at[kind] = len(want[kind])
                    last[kind] = -1
                seam = last.get(kind)
                for p in packets[kind]:
                    if seam is None or p[0] > seam:
                        if (n == 0 or went_back) and kind not in firsts.get(n, {}):
                            firsts.setdefault(n, {})[kind] = p[0] / scales[kind]
                        want[kind].append(p)
                        last[kind] = p[0]
        self.assertEqual(set(restart_at), {"video", "audio"}, "the restart is in the span")
        for kind in ("video", "audio"):
            # The stream registered anew begins with two samples at 0.
            at = restart_at[kind]
            self.assertEqual(want[kind][at][0], want[kind][at + 1][0], kind)
        for kind in ("video", "audio"):
            with self.subTest(kind=kind):
                times = [p[0] for p in got[kind]]
                self.assertEqual(times, sorted(set(times)), "times strictly increase")
                self.assertEqual([p[1] for p in got[kind]], [p[1] for p in want[kind]])
        # The sound's distance from the picture, before the restart and after.
        audio_frame = 1024 / timescales["audio"]
        for n, index in ((0, {"video": 0, "audio": 0}), (max(firsts), restart_at)):
            source = firsts[n]["audio"] - firsts[n]["video"]
            answer = (got["audio"][index["audio"]][0] / timescales["audio"]
                      - got["video"][index["video"]][0] / timescales["video"])
            self.assertLessEqual(abs(answer - source), audio_frame, (n, answer, source))


    def test_a_32_bit_clock_that_wraps_plays_on_exactly(self):
        # The stream's times as the real server writes them, in milliseconds
        # in 32-bit tfdt, starting 6 s before 2^32: the clock wraps while it
        # is recorded. One answer plays across it with its times going on by
        # exactly 2^32, every stored packet once; a span that starts after
        # the wrap plays its range and stops at its end.
        wrap = 1 << 32
        self.configure_stream(live=True, clockStartMs=wrap - 6000)
        svc = self.start_service(SEGMENT_DURATION=4, KEEP_RECORDING=1, SALVAGE_INTERVAL_SECONDS=0)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #4 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

        now = int(time.time() * 1000)
        catalogue = self.catalogue(svc, now - 120_000, now + 5000)
        self.assertEqual(len(catalogue["covered"]), 1, catalogue["covered"])
        covered = catalogue["covered"][0]
        status, _, data, trailers, whole = self.playback(
            svc, start=rfc3339(covered["fromMs"]), end=rfc3339(covered["toMs"]))
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        self.assertEqual(decode_errors(data), [])
        got, timescales = av_packets(data)
        self.assertEqual(timescales, {"video": 1000, "audio": 1000})
        # What the objects hold, each instant once, by their stored times
        # carried across the wrap.
        want = {"video": [], "audio": []}
        for segment in catalogue["segments"]:
            packets, _ = av_packets(self.object(segment["s3Key"])[0])
            for kind in want:
                for dts, digest, _ in packets[kind]:
                    carried = dts + wrap if dts < wrap // 2 else dts
                    if not want[kind] or carried > want[kind][-1][0]:
                        want[kind].append((carried, digest))
        for kind in want:
            with self.subTest(kind=kind):
                self.assertGreater(want[kind][-1][0], wrap, "the clock wrapped while recorded")
                self.assertEqual([(dts, digest) for dts, digest, _ in got[kind]], want[kind])

        # A span that starts a second after the wrap, for two seconds.
        first = catalogue["segments"][0]["media"]
        video = [t for t in first["tracks"] if t["kind"] == "video"][0]
        wrapped_at = first["firstFrameAtMs"] + (wrap - video["firstDecode"])
        status, _, data, trailers, whole = self.playback(
            svc, start=rfc3339(wrapped_at + 1000), end=rfc3339(wrapped_at + 3000))
        self.assertEqual((status, whole, trailers.get("x-playback-end")), (200, True, "complete"))
        span, _ = av_packets(data)
        times = [dts for dts, _, _ in span["video"]]
        self.assertTrue(span["video"][0][2], "it opens with a keyframe")
        self.assertGreaterEqual(times[0], wrap + 1000 - 1000)  # the keyframe at or before, a second apart
        self.assertLessEqual(times[0], wrap + 1000)
        self.assertLessEqual(times[-1], wrap + 3000 + 40 + 40)  # one frame past the end
        self.assertGreaterEqual(times[-1], wrap + 3000 - 40)
