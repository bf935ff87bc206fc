#!/usr/bin/env python3
"""deploy/nginx-fcgiwrap: nginx, HTTP Basic auth, fcgiwrap running the CGI build of the probe
service per request as the authenticated account, through the real server as root in a
private mount namespace (kivtest.namespace)."""

import unittest

from kivtest.accounts import FIXTURE_ACCOUNTS
from kivtest.http import http
from kivtest.namespace import main, require_programs
from kivtest.nginx_cases import NginxCases, account_processes, start_module_deployment
from kivtest.recipes import program

require_programs("nginx", "spawn-fcgi", "fcgiwrap", "prlimit")
dep = None


def setUpModule():
    global dep
    dep = start_module_deployment("nginx-fcgiwrap", program("KIVCGI_PROBE_CGI"), "fcgiwrap")


class NginxFcgiwrapTest(NginxCases, unittest.TestCase):
    cpu_limit = "30"
    framing = "chunked"

    def setUp(self):
        self.dep = dep
        self.cgi_program = program("KIVCGI_PROBE_CGI")

    def test_every_request_is_a_new_process_of_the_account(self):
        for _ in range(5):
            response = http(dep.port, '{"apiVersion": "1.0", "method": "memoryPeak"}',
                            user="kv-admin")
            self.assertEqual(response.status, 200, response)
        lines = [line for line in dep.marker.lines() if line.startswith("memoryPeak")]
        self.assertEqual(lines[-5:], [f"memoryPeak uid={dep.fixture.uid('kv-admin')}"] * 5)
        # fcgiwrap itself stays: one per account.
        self.assertEqual(len(account_processes(dep)), len(FIXTURE_ACCOUNTS))


if __name__ == "__main__":
    main()
