#!/usr/bin/env python3
"""Concurrent setSettings calls through a real lighttpd lose no update.

setSettings loads the settings, changes the members it was given and stores them again. Two
such calls that run at the same time, one changing "hostname" and the other "ledBrightness",
must both be in the settings afterwards: the service runs its load-change-store under an
exclusive lock. Each round posts the two calls at once on two connections, waits for both
replies, then reads the settings back; every round uses values of its own, so a round that
finds the old value of either member has lost an update.

Four servers run side by side, each with its own settings file: the C and the C++ build of
the example, each through mod_cgi (a process per request) and through mod_fastcgi with four
long-lived processes (the two calls of a round then run in two of them). Their CGI programs
run as a user listed in "operator" (nss_wrapper), as in tests/e2e/http_test.py
(kivtest.example).

Environment (set by CTest): KIVCGI_SERVER, KIVCGI_NSS_WRAPPER, KIVCGI_NSS_EARLY, the CGI
builds KIVCGI_DEVICE_CGI and KIVCGI_DEVICE_CXX_CGI, the FastCGI builds KIVCGI_DEVICE_FCGI and
KIVCGI_DEVICE_CXX_FCGI (both optional: without them only the CGI servers run), and
KIVCGI_STORE_ROUNDS (default 1000).
"""

import http.client
import json
import os
import sys
import threading
import unittest
import urllib.parse

from kivtest.catalogue import E8000, framed
from kivtest.example import (HttpCase, Server, check_cgi_stderr, fastcgi_pids, scratch,
                             write_operator_fixtures)
from kivtest.http import request
from kivtest.namespace import env

ROUNDS = int(os.environ.get("KIVCGI_STORE_ROUNDS", "1000"))
FASTCGI_PROCS = 4
HEADERS = {"Content-Type": "application/json"}

servers = {}  # name -> (Server, program name below /api/)


def start(work, fixtures, name, kind, program):
    preload = env("KIVCGI_NSS_WRAPPER")
    if kind == "fastcgi":
        preload += ":" + env("KIVCGI_NSS_EARLY")  # tests/e2e-fcgi/nss_early.c
    server_env = [
        "LD_PRELOAD=" + preload,
        "NSS_WRAPPER_PASSWD=" + os.path.join(fixtures, "passwd"),
        "NSS_WRAPPER_GROUP=" + os.path.join(fixtures, "group"),
        "ASAN_OPTIONS=verify_asan_link_order=0",
    ]
    server = Server(os.path.join(work, name), server_env, kind=kind,
                    programs={"device": program}, procs=FASTCGI_PROCS)
    unittest.addModuleCleanup(check_cgi_stderr, server)
    unittest.addModuleCleanup(server.stop)
    return server


def setUpModule():
    work, fixtures = scratch("kivcgi-e2e-store.")
    candidates = write_operator_fixtures(fixtures)

    wanted = [("cgi-c", "cgi", "KIVCGI_DEVICE_CGI"), ("cgi-cxx", "cgi", "KIVCGI_DEVICE_CXX_CGI"),
              ("fastcgi-c", "fastcgi", "KIVCGI_DEVICE_FCGI"),
              ("fastcgi-cxx", "fastcgi", "KIVCGI_DEVICE_CXX_FCGI")]
    for name, kind, variable in wanted:
        if kind == "fastcgi" and not os.environ.get(variable):
            continue  # a build without the FastCGI flavour
        server = start(work, fixtures, name, kind, env(variable))
        if server.cgi_uid not in candidates:
            raise RuntimeError(f"{name} runs its programs as uid {server.cgi_uid}, which its "
                               "user database does not list")
        servers[name] = server


class Client:
    """Three keep-alive connections to one server: two for the calls of a round, one to read
    back. A connection the server has closed (its limit of requests per connection) is opened
    again by http.client on the next request."""

    def __init__(self, server):
        url = urllib.parse.urlsplit(server.url)
        self.connections = [http.client.HTTPConnection(url.hostname, url.port, timeout=60)
                            for _ in range(3)]

    def send(self, connection, params=None):
        method = "getSettings" if params is None else "setSettings"
        body = {"apiVersion": "2.0", "method": method}
        if params is not None:
            body["params"] = params
        connection.request("POST", "/api/device", body=json.dumps(body), headers=HEADERS)

    @staticmethod
    def receive(connection):
        response = connection.getresponse()
        return response.status, response.read()

    def round(self, hostname, brightness):
        """Both calls at once, then a read; returns the replies as (status, body) pairs."""
        first, second, reader = self.connections
        self.send(first, {"hostname": hostname})
        self.send(second, {"ledBrightness": brightness})
        replies = [self.receive(first), self.receive(second)]
        self.send(reader)
        return replies, self.receive(reader)

    def close(self):
        for connection in self.connections:
            connection.close()


def run_rounds(server, results, name):
    """ROUNDS rounds on one server; results[name] = (lost updates, failed calls, examples)."""
    client = Client(server)
    lost, failed, examples = 0, 0, []
    try:
        for i in range(ROUNDS):
            # Values of this round only: the previous round's are never both right again.
            hostname, brightness = f"round-{i}", i % 101
            calls, (status, body) = client.round(hostname, brightness)
            for call_status, call_body in calls:
                if call_status != 200 or b'"data"' not in call_body:
                    failed += 1
                    examples.append(("call", i, call_status, call_body))
            want = framed(f'{{"apiVersion": "2.0", "method": "getSettings", "data": '
                          f'{{"hostname": "{hostname}", "ledBrightness": {brightness}}}}}')
            if (status, body) != (200, want):
                lost += 1
                examples.append(("read", i, status, body))
    finally:
        client.close()
    results[name] = (lost, failed, examples[:5])


class ConcurrentStoreTest(unittest.TestCase):
    def test_no_update_is_lost(self):
        results = {}
        threads = [threading.Thread(target=run_rounds, args=(server, results, name))
                   for name, server in servers.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, server in servers.items():
            with self.subTest(server=name):
                self.assertIn(name, results, "the rounds did not finish (see above)")
                lost, failed, examples = results[name]
                print(f"{name}: {ROUNDS} rounds, {lost} lost updates, {failed} failed calls",
                      file=sys.stderr)
                self.assertEqual((lost, failed), (0, 0), f"first cases: {examples}")
                # The store leaves the settings and the lock file, no temporary file.
                state = os.path.dirname(server.settings_file)
                self.assertEqual(sorted(os.listdir(state)), ["settings.json", "settings.json.lock"])


class FastcgiFailedStoreTest(HttpCase):
    """A long-lived process that fails to store closes what it opened: the next request finds
    no lock held and no descriptor left open."""

    ROUNDS = 40

    def test_failed_stores_leave_no_descriptor_open(self):
        names = [name for name in ("fastcgi-c", "fastcgi-cxx") if name in servers]
        if not names:
            self.skipTest("no FastCGI build")
        for name in names:
            server = servers[name]
            with self.subTest(server=name):
                api = server.api("device")
                # One good store first, so that the lock file exists: the failure then comes
                # with the new file that the directory does not admit.
                stored = '{"apiVersion": "2.0", "method": "setSettings", "params": %s}'
                request(api, stored % '{"ledBrightness": 50}')
                descriptors = {pid: sorted(os.listdir(f"/proc/{pid}/fd"))
                               for pid in fastcgi_pids(server, "device")}
                self.assertEqual(len(descriptors), FASTCGI_PROCS)
                state = os.path.dirname(server.settings_file)
                os.chmod(state, 0o555)
                try:
                    for i in range(self.ROUNDS):
                        self.assertEnvelope(request(api, stored % f'{{"hostname": "f-{i}"}}'),
                                            "2.0", "setSettings", "error", E8000)
                finally:
                    os.chmod(state, 0o755)
                self.assertLogged(server, [f"cannot store the settings: create "
                                           f"{server.settings_file}.new: Permission denied"]
                                  * self.ROUNDS)
                self.assertEnvelope(request(api, stored % '{"hostname": "after"}'), "2.0",
                                    "setSettings", "data",
                                    '{"hostname": "after", "ledBrightness": 50}')
                self.assertEqual({pid: sorted(os.listdir(f"/proc/{pid}/fd"))
                                  for pid in fastcgi_pids(server, "device")}, descriptors)


if __name__ == "__main__":
    unittest.main()
