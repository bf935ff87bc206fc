#!/usr/bin/env python3
"""End-to-end tests over HTTP with Python's standard library.

The device-settings example (its C and C++ builds) and the broken test service are served by
a real lighttpd; the tests post requests with urllib and compare what an HTTP client gets:
the status, the Content-Type and the exact body bytes.

Two servers bind 127.0.0.1 on free ports for the whole module and are stopped by their PIDs
at the end, also when a test fails: "plain" runs the CGI programs as the server's user
(access level 0); "operator" gives that user a user database (nss_wrapper) in which it is
"deviceop", listed in the group "operator" (access level 3).

Environment (set by CTest): KIVCGI_SERVER, KIVCGI_DEVICE_CGI, KIVCGI_DEVICE_CXX_CGI,
KIVCGI_BROKEN_CGI, KIVCGI_NSS_WRAPPER, KIVCGI_BUILD_DIR (the programs and the libraries of
the build tree that they load are copied from there when root starts the servers), and
optionally KIVCGI_SERVER_KIND: "cgi" (the default) serves the programs through mod_cgi, one
process per request; "fastcgi" serves them through mod_fastcgi, one long-lived process per
program, and then the three program variables name the FastCGI builds and KIVCGI_NSS_EARLY
the library that is preloaded after nss_wrapper (tests/e2e-fcgi/nss_early.c). The same
requests get the same replies either way.
"""

import json
import os
import pwd
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from typing import NamedTuple

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reachable  # noqa: E402

PROGRAMS = ("device", "device-cxx")

# How the server runs the programs: "cgi" or "fastcgi" (examples/lighttpd/server --fastcgi).
KIND = os.environ.get("KIVCGI_SERVER_KIND", "cgi")
if KIND not in ("cgi", "fastcgi"):
    sys.exit(f"FATAL: KIVCGI_SERVER_KIND must be cgi or fastcgi, not {KIND!r}")

SUPPORTED = '{"apiVersions": ["1.3", "2.0"]}'
DEVICE_INFO_1 = ('{"model": "KV-200", "serialNumber": "KV200-0042-7781", '
                 '"firmwareVersion": "3.4.1"}')
DEVICE_INFO_2 = ('{"model": "KV-200", "serialNumber": "KV200-0042-7781", '
                 '"firmware": {"version": "3.4.1", "build": 1187}, "interfaces": ["eth0", "wlan0"]}')

E1000 = '{"code": 1000, "message": "Invalid parameter value."}'
E2001 = '{"code": 2001, "message": "Access forbidden."}'
E2002 = '{"code": 2002, "message": "HTTP request type not supported. Only POST supported."}'
E2003 = '{"code": 2003, "message": "The requested API version is not supported."}'
E2004 = '{"code": 2004, "message": "Method not supported."}'
E4000 = '{"code": 4000, "message": "The provided JSON input was invalid."}'
E4001 = '{"code": 4001, "message": "Mandatory input parameter was not found in the input."}'
E4002 = '{"code": 4002, "message": "The type of a provided JSON parameter was incorrect."}'
E8000 = '{"code": 8000, "message": "Internal error, could not complete request."}'


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"FATAL: {name} is not set")
    return value


def binfmt_interpreters():
    """The interpreters that binfmt_misc starts programs of other architectures with."""
    interpreters = set()
    base = "/proc/sys/fs/binfmt_misc"
    try:
        entries = os.listdir(base)
    except OSError:
        return interpreters
    for entry in entries:
        try:
            with open(os.path.join(base, entry)) as details:
                for line in details:
                    if line.startswith("interpreter "):
                        interpreters.add(os.path.realpath(line.split(None, 1)[1].strip()))
        except OSError:
            continue  # "register", or an entry removed meanwhile
    return interpreters


def program_of(pid):
    """The real path of the program that process PID runs. A program of another architecture
    runs inside its user-mode emulator, which /proc/PID/exe then names; the kernel starts the
    emulator with the program's path as its first argument."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    if exe not in binfmt_interpreters():
        return exe
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        program = os.fsdecode(cmdline.read().split(b"\0")[1])
    return os.path.realpath(os.path.join(os.path.realpath(f"/proc/{pid}/cwd"), program))


def framed(json_text):
    """The body an HTTP client receives for a JSON reply: the text and the reply's CR LF."""
    return (json_text + "\r\n").encode()


class Reply(NamedTuple):
    status: int
    headers: list  # (name, value) pairs as received
    body: bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values

    def describe(self):
        return f"HTTP {self.status}, headers {self.headers}, body {self.body!r}"


class Exchange(NamedTuple):
    """One exchange of exchanges.json, for one program."""
    name: str
    server: str  # "plain" or "operator"
    program: str
    method: str
    body: object  # the request body (str), or None
    status: str  # e.g. "200 OK"
    content_type: object  # the Content-Type, or None for none
    reply: bytes  # the exact body

    def url(self):
        return (plain if self.server == "plain" else operator).api(self.program)


def exchanges():
    """The exchanges that both clients check (exchanges.json), one per program named."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exchanges.json")
    with open(path) as case_file:
        cases = json.load(case_file)["exchanges"]
    for case in cases:
        reply = framed(case["reply"]) if case["reply"] is not None else b""
        for program in case["programs"]:
            yield Exchange(f"{program}: {case['name']}", case["server"], program, case["method"],
                           case["body"], case["status"], case["content_type"], reply)


# No proxy, whatever the environment says: the traffic stays on loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def request(url, body=None, method="POST", content_type="application/json"):
    data = body.encode() if isinstance(body, str) else body
    headers = {"Content-Type": content_type} if data is not None else {}
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with OPENER.open(req) as response:
            return Reply(response.status, response.headers.items(), response.read())
    except urllib.error.HTTPError as error:
        with error:
            return Reply(error.code, error.headers.items(), error.read())


class Server:
    """One lighttpd, started by examples/lighttpd/server, stopped here by its PID."""

    def __init__(self, run_dir, extra_env=(), kind=None, programs=None, procs=1, options=()):
        self.run_dir = run_dir
        self.kind = kind or KIND
        if programs is None:
            programs = {"device": env("KIVCGI_DEVICE_CGI"),
                        "device-cxx": env("KIVCGI_DEVICE_CXX_CGI"),
                        "broken": env("KIVCGI_BROKEN_CGI")}
        if os.geteuid() == 0:
            programs, extra_env = self._reachable(programs, extra_env)
        command = [env("KIVCGI_SERVER"), "start", run_dir]
        command += [f"{name}={program}" for name, program in programs.items()]
        if self.kind == "fastcgi":
            command.append("--fastcgi")
            if procs != 1:
                command += ["--procs", str(procs)]
        for item in extra_env:
            command += ["--env", item]
        command += list(options)  # further options of examples/lighttpd/server
        started = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, check=False)
        if started.returncode != 0:
            raise RuntimeError(f"server did not start: {started.stderr}")
        info = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
        self.pid = int(info["PID"])  # the deployment's: a SIGTERM stops all of it
        self.server_pid = int(info["SERVER_PID"])  # lighttpd's
        self.url = info["URL"]
        self.cgi_uid = int(info["CGI_UID"])

    def _reachable(self, programs, extra_env):
        """Started by root, the server runs the programs as "nobody", who may not be able to
        enter the build directory (a clone in root's home directory): the programs, and the
        libraries of the build tree that they load or that LD_PRELOAD names, are copied
        beside the run directory, where every account can reach them."""
        into = self.run_dir + ".programs"
        os.mkdir(into)
        os.chmod(into, 0o755)
        programs = {name: reachable.copy_program(path, into) for name, path in programs.items()}
        copied_env = []
        for item in extra_env:
            if item.startswith("LD_PRELOAD="):
                item = "LD_PRELOAD=" + ":".join(
                    reachable.copy_if_built(path, into) if path else path
                    for path in item[len("LD_PRELOAD="):].split(":"))
            copied_env.append(item)
        return programs, copied_env

    def api(self, program):
        return f"{self.url}/api/{program}"

    @property
    def settings_file(self):
        return os.path.join(self.run_dir, "state", "settings.json")

    def _alive(self):
        try:
            with open(f"/proc/{self.pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return False
        return state != "Z"

    @property
    def cgi_stderr_log(self):
        return os.path.join(self.run_dir, "log", "cgi-stderr.log")

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):  # bounded: lighttpd finishes open requests, then exits
            if not self._alive():
                return
            time.sleep(0.1)
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


plain = None
operator = None


def check_cgi_stderr(server):
    """Runs after the server has stopped (cleanups run last in, first out), when every line
    the CGI programs wrote to standard error is in the log: a sanitizer report, say. A
    failure here is reported as an error of the module and fails the run."""
    with open(server.cgi_stderr_log, "rb") as log:
        written = log.read()
    if written:
        text = written.decode(errors="replace")
        raise AssertionError(f"the CGI programs wrote to standard error:\n{text}")


def take_cgi_stderr(server):
    """What the CGI programs have written to standard error so far, which a test expected:
    taken out of the log, so that check_cgi_stderr finds only what nobody expected."""
    with open(server.cgi_stderr_log, "r+", errors="replace") as log:
        written = log.read()
        log.truncate(0)
    return written


def operator_candidates():
    """The users a server's CGI programs can run as: "nobody" when the server is started by
    root (or root itself, when "nobody" cannot reach the programs), else the user who starts
    it."""
    uids = [os.geteuid()]
    if os.geteuid() == 0:
        try:
            uids.append(pwd.getpwnam("nobody").pw_uid)
        except KeyError:
            pass
    return uids


def write_operator_fixtures(fixtures):
    """The user database of an operator server: each user its CGI programs may run as is
    listed in "operator". Written before the server starts, since a FastCGI program reads it
    as soon as it is spawned."""
    uids = operator_candidates()
    with open(os.path.join(fixtures, "passwd"), "w") as passwd:
        for n, uid in enumerate(uids):
            passwd.write(f"deviceop{n}:x:{uid}:{uid}:Device operator:/nonexistent:"
                         "/usr/sbin/nologin\n")
    with open(os.path.join(fixtures, "group"), "w") as group:
        members = ",".join(f"deviceop{n}" for n in range(len(uids)))
        group.write(f"admin:x:2000:\noperator:x:2001:{members}\nviewer:x:2002:\n")
    for name in ("passwd", "group"):
        os.chmod(os.path.join(fixtures, name), 0o644)
    return uids


def scratch(prefix):
    """A temporary directory for the servers of a test module, removed after its tests, and
    its empty "fixtures" directory: (directory, fixtures)."""
    work = tempfile.TemporaryDirectory(prefix=prefix)
    unittest.addModuleCleanup(work.cleanup)
    os.chmod(work.name, 0o755)  # a server that runs as "nobody" reaches its run directory
    fixtures = os.path.join(work.name, "fixtures")
    os.mkdir(fixtures)
    os.chmod(fixtures, 0o755)
    return work.name, fixtures


def setUpModule():
    global plain, operator
    work, fixtures = scratch("kivcgi-e2e-http.")
    nss_wrapper = env("KIVCGI_NSS_WRAPPER")
    if not os.access(nss_wrapper, os.R_OK):
        sys.exit(f"FATAL: no nss_wrapper at {nss_wrapper} (Debian libnss-wrapper)")

    preload = nss_wrapper
    if KIND == "fastcgi":
        # A FastCGI program needs nss_wrapper to read its settings at start (nss_early.c).
        preload += ":" + env("KIVCGI_NSS_EARLY")

    candidates = write_operator_fixtures(fixtures)
    plain = Server(os.path.join(work, "plain"))
    unittest.addModuleCleanup(check_cgi_stderr, plain)
    unittest.addModuleCleanup(plain.stop)
    operator = Server(os.path.join(work, "operator"), [
        "LD_PRELOAD=" + preload,
        "NSS_WRAPPER_PASSWD=" + os.path.join(fixtures, "passwd"),
        "NSS_WRAPPER_GROUP=" + os.path.join(fixtures, "group"),
        "ASAN_OPTIONS=verify_asan_link_order=0",
    ])
    unittest.addModuleCleanup(check_cgi_stderr, operator)
    unittest.addModuleCleanup(operator.stop)
    if operator.cgi_uid not in candidates:
        raise RuntimeError(f"the operator server runs its programs as uid {operator.cgi_uid}, "
                           "which its user database does not list")


class HttpCase(unittest.TestCase):
    maxDiff = None

    def assertJsonReply(self, reply, json_text):
        """A 200 reply whose body is exactly json_text and the CR LF of the CGI reply."""
        self.assertEqual(reply.status, 200, reply.describe())
        self.assertEqual(reply.header("Content-Type"), ["application/json"], reply.describe())
        # The CGI "Status:" header becomes the status line and is not passed on.
        self.assertEqual(reply.header("Status"), [], reply.describe())
        self.assertEqual(reply.body, framed(json_text))
        for length in reply.header("Content-Length"):
            self.assertEqual(int(length), len(reply.body))

    def assertLogged(self, server, lines):
        """The programs have written exactly these lines to standard error since the last
        check, each after the name of the program that wrote it (device-settings, or
        device-settings-cxx: tests/e2e-store checks which)."""
        written = take_cgi_stderr(server).splitlines()
        self.assertEqual(len(written), len(lines), written)
        for line, expected in zip(written, lines):
            self.assertRegex(line, "^device-settings(-cxx)?: " + re.escape(expected) + "$")

    def assertEnvelope(self, reply, version, method, member, value, context=None):
        ctx = "" if context is None else f'"context": {json.dumps(context)}, '
        self.assertJsonReply(
            reply, f'{{"apiVersion": "{version}", {ctx}"method": "{method}", "{member}": {value}}}')


class SharedExchangeTest(HttpCase):
    """The exchanges of exchanges.json, which curl_test.py checks with curl."""

    def test_shared_exchanges(self):
        for exchange in exchanges():
            with self.subTest(exchange=exchange.name):
                reply = request(exchange.url(), exchange.body, method=exchange.method)
                self.assertEqual(reply.status, int(exchange.status.split()[0]), reply.describe())
                self.assertEqual(reply.header("Content-Type"),
                                 [exchange.content_type] if exchange.content_type else [],
                                 reply.describe())
                self.assertEqual(reply.header("Status"), [], reply.describe())
                self.assertEqual(reply.body, exchange.reply)


class ExchangeTest(HttpCase):
    """The exchanges that every client meets, on both builds of the example."""

    def test_supported_versions_exchange(self):
        body = '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions"}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(
                    request(plain.api(program), body),
                    '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions", '
                    '"data": {"apiVersions": ["1.3", "2.0"]}}')

    def test_batch_answers_each_envelope_in_order(self):
        body = '[{"method": "getSupportedVersions"}, {"method": 5}]'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(
                    request(plain.api(program), body),
                    '[{"apiVersion": "2.0", "method": "getSupportedVersions", '
                    f'"data": {SUPPORTED}}}, '
                    f'{{"apiVersion": "2.0", "method": "unknown", "error": {E4002}}}]')

    def test_methods_other_than_post_get_2002_in_a_200_reply(self):
        for program in PROGRAMS:
            for method in ("GET", "PUT", "DELETE"):
                with self.subTest(program=program, method=method):
                    self.assertEnvelope(request(plain.api(program), None, method=method),
                                        "2.0", "unknown", "error", E2002)

    def test_head_gets_the_headers_of_the_2002_reply_and_no_body(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                reply = request(plain.api(program), None, method="HEAD")
                self.assertEqual(reply.status, 200, reply.describe())
                self.assertEqual(reply.header("Content-Type"), ["application/json"])
                self.assertEqual(reply.body, b"")
                expected = framed(f'{{"apiVersion": "2.0", "method": "unknown", "error": {E2002}}}')
                self.assertEqual(reply.header("Content-Length"), [str(len(expected))])

    def test_bodies_that_are_no_request_get_4000(self):
        cases = [
            ("an empty body", b""),
            ("text that is no JSON", b"hello"),
            ("a JSON string", b'"getSupportedVersions"'),
            ("an object followed by more text", b'{"method": "getSupportedVersions"} x'),
        ]
        for program in PROGRAMS:
            for name, body in cases:
                with self.subTest(program=program, case=name):
                    self.assertEnvelope(request(plain.api(program), body),
                                        "2.0", "unknown", "error", E4000)

    def test_a_chunked_request_body_is_read_whole(self):
        # Without a length, urllib sends the body chunked; lighttpd collects it and hands
        # the CGI program a CONTENT_LENGTH.
        body = b'{"apiVersion": "2.0", "method": "getDeviceInfo"}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(request(plain.api(program), iter([body[:7], body[7:]])),
                                    "2.0", "getDeviceInfo", "data", DEVICE_INFO_2)

    def test_a_large_batch_passes_through_the_server(self):
        # More than 64 KiB of body: lighttpd buffers it in its upload directory first.
        count = 3000
        body = "[" + ", ".join(['{"method": "getSupportedVersions"}'] * count) + "]"
        self.assertGreater(len(body), 65536)
        envelope = f'{{"apiVersion": "2.0", "method": "getSupportedVersions", "data": {SUPPORTED}}}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(request(plain.api(program), body),
                                     "[" + ", ".join([envelope] * count) + "]")


class VersionTest(HttpCase):
    """getDeviceInfo changed shape in 2.0: the client's major picks the answer."""

    def test_the_requested_major_picks_the_result(self):
        cases = [
            # name, apiVersion member (JSON text or None), answered version, member, value
            ("1.3 asked exactly", '"1.3"', "1.3", "data", DEVICE_INFO_1),
            ("1.0 is answered under 1.3", '"1.0"', "1.3", "data", DEVICE_INFO_1),
            ("1.9 is answered under 1.3", '"1.9"', "1.3", "data", DEVICE_INFO_1),
            ("2.0", '"2.0"', "2.0", "data", DEVICE_INFO_2),
            ("2.7 is answered under 2.0", '"2.7"', "2.0", "data", DEVICE_INFO_2),
            ("major 0 means the latest", '"0.1"', "2.0", "data", DEVICE_INFO_2),
            ("an unknown major", '"3.0"', "2.0", "error", E2003),
            ("an unreadable version", '"abc"', "2.0", "error", E2003),
            ("a version given as a number", "2.0", "2.0", "error", E4002),
            ("no version", None, "2.0", "error", E4001),
        ]
        for program in PROGRAMS:
            for name, version, answered, member, value in cases:
                with self.subTest(program=program, case=name):
                    version_member = "" if version is None else f'"apiVersion": {version}, '
                    body = f'{{{version_member}"method": "getDeviceInfo"}}'
                    self.assertEnvelope(request(plain.api(program), body),
                                        answered, "getDeviceInfo", member, value)

    def test_an_unknown_method_gets_2004(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(
                    request(plain.api(program), '{"apiVersion": "2.0", "method": "reboot"}'),
                    "2.0", "reboot", "error", E2004)


class AccessTest(HttpCase):
    """The server's user has no role: methods above level 0 are refused."""

    def test_methods_above_level_0_are_refused_with_2001(self):
        cases = [
            ("setSettings needs operator", "setSettings", "1.3",
             '{"hostname": "lab-1"}'),
            ("setSettings refused before its params are looked at", "setSettings", "2.0",
             '{"ledBrightness": 999}'),
            ("getSettings needs viewer", "getSettings", "2.0", None),
        ]
        for program in PROGRAMS:
            for name, method, version, params in cases:
                with self.subTest(program=program, case=name):
                    params_member = "" if params is None else f', "params": {params}'
                    body = (f'{{"apiVersion": "{version}", "context": "c1", '
                            f'"method": "{method}"{params_member}}}')
                    self.assertEnvelope(request(plain.api(program), body),
                                        version, method, "error", E2001, context="c1")
        self.assertFalse(os.path.exists(plain.settings_file))

    def test_level_0_methods_answer_everyone(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(
                    request(plain.api(program), '{"apiVersion": "1.3", "method": "getDeviceInfo"}'),
                    "1.3", "getDeviceInfo", "data", DEVICE_INFO_1)


class OperatorTest(HttpCase):
    """The operator server: setSettings is admitted, and checks its params."""

    def setUp(self):
        # Every test starts from the factory settings. The file belongs to the server's
        # user; its directory, and so the removal, to the test.
        if os.path.exists(operator.settings_file):
            os.remove(operator.settings_file)

    def set_settings(self, program, params, version="2.0"):
        params_member = "" if params is None else f', "params": {params}'
        return request(operator.api(program),
                       f'{{"apiVersion": "{version}", "method": "setSettings"{params_member}}}')

    def test_bad_parameters(self):
        cases = [
            # name, params (JSON text or None), error
            ("ledBrightness above 100", '{"ledBrightness": 101}', E1000),
            ("ledBrightness below 0", '{"ledBrightness": -1}', E1000),
            ("a hostname starting with a hyphen", '{"hostname": "-lab"}', E1000),
            ("a hostname ending with a hyphen", '{"hostname": "lab-"}', E1000),
            ("a hostname with an underscore", '{"hostname": "lab_1"}', E1000),
            ("an empty hostname", '{"hostname": ""}', E1000),
            ("a hostname of 64 characters", json.dumps({"hostname": "a" * 64}), E1000),
            ("a member the service does not know", '{"hostname": "lab", "colour": "red"}', E1000),
            ("a valid value beside an invalid one", '{"hostname": "lab", "ledBrightness": 200}',
             E1000),
            ("no params", None, E4001),
            ("params without a setting", "{}", E4001),
            ("only unknown members", '{"colour": "red"}', E4001),
            ("params as an array", '["lab"]', E4002),
            ("ledBrightness as a string", '{"ledBrightness": "50"}', E4002),
            ("ledBrightness as a real", '{"ledBrightness": 50.0}', E4002),
            ("hostname as a number", '{"hostname": 5}', E4002),
            ("hostname null", '{"hostname": null}', E4002),
        ]
        for program in PROGRAMS:
            for name, params, error in cases:
                with self.subTest(program=program, case=name):
                    self.assertEnvelope(self.set_settings(program, params),
                                        "2.0", "setSettings", "error", error)
        self.assertFalse(os.path.exists(operator.settings_file))

    def test_settings_are_stored_and_shared_by_both_builds(self):
        def get(program):
            return request(operator.api(program), '{"apiVersion": "1.3", "method": "getSettings"}')

        factory = '{"hostname": "kv200", "ledBrightness": 80}'
        self.assertEnvelope(get("device"), "1.3", "getSettings", "data", factory)

        steps = [
            ("device", '{"hostname": "lab-1"}', '{"hostname": "lab-1", "ledBrightness": 80}'),
            ("device-cxx", '{"ledBrightness": 0}', '{"hostname": "lab-1", "ledBrightness": 0}'),
            ("device", '{"ledBrightness": 100, "hostname": "A63' + "b" * 60 + '"}',
             '{"hostname": "A63' + "b" * 60 + '", "ledBrightness": 100}'),
        ]
        for writer, params, settings in steps:
            with self.subTest(writer=writer, params=params):
                self.assertEnvelope(self.set_settings(writer, params),
                                    "2.0", "setSettings", "data", settings)
                for reader in PROGRAMS:
                    self.assertEnvelope(get(reader), "1.3", "getSettings", "data", settings)
                with open(operator.settings_file, "rb") as stored:
                    self.assertEqual(stored.read(), settings.encode())

        last = steps[-1][2]
        self.assertEnvelope(self.set_settings("device-cxx", '{"ledBrightness": 101}'),
                            "2.0", "setSettings", "error", E1000)
        self.assertEnvelope(get("device"), "1.3", "getSettings", "data", last)

    def test_a_damaged_settings_file_reads_as_the_factory_settings(self):
        # A file that holds no valid settings: a warning in the server's log of the programs'
        # standard error, the factory settings, and the next store writes a good file.
        factory = '{"hostname": "kv200", "ledBrightness": 80}'
        stored = '{"hostname": "kv200", "ledBrightness": 5}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                with open(operator.settings_file, "w") as damaged:
                    damaged.write('{"hostname": 42}')
                self.assertEnvelope(
                    request(operator.api(program), '{"apiVersion": "2.0", "method": "getSettings"}'),
                    "2.0", "getSettings", "data", factory)
                self.assertEnvelope(self.set_settings(program, '{"ledBrightness": 5}'),
                                    "2.0", "setSettings", "data", stored)
                with open(operator.settings_file, "rb") as repaired:
                    self.assertEqual(repaired.read(), stored.encode())
                self.assertLogged(operator, [
                    f"warning: {operator.settings_file} holds no valid settings (Expected "
                    "string, got integer); using the factory settings"] * 2)


class InternalFailureTest(HttpCase):
    def test_a_handler_failing_without_error_object_gives_a_bare_500(self):
        reply = request(plain.api("broken"), '{"apiVersion": "1.0", "method": "failWithoutError"}')
        self.assertEqual(reply.status, 500, reply.describe())
        self.assertEqual(reply.body, b"")
        self.assertEqual(reply.header("Content-Type"), [], reply.describe())
        self.assertEqual(reply.header("Status"), [], reply.describe())
        self.assertEqual(reply.header("Content-Length"), ["0"], reply.describe())

    def test_a_batch_with_one_such_element_gives_a_bare_500(self):
        body = '[{"method": "getSupportedVersions"}, {"apiVersion": "1.0", "method": "failWithoutError"}]'
        reply = request(plain.api("broken"), body)
        self.assertEqual((reply.status, reply.body), (500, b""), reply.describe())

    def test_the_same_program_answers_other_requests_normally(self):
        self.assertJsonReply(
            request(plain.api("broken"), '{"method": "getSupportedVersions"}'),
            '{"apiVersion": "1.0", "method": "getSupportedVersions", '
            '"data": {"apiVersions": ["1.0"]}}')


class BuildsAgreeTest(HttpCase):
    """The C and the C++ build give the same replies, byte for byte."""

    def test_same_replies(self):
        requests = [
            (plain, '{"apiVersion": "1.3", "method": "getDeviceInfo", "params": {"x": 1}}'),
            (plain, '{"apiVersion": "2.0", "method": "getDeviceInfo", "params": []}'),
            (plain, '{"apiVersion": "2.0", "context": "é\\"\\n", "method": "getSettings"}'),
            (plain, '[1, {"method": "getSupportedVersions"}, {"method": "x", "apiVersion": "1"}]'),
            (plain, "[]"),
            (operator, '{"apiVersion": "1.3", "method": "setSettings", "params": {"hostname": "x y"}}'),
            (operator, '{"apiVersion": "1.3", "method": "setSettings", "params": ["x"]}'),
            (operator, '{"apiVersion": "2.0", "method": "getSettings"}'),
        ]
        for server, body in requests:
            with self.subTest(body=body):
                c = request(server.api("device"), body)
                cxx = request(server.api("device-cxx"), body)
                self.assertEqual(c.status, 200, c.describe())
                self.assertEqual((c.status, c.header("Content-Type"), c.body),
                                 (cxx.status, cxx.header("Content-Type"), cxx.body))


if __name__ == "__main__":
    unittest.main()
