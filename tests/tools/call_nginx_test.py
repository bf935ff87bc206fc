#!/usr/bin/env python3
"""kivcgi-call against the recipe nginx-fastcgi: nginx with HTTP Basic auth in front of one
FastCGI process of the probe service (tests/deploy/probe_service.c) per account, as root in a
private mount namespace with the fixture accounts (kivtest.namespace, kivtest.recipes). Each
account's call runs as that account at its level: a call, a batch, a call refused for the
level, a version the service does not offer, a wrong password, the password from the
environment. Through the same recipe with --sessions (log in once): a script's token, a
session cookie from a file, and neither a password nor a revoked token taken.

Environment (set by CTest, tests/tools/CMakeLists.txt): KIVCGI_CALL, KIVCGI_PROBE_FCGI,
KIVCGI_BUILD_DIR.
"""

import json
import os
import subprocess
import unittest

from kivtest import recipes
from kivtest.accounts import password
from kivtest.namespace import env, main, require_programs
from kivtest.nginx_cases import Deployment
from kivtest.recipes import fixture_setup

require_programs("nginx", "spawn-fcgi", "prlimit")
CALL = env("KIVCGI_CALL")
dep = url = None


def setUpModule():
    global dep, url
    scratch, fixture, _ = fixture_setup("kivcgi-call")
    dep = Deployment("nginx-fastcgi", scratch, fixture, recipes.program("KIVCGI_PROBE_FCGI"),
                     "call").start()
    unittest.addModuleCleanup(dep.stop)
    url = dep.recipe.env["URL"] + dep.recipe.env.get("API_PATH", "/api/device")


def call(*args, stdin=None, extra_env=None):
    done = subprocess.run([CALL, "--no-proxy", *args], input=stdin, capture_output=True,
                          text=True, timeout=60, env={"PATH": "/usr/bin:/bin", **(extra_env or {})})
    return done.returncode, done.stdout, done.stderr


def login(user):
    return ["--user", f"{user}:{password(user)}"]


class CallThroughNginxTest(unittest.TestCase):
    def test_a_call_as_each_account(self):
        for user, level in (("kv-viewer", 2), ("kv-operator", 3), ("kv-admin", 4)):
            with self.subTest(user=user):
                status, out, err = call(*login(user), url, "whoami")
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out)["user"], user)
                status, out, err = call(*login(user), url, f"level{level}")
                self.assertEqual((status, json.loads(out)["uid"]), (0, dep.fixture.uid(user)))

    def test_a_batch(self):
        lines = "\n".join(json.dumps({"method": m}) for m in ("whoami", "level2", "level4"))
        status, out, err = call(*login("kv-viewer"), "--batch", "-", url, stdin=lines)
        self.assertEqual(status, 3, err)
        rows = [line.split("\t") for line in out.splitlines()]
        self.assertEqual([row[:2] for row in rows], [["whoami", "data"], ["level2", "data"],
                                                     ["level4", "2001 ACCESS_FORBIDDEN"]])
        self.assertEqual(json.loads(rows[1][2]), {"uid": dep.fixture.uid("kv-viewer")})

    def test_a_refused_call(self):
        status, out, err = call(*login("kv-operator"), url, "level4")
        self.assertEqual((status, out), (3, ""))
        self.assertEqual(err, "kivcgi-call: level4: error 2001 ACCESS_FORBIDDEN: "
                              "Access forbidden.\n")

    def test_a_version_the_service_does_not_offer(self):
        status, out, err = call(*login("kv-admin"), "--major", "2", url, "whoami")
        self.assertEqual((status, out), (9, ""))
        self.assertEqual(err, "kivcgi-call: no common API major version: the service supports "
                              "1.0, the call accepts major 2\n")

    def test_logins_nginx_refuses(self):
        status, _, err = call("--user", "kv-admin:wrong", url, "whoami")
        self.assertEqual(status, 4)
        self.assertIn("HTTP 401 from the web server", err)
        status, _, err = call(url, "whoami")
        self.assertEqual(status, 4)
        self.assertIn("HTTP 401", err)

    def test_the_password_from_the_environment(self):
        status, out, err = call("--user", "kv-viewer", url, "whoami",
                                extra_env={"KIVCGI_PASSWORD": password("kv-viewer")})
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["user"], "kv-viewer")


class CallWithSessionsTest(unittest.TestCase):
    """A deployment that logs in once takes a token or a session's cookie, no password."""

    @classmethod
    def setUpClass(cls):
        cls.dep = Deployment("nginx-fastcgi", dep.scratch, dep.fixture,
                             recipes.program("KIVCGI_PROBE_FCGI"), "call-sessions",
                             ["--sessions"]).start()
        cls.addClassCleanup(cls.dep.stop)
        cls.url = cls.dep.recipe.env["URL"] + "/api/device"

    def test_a_token_from_the_line_and_from_a_file_until_it_is_revoked(self):
        token = recipes.make_token(self.dep.recipe, "kv-operator", "cron")
        status, out, err = call("--token", token, self.url, "whoami")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["user"], "kv-operator")
        path = os.path.join(self.dep.scratch, "call-token")
        with open(path, "w") as f:
            f.write(token + "\n")
        status, out, err = call("--token-file", path, self.url, "level3")
        self.assertEqual((status, json.loads(out)["uid"]), (0, self.dep.fixture.uid("kv-operator")))
        revoked = recipes.token_command(self.dep.recipe, "revoke", "--account", "kv-operator")
        self.assertEqual(revoked.returncode, 0, revoked.stderr)
        status, out, err = call("--token", token, self.url, "whoami")
        self.assertEqual((status, out), (4, ""))
        self.assertIn("HTTP 401 from the web server", err)

    def test_a_session_cookie_and_no_password(self):
        path = os.path.join(self.dep.scratch, "call-cookies")
        with open(path, "w") as f:
            f.write(f"Set-Cookie: {recipes.session_cookie(self.dep.recipe, 'kv-viewer')}\n")
        status, out, err = call("--cookie-file", path, self.url, "whoami")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["user"], "kv-viewer")
        status, _, err = call(*login("kv-viewer"), self.url, "whoami")
        self.assertEqual(status, 4)
        self.assertIn("HTTP 401", err)


if __name__ == "__main__":
    main()
