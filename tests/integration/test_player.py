"""The player page, in a real browser: headless Chromium loads it from the
running service, plays a camera's day from its HLS playlist, and shows the
frame recorded at the instant clicked on its timeline, across a seam and
after a gap, from the service's links and from the store's."""

import glob
import json
import os
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from harness import RecordingCase, soon, video_packets
from test_hls import get, parse_playlist

# Where the screenshot is left for whoever reads the run.
ARTEFACTS = os.environ.get("TEST_ARTEFACTS", tempfile.gettempdir())


def browser(downloads=None):
    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                "--autoplay-policy=no-user-gesture-required", "--window-size=1200,1000"):
        options.add_argument(arg)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class PlayerTest(RecordingCase):
    def record_two_spans(self, svc):
        """Records about 9 s, a gap of about 4 s, and about 9 s more."""
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #3 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)
        time.sleep(4)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #6 完成 ✓", timeout=60)
        self.stop_recording(svc)
        self.wait_exit_line(svc)

    def open_day(self, driver, svc, origin=None):
        """The page of the service (from `origin`, its own by default) with
        this test's stream and today shown in the hour view."""
        driver.get(f"{origin or f'http://127.0.0.1:{svc.port}'}/record/player")
        wait = WebDriverWait(driver, soon(30))
        # The stream list holds the catalogue's streams too: this one
        # recorded but no longer recording.
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#streams option')].map(o => o.value)"
            ".includes(arguments[0])", self.stream))
        field = driver.find_element(By.ID, "stream")
        field.clear()
        field.send_keys(self.stream)
        driver.find_element(By.ID, "load").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#timeline .covered"))
        Select(driver.find_element(By.ID, "zoom")).select_by_value("hour")
        driver.execute_script(
            "window.frames = []; const v = document.getElementById('video');"
            "const cb = (now, f) => { window.frames.push([f.mediaTime, performance.now(), v.seeking]);"
            "  v.requestVideoFrameCallback(cb); }; v.requestVideoFrameCallback(cb);")
        return wait

    def recorded_instant(self, svc, playlist, media_time):
        """The wall instant (s) at which the frame at the player's time
        `media_time` was recorded: the playlist's segment there (the
        durations before it), the keyframe it begins at in its object, and
        the object's entry's dating."""
        segments, _ = parse_playlist(playlist)
        at = 0.0
        for seg in segments:
            if at + seg["seconds"] > media_time:
                break
            at += seg["seconds"]
        key = urllib.parse.unquote(urllib.parse.urlsplit(seg["uri"]).path).split(f"/{self.bucket}/", 1)[-1]
        key = key[len("media/"):] if key.startswith("media/") else key
        if not getattr(self, "entries", None):
            now = int(time.time() * 1000)
            self.entries = {e["s3Key"]: e
                            for e in self.catalogue(svc, now - 600_000, now + 5000)["segments"]}
        entry = self.entries[key]
        media = entry["media"]
        video = next(t for t in media["tracks"] if t["kind"] == "video")
        keyframe = next(k for k, offset in media["keyframes"] if offset == seg["offset"])
        since_first = (keyframe - video["firstDecode"]) / video["timescale"]
        return media["firstFrameAtMs"] / 1000 + since_first + (media_time - at)

    def click_and_see(self, driver, svc, playlist, wall):
        """Clicks the timeline where it shows the wall instant `wall` (s):
        (the instant the clicked pixel stands for, the recorded instant of
        the first frame shown after it, seconds from the click to that
        frame)."""
        line = driver.find_element(By.ID, "timeline")
        box = driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", line)
        start, span = driver.execute_script("return [state.winStart, state.winMs]")
        x = int((wall * 1000 - start) / span * box["width"])
        seen = len(driver.execute_script("return window.frames"))
        began = driver.execute_script("return performance.now()")
        ActionChains(driver).move_to_element_with_offset(line, x - int(box["width"] / 2), 0).click().perform()
        # The instant of the pixel clicked, as the page read the pointer.
        clicked = driver.execute_script("return state.clicked") / 1000
        deadline = time.monotonic() + soon(10)
        while time.monotonic() < deadline:
            # The frames shown once the seek is done (a seek shows frames
            # from the keyframe before on its way).
            for media_time, at, seeking in driver.execute_script("return window.frames")[seen:]:
                if at < began or seeking:
                    continue
                shown = self.recorded_instant(svc, playlist, media_time)
                if abs(shown - clicked) < 1:
                    print(f"click at {clicked:.3f}: the frame of {shown:.3f} shown "
                          f"{at - began:.0f} ms after")
                    return clicked, shown, (at - began) / 1000
            time.sleep(0.05)
        self.fail(f"no frame near {clicked} shown")

    def assert_plays_where_clicked(self, driver, svc):
        """Clicks across a seam of the first span and into the second span:
        each time the frame of the instant clicked shows within a second."""
        covered = json.loads(driver.execute_script("return JSON.stringify(state.covered)"))
        self.assertEqual(len(covered), 2, covered)
        src = driver.execute_script("return document.getElementById('video').currentSrc")
        playlist = get(svc.port, src.split(f":{svc.port}", 1)[1])[2].decode()
        frame = driver.execute_script("return state.frame")
        # Into the first span's third object, then into the middle of the
        # second span (the timeline of an hour gives seconds a pixel).
        first, second = covered
        for wall in (first["fromMs"] / 1000 + 6.5, (second["fromMs"] + second["toMs"]) / 2000):
            clicked, shown, took = self.click_and_see(driver, svc, playlist, wall)
            with self.subTest(clicked=clicked):
                self.assertLessEqual(abs(shown - clicked), frame + 0.005, (shown, clicked))
                self.assertLess(took, 1.0)
        # The clock tells the wall time of the frame shown.
        clock = driver.find_element(By.ID, "clock").text
        self.assertRegex(clock, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$")

    def test_the_page_plays_the_day_where_clicked_and_saves_a_span(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1)
        self.record_two_spans(svc)
        downloads = tempfile.mkdtemp()
        driver = browser(downloads)
        try:
            wait = self.open_day(driver, svc)
            # No token is asked: its field stays hidden; one gap, between
            # the spans, not the hours around them.
            self.assertFalse(driver.find_element(By.ID, "tokenBox").is_displayed())
            self.assertIn(" 1 gap.", driver.find_element(By.ID, "say").text)
            # The day plays from the playlist, natively.
            wait.until(lambda d: d.execute_script("return video.currentTime") > 1)
            self.assertIn("/record/playlist.m3u8?", driver.execute_script("return video.currentSrc"))
            self.assert_plays_where_clicked(driver, svc)
            # The labels lie inside the timeline, each on one line.
            line = driver.find_element(By.ID, "timeline").rect
            labels = driver.find_elements(By.CSS_SELECTOR, "#labels span")
            self.assertGreaterEqual(labels[0].rect["x"], line["x"] - 0.5)
            self.assertLessEqual(labels[-1].rect["x"] + labels[-1].rect["width"], line["x"] + line["width"] + 0.5)
            self.assertTrue(all(label.rect["height"] < 20 for label in labels))
            path = os.path.join(ARTEFACTS, "player.png")
            driver.save_screenshot(path)
            print(f"screenshot: {path}")

            # A span of the second recording, selected from frame to frame,
            # saved as one MP4 of that span.
            covered = json.loads(driver.execute_script("return JSON.stringify(state.covered)"))
            src = driver.execute_script("return video.currentSrc")
            playlist = get(svc.port, src.split(f":{svc.port}", 1)[1])[2].decode()
            self.click_and_see(driver, svc, playlist, (covered[1]["fromMs"] + covered[1]["toMs"]) / 2000 - 3)
            driver.execute_script("video.pause()")
            driver.find_element(By.ID, "markIn").click()
            driver.find_element(By.ID, "on10").click()  # past the span's end: its last frame
            for _ in range(3):
                driver.find_element(By.ID, "backFrame").click()
                wait.until(lambda d: not d.execute_script("return video.seeking"))
            wait.until(lambda d: not d.execute_script("return video.seeking"))
            time.sleep(0.3)
            driver.find_element(By.ID, "markOut").click()
            selection = wait.until(lambda d: d.execute_script(
                "return !document.getElementById('download').hidden && state.selection"))
            driver.find_element(By.ID, "download").click()
            deadline = time.monotonic() + soon(30)
            while time.monotonic() < deadline and not glob.glob(os.path.join(downloads, "*.mp4")):
                time.sleep(0.2)
            saved = glob.glob(os.path.join(downloads, "*.mp4"))
            self.assertEqual(len(saved), 1, os.listdir(downloads))
            self.assertTrue(os.path.basename(saved[0]).startswith(self.stream + "_"), saved)
            with open(saved[0], "rb") as f:
                packets, scale = video_packets(f.read())
            held = (packets[-1][0] - packets[0][0]) / scale
            asked = (selection[1] - selection[0]) / 1000
            # From the keyframe at or before its start (one a second) to the
            # fragment past its end.
            self.assertGreaterEqual(held, asked - 0.1, (selection, covered))
            self.assertLessEqual(held, asked + 1.1, (selection, covered))
        finally:
            driver.quit()

    def test_store_links_play_where_clicked(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1, PLAYBACK_LINKS="store")
        page = f"http://127.0.0.1:{svc.port}"
        self.admit_page_to_store(page)
        self.record_two_spans(svc)
        driver = browser()
        try:
            wait = self.open_day(driver, svc)
            wait.until(lambda d: d.execute_script("return video.currentTime") > 1)
            self.assert_plays_where_clicked(driver, svc)
            self.assertIsNone(driver.execute_script("return video.error && video.error.code"))
        finally:
            driver.quit()
        self.assertEqual(self.metric(svc, "recorder_media_bytes_total"), 0)

    def test_the_token_field_shows_once_a_token_is_asked(self):
        svc = self.start_service(CONTROL_TOKEN="t0ken")
        driver = browser()
        try:
            driver.get(f"http://127.0.0.1:{svc.port}/record/player")
            WebDriverWait(driver, soon(10)).until(
                lambda d: d.find_element(By.ID, "tokenBox").is_displayed())
            self.assertIn("token", driver.find_element(By.ID, "say").text)
        finally:
            driver.quit()
