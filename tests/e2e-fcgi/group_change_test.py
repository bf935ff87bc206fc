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
(kivtest.namespace) in which the fixture, the machine's /etc/group with the role groups, is
bind-mounted over /etc/group; the machine's own account files are checked unchanged at the
end.

Environment (set by CTest): KIVCGI_DEVICE_CGI (the FastCGI build of the example),
KIVCGI_NGINX, KIVCGI_SPAWN_FCGI, KIVCGI_NGINX_CONF, KIVCGI_SERVER.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kivtest import reachable
from kivtest.http import request
from kivtest.namespace import bind_file, env, require, run_in_namespace
from kivtest.procs import alive, free_port, port_accepts, stop_pids, wait_until

PROCESSES = 4
ROLE_GROUPS = ("admin", "operator", "viewer")
GET_SETTINGS = '{"apiVersion": "2.0", "method": "getSettings"}'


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


def run_tests(argv):
    """Inside the namespace: the fixture mounted over /etc/group, then the tests."""
    with tempfile.TemporaryDirectory(prefix="kivcgi-group-file.") as fixtures:
        os.chmod(fixtures, 0o755)
        path = os.path.join(fixtures, "group")
        GroupFile(path)
        os.chmod(path, 0o644)
        bind_file(path, "/etc/group")
        os.environ["KIVCGI_GROUP_FILE"] = path
        unittest.main(module="__main__", argv=argv)


if __name__ == "__main__":
    for name in ("KIVCGI_DEVICE_CGI", "KIVCGI_NGINX", "KIVCGI_SPAWN_FCGI", "KIVCGI_SERVER"):
        require(os.environ.get(name), f"{name} is not set")
    run_in_namespace(run_tests)
