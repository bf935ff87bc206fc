#!/usr/bin/env python3
"""deploy/nginx-fastcgi: nginx, HTTP Basic auth, one FastCGI process of the probe service per
account, through the real server as root in a private mount namespace (kivtest.namespace)."""

import os
import shutil
import subprocess
import time
import unittest

from kivtest import recipes
from kivtest.accounts import password
from kivtest.catalogue import FORM_BODY, PROBE_BATCH, probe_level
from kivtest.checks import check_memory_batches
from kivtest.http import Response, http, make_certificate
from kivtest.namespace import main, require_programs
from kivtest.nginx_cases import Deployment, NginxCases, account_processes
from kivtest.recipes import fixture_setup, make_page

require_programs("nginx", "spawn-fcgi", "prlimit", "curl")
dep = None


def setUpModule():
    global dep
    scratch, fixture, _ = fixture_setup("nginx-fastcgi")
    page = make_page(scratch)
    dep = Deployment("nginx-fastcgi", scratch, fixture, recipes.program("KIVCGI_PROBE_FCGI"),
                     "main", ["--page", page]).start()
    unittest.addModuleCleanup(dep.stop)


class NginxFastcgiTest(NginxCases, unittest.TestCase):
    def setUp(self):
        self.dep = dep
        self.cgi_program = recipes.program("KIVCGI_PROBE_CGI")

    def test_one_process_per_account_answers_every_request(self):
        before = account_processes(dep)["kv-operator"]
        for _ in range(20):
            self.assertEqual(http(dep.port, PROBE_BATCH, user="kv-operator").status, 200)
        self.assertEqual(account_processes(dep)["kv-operator"], before)

    def test_a_process_that_ends_is_replaced(self):
        pid = account_processes(dep)["kv-viewer"]
        os.kill(pid, 9)
        for _ in range(100):  # bounded: 10 s
            now = account_processes(dep).get("kv-viewer")
            if now not in (None, pid):
                response = http(dep.port, PROBE_BATCH, user="kv-viewer")
                if response.status == 200:
                    break
            time.sleep(0.1)
        self.assertEqual(response.status, 200, response)
        self.assertEqual(probe_level(response, self)[0], 2)

    def test_the_page_behind_the_same_login(self):
        self.assertEqual(http(dep.port, method="GET", path="/").status, 401)
        response = http(dep.port, method="GET", path="/", user="kv-viewer")
        self.assertEqual(response.status, 200, response)
        self.assertIn(b"<title>device</title>", response.body)
        self.assertTrue(response.header("Content-Type").startswith("text/html"))
        response = http(dep.port, method="GET", path="/assets/app.js", user="kv-viewer")
        self.assertEqual(response.status, 200, response)
        # No directory listing.
        response = http(dep.port, method="GET", path="/assets/", user="kv-viewer")
        self.assertIn(response.status, (403, 404), response)
        self.assertNotIn(b"app.js", response.body)


class NginxFastcgiSetupsTest(unittest.TestCase):
    """Other configurations of the recipe, each started for its case."""

    def start(self, tag, args=(), program=None):
        deployment = Deployment("nginx-fastcgi", dep.scratch, dep.fixture,
                                program or recipes.program("KIVCGI_PROBE_FCGI"), tag, args)
        deployment.start()
        self.addCleanup(deployment.stop)
        return deployment

    def test_a_64_MiB_batch_with_a_raised_body_limit(self):
        big = self.start("big", ["--body-limit", str(65 << 20),
                                 "--memory-limit", str(2 << 30)])
        peaks = check_memory_batches(self, big.port, big.peak_file, sizes=(64 << 20,))
        status, vm_peak, vm_hwm = peaks[64 << 20]
        self.assertLessEqual(vm_peak * 1024, 2 << 30)
        self.assertEqual(status, 500)

    def test_tls_with_a_self_signed_certificate(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed (deploy/deps installs it)")
        cert, key = make_certificate(dep.scratch)
        secure = self.start("tls", ["--tls", f"{cert},{key}"])
        self.assertTrue(secure.recipe.env["URL"].startswith("https://127.0.0.1:"))
        command = ["curl", "-sS", "-u", f"kv-admin:{password('kv-admin')}",
                   "-H", "Content-Type: application/json", "--data-binary", PROBE_BATCH,
                   f"{secure.recipe.env['URL']}/api/device"]
        out = subprocess.run(command[:1] + ["--cacert", cert] + command[1:],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        response = Response()
        response.body = out.stdout.encode()
        self.assertEqual(probe_level(response, self)[0], 4)
        # Without the certificate, curl refuses the server.
        out = subprocess.run(command, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 60, out.stderr)
        # Plain HTTP on the TLS port is not served.
        response = http(secure.port, PROBE_BATCH, user="kv-admin")
        self.assertEqual(response.status, 400, response)

    def test_the_content_type_check_can_be_turned_off(self):
        loose = self.start("loose", ["--no-content-type-check"])
        response = http(loose.port, FORM_BODY, user="kv-admin", content_type="text/plain")
        self.assertEqual(response.status, 200, response)
        self.assertIn(b'"whoami"', response.body)

    def test_configured_server_names_and_more_programs(self):
        named = self.start("named", ["--server-name", "device.example",
                                     "--server-name", "device.example:8443",
                                     "--program",
                                     f"second={recipes.program('KIVCGI_PROBE_FCGI')}"])
        for path, status in (("/api/device", 200), ("/api/second", 200), ("/api/third", 404),
                             ("/api/device/", 404), ("/api/../api/device", 200)):
            with self.subTest(path=path):
                response = http(named.port, PROBE_BATCH, path=path, user="kv-operator",
                                host="device.example")
                self.assertEqual(response.status, status, response)
                if status == 200:
                    self.assertEqual(probe_level(response, self)[0], 3)
        for host, status in (("device.example", 200), ("device.example:8443", 200),
                             (f"127.0.0.1:{named.port}", 421), ("other.example", 421)):
            with self.subTest(host=host):
                response = http(named.port, PROBE_BATCH, user="kv-viewer", host=host)
                self.assertEqual(response.status, status, response)


if __name__ == "__main__":
    main()
