#!/usr/bin/env python3
"""End-to-end tests of the FastCGI form behind nginx, with examples/fastcgi/nginx.conf.in.

nginx does not start FastCGI programs: spawn-fcgi starts each program (the FastCGI builds
of the example and of the broken test service) on a unix socket of its own, and nginx,
bound to 127.0.0.1 on a free port, passes the requests to them. The replies are those of
the lighttpd servers: status, Content-Type and exact body. Everything is stopped by its PID
at the end.

Environment (set by CTest): KIVCGI_NGINX, KIVCGI_SPAWN_FCGI, KIVCGI_DEVICE_CGI,
KIVCGI_DEVICE_CXX_CGI, KIVCGI_BROKEN_CGI (the FastCGI builds), KIVCGI_NGINX_CONF (the
template), KIVCGI_BUILD_DIR.
"""

import os
import pwd
import grp
import signal
import subprocess
import tempfile
import unittest

from kivtest import reachable
from kivtest.catalogue import E2001, E2002, E4000, E4002, envelope
from kivtest.example import DEVICE_INFO_1, DEVICE_INFO_2, SUPPORTED, HttpCase
from kivtest.http import request
from kivtest.namespace import env
from kivtest.procs import alive, free_port, port_accepts, program_of, wait_until

PROGRAMS = {"device": "KIVCGI_DEVICE_CGI", "device-cxx": "KIVCGI_DEVICE_CXX_CGI",
            "broken": "KIVCGI_BROKEN_CGI"}


def stop(process):
    """Stops a process that we started, by its PID: TERM, a bounded wait, then KILL."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)


class Deployment:
    """spawn-fcgi for each program and nginx in front of them, in one run directory."""

    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.processes = {}
        self.nginx = None
        for sub in ("sockets", "log", "tmp", "state"):
            os.makedirs(os.path.join(run_dir, sub))
        self.as_root = os.geteuid() == 0
        self.programs = {}  # name -> the file that runs
        if self.as_root:
            # The programs and nginx's workers run as nobody, who owns their directories.
            nobody = pwd.getpwnam("nobody")
            self.group = grp.getgrgid(nobody.pw_gid).gr_name
            for sub in ("sockets", "state", "tmp"):
                os.chown(os.path.join(run_dir, sub), nobody.pw_uid, nobody.pw_gid)
            os.makedirs(os.path.join(run_dir, "programs"))
            os.chmod(os.path.join(run_dir, "programs"), 0o755)

    def reachable(self, program):
        """The program as nobody can run it. The build tree may lie where nobody cannot
        enter (a clone in root's home, mode 0700), so as root the program and the build
        tree's libraries it loads are copied into the run directory, which the user nobody
        can enter."""
        if not self.as_root:
            return program
        return reachable.copy_program(program, os.path.join(self.run_dir, "programs"))

    def spawn(self, name, program):
        """Starts PROGRAM on sockets/NAME.sock; with -n, spawn-fcgi becomes the program."""
        sock = os.path.join(self.run_dir, "sockets", name + ".sock")
        command = [env("KIVCGI_SPAWN_FCGI"), "-n", "-s", sock, "-M", "0660"]
        if self.as_root:
            command += ["-u", "nobody", "-g", self.group, "-U", "nobody", "-G", self.group]
        program = self.reachable(program)
        self.programs[name] = program
        child_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        stderr = open(os.path.join(self.run_dir, "log", name + ".stderr"), "wb")
        with stderr:
            process = subprocess.Popen(command + ["--", program], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=stderr, env=child_env)
        self.processes[name] = process
        wait_until(lambda: os.path.exists(sock), f"spawn-fcgi for {name}", process)

    def start_nginx(self):
        with open(env("KIVCGI_NGINX_CONF")) as template:
            text = template.read()
        user = f"user nobody {self.group};" if self.as_root else ""
        conf = os.path.join(self.run_dir, "nginx.conf")
        for attempt in range(10):  # bounded: a free port may be taken before nginx binds it
            port = free_port()
            with open(conf, "w") as rendered:
                rendered.write(text.replace("@RUN_DIR@", self.run_dir)
                               .replace("@PORT@", str(port)).replace("@USER@", user))
            startup = os.path.join(self.run_dir, "log", "startup.log")
            with open(startup, "wb") as log:
                self.nginx = subprocess.Popen(
                    [env("KIVCGI_NGINX"), "-p", self.run_dir, "-c", conf,
                     "-e", os.path.join(self.run_dir, "log", "error.log"),
                     "-g", "daemon off;"],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            try:
                wait_until(lambda: port_accepts(port), "nginx", self.nginx)
                self.url = f"http://127.0.0.1:{port}"
                return
            except RuntimeError:
                stop(self.nginx)
                with open(os.path.join(self.run_dir, "log", "error.log"), "rb") as log:
                    if b"Address already in use" not in log.read():
                        raise
        raise RuntimeError("nginx found no free port")

    def api(self, name):
        return f"{self.url}/api/{name}"

    def stop(self):
        if self.nginx is not None:
            stop(self.nginx)
        for process in self.processes.values():
            stop(process)

    def check_stderr(self):
        for name in self.processes:
            with open(os.path.join(self.run_dir, "log", name + ".stderr"), "rb") as log:
                written = log.read()
            if written:
                raise AssertionError(f"{name} wrote to standard error:\n"
                                     f"{written.decode(errors='replace')}")


deployment = None


def setUpModule():
    global deployment
    if not os.environ.get("KIVCGI_NGINX") or not os.environ.get("KIVCGI_SPAWN_FCGI"):
        raise unittest.SkipTest("nginx and spawn-fcgi are needed (Debian nginx, spawn-fcgi)")
    work = tempfile.TemporaryDirectory(prefix="kivcgi-e2e-nginx.")
    unittest.addModuleCleanup(work.cleanup)
    os.chmod(work.name, 0o755)
    deployment = Deployment(os.path.join(work.name, "run"))
    os.chmod(deployment.run_dir, 0o755)
    unittest.addModuleCleanup(deployment.check_stderr)
    unittest.addModuleCleanup(deployment.stop)
    for name, variable in PROGRAMS.items():
        deployment.spawn(name, env(variable))
    deployment.start_nginx()


class NginxTest(HttpCase):
    def test_the_exchanges_of_the_lighttpd_servers(self):
        large = "[" + ", ".join(['{"method": "getSupportedVersions"}'] * 3000) + "]"
        supported = envelope("2.0", "getSupportedVersions", "data", SUPPORTED)
        cases = [
            # name, program, HTTP method, body, JSON reply
            ("getSupportedVersions", "device", "POST",
             '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions"}',
             envelope("2.0", "getSupportedVersions", "data", SUPPORTED, context="abc")),
            ("getDeviceInfo 1.0, answered under 1.3", "device", "POST",
             '{"apiVersion": "1.0", "method": "getDeviceInfo"}',
             envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1)),
            ("getDeviceInfo 2.0, C++", "device-cxx", "POST",
             '{"apiVersion": "2.0", "method": "getDeviceInfo"}',
             envelope("2.0", "getDeviceInfo", "data", DEVICE_INFO_2)),
            ("a batch", "device", "POST", '[{"method": "getSupportedVersions"}, {"method": 5}]',
             f'[{supported}, ' + envelope("2.0", "unknown", "error", E4002) + "]"),
            ("refused below operator", "device", "POST",
             '{"apiVersion": "2.0", "method": "setSettings", "params": {"hostname": "a"}}',
             envelope("2.0", "setSettings", "error", E2001)),
            ("GET", "device", "GET", None, envelope("2.0", "unknown", "error", E2002)),
            ("PUT", "device-cxx", "PUT", '{"method": "getSupportedVersions"}',
             envelope("2.0", "unknown", "error", E2002)),
            ("not JSON", "device", "POST", "hello", envelope("2.0", "unknown", "error", E4000)),
            ("an empty body", "device-cxx", "POST", "",
             envelope("2.0", "unknown", "error", E4000)),
            ("a chunked body", "device", "POST",
             iter([b'{"apiVersion": "2.0", ', b'"method": "getDeviceInfo"}']),
             envelope("2.0", "getDeviceInfo", "data", DEVICE_INFO_2)),
            ("a body of more than 64 KiB", "device", "POST", large,
             "[" + ", ".join([supported] * 3000) + "]"),
            ("the broken service otherwise", "broken", "POST", '{"method": "getSupportedVersions"}',
             envelope("1.0", "getSupportedVersions", "data", '{"apiVersions": ["1.0"]}')),
        ]
        for name, program, method, body, expected in cases:
            with self.subTest(case=name):
                self.assertJsonReply(request(deployment.api(program), body, method=method),
                                     expected)

    def test_a_bare_500_and_the_next_request(self):
        for _ in range(3):
            reply = request(deployment.api("broken"),
                            '{"apiVersion": "1.0", "method": "failWithoutError"}')
            self.assertEqual((reply.status, reply.body), (500, b""), reply.describe())
            self.assertEqual(reply.header("Content-Type"), [], reply.describe())
            self.assertEqual(reply.header("Status"), [], reply.describe())
            self.assertJsonReply(
                request(deployment.api("broken"), '{"method": "getSupportedVersions"}'),
                envelope("1.0", "getSupportedVersions", "data", '{"apiVersions": ["1.0"]}'))
        self.assertTrue(alive(deployment.processes["broken"].pid))

    def test_one_process_per_program_answers_every_request(self):
        for _ in range(20):
            self.assertJsonReply(
                request(deployment.api("device"), '{"apiVersion": "1.3", "method": "getDeviceInfo"}'),
                envelope("1.3", "getDeviceInfo", "data", DEVICE_INFO_1))
        for name, process in deployment.processes.items():
            with self.subTest(program=name):
                self.assertIsNone(process.poll())
                self.assertEqual(program_of(process.pid),
                                 os.path.realpath(deployment.programs[name]))


if __name__ == "__main__":
    unittest.main()
