#!/usr/bin/env python3
"""examples/lighttpd/server, the serving core's profile "example" (no login), through the
real server: started by root (a PID namespace, the programs as nobody) and by an ordinary
account of the fixture (a subreaper, the programs as that account).

- Nothing outlives the deployment, however it ends: `server stop`, lighttpd killed, the
  start script killed. `server stop` then exits 0, and no process it started is left, the
  FastCGI processes that lighttpd starts included (a killed lighttpd used to leave them
  running, and `server stop` said 0).
- `server stop` fails, naming it, when a process of the run directory is left (and kills it).
- No header whose variable carries a credential, nor Proxy, reaches a program, under any
  spelling lighttpd maps to that variable (the FastCGI form used to pass
  Proxy-Authorization), in either form.
- A program starts with the programs' fixed environment, the --env pairs and
  DEVICE_SETTINGS_FILE: nothing of whoever started the server.
- A program that nobody cannot reach runs from a copy in the run directory.

The safe defaults of its configuration are shown in lighttpd_test.py
(ExampleConfigurationTest). As root inside a private mount namespace (kivtest.namespace.main());
skipped otherwise."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from kivtest import reachable
from kivtest.accounts import PRIMARY_GROUP
from kivtest.catalogue import PROBE_BATCH, probe_level
from kivtest.checks import program_environment
from kivtest.http import http
from kivtest.namespace import SOURCE_DIR, main, require_programs
from kivtest.procs import alive, all_pids, cmdline, descendants, proc_stat
from kivtest.recipes import fixture_setup, program, reachable_source

SERVER = os.path.join(SOURCE_DIR, "examples", "lighttpd", "server")
# An ordinary account of the fixture, which starts the server in the cases that are not root.
ORDINARY = "kv-viewer"
# Header spellings that lighttpd hands on as one of the variables no program may see.
CREDENTIAL_HEADERS = {"Authorization": "Basic a3Ytdmlld2VyOng=", "Cookie": "session=1",
                      "Proxy-Authorization": "Basic eDp5", "Proxy": "http://proxy.example",
                      "Proxy_Authorization": "Basic underscore",
                      "proxy.authorization": "Basic dot", "Proxy~Authorization": "Basic tilde"}
NEVER_PASSED = ("HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_PROXY", "HTTP_COOKIE")
# The variables lighttpd sets for a request (mod_cgi and mod_fastcgi), and the working
# directory that the CGI form's handler shell exports.
REQUEST_VARIABLES = {"GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME",
                     "SERVER_PORT", "SERVER_ADDR", "REQUEST_METHOD", "REQUEST_URI",
                     "REQUEST_SCHEME", "QUERY_STRING", "CONTENT_LENGTH", "CONTENT_TYPE",
                     "SCRIPT_NAME", "SCRIPT_FILENAME", "PATH_INFO", "DOCUMENT_ROOT",
                     "REMOTE_ADDR", "REMOTE_PORT", "REDIRECT_STATUS", "FCGI_ROLE", "PWD"}
STARTER_MARK = "KIVCGI_STARTER_MARK"

scratch = fixture = None


def setUpModule():
    global scratch, fixture
    require_programs("lighttpd", "prlimit", "setpriv")
    scratch, fixture, _ = fixture_setup("example")


class Example:
    """examples/lighttpd/server for the run directory NAME below the scratch directory,
    started by root or by the account USER."""

    def __init__(self, name, programs, args=(), user=None):
        self.run_dir = os.path.join(scratch, name)
        # An ordinary account starts a copy of the launcher and the core that it can reach.
        self.server = SERVER if user is None else \
            os.path.join(reachable_source(), "examples", "lighttpd", "server")
        self.command = [self.server, "start", self.run_dir] + \
            [f"{key}={path}" for key, path in programs.items()] + list(args)
        self.prefix = []
        if user is not None:
            os.makedirs(self.run_dir)
            os.chown(self.run_dir, fixture.uid(user), fixture.gid(PRIMARY_GROUP))
            self.prefix = ["setpriv", f"--reuid={user}", f"--regid={PRIMARY_GROUP}",
                           "--init-groups", "--"]
        self.env = {}

    def start(self):
        done = subprocess.run(self.prefix + self.command, capture_output=True, text=True,
                              timeout=90, env=dict(os.environ, **{STARTER_MARK: "leaked"}))
        if done.returncode != 0:
            raise AssertionError(f"server start: {done.returncode}\n{done.stderr}")
        self.env = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
        self.pid, self.port = int(self.env["PID"]), int(self.env["PORT"])
        unittest.addModuleCleanup(self.stop)
        return self

    def stop(self):
        return subprocess.run(self.prefix + [self.server, "stop", self.run_dir],
                              capture_output=True, text=True, timeout=90)

    def processes(self):
        """PID -> start time of the deployment's processes now."""
        return descendants(self.pid)

    def fastcgi_processes(self):
        server = int(self.env["SERVER_PID"])
        return [pid for pid in all_pids()
                if (proc_stat(pid) or {}).get("ppid") == server]

    def named(self):
        """Processes whose command line names the run directory."""
        return [pid for pid in all_pids()
                if pid != os.getpid() and self.run_dir + "/" in cmdline(pid) + " "]


def wait_gone(pids, seconds=20):
    """PID -> start time of those of PIDS still alive after a bounded wait."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = {p: s for p, s in pids.items() if alive(p, s)}
        if not left:
            return left
        time.sleep(0.05)
    return left


def probe_programs():
    return {"cgi": {"device": program("KIVCGI_PROBE_CGI")},
            "fastcgi": {"device": program("KIVCGI_PROBE_FCGI")}}


def form_args(form):
    return ["--fastcgi", "--procs", "2"] if form == "fastcgi" else []


class LifetimeTest(unittest.TestCase):
    def test_nothing_outlives_the_deployment_however_it_ends(self):
        endings = {
            "server stop": None,
            "lighttpd killed": lambda ex: os.kill(int(ex.env["SERVER_PID"]), signal.SIGKILL),
            "the start script killed": lambda ex: os.kill(ex.pid, signal.SIGKILL),
        }
        for user in (None, ORDINARY):
            for ending, end in endings.items():
                with self.subTest(started_by=user or "root", ending=ending):
                    name = f"life-{user or 'root'}-{ending.replace(' ', '-')}"
                    example = Example(name, probe_programs()["fastcgi"], form_args("fastcgi"),
                                      user).start()
                    started = example.processes()
                    self.assertEqual(len(example.fastcgi_processes()), 2, started)
                    self.assertTrue(set(example.fastcgi_processes()) <= set(started))
                    if end is not None:
                        end(example)
                        self.assertEqual(wait_gone({example.pid: started[example.pid]}), {},
                                         "the start script did not end")
                    done = example.stop()
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(wait_gone(started, 1), {}, "left running")
                    self.assertEqual(example.named(), [], "left running")

    def test_stop_fails_when_a_process_of_the_run_directory_is_left(self):
        example = Example("left", probe_programs()["cgi"]).start()
        # A process that runs a program of the run directory, outside the deployment: what
        # a program re-parented away from a killed server would be.
        stray = subprocess.Popen([os.path.join(example.run_dir, "docroot", "api", "device"),
                                  "600"], executable="/bin/sleep")
        self.addCleanup(stray.wait)
        done = example.stop()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(f"left running: {stray.pid} ", done.stderr)
        self.assertEqual(stray.wait(timeout=10), -signal.SIGKILL)
        self.assertEqual(example.stop().returncode, 0)


class ProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.examples = {}
        for form, programs in probe_programs().items():
            cls.examples[form] = Example(f"programs-{form}", programs,
                                         form_args(form) + ["--env", "PROBE_SETTING=1"]).start()

    def test_no_credential_header_reaches_a_program(self):
        for form, example in self.examples.items():
            with self.subTest(form=form):
                variables = program_environment(example.port, None,
                                                  headers=CREDENTIAL_HEADERS)
                self.assertEqual([v for v in NEVER_PASSED if v in variables], [])
                # A header of no credential is passed as lighttpd does.
                variables = program_environment(example.port, None,
                                                  headers={"X-Check": "seen"})
                self.assertEqual(variables.get("HTTP_X_CHECK"), "seen")

    def test_programs_get_the_fixed_environment_and_nothing_of_the_starter(self):
        fixed = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PROBE_SETTING": "1"}
        for form, example in self.examples.items():
            with self.subTest(form=form):
                fixed["DEVICE_SETTINGS_FILE"] = os.path.join(example.run_dir, "state",
                                                             "settings.json")
                variables = program_environment(example.port, None)
                self.assertEqual({k: v for k, v in variables.items()
                                  if k not in REQUEST_VARIABLES and not k.startswith("HTTP_")},
                                 fixed)
        # The FastCGI processes start with it (and lighttpd's PHP_FCGI_CHILDREN).
        processes = self.examples["fastcgi"].fastcgi_processes()
        self.assertEqual(len(processes), 2)
        for pid in processes:
            with open(f"/proc/{pid}/environ", "rb") as f:
                entries = [e.decode() for e in f.read().split(b"\0") if e]
            self.assertEqual(dict(e.split("=", 1) for e in entries),
                             dict(fixed, PHP_FCGI_CHILDREN="1"))

    def test_the_programs_run_as_nobody(self):
        for form, example in self.examples.items():
            with self.subTest(form=form):
                self.assertEqual((example.env["CGI_USER"], example.env["KIND"]),
                                 ("nobody", form))
                level, who = probe_level(http(example.port, PROBE_BATCH), self)
                self.assertEqual((level, who["user"]), (0, "nobody"))


class StartedByAnAccountTest(unittest.TestCase):
    def test_the_programs_run_as_the_account_that_starts_the_server(self):
        for form, programs in probe_programs().items():
            with self.subTest(form=form):
                example = Example(f"account-{form}", programs, form_args(form),
                                  ORDINARY).start()
                self.assertEqual(example.env["CGI_USER"], ORDINARY)
                self.assertEqual(int(example.env["CGI_UID"]), fixture.uid(ORDINARY))
                response = http(example.port, PROBE_BATCH)
                self.assertEqual(probe_level(response)[1]["user"], ORDINARY)
                self.assertEqual(example.stop().returncode, 0)


class CopyTest(unittest.TestCase):
    def test_a_program_that_nobody_cannot_reach_runs_from_a_copy(self):
        closed = os.path.join(scratch, "closed")
        os.mkdir(closed)
        os.chmod(closed, 0o755)
        program = reachable.copy_program(os.environ["KIVCGI_PROBE_CGI"], closed)
        os.chmod(closed, 0o700)  # a build tree in root's home directory
        self.addCleanup(shutil.rmtree, closed, ignore_errors=True)
        example = Example("copy", {"device": program}).start()
        linked = os.path.realpath(os.path.join(example.run_dir, "docroot", "api", "device"))
        self.assertTrue(linked.startswith(os.path.join(example.run_dir, "programs", "device")
                                          + "/"), linked)
        level, who = probe_level(http(example.port, PROBE_BATCH), self)
        self.assertEqual((level, who["user"]), (0, "nobody"))
        with open(os.path.join(example.run_dir, "deploy.log")) as log:
            self.assertIn(f"runs from the copy {linked}", log.read())
        self.assertEqual(example.stop().returncode, 0)


if __name__ == "__main__":
    main()
