"""The player page, in a real browser: headless Chromium loads it from the
running service, shows the recorded spans and plays one across two seams."""

import os
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from harness import RecordingCase, soon

# Where the screenshot is left for whoever reads the run.
ARTEFACTS = os.environ.get("TEST_ARTEFACTS", tempfile.gettempdir())


class PlayerTest(RecordingCase):
    def test_the_page_plays_a_span_across_two_seams(self):
        self.configure_stream(live=True)
        svc = self.start_service(SEGMENT_DURATION=3, KEEP_RECORDING=1)
        self.start_recording(svc)
        svc.wait_for_log(rf"^\[{self.stream}\] 分段 #5 完成 ✓", timeout=90)

        options = Options()
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                    "--autoplay-policy=no-user-gesture-required", "--window-size=1200,900"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.get(f"http://127.0.0.1:{svc.port}/record/player")
            wait = WebDriverWait(driver, soon(30))
            # The running recording is offered; the day is today.
            wait.until(lambda d: d.find_element(By.ID, "stream").get_attribute("value") == self.stream)
            Select(driver.find_element(By.ID, "length")).select_by_value("10")
            driver.find_element(By.ID, "load").click()
            span = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#timeline .covered"))[0]
            self.assertIn("segments", driver.find_element(By.ID, "say").text)

            # A click 1 s into the first covered span: 10 s from there cross
            # two seams of 3 s segments.
            line = driver.find_element(By.ID, "timeline")
            box = driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()", line)
            from_ms = int(span.get_attribute("data-from"))
            win = driver.execute_script("return [winStart, winMs]")
            x = (from_ms + 1000 - win[0]) / win[1] * box["width"]
            ActionChains(driver).move_to_element_with_offset(line, int(x - box["width"] / 2), 0).click().perform()

            # Played in real time: its clock passes 3 s, at the source's size.
            video = driver.find_element(By.ID, "video")
            deadline = time.monotonic() + soon(30)
            state = {}
            while time.monotonic() < deadline:
                state = driver.execute_script(
                    "const v = arguments[0]; return {t: v.currentTime, w: v.videoWidth, "
                    "e: v.error && v.error.code, src: v.src}", video)
                if state["t"] > 3:
                    break
                time.sleep(0.25)
            self.assertGreater(state["t"], 3, state)
            self.assertEqual(state["w"], 640, state)
            self.assertIsNone(state["e"])
            path = os.path.join(ARTEFACTS, "player.png")
            driver.save_screenshot(path)
            print(f"screenshot: {path}")
        finally:
            driver.quit()
            self.stop_recording(svc)
            self.wait_exit_line(svc)
