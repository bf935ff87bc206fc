#!/usr/bin/env python3
"""End-to-end tests of what is particular to the FastCGI form: one long-lived process answers
request after request.

lighttpd serves the FastCGI builds of the example and of the broken test service through
mod_fastcgi ("max-procs" => 1), with the test library libkivcgi-json-count.so preloaded into
each process: after every request it appends the number of Jansson blocks still alive to a
log, which must read 0 on every line. Beside them, lighttpd serves the CGI builds through
mod_cgi, to compare replies. The tests show that

- one process answers all the requests of a program, and a bare 500 reply, or a request
  whose body was never read, leaves the next request untouched;
- 10,000 requests leave the process's resident memory flat and no Jansson value alive;
- after a 1 MiB batch the process gives its memory back: its resident size returns to
  within 2 MiB of where it was;
- the FastCGI builds, started by no FastCGI server, answer as plain CGI programs, with the
  bytes of the CGI builds;
- the CGI and the FastCGI server give the same replies: status, headers and body.

The requests of the CGI end-to-end tests run against the FastCGI builds in e2e-fcgi.python
(tests/e2e/http_test.py with KIVCGI_SERVER_KIND=fastcgi). The servers are those of
kivtest.example.

Environment (set by CTest): KIVCGI_SERVER, KIVCGI_NSS_WRAPPER, KIVCGI_NSS_EARLY,
KIVCGI_JSON_COUNT (the preloaded libraries); the FastCGI builds KIVCGI_DEVICE_CGI,
KIVCGI_DEVICE_CXX_CGI, KIVCGI_BROKEN_CGI; the CGI builds KIVCGI_DEVICE_PLAIN_CGI,
KIVCGI_DEVICE_CXX_PLAIN_CGI, KIVCGI_BROKEN_PLAIN_CGI.
"""

import http.client
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from kivtest.catalogue import (E1000, E2002, E2003, E4000, E4001, E4002, E8000, envelope,
                               framed)
from kivtest.example import (DEVICE_INFO_1, DEVICE_INFO_2, PROGRAMS, SUPPORTED, HttpCase, Server,
                             check_cgi_stderr, fastcgi_pids, scratch, write_operator_fixtures)
from kivtest.http import Reply, request
from kivtest.namespace import env
from kivtest.procs import binfmt_interpreters

# Resident memory may grow by this much over the 10,000 requests that follow the warm-up:
# room for the C library's own bookkeeping, far below what a leak of even one small block
# per request would add (10,000 x 32 bytes = 312 KiB for the smallest block malloc hands out).
RSS_GROWTH_BOUND_KIB = 192
WARM_UP_REQUESTS = 1000
SOAK_REQUESTS = 10000

SETTINGS_ERROR = E8000

fcgi = None  # FastCGI, access level 0
fcgi_operator = None  # FastCGI, the server's user listed in "operator"
cgi = None  # mod_cgi with the CGI builds, access level 0
cgi_operator = None  # mod_cgi with the CGI builds, "operator"


def fastcgi_programs():
    return {"device": env("KIVCGI_DEVICE_CGI"), "device-cxx": env("KIVCGI_DEVICE_CXX_CGI"),
            "broken": env("KIVCGI_BROKEN_CGI")}


def cgi_programs():
    return {"device": env("KIVCGI_DEVICE_PLAIN_CGI"),
            "device-cxx": env("KIVCGI_DEVICE_CXX_PLAIN_CGI"),
            "broken": env("KIVCGI_BROKEN_PLAIN_CGI")}


def json_count_log(run_dir):
    # In the state directory: the one the programs' user may write (not the server's logs).
    return os.path.join(run_dir, "state", "json-count.log")


def own_pid(pid):
    """The number the process PID has for itself, which the preloaded library logs: the
    server runs in a PID namespace of its own when root starts it."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    return pid


def count_lines(server):
    """[(pid, requests answered, live Jansson blocks, malloc_trim calls so far), ...] from the
    preloaded library."""
    try:
        with open(json_count_log(server.run_dir)) as log:
            return [tuple(int(field) for field in line.split()) for line in log]
    except FileNotFoundError:
        return []


def json_counts(server):
    """{pid: [(requests answered, live Jansson blocks), ...]} from the preloaded library."""
    counts = {}
    for pid, answered, live, _ in count_lines(server):
        counts.setdefault(pid, []).append((answered, live))
    return counts


def trims_of(server, pid):
    """How many times the process has called malloc_trim, by the preloaded library's count."""
    return max((trims for p, _, _, trims in count_lines(server) if p == own_pid(pid)),
               default=0)


def answered_by(server, pid):
    """How many requests the process has answered, by its own count."""
    return max((answered for answered, _ in json_counts(server).get(own_pid(pid), [])),
               default=0)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


class KeepAlive:
    """One HTTP/1.1 connection for many requests (reopened when the server closes it after
    its limit of requests per connection)."""

    def __init__(self, server):
        url = urllib.parse.urlsplit(server.url)
        self.connection = http.client.HTTPConnection(url.hostname, url.port, timeout=30)

    def request(self, path, body=None, method="POST"):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        self.connection.request(method, path, body=body, headers=headers)
        response = self.connection.getresponse()
        return Reply(response.status, response.getheaders(), response.read())

    def close(self):
        self.connection.close()


def start(name, kind, programs, extra_env=(), options=()):
    """A server whose FastCGI processes get the counting library preloaded after whatever
    extra_env preloads already."""
    run_dir = os.path.join(WORK, name)
    variables = dict(item.split("=", 1) for item in extra_env)
    if kind == "fastcgi":
        preload = [variables["LD_PRELOAD"]] if "LD_PRELOAD" in variables else []
        variables["LD_PRELOAD"] = ":".join(preload + [env("KIVCGI_JSON_COUNT")])
        variables["KIVCGI_JSON_COUNT_FILE"] = json_count_log(run_dir)
        # Under AddressSanitizer, freed memory waits in a quarantine of up to 256 MiB before
        # it is used again, which would look like growth; without it, RSS stays comparable.
        variables["ASAN_OPTIONS"] = ("verify_asan_link_order=0:quarantine_size_mb=0:"
                                     "thread_local_quarantine_size_kb=0")
    server = Server(run_dir, [f"{k}={v}" for k, v in variables.items()], kind=kind,
                    programs=programs, options=options)
    unittest.addModuleCleanup(check_logs, server)
    unittest.addModuleCleanup(server.stop)
    return server


def check_logs(server):
    """After the server has stopped: nothing on the programs' standard error, and, for a
    FastCGI server, no process that died or had to be restarted (lighttpd's gw_backend
    reports those in its error log), and no Jansson block alive after any request of any
    process."""
    check_cgi_stderr(server)
    if server.kind != "fastcgi":
        return
    with open(os.path.join(server.run_dir, "log", "error.log"), errors="replace") as log:
        complaints = [line for line in log if "gw_backend" in line or "fastcgi" in line]
    if complaints:
        raise AssertionError(f"lighttpd reports on its FastCGI processes ({server.run_dir}):\n"
                             + "".join(complaints))
    for pid, entries in json_counts(server).items():
        alive = [entry for entry in entries if entry[1] != 0]
        if alive:
            raise AssertionError(f"process {pid} of {server.run_dir}: Jansson blocks alive "
                                 f"after {len(alive)} requests; the first five as (request, "
                                 f"live blocks): {alive[:5]}")


WORK = None


def setUpModule():
    global WORK, fcgi, fcgi_operator, cgi, cgi_operator
    WORK, fixtures = scratch("kivcgi-e2e-fcgi.")
    operator_env = [
        "NSS_WRAPPER_PASSWD=" + os.path.join(fixtures, "passwd"),
        "NSS_WRAPPER_GROUP=" + os.path.join(fixtures, "group"),
        "ASAN_OPTIONS=verify_asan_link_order=0",
    ]
    nss_wrapper = env("KIVCGI_NSS_WRAPPER")
    candidates = write_operator_fixtures(fixtures)

    fcgi = start("fcgi", "fastcgi", fastcgi_programs())
    fcgi_operator = start("fcgi-operator", "fastcgi", fastcgi_programs(), operator_env + [
        "LD_PRELOAD=" + nss_wrapper + ":" + env("KIVCGI_NSS_EARLY")])
    cgi = start("cgi", "cgi", cgi_programs())
    cgi_operator = start("cgi-operator", "cgi", cgi_programs(), operator_env + [
        "LD_PRELOAD=" + nss_wrapper])

    for server in (fcgi_operator, cgi_operator):
        if server.cgi_uid not in candidates:
            raise RuntimeError(f"an operator server runs its programs as uid {server.cgi_uid}, "
                               "which its user database does not list")


def reset_settings(*servers):
    for server in servers:
        if os.path.exists(server.settings_file):
            os.remove(server.settings_file)


class FastcgiCase(HttpCase):
    def the_process(self, server, name):
        pids = fastcgi_pids(server, name)
        self.assertEqual(len(pids), 1, f"processes of {name}: {pids}")
        return pids[0]


class OneProcessTest(FastcgiCase):
    def test_one_process_answers_every_request(self):
        pid = self.the_process(fcgi, "device")
        before = answered_by(fcgi, pid)
        client = KeepAlive(fcgi)
        self.addCleanup(client.close)
        body = '{"apiVersion": "1.0", "method": "getDeviceInfo"}'
        expected = envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1)
        for i in range(25):
            with self.subTest(request=i):
                self.assertJsonReply(client.request("/api/device", body), expected)
                # and on a connection of its own
                self.assertJsonReply(request(fcgi.api("device"), body), expected)
        self.assertEqual(fastcgi_pids(fcgi, "device"), [pid])
        self.assertEqual(answered_by(fcgi, pid) - before, 50)

    def test_each_program_has_its_own_process(self):
        pids = [self.the_process(fcgi, name) for name in ("device", "device-cxx", "broken")]
        self.assertEqual(len(set(pids)), 3, pids)


class NextRequestTest(FastcgiCase):
    """Nothing of one request reaches the next one in the same process."""

    def test_a_bare_500_does_not_disturb_the_next_request(self):
        pid = self.the_process(fcgi, "broken")
        before = answered_by(fcgi, pid)
        client = KeepAlive(fcgi)
        self.addCleanup(client.close)
        failing = '{"apiVersion": "1.0", "method": "failWithoutError"}'
        failing_batch = '[{"method": "getSupportedVersions"}, ' + failing + "]"
        good = '{"apiVersion": "1.0", "context": "next", "method": "getSupportedVersions"}'
        expected = envelope("1.0", "getSupportedVersions", "data", '{"apiVersions": ["1.0"]}',
                            context="next")
        for i in range(10):
            with self.subTest(round=i):
                for body in (failing, failing_batch):
                    reply = client.request("/api/broken", body)
                    self.assertEqual((reply.status, reply.body), (500, b""), reply.describe())
                    self.assertEqual(reply.header("Content-Type"), [], reply.describe())
                    self.assertJsonReply(client.request("/api/broken", good), expected)
        self.assertEqual(fastcgi_pids(fcgi, "broken"), [pid])
        self.assertEqual(answered_by(fcgi, pid) - before, 40)

    def test_a_body_left_unread_does_not_reach_the_next_request(self):
        # PUT is refused before the body is read; the next request reads only its own body.
        client = KeepAlive(fcgi)
        self.addCleanup(client.close)
        unread = '{"apiVersion": "2.0", "method": "getDeviceInfo"}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(client.request(f"/api/{program}", unread, method="PUT"),
                                     envelope("2.0", "unknown", "error", E2002))
                self.assertJsonReply(
                    client.request(f"/api/{program}", '{"method": "getSupportedVersions"}'),
                    envelope("2.0", "getSupportedVersions", "data", SUPPORTED))
                self.assertJsonReply(client.request(f"/api/{program}", ""),
                                     envelope("2.0", "unknown", "error", E4000))

    def test_each_request_brings_its_own_environment(self):
        # The settings file is named in the request's environment, the level comes from the
        # process's user; both are the same for every request, and the stored settings are
        # read afresh by each.
        reset_settings(fcgi_operator)
        client = KeepAlive(fcgi_operator)
        self.addCleanup(client.close)
        for program in PROGRAMS:
            for value in (7, 93):
                with self.subTest(program=program, value=value):
                    settings = f'{{"hostname": "kv200", "ledBrightness": {value}}}'
                    self.assertJsonReply(
                        client.request(f"/api/{program}", '{"apiVersion": "2.0", "method": '
                                       f'"setSettings", "params": {{"ledBrightness": {value}}}}}'),
                        envelope("2.0", "setSettings", "data", settings))
                    with open(fcgi_operator.settings_file) as stored:
                        self.assertEqual(stored.read(), settings)
                    other = "device-cxx" if program == "device" else "device"
                    self.assertJsonReply(
                        client.request(f"/api/{other}",
                                       '{"apiVersion": "2.0", "method": "getSettings"}'),
                        envelope("2.0", "getSettings", "data", settings))
        reset_settings(fcgi_operator)


def soak_cycle(i):
    """Ten requests and their exact replies: every method, errors and a batch, with settings
    that change from one cycle to the next."""
    level = i % 101
    hostname = f"lab-{i % 1000}"
    settings = f'{{"hostname": "{hostname}", "ledBrightness": {level}}}'
    batch_reply = ("[" + envelope("2.0", "getSupportedVersions", "data", SUPPORTED) + ", "
                   + envelope("2.0", "unknown", "error", E4002) + ", "
                   + envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1) + "]")
    return [
        ("POST", f'{{"apiVersion": "2.0", "context": "c{i}", "method": "getSupportedVersions"}}',
         envelope("2.0", "getSupportedVersions", "data", SUPPORTED, context=f"c{i}")),
        ("POST", '{"apiVersion": "1.0", "method": "getDeviceInfo"}',
         envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1)),
        ("POST", '{"apiVersion": "2.0", "method": "getDeviceInfo", "params": {"x": [1]}}',
         envelope("2.0", "getDeviceInfo", "data", DEVICE_INFO_2)),
        ("POST", '{"apiVersion": "2.0", "method": "setSettings", "params": '
                 f'{{"hostname": "{hostname}", "ledBrightness": {level}}}}}',
         envelope("2.0", "setSettings", "data", settings)),
        ("POST", '{"apiVersion": "1.3", "method": "getSettings"}',
         envelope("1.3", "getSettings", "data", settings)),
        ("POST", '{"apiVersion": "2.0", "method": "setSettings", "params": {"ledBrightness": 101}}',
         envelope("2.0", "setSettings", "error", E1000)),
        ("POST", '[{"method": "getSupportedVersions"}, {"method": 5}, '
                 '{"apiVersion": "1.3", "method": "getDeviceInfo"}]', batch_reply),
        ("POST", '{"method": "getSupportedVersions"',
         envelope("2.0", "unknown", "error", E4000)),
        ("PUT", '{"method": "getSupportedVersions"}',
         envelope("2.0", "unknown", "error", E2002)),
        ("POST", '{"apiVersion": "3.0", "method": "reboot", "context": ""}',
         envelope("2.0", "reboot", "error", E2003, context="")),
    ]


class SoakTest(FastcgiCase):
    def test_ten_thousand_requests_leave_memory_flat_and_nothing_alive(self):
        reset_settings(fcgi_operator)
        self.addCleanup(reset_settings, fcgi_operator)
        pid = self.the_process(fcgi_operator, "device")
        client = KeepAlive(fcgi_operator)
        self.addCleanup(client.close)
        cycle = len(soak_cycle(0))

        def run(first_cycle, count):
            for i in range(first_cycle, first_cycle + count // cycle):
                for method, body, expected in soak_cycle(i):
                    reply = client.request("/api/device", body, method=method)
                    if reply.status != 200 or reply.body != framed(expected):
                        self.fail(f"cycle {i}, {method} {body}: {reply.describe()}")

        before_warm_up = answered_by(fcgi_operator, pid)
        run(0, WARM_UP_REQUESTS)
        rss_before = resident_kib(pid)
        run(WARM_UP_REQUESTS // cycle, SOAK_REQUESTS)
        rss_after = resident_kib(pid)
        print(f"\nFastCGI process {pid}: VmRSS {rss_before} KiB after {WARM_UP_REQUESTS} "
              f"requests, {rss_after} KiB after {SOAK_REQUESTS} more", file=sys.stderr)

        self.assertEqual(fastcgi_pids(fcgi_operator, "device"), [pid])
        counts = [entry for entry in json_counts(fcgi_operator)[own_pid(pid)]
                  if entry[0] > before_warm_up]
        self.assertEqual(len(counts), WARM_UP_REQUESTS + SOAK_REQUESTS)
        alive = [entry for entry in counts if entry[1] != 0]
        self.assertEqual(alive[:5], [], f"Jansson blocks alive after {len(alive)} requests "
                         "(the first five as (request, live blocks))")
        self.assertLessEqual(rss_after - rss_before, RSS_GROWTH_BOUND_KIB,
                             f"VmRSS {rss_before} KiB -> {rss_after} KiB")


# After a large request the process gives its freed heap back to the system: its resident
# memory returns to within this much of where it was before (the heap left from a 1 MiB
# batch of [1,1,...] alone is hundreds of MiB).
LARGE_REQUEST_RSS_BOUND_KIB = 2048


class MemoryGivenBackTest(FastcgiCase):
    @classmethod
    def setUpClass(cls):
        # A server of its own, whose body and memory limits let a 1 MiB batch of [1,1,...]
        # (a hair over 1 MiB, with its brackets) be answered in full: parsing it and building
        # its reply takes hundreds of MiB.
        cls.server = start("fcgi-large", "fastcgi", fastcgi_programs(),
                           options=["--body-limit", str(2 << 20), "--memory-limit", str(4 << 30)])

    def test_a_large_batch_leaves_the_process_near_its_resting_size(self):
        fcgi = self.server
        pid = self.the_process(fcgi, "device")
        with open(f"/proc/{pid}/maps") as maps:
            if "libasan" in maps.read():
                self.skipTest("under AddressSanitizer the heap is the sanitizer's allocator's, "
                              "which keeps what it was given")
        if os.path.realpath(f"/proc/{pid}/exe") in binfmt_interpreters():
            self.skipTest("under user-mode emulation the resident memory is the emulator's, "
                          "whose cache of translated code grows with each new path taken")
        client = KeepAlive(fcgi)
        self.addCleanup(client.close)
        small = '{"apiVersion": "1.0", "method": "getDeviceInfo"}'
        small_reply = envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1)

        def small_requests(count):
            for i in range(count):
                reply = client.request("/api/device", small)
                if reply.status != 200 or reply.body != framed(small_reply):
                    self.fail(f"small request {i}: {reply.describe()}")

        small_requests(100)  # the process at rest: its libraries loaded, its heap warm
        rss_before = resident_kib(pid)
        trims_before = trims_of(fcgi, pid)
        elements = (1 << 20) // 2  # "1," each: a body of 1 MiB
        body = "[" + "1," * (elements - 1) + "1]"
        reply = client.request("/api/device", body)
        self.assertEqual(reply.status, 200, reply.describe())
        element_reply = envelope("2.0", "unknown", "error", E4001)
        self.assertEqual(reply.body, framed("[" + ", ".join([element_reply] * elements)
                                            + "]"))
        # The memory is given back once, after the large request; small ones never pay.
        self.assertEqual(trims_of(fcgi, pid) - trims_before, 1)
        small_requests(100)
        self.assertEqual(trims_of(fcgi, pid) - trims_before, 1)
        rss_after = resident_kib(pid)
        print(f"\nFastCGI process {pid}: VmRSS {rss_before} KiB at rest, {rss_after} KiB after "
              f"a batch of {elements} elements ({len(reply.body) >> 20} MiB reply) and 100 "
              "small requests", file=sys.stderr)
        self.assertEqual(fastcgi_pids(fcgi, "device"), [pid])
        self.assertLessEqual(abs(rss_after - rss_before), LARGE_REQUEST_RSS_BOUND_KIB,
                             f"VmRSS {rss_before} KiB -> {rss_after} KiB")


def run_as_cgi(program, method, body, content_length="body"):
    """Runs a program as a web server runs a CGI program: the CGI environment, the body on
    standard input (a pipe). content_length "body" is the body's length, None leaves
    CONTENT_LENGTH unset, anything else is its value."""
    environment = {"REQUEST_METHOD": method} if method is not None else {}
    if content_length == "body":
        environment["CONTENT_LENGTH"] = str(len(body))
    elif content_length is not None:
        environment["CONTENT_LENGTH"] = content_length
    done = subprocess.run([program], input=body, env=environment, capture_output=True,
                          timeout=30, check=False)
    return done.returncode, done.stdout, done.stderr


class PlainCgiTest(unittest.TestCase):
    """Started by no FastCGI server, the FastCGI builds answer one request as plain CGI
    programs, with the exact bytes, exit status and standard error of the CGI builds."""

    maxDiff = None

    def test_same_exchange_as_the_cgi_builds(self):
        cases = [
            # name, program, REQUEST_METHOD, body, CONTENT_LENGTH
            ("getSupportedVersions", "device", "POST",
             b'{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions"}', "body"),
            ("getDeviceInfo 1.0", "device", "POST",
             b'{"apiVersion": "1.0", "method": "getDeviceInfo"}', "body"),
            ("a batch", "device", "POST",
             b'[{"method": "getSupportedVersions"}, {"method": 5}, 1]', "body"),
            ("an empty batch", "device", "POST", b"[]", "body"),
            ("refused by level", "device", "POST",
             b'{"method": "setSettings", "params": {"ledBrightness": 1}}', "body"),
            ("GET", "device", "GET", b"", None),
            ("no REQUEST_METHOD", "device", None, b"", None),
            ("no CONTENT_LENGTH", "device", "POST", b"{}", None),
            ("a body shorter than CONTENT_LENGTH", "device", "POST", b"{}", "3"),
            ("a body longer than CONTENT_LENGTH", "device", "POST",
             b'{"method": "getSupportedVersions"} trailing', "34"),
            ("CONTENT_LENGTH 0", "device", "POST", b"", "0"),
            ("not JSON", "device", "POST", b"hello", "body"),
            ("the C++ build", "device-cxx", "POST",
             b'{"apiVersion": "2.0", "method": "getDeviceInfo"}', "body"),
            ("the C++ build, a batch", "device-cxx", "POST",
             b'[{"apiVersion": "1", "method": "getDeviceInfo"}, {"method": "x"}]', "body"),
            ("a bare 500", "broken", "POST",
             b'{"apiVersion": "1.0", "method": "failWithoutError"}', "body"),
            ("the broken service otherwise", "broken", "POST",
             b'{"method": "getSupportedVersions"}', "body"),
        ]
        fastcgi_builds, cgi_builds = fastcgi_programs(), cgi_programs()
        for name, program, method, body, length in cases:
            with self.subTest(case=name):
                fastcgi = run_as_cgi(fastcgi_builds[program], method, body, length)
                plain = run_as_cgi(cgi_builds[program], method, body, length)
                self.assertTrue(plain[1].startswith(b"Status: "), plain)
                self.assertEqual(fastcgi, plain)

    def test_standard_input_from_a_file_or_nothing(self):
        # A web server may hand the body over as a file, or give no input at all.
        body = b'{"method": "getSupportedVersions"}'
        program = fastcgi_programs()["device"]
        expected = ("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
                    + envelope("2.0", "getSupportedVersions", "data", SUPPORTED)
                    + "\r\n").encode()
        with tempfile.TemporaryFile() as stdin:
            stdin.write(body)
            stdin.seek(0)
            done = subprocess.run([program], stdin=stdin, capture_output=True, timeout=30,
                                  env={"REQUEST_METHOD": "POST",
                                       "CONTENT_LENGTH": str(len(body))})
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, b""))
        done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, env={"REQUEST_METHOD": "GET"})
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
                         + framed(envelope("2.0", "unknown", "error", E2002)))


def comparable(reply):
    """Status, headers without Date, and body: what must not depend on the server kind."""
    headers = sorted((k.lower(), v) for k, v in reply.headers if k.lower() != "date")
    return reply.status, headers, reply.body


class ServersAgreeTest(HttpCase):
    """mod_cgi with the CGI builds and mod_fastcgi with the FastCGI builds: same replies."""

    maxDiff = None

    def compare(self, cgi_server, fcgi_server, requests):
        for program, method, body in requests:
            with self.subTest(program=program, method=method, body=body):
                by_cgi = request(cgi_server.api(program), body, method=method)
                by_fcgi = request(fcgi_server.api(program), body, method=method)
                self.assertEqual(comparable(by_fcgi), comparable(by_cgi))

    def test_same_replies(self):
        large_batch = "[" + ", ".join(['{"method": "getDeviceInfo"}'] * 500) + "]"
        self.compare(cgi, fcgi, [
            ("device", "POST", '{"apiVersion": "2.0", "context": "abc", '
                               '"method": "getSupportedVersions"}'),
            ("device", "POST", '{"apiVersion": "1.3", "method": "getDeviceInfo", "params": {}}'),
            ("device-cxx", "POST", '{"apiVersion": "2.9", "method": "getDeviceInfo"}'),
            ("device", "POST", '[1, {"method": "getSupportedVersions"}, {"method": "x"}]'),
            ("device-cxx", "POST", large_batch),
            ("device", "POST", "[]"),
            ("device", "POST", '{"apiVersion": "2.0", "method": "getSettings", "context": "é\\n"}'),
            ("device", "POST", '{"method": "getSettings", "context": {"é": "\\u0000"}}'),
            ("device", "POST", "not json"),
            ("device-cxx", "POST", ""),
            ("device", "GET", None),
            ("device-cxx", "HEAD", None),
            ("device", "DELETE", None),
            ("broken", "POST", '{"apiVersion": "1.0", "method": "failWithoutError"}'),
            ("broken", "POST", '{"method": "getSupportedVersions"}'),
        ])

    def test_same_replies_for_an_operator(self):
        reset_settings(cgi_operator, fcgi_operator)
        self.addCleanup(reset_settings, cgi_operator, fcgi_operator)
        self.compare(cgi_operator, fcgi_operator, [
            ("device", "POST", '{"apiVersion": "2.0", "method": "getSettings"}'),
            ("device", "POST", '{"apiVersion": "2.0", "method": "setSettings", '
                               '"params": {"hostname": "lab-7"}}'),
            ("device-cxx", "POST", '{"apiVersion": "1.0", "method": "setSettings", '
                                   '"params": {"ledBrightness": 3}}'),
            ("device-cxx", "POST", '{"method": "getSettings", "apiVersion": "1.3"}'),
            ("device", "POST", '{"apiVersion": "2.0", "method": "setSettings", '
                               '"params": {"ledBrightness": 300}}'),
            ("device", "POST", '{"apiVersion": "2.0", "method": "setSettings", "params": []}'),
            ("device", "POST", '[{"apiVersion": "2.0", "method": "getSettings"}, '
                               '{"apiVersion": "2.0", "method": "setSettings"}]'),
        ])
        with open(cgi_operator.settings_file, "rb") as by_cgi, \
                open(fcgi_operator.settings_file, "rb") as by_fcgi:
            self.assertEqual(by_fcgi.read(), by_cgi.read())

    def test_a_damaged_settings_file(self):
        self.addCleanup(reset_settings, cgi_operator, fcgi_operator)
        for server in (cgi_operator, fcgi_operator):
            with open(server.settings_file, "w") as stored:
                stored.write('{"hostname": "lab", "ledBrightness": true}')
        self.compare(cgi_operator, fcgi_operator, [
            ("device", "POST", '{"apiVersion": "2.0", "method": "getSettings"}'),
            ("device-cxx", "POST", '{"apiVersion": "2.0", "method": "setSettings", '
                                   '"params": {"hostname": "a"}}'),
        ])
        # Both read it as the factory settings, with a warning each time, and the store
        # replaced it with a good file.
        self.assertEqual(request(fcgi_operator.api("device"),
                                 '{"apiVersion": "2.0", "method": "getSettings"}').body,
                         framed(envelope("2.0", "getSettings", "data",
                                         '{"hostname": "a", "ledBrightness": 80}')))
        for server in (cgi_operator, fcgi_operator):
            with self.subTest(server=server.run_dir):
                self.assertLogged(server, [
                    f"warning: {server.settings_file} holds no valid settings (Expected "
                    "integer, got true); using the factory settings"] * 2)

if __name__ == "__main__":
    unittest.main()
