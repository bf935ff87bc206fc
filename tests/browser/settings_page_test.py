#!/usr/bin/env python3
"""The settings page (examples/web/) in headless Chromium, through the nginx per-account
recipe (deploy/nginx-fastcgi/): page and API on one origin, behind one login.

As root inside a private mount namespace with the fixture accounts (kivtest.namespace and
kivtest.accounts); skipped (77) with a reason otherwise, or when chromium, chromedriver or
python3-selenium is missing (scripts/deps-web installs them).

- a viewer sees the device and the settings; saving shows the refusal, the file stays as it is;
- an operator gets the device's validation error beside the field, then changes both
  settings with the keyboard, reloads and sees the new values;
- a page of another origin (a second listener) posts a text/plain form and a no-cors fetch
  at the API while the browser holds the operator's login: the settings stay unchanged;
- no page logs a console error (on the other origin's page only the refusals of its own
  requests); every state is kept as a screenshot in KIVCGI_ARTIFACTS_DIR.

Through the same recipe with --sessions (log in once), where the page shows its own login
form:
- an operator is refused with a wrong password, logs in, saves a setting, logs out: the
  cookie is HttpOnly and SameSite=Strict, and gone after the logout; a reload asks again;
- a session that ends while the page is open (the account's password changed) leads back to
  the form without saving, and a new login saves;
- a page of another site (another host name for 127.0.0.1) posts at the API while the
  browser holds the operator's session: the browser does not send the cookie (401, where a
  request with it would have been refused with 415), and the settings stay unchanged.

Logging in: every test loads the page with the account in the URL
(http://NAME:PASSWORD@127.0.0.1:PORT/), which works with Selenium as it is. Chromium answers
the server's Basic challenge with it and keeps the login for the origin, as after a user typed
it into the login dialog. The page's URL still holds the name and password, and fetch refuses
a URL that does, so the page builds its API URL without them (endpoint() in app.js); its
requests then carry the login that the browser holds.
"""

import http.server
import json
import os
import threading
import time
import unittest

from kivtest.accounts import password, state_directory
from kivtest.browser import PHONE, PageCase, prerequisites
from kivtest.namespace import SOURCE_DIR, main
from kivtest.recipes import Recipe, copy_page, fixture_setup, program

HERE = os.path.dirname(os.path.abspath(__file__))

PAGE_DIR = os.path.join(SOURCE_DIR, "examples", "web")
# The recipe: a name under deploy/, or the path of a run script with the same interface.
RECIPE = os.environ.get("KIVCGI_BROWSER_RECIPE", "nginx-fastcgi")
# A sanitizer build reserves terabytes of address space for its shadow memory, so the
# recipe's address-space limit is lifted for it.
UNLIMITED = ["--memory-limit", str(1 << 62)] if os.environ.get("KIVCGI_SANITIZE") else []
STORED = {"hostname": "lab-1", "ledBrightness": 35}


recipe = None
settings_file = None
attacker = None
sessions = None  # the same deployment with --sessions
sessions_htpasswd = None
other_site = None  # attacker.html at another host name, for the sessions' origin
OTHER_HOST = "other-site.test"


class Attacker:
    """The other origin: a second listener on 127.0.0.1 serving attacker.html; HOST: the
    name the browser is given for it."""

    def __init__(self, api_url, host="127.0.0.1"):
        with open(os.path.join(HERE, "attacker.html")) as f:
            page = f.read().replace("@API@", api_url).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://{host}:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def setUpModule():
    global recipe, settings_file, attacker
    scratch, fixture, _marker = fixture_setup("browser")
    device = program("KIVCGI_DEVICE_FCGI")
    accounts = fixture.write_accounts(os.path.join(scratch, "accounts"))
    htpasswd = fixture.write_htpasswd(os.path.join(scratch, "htpasswd"))
    # The settings live where every account's process reaches them; only the operator's
    # process writes (a new file beside the old one, renamed over it).
    state = state_directory(os.path.join(scratch, "state"), fixture)
    settings_file = os.path.join(state, "settings.json")
    restore_stored()
    page = copy_page(PAGE_DIR, scratch)
    recipe = Recipe(RECIPE, os.path.join(scratch, "run"), accounts, device,
                    ["--htpasswd", htpasswd, "--page", page,
                     "--env", f"DEVICE_SETTINGS_FILE={settings_file}"] + UNLIMITED)
    recipe.start()
    unittest.addModuleCleanup(recipe.stop)
    attacker = Attacker(f"{recipe.env['URL']}/api/device")
    unittest.addModuleCleanup(attacker.stop)

    global sessions, sessions_htpasswd, other_site
    sessions_htpasswd = fixture.write_htpasswd(os.path.join(scratch, "sessions.htpasswd"))
    sessions = Recipe(RECIPE, os.path.join(scratch, "sessions"), accounts, device,
                      ["--htpasswd", sessions_htpasswd, "--sessions", "--login-failures", "3",
                       "--page", page,
                       "--env", f"DEVICE_SETTINGS_FILE={settings_file}"] + UNLIMITED)
    sessions.start()
    unittest.addModuleCleanup(sessions.stop)
    other_site = Attacker(f"{sessions.env['URL']}/api/device", OTHER_HOST)
    unittest.addModuleCleanup(other_site.stop)


def restore_stored():
    with open(settings_file, "w") as f:
        json.dump(STORED, f)
    os.chmod(settings_file, 0o660)


def stored_bytes():
    with open(settings_file, "rb") as f:
        return f.read()


class OtherPageCase(PageCase):

    def posts_of_the_other_page(self, deployment, page, shot):
        """Opens PAGE (an Attacker), which posts twice at the API of DEPLOYMENT; checks
        that the settings stay as they are; returns the two requests' lines of the
        server's access log."""
        before = stored_bytes()
        log = os.path.join(deployment.run_dir, "log", "access.log")
        with open(log, "rb") as f:
            seen = len(f.read().splitlines())
        self.driver.get(page.url)
        self.wait_for(lambda: self.text("state").startswith("done"), "the other page has sent both")
        self.assertEqual(self.text("state"), "done; fetch: opaque")
        self.screenshot(shot)
        self.assertEqual(stored_bytes(), before)
        with open(log, "rb") as f:
            lines = [line.decode(errors="replace") for line in f.read().splitlines()[seen:]]
        posts = [line for line in lines if '"POST /api/device ' in line]
        self.assertEqual(len(posts), 2, lines)
        return posts


class SettingsPageTest(OtherPageCase):

    def login(self, account, path="/"):
        """Loads the page with the account's name and password in the URL."""
        url = recipe.env["URL"].replace("http://", f"http://{account}:{password(account)}@")
        self.driver.get(url + path)
        self.wait_for(lambda: "Connecting" not in self.text("connection"), "the page connected")

    def test_viewer_sees_the_settings_and_is_refused_on_save(self):
        before = stored_bytes()
        self.open_browser(PHONE)
        self.login("kv-viewer")
        self.wait_for(lambda: self.visible("settings-form"), "the form is shown")
        self.assertEqual(self.text("connection"), "Connected: API version 2.0.")
        self.assertEqual(self.device_rows(), {
            "Model": "KV-200", "Serial number": "KV200-0042-7781",
            "Firmware": "3.4.1 (build 1187)", "Network interfaces": "eth0, wlan0",
            "API version": "2.0"})
        self.assertEqual(self.text("current-hostname"), "lab-1")
        self.assertEqual(self.text("current-ledBrightness"), "35 %")
        self.assertPageIsUsable()
        self.screenshot("viewer-settings")

        field = self.driver.find_element("id", "hostname")
        field.clear()
        field.send_keys("viewer-was-here")
        self.assertEqual(self.save_and_wait(),
                         "This account may not change settings. Nothing was changed.")
        self.assertEqual(self.text("hostname-error"), "")
        self.assertEqual(self.text("current-hostname"), "lab-1")
        self.screenshot("viewer-refused")
        self.assertEqual(stored_bytes(), before)
        self.assertNoConsoleErrors()

    def test_major_1_shows_the_older_shape_of_the_device_information(self):
        self.open_browser()
        self.login("kv-viewer", "/?major=1")
        self.wait_for(lambda: self.device_rows(), "the device is shown")
        self.assertEqual(self.device_rows(), {
            "Model": "KV-200", "Serial number": "KV200-0042-7781", "Firmware": "3.4.1",
            "API version": "1.3"})
        self.screenshot("viewer-major-1")
        self.assertNoConsoleErrors()

    def test_an_account_without_a_role_is_told_plainly(self):
        self.open_browser()
        self.login("anonymous")
        self.wait_for(lambda: self.visible("settings-message"), "the refusal is shown")
        self.assertEqual(self.text("settings-message"), "This account may not view the settings.")
        self.assertFalse(self.visible("settings-form"))
        self.assertIn("Model", self.device_rows())
        self.screenshot("anonymous")
        self.assertNoConsoleErrors()

    def test_operator_changes_both_settings_and_sees_them_after_a_reload(self):
        from selenium.webdriver.common.keys import Keys

        self.addCleanup(restore_stored)  # the other tests start from the stored values
        self.open_browser(PHONE)
        self.login("kv-operator")
        self.wait_for(lambda: self.visible("settings-form"), "the form is shown")
        original = stored_bytes()

        # The device's own check, shown beside the field it concerns; nothing is stored.
        brightness = self.driver.find_element("id", "ledBrightness")
        brightness.clear()
        brightness.send_keys("150")
        self.assertEqual(self.save_and_wait(), "Not saved: the device refused the value marked.")
        self.assertEqual(self.text("ledBrightness-error"), "Invalid parameter value.")
        self.assertEqual(brightness.get_attribute("aria-invalid"), "true")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "ledBrightness")
        self.assertEqual(self.text("hostname-error"), "")
        self.assertEqual(stored_bytes(), original)
        self.screenshot("operator-invalid")

        # Both settings, with the keyboard only: type, Tab to the next field, Enter submits.
        hostname = self.driver.find_element("id", "hostname")
        hostname.click()
        hostname.send_keys(Keys.CONTROL, "a")
        hostname.send_keys("kitchen-2", Keys.TAB)
        active = self.driver.switch_to.active_element
        self.assertEqual(active.get_attribute("id"), "ledBrightness")
        active.send_keys(Keys.CONTROL, "a")
        active.send_keys("60", Keys.ENTER)
        self.wait_for(lambda: self.text("form-status") == "Saved.", "the save succeeded")
        self.assertEqual(self.text("ledBrightness-error"), "")
        self.assertEqual(json.loads(stored_bytes()), {"hostname": "kitchen-2", "ledBrightness": 60})
        self.screenshot("operator-saved")

        self.driver.refresh()
        self.wait_for(lambda: self.text("current-hostname") == "kitchen-2", "the reload shows the new host name")
        self.assertEqual(self.text("current-ledBrightness"), "60 %")
        self.assertEqual(self.driver.find_element("id", "hostname").get_attribute("value"), "kitchen-2")
        self.assertEqual(self.driver.find_element("id", "ledBrightness").get_attribute("value"), "60")
        self.assertPageIsUsable()
        self.screenshot("operator-reloaded")
        self.assertNoConsoleErrors()

    def test_another_origin_cannot_change_the_settings_with_the_operators_login(self):
        self.open_browser()
        self.login("kv-operator")
        self.wait_for(lambda: self.visible("settings-form"), "the form is shown")
        self.assertNoConsoleErrors()
        posts = self.posts_of_the_other_page(recipe, attacker, "other-origin")
        # Both requests reached the server with the operator's login, and were refused there.
        for line in posts:
            self.assertRegex(line, r'^\S+ - kv-operator \[.*\] "POST /api/device HTTP/1\.1" 415 ')
        # The only console errors are the refusals of this page's own requests: the API's
        # 415 (reported for the request and for the frame's error page) and the server's
        # refusal to be shown in another site's frame (X-Frame-Options).
        errors = [entry["message"] for entry in self.console_errors()]
        self.assertTrue(any("/api/device - " in m and "status of 415" in m for m in errors), errors)
        for message in errors:
            self.assertRegex(message, r"status of 415 |'X-Frame-Options' to 'deny'", errors)

        # The device still answers the operator's own page with the old values.
        self.login("kv-operator")
        self.wait_for(lambda: self.text("current-hostname") == "lab-1", "the page shows the stored values")
        self.assertNoConsoleErrors()


def change_password_entry(path, account):
    """The account's entry in the password file made anew (the same password, another
    salt): to the server the password has changed, which ends the account's sessions."""
    from kivtest.accounts import crypt_hash
    with open(path) as f:
        lines = f.read().splitlines()
    with open(path + ".new", "w") as f:
        for line in lines:
            if line.split(":", 1)[0] == account:
                line = f"{account}:{crypt_hash(password(account), 'changed0')}"
            f.write(line + "\n")
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)


class SessionPageTest(OtherPageCase):
    """The page where the deployment logs in once: its own login form and logout."""

    def open_page(self, flags=()):
        self.open_browser(PHONE, flags)
        self.driver.get(sessions.env["URL"] + "/")
        self.wait_for(lambda: self.visible("login-section"), "the login form is shown")

    def log_in(self, account, secret=None):
        from selenium.webdriver.common.keys import Keys
        user = self.driver.find_element("id", "login-user")
        user.clear()
        user.send_keys(account)
        field = self.driver.find_element("id", "login-password")
        field.clear()
        field.send_keys(password(account) if secret is None else secret, Keys.ENTER)

    def logged_in(self, account):
        self.log_in(account)
        self.wait_for(lambda: self.visible("settings-form"), "the form is shown")
        self.assertEqual(self.text("account-name"), account)
        self.assertFalse(self.visible("login-section"))

    def set_hostname(self, name):
        from selenium.webdriver.common.keys import Keys
        field = self.driver.find_element("id", "hostname")
        field.clear()
        field.send_keys(name, Keys.ENTER)

    def assertOnlyRefusalErrors(self):
        """The console's errors are the refusals the page expects and handles: the API's
        401 without a session, the login's 401 for a wrong password."""
        for entry in self.console_errors():
            self.assertRegex(entry["message"], r"/api/(device|login) - .*status of 401 ",
                             entry["message"])

    def test_log_in_save_and_log_out(self):
        self.addCleanup(restore_stored)
        self.open_page()
        self.assertEqual(self.text("connection"), "Log in to use the device.")
        self.assertFalse(self.visible("login-message"))
        self.assertFalse(self.visible("device-section"))
        self.assertFalse(self.visible("account"))
        self.assertPageIsUsable()
        self.screenshot("session-login")

        self.log_in("kv-operator", "not-the-password")
        self.wait_for(lambda: self.text("login-status") == "Wrong user name or password.",
                      "the wrong password is refused")
        self.assertEqual(self.driver.find_element("id", "login-password").get_attribute("value"), "")
        self.assertEqual(self.driver.get_cookies(), [])
        self.screenshot("session-wrong-password")

        self.logged_in("kv-operator")
        self.assertEqual(self.text("connection"), "Connected: API version 2.0.")
        self.assertEqual(self.text("current-hostname"), "lab-1")
        cookies = self.driver.get_cookies()
        self.assertEqual([(c["httpOnly"], c["sameSite"], c["path"]) for c in cookies],
                         [(True, "Strict", "/")], cookies)
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")
        self.set_hostname("by-session")
        self.wait_for(lambda: self.text("form-status") == "Saved.", "the save succeeded")
        self.assertEqual(json.loads(stored_bytes())["hostname"], "by-session")
        self.assertPageIsUsable()
        self.screenshot("session-saved")

        self.driver.find_element("id", "logout").click()
        self.wait_for(lambda: self.visible("login-section"), "the login form is back")
        self.assertEqual(self.text("login-message"), "You are logged out.")
        self.assertFalse(self.visible("account"))
        self.assertFalse(self.visible("settings-form"))
        self.assertEqual(self.driver.get_cookies(), [])
        self.screenshot("session-logged-out")
        self.driver.refresh()
        self.wait_for(lambda: self.visible("login-section"), "the reload asks for the login")
        self.assertFalse(self.visible("login-message"))
        self.assertOnlyRefusalErrors()

    def test_an_ended_session_leads_back_to_the_form(self):
        self.addCleanup(restore_stored)
        self.open_page()
        self.logged_in("kv-operator")
        before = stored_bytes()
        self.addCleanup(change_password_entry, sessions_htpasswd, "kv-operator")
        change_password_entry(sessions_htpasswd, "kv-operator")
        time.sleep(1.2)  # the entry is compared at most once a second
        self.set_hostname("after-the-end")
        self.wait_for(lambda: self.visible("login-section"), "the login form is back")
        self.assertEqual(self.text("login-message"),
                         "Your session has ended: nothing was saved. Log in again.")
        self.assertEqual(stored_bytes(), before)
        self.screenshot("session-ended")
        self.logged_in("kv-operator")
        self.set_hostname("after-the-end")
        self.wait_for(lambda: self.text("form-status") == "Saved.", "the save succeeded")
        self.assertEqual(json.loads(stored_bytes())["hostname"], "after-the-end")
        self.assertOnlyRefusalErrors()

    def test_another_site_cannot_use_the_session(self):
        self.open_page([f"--host-resolver-rules=MAP {OTHER_HOST} 127.0.0.1"])
        self.logged_in("kv-operator")
        posts = self.posts_of_the_other_page(sessions, other_site, "session-other-site")
        for line in posts:
            # Without the cookie: no session (401). With it, the JSON type check would have
            # refused them (415).
            self.assertRegex(line, r'"POST /api/device HTTP/1\.1" 401 ')

        # The session itself is still good on the device's own page.
        self.driver.get(sessions.env["URL"] + "/")
        self.wait_for(lambda: self.text("current-hostname") == "lab-1", "the page shows the settings")
        self.assertEqual(self.text("account-name"), "kv-operator")


if __name__ == "__main__":
    prerequisites()
    main()
