#!/usr/bin/python3
"""A screenshot of the amplifier daemon's web console on the board emulator,
with the chart of data/gain open for a few samples:

    /usr/bin/python3 tests/console/screenshot.py BUILD_DIR OUT.png

The emulator runs on free ports and is stopped again at the end.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import harness  # noqa: E402

SAMPLES = 10         # live points on the chart before the picture
WIDTH, HEIGHT = 1360, 1000


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    harness.BUILD_DIR = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    emulator = harness.Emulator(["--lumo-arg=--sample-interval=1"])
    driver = None
    try:
        emulator.start()
        driver = harness.new_driver()
        driver.set_window_size(WIDTH, HEIGHT)
        wait = WebDriverWait(driver, 60, poll_frequency=0.1)
        driver.get(emulator.lumo.url)
        wait.until(lambda d: d.execute_script("return document.body.dataset.ready") == "true",
                   "the tree")
        # Clicked from the page's script: a pointer's click, with the chart
        # opening above the row, leaves a selection painted behind.
        driver.execute_script("arguments[0].click()", driver.find_element(
            By.CSS_SELECTOR, '.node[data-path="data/gain"] button.chart-open'))
        chart = '#charts .chart[data-path="data/gain"]'

        def live_points(d):
            return int(d.find_element(By.CSS_SELECTOR, chart).get_attribute("data-live-points")
                       or 0)

        # A few steps of the gain, two samples each, for something to see.
        for step, gain in enumerate((19.5, 21, 20, 18)):
            wait.until(lambda d: live_points(d) >= 2 * step + 1, "a live point")
            answer = emulator.lumo.put("config/gain", gain)
            if answer.status != 200:
                raise RuntimeError(f"config/gain {gain}: {answer}")
        wait.until(lambda d: live_points(d) >= SAMPLES, f"{SAMPLES} live points on the chart")
        driver.execute_script("document.activeElement?.blur(); window.scrollTo(0, 0)")
        # Headless Chromium may leave stale paint below the opened chart; a
        # resize repaints the whole page.
        driver.set_window_size(WIDTH, HEIGHT + 1)
        driver.set_window_size(WIDTH, HEIGHT)
        driver.save_screenshot(out)
        print(out)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        emulator.stop()


if __name__ == "__main__":
    sys.exit(main())
