#!/usr/bin/env python3
"""The settings page as `scripts/serve` serves it: lighttpd on 127.0.0.1 puts the page at /
beside the API, without a login, so its programs run at access level 0. In headless
Chromium the page connects, shows the device, says plainly that the account may not view
the settings, offers no form, and logs no console error. Runs as any user.

scripts/serve is started in the background (it builds BUILD_DIR first, a no-op by then)
and stopped by its PID; its EXIT trap stops lighttpd.

Environment (set by CTest): KIVCGI_SOURCE_DIR, BUILD_DIR, KIVCGI_ARTIFACTS_DIR.
"""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from kivtest.browser import ARTIFACTS, DESKTOP, PHONE, PageCase, prerequisites
from kivtest.namespace import SOURCE_DIR


class ServedPageTest(PageCase):

    @classmethod
    def setUpClass(cls):
        os.makedirs(ARTIFACTS, exist_ok=True)
        cls.output = open(os.path.join(ARTIFACTS, "serve.log"), "w")
        cls.serve = subprocess.Popen([os.path.join(SOURCE_DIR, "scripts", "serve")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=cls.output, text=True)
        cls.url = None
        deadline = time.monotonic() + 120  # bounded: it may still build
        for line in cls.serve.stdout:
            match = re.search(r"(http://127\.0\.0\.1:\d+)/ ", line)
            if match:
                cls.url = match.group(1) + "/"
                break
            if time.monotonic() > deadline:
                break
        if cls.url is None:
            cls.tearDownClass()
            raise RuntimeError("scripts/serve printed no URL of the page")
        # The rest of what it prints (the server's logs) goes to serve.log.
        cls.drain = threading.Thread(target=shutil.copyfileobj, args=(cls.serve.stdout, cls.output),
                                     daemon=True)
        cls.drain.start()

    @classmethod
    def tearDownClass(cls):
        cls.serve.send_signal(signal.SIGTERM)
        try:
            cls.serve.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.serve.kill()
            cls.serve.wait()
        if getattr(cls, "drain", None):
            cls.drain.join(timeout=10)
        cls.serve.stdout.close()
        cls.output.close()

    def test_the_page_shows_the_device_and_refuses_the_settings_plainly(self):
        for size, name in ((DESKTOP, "serve-desktop"), (PHONE, "serve-phone")):
            with self.subTest(size=size):
                self.open_browser(size)
                self.driver.get(self.url)
                self.wait_for(lambda: self.visible("settings-message"), "the refusal is shown")
                self.assertEqual(self.text("connection"), "Connected: API version 2.0.")
                self.assertEqual(self.device_rows()["Model"], "KV-200")
                self.assertEqual(self.text("settings-message"), "This account may not view the settings.")
                self.assertFalse(self.visible("settings-form"))
                self.assertPageIsUsable()
                self.screenshot(name)
                self.assertNoConsoleErrors()


if __name__ == "__main__":
    prerequisites()
    unittest.main()
