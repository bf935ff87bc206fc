#!/usr/bin/env python3
"""A change of /etc/group counts from the very next request, in every FastCGI setting that
the project ships: nginx with examples/fastcgi/nginx.conf.in and several spawn-fcgi
processes on one socket, and lighttpd's mod_fastcgi with several processes
(examples/lighttpd/server --fastcgi --procs).

The FastCGI processes live long and run as nobody. The test gives nobody the group viewer
and takes it away again (and then admin) by rewriting the member lists of a fixture
/etc/group in place, and after each change sends more requests than there are processes:
every reply, the first one included, must show the new level (getSettings needs viewer).

Runs as root only (exit 77 otherwise): it re-runs itself in a private mount namespace
(unshare -m) in which the fixture, the machine's /etc/group with the role groups, is
bind-mounted over /etc/group; the machine's own file is checked unchanged at the end.

Environment (set by CTest): KIVCGI_DEVICE_CGI (the FastCGI build of the example),
KIVCGI_NGINX, KIVCGI_SPAWN_FCGI, KIVCGI_NGINX_CONF, KIVCGI_SERVER.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import reachable  # noqa: E402
from http_test import request  # noqa: E402
from nginx_test import alive, port_accepts, wait_until  # noqa: E402

PROCESSES = 4
INSIDE = "KIVCGI_GROUP_CHANGE_INSIDE"
ROLE_GROUPS = ("admin", "operator", "viewer")
GET_SETTINGS = '{"apiVersion": "2.0", "method": "getSettings"}'


def env(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest(f"{name} is not set")
    return value


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in pids:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class GroupFile:
    """The fixture /etc/group: the machine's lines, the role groups added where missing,
    nobody listed in none of them; members are changed by rewriting the file in place, so
    that the bind mount keeps showing it."""

    def __init__(self, path):
        self.path = path
        with open("/etc/group") as f:
            self.lines = [line.rstrip("\n") for line in f if line.strip()]
        names = [line.split(":")[0] for line in self.lines]
        gids = {line.split(":")[2] for line in self.lines}
        gid = 64100
        for group in ROLE_GROUPS:
            if group not in names:
                while str(gid) in gids:
                    gid += 1
                self.lines.append(f"{group}:x:{gid}:")
                gids.add(str(gid))
        self.set_member(None)

    def set_member(self, group):
        """nobody listed in GROUP only (None: in no role group)."""
        out = []
        for line in self.lines:
            fields = line.split(":")
            if fields[0] in ROLE_GROUPS:
                members = [m for m in fields[3].split(",") if m and m != "nobody"]
                if fields[0] == group:
                    members.append("nobody")
                fields[3] = ",".join(members)
            out.append(":".join(fields))
        with open(self.path, "r+" if os.path.exists(self.path) else "w") as f:
            f.seek(0)
            f.truncate()
            f.write("\n".join(out) + "\n")


def start_nginx(run, program):
    """examples/fastcgi/nginx.conf.in with PROCESSES spawn-fcgi processes on one socket."""
    for sub in ("sockets", "log", "tmp", "state"):
        os.makedirs(os.path.join(run, sub))
    for sub in ("sockets", "state", "tmp"):
        shutil.chown(os.path.join(run, sub), "nobody", "nogroup")
    sock = os.path.join(run, "sockets", "device.sock")
    pidfile = os.path.join(run, "fcgi.pid")
    subprocess.run([env("KIVCGI_SPAWN_FCGI"), "-F", str(PROCESSES), "-s", sock, "-M", "0660",
                    "-u", "nobody", "-g", "nogroup", "-U", "nobody", "-G", "nogroup",
                    "-P", pidfile, "--", program], check=True,
                   stdout=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
    pids = []

    def read_pids():
        with open(pidfile) as f:
            pids[:] = [int(v) for v in f.read().split()]
        return len(pids) == PROCESSES
    wait_until(read_pids, "spawn-fcgi")
    port = free_port()
    with open(env("KIVCGI_NGINX_CONF")) as f:
        text = f.read()
    conf = os.path.join(run, "nginx.conf")
    with open(conf, "w") as f:
        f.write(text.replace("@RUN_DIR@", run).replace("@PORT@", str(port))
                .replace("@USER@", "user nobody nogroup;"))
    nginx = subprocess.Popen([env("KIVCGI_NGINX"), "-p", run, "-c", conf, "-e",
                              os.path.join(run, "log", "error.log"), "-g", "daemon off;"],
                             stdin=subprocess.DEVNULL)
    pids.append(nginx.pid)
    wait_until(lambda: port_accepts(port), "nginx")

    def stop():
        stop_pids(pids)
        nginx.wait(timeout=10)
    return f"http://127.0.0.1:{port}/api/device", pids, stop


def start_lighttpd(run, program):
    """examples/lighttpd/server --fastcgi with PROCESSES processes."""
    server = env("KIVCGI_SERVER")
    out = subprocess.run([server, "start", run, f"device={program}",
                          "--fastcgi", "--procs", str(PROCESSES)], check=True,
                         capture_output=True, text=True).stdout
    values = dict(re.findall(r"^(\w+)=(.*)$", out, re.M))
    if values.get("CGI_USER") != "nobody":
        subprocess.run([server, "stop", run])
        raise AssertionError(f"the FastCGI processes run as {values.get('CGI_USER')}")
    return values["URL"] + "/api/device", [int(values["PID"])], \
        lambda: subprocess.run([server, "stop", run], check=True)


SETTINGS = {
    "nginx, examples/fastcgi/nginx.conf.in, spawn-fcgi -F": start_nginx,
    "lighttpd mod_fastcgi, examples/lighttpd/server --fastcgi --procs": start_lighttpd,
}


class GroupChangeTest(unittest.TestCase):
    def test_a_group_change_counts_from_the_next_request(self):
        groups = GroupFile(os.environ["KIVCGI_GROUP_FILE"])
        # nobody's group, then whether getSettings (viewer and up) answers with data
        steps = [(None, False), ("viewer", True), (None, False), ("admin", True),
                 ("operator", True), (None, False)]
        for name, start in SETTINGS.items():
            with self.subTest(setting=name):
                work = tempfile.mkdtemp(prefix="kivcgi-group-change.")
                os.chmod(work, 0o755)
                groups.set_member(None)
                # The processes run as nobody, who may not be able to enter the build tree
                # (a clone in root's home): they run a copy of the program.
                os.mkdir(os.path.join(work, "programs"), 0o755)
                program = reachable.copy_program(env("KIVCGI_DEVICE_CGI"),
                                                 os.path.join(work, "programs"))
                url, pids, stop = start(os.path.join(work, "run"), program)
                try:
                    for group, allowed in steps:
                        groups.set_member(group)
                        for k in range(3 * PROCESSES):
                            reply = request(url, GET_SETTINGS)
                            self.assertEqual(reply.status, 200, reply.describe())
                            member = "data" if allowed else "error"
                            self.assertIn(member, json.loads(reply.body),
                                          f"request {k + 1} after nobody's role group became "
                                          f"{group}: {reply.describe()}")
                    self.assertTrue(all(alive(p) for p in pids))
                finally:
                    stop()
                    shutil.rmtree(work, ignore_errors=True)


def checksum(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    if os.environ.get(INSIDE):
        unittest.main()
        return
    if os.geteuid() != 0:
        print("skipped: needs root, for a private mount namespace and processes as nobody")
        sys.exit(77)
    for name in ("KIVCGI_DEVICE_CGI", "KIVCGI_NGINX", "KIVCGI_SPAWN_FCGI", "KIVCGI_SERVER"):
        if not os.environ.get(name):
            print(f"skipped: {name} is not set")
            sys.exit(77)
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("skipped: no private mount namespace (unshare -m) here")
        sys.exit(77)
    before = checksum("/etc/group")
    with tempfile.TemporaryDirectory(prefix="kivcgi-group-file.") as fixtures:
        os.chmod(fixtures, 0o755)
        path = os.path.join(fixtures, "group")
        GroupFile(path)
        os.chmod(path, 0o644)
        status = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /etc/group && exec "$@"', path, sys.executable,
             os.path.abspath(__file__)] + sys.argv[1:],
            env=dict(os.environ, **{INSIDE: "1", "KIVCGI_GROUP_FILE": path})).returncode
    if checksum("/etc/group") != before:
        print("the machine's /etc/group changed")
        sys.exit(1)
    sys.exit(status)


if __name__ == "__main__":
    main()
