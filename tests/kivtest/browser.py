"""What the browser tests share: a fresh headless Chromium per test (Debian's chromium and
chromedriver through python3-selenium), waiting on the page, whole-page screenshots into
KIVCGI_ARTIFACTS_DIR, the console's errors, and checks every page must pass."""

import base64
import importlib.util
import os
import shutil
import tempfile
import time
import unittest

from kivtest.namespace import skip

CHROMIUM = os.environ.get("KIVCGI_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KIVCGI_CHROMEDRIVER", "/usr/bin/chromedriver")
ARTIFACTS = os.environ.get("KIVCGI_ARTIFACTS_DIR") or tempfile.mkdtemp(prefix="kivcgi-browser.")
PHONE = (390, 844)  # CSS pixels of a common phone
DESKTOP = (1100, 900)


def prerequisites():
    if importlib.util.find_spec("selenium") is None:
        skip("python3-selenium is not installed (scripts/deps-web installs it)")
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            skip(f"{path} is missing (scripts/deps-web installs chromium and chromium-driver)")


def browser(size=DESKTOP, flags=()):
    """A fresh headless Chromium with an empty profile, stopped when the test ends; FLAGS:
    more of its command line."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--window-size={size[0]},{size[1]}", *flags):
        options.add_argument(flag)
    profile = tempfile.mkdtemp(prefix="kivcgi-chromium.")
    options.add_argument(f"--user-data-dir={profile}")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    # The window has a minimum width; the page's viewport is set exactly, and as a phone's
    # (mobile viewport rules, touch-sized layout) at PHONE.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": size == PHONE})
    return driver, profile


class PageCase(unittest.TestCase):
    maxDiff = None

    def open_browser(self, size=DESKTOP, flags=()):
        driver, profile = browser(size, flags)
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        self.addCleanup(driver.quit)
        self.driver = driver
        return driver

    def text(self, element_id):
        return self.driver.find_element("id", element_id).text

    def visible(self, element_id):
        return self.driver.find_element("id", element_id).is_displayed()

    def wait_for(self, condition, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if condition():
                    return
            except Exception:  # the element is not there yet
                pass
            time.sleep(0.05)
        self.fail(f"timed out waiting until {what}; the page shows:\n"
                  f"{self.driver.find_element('tag name', 'body').text}")

    def screenshot(self, name):
        """The whole page, not only the window's part of it (DevTools' captureScreenshot)."""
        size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, f"{name}.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def assertNoConsoleErrors(self):
        self.assertEqual(self.console_errors(), [])

    def device_rows(self):
        rows = self.driver.find_elements("css selector", "#device-info > div")
        return {row.find_element("tag name", "dt").text: row.find_element("tag name", "dd").text
                for row in rows}

    def save_and_wait(self):
        self.driver.find_element("id", "save").click()
        self.wait_for(lambda: self.text("form-status") not in ("", "Saving…"), "the save was answered")
        return self.text("form-status")

    def assertPageIsUsable(self):
        """Every input has a label, and at a phone's width nothing is wider than the screen."""
        unlabelled = self.driver.execute_script(
            "return [...document.querySelectorAll('input, select, textarea')]"
            ".filter((e) => e.labels.length === 0).map((e) => e.id)")
        self.assertEqual(unlabelled, [])
        overflow = self.driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        self.assertLessEqual(overflow, 0, "the page scrolls sideways")
