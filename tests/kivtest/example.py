"""The device-settings example (examples/) served by a real lighttpd, started by
examples/lighttpd/server on 127.0.0.1 and stopped by its PID, as the end-to-end tests of
tests/e2e, tests/e2e-fcgi and tests/e2e-store use it: the servers, the user database that makes
the programs' user an operator (nss_wrapper), the exchanges every client checks
(tests/e2e/exchanges.json), the example's own replies, and HttpCase, whose assertions compare
exact bodies.

    servers = start_servers("kivcgi-e2e-mine.")   # in setUpModule(); stopped at its end
    request(servers.plain.api("device"), '{"method": "getSupportedVersions"}')

Environment (set by CTest): KIVCGI_SERVER, KIVCGI_DEVICE_CGI, KIVCGI_DEVICE_CXX_CGI,
KIVCGI_BROKEN_CGI, KIVCGI_NSS_WRAPPER, KIVCGI_BUILD_DIR (the programs and the libraries of the
build tree that they load are copied from there when root starts the servers), and optionally
KIVCGI_SERVER_KIND: "cgi" (the default) serves the programs through mod_cgi, one process per
request; "fastcgi" serves them through mod_fastcgi, one long-lived process per program, and
then the three program variables name the FastCGI builds and KIVCGI_NSS_EARLY the library that
is preloaded after nss_wrapper (tests/e2e-fcgi/nss_early.c).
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
from typing import NamedTuple

from kivtest import reachable
from kivtest.catalogue import envelope, framed
from kivtest.namespace import env
from kivtest.procs import alive, all_pids, proc_stat, program_of

PROGRAMS = ("device", "device-cxx")

# How the server runs the programs: "cgi" or "fastcgi" (examples/lighttpd/server --fastcgi).
KIND = os.environ.get("KIVCGI_SERVER_KIND", "cgi")
if KIND not in ("cgi", "fastcgi"):
    sys.exit(f"FATAL: KIVCGI_SERVER_KIND must be cgi or fastcgi, not {KIND!r}")

# The example's replies.
SUPPORTED = '{"apiVersions": ["1.3", "2.0"]}'
DEVICE_INFO_1 = ('{"model": "KV-200", "serialNumber": "KV200-0042-7781", '
                 '"firmwareVersion": "3.4.1"}')
DEVICE_INFO_2 = ('{"model": "KV-200", "serialNumber": "KV200-0042-7781", '
                 '"firmware": {"version": "3.4.1", "build": 1187}, "interfaces": ["eth0", "wlan0"]}')


# ---- the servers ---------------------------------------------------------------------------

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

    @property
    def cgi_stderr_log(self):
        return os.path.join(self.run_dir, "log", "cgi-stderr.log")

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):  # bounded: lighttpd finishes open requests, then exits
            if not alive(self.pid):
                return
            time.sleep(0.1)
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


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


class Servers(NamedTuple):
    """The two servers of the end-to-end tests."""
    plain: Server  # the CGI programs as the server's user: access level 0
    operator: Server  # that user is "deviceop", listed in "operator" (nss_wrapper): level 3


def start_servers(prefix):
    """The servers "plain" and "operator" for the tests of a module (call it in
    setUpModule()), in a scratch directory named by PREFIX; both are stopped when the
    module's tests are done, and their programs' standard error is checked empty then."""
    work, fixtures = scratch(prefix)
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
    return Servers(plain, operator)


def fastcgi_pids(server, name):
    """The live processes that lighttpd started for the program NAME."""
    target = os.path.realpath(os.path.join(server.run_dir, "docroot", "api", name))
    pids = []
    for pid in all_pids():
        stat = proc_stat(pid)
        if stat is None or stat["state"] == "Z" or stat["ppid"] != server.server_pid:
            continue
        try:
            if program_of(pid) == target:
                pids.append(pid)
        except (OSError, IndexError, ValueError):
            continue  # gone meanwhile, or not ours to read
    return sorted(pids)


# ---- the exchanges every client checks -----------------------------------------------------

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

    def url(self, servers):
        return getattr(servers, self.server).api(self.program)


EXCHANGES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e",
                              "exchanges.json")


def exchanges():
    """The exchanges that both clients check (exchanges.json), one per program named."""
    with open(EXCHANGES_FILE) as case_file:
        cases = json.load(case_file)["exchanges"]
    for case in cases:
        reply = framed(case["reply"]) if case["reply"] is not None else b""
        for program in case["programs"]:
            yield Exchange(f"{program}: {case['name']}", case["server"], program, case["method"],
                           case["body"], case["status"], case["content_type"], reply)


# ---- assertions on replies -----------------------------------------------------------------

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
        self.assertJsonReply(reply, envelope(version, method, member, value, context))
