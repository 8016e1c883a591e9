#!/usr/bin/python3
"""Opens zel-host's browser view in headless Chromium, as a person's browser
would: waits until noVNC's page says it is connected and has drawn a frame,
then saves the drawing (its canvas) and the whole page as PNG files; fails
when the page offers input to the view-only display.

usage: browser_view.py URL CANVAS.png PAGE.png
"""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

DRAWN = """
const canvas = document.querySelector('#screen canvas');
if (!canvas || canvas.width === 0) return false;
const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
for (let i = 0; i < pixels.length; i += 4)
  if (pixels[i] || pixels[i + 1] || pixels[i + 2]) return true;
return false;
"""


def main():
    url, canvas_png, page_png = sys.argv[1:4]
    profile = tempfile.mkdtemp(prefix="zel-browser-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=640,360", "--force-device-scale-factor=1"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(30)
        driver.get(url)
        wait = WebDriverWait(driver, 30, poll_frequency=0.05)
        wait.until(lambda d: d.find_element(By.ID, "status").text.startswith("Connected"))
        wait.until(lambda d: d.execute_script(DRAWN))
        driver.find_element(By.CSS_SELECTOR, "#screen canvas").screenshot(canvas_png)
        driver.save_screenshot(page_png)
        # A view-only display offers no way to send keys.
        if driver.find_element(By.ID, "sendCtrlAltDelButton").is_displayed():
            sys.exit("the page offers to send Ctrl-Alt-Del to a view-only display")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
