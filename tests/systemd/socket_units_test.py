#!/usr/bin/env python3
"""The per-account FastCGI units of deploy/nginx-fastcgi/systemd/, booted for real.

A Debian 12 root (kivtest.container) boots systemd in a container with nginx in front of the
probe service (tests/deploy/probe_service.c, FastCGI build): one instance of
kivcgijson-device@.socket and kivcgijson-device@.service per fixture account, the socket
/run/kivcgijson/device/ACCOUNT.sock handed to the program as its standard input, the program
running as the account (User=%i). nginx checks the Basic-auth password and routes the
authenticated name, through an exact, case-sensitive map, to that account's socket
(nginx-site.conf beside this file). What is shown, each in a freshly booted container:

- systemd-analyze verify accepts the rendered units;
- each account gets its own level from a process of its own uid (whoami, level1..4), a name
  without a socket ("KV-ADMIN", a separate htpasswd entry) 403 and a wrong password 401,
  with no handler run for either;
- an account added to "viewer" inside the container has level 2 from its next request, in
  the same process;
- a process killed (more often than systemd's default start limit allows) is started again
  and the next request answered;
- the limits and the environment that the process really has (/proc/PID/limits, environ),
  and which cgroup limits this machine's container enforces;
- the hardening: systemd-analyze security's exposure, no capabilities, no new privileges,
  a system call filter;
- stopping the sockets and services leaves no process of any served account;
- after a reboot of the container every account is served again;
- the host's account files, /run/systemd and its cgroups' top level are as they were.

Environment (set by CTest, tests/systemd/CMakeLists.txt): KIVCGI_SOURCE_DIR,
KIVCGI_BUILD_DIR, KIVCGI_PROBE_FCGI, KIVCGI_CONTAINER_CACHE (where the root tarball is
kept between runs), KIVCGI_SCRATCH_DIR (where the test unpacks its root). Exits 77 with a
reason when it cannot run here (not root, no FastCGI build, no container tools).
"""

import collections
import ctypes
import hashlib
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True

from kivtest import container  # noqa: E402  (tests/ is on PYTHONPATH)

SKIP = 77
SOURCE_DIR = os.environ.get("KIVCGI_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("KIVCGI_BUILD_DIR", "")
UNITS_DIR = os.path.join(SOURCE_DIR, "deploy", "nginx-fastcgi", "systemd")
HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAM_NAME = "device"
SOCKET_DIR = f"/run/kivcgijson/{PROGRAM_NAME}"
MEMORY_LIMIT = 192 * 1024 * 1024               # the run mode's default for a 1 MiB body
CPU_LIMIT = 300
PROCESS_LIMIT = 32
MARKER = "/var/lib/kivtest/marker"

Account = collections.namedtuple("Account", "name role level")
ACCOUNTS = (
    Account("kv-viewer", "viewer", 2),
    Account("kv-operator", "operator", 3),
    Account("kv-admin", "admin", 4),
    Account("anonymous", None, 1),
    Account("kv-norole", None, 0),
)
ROLES = ("viewer", "operator", "admin")
# Names in the password file that have no account and no socket: authenticated, refused.
UNSERVED = ("KV-ADMIN",)

E2001 = {"code": 2001, "message": "Access forbidden."}
PROBE_BATCH = [{"apiVersion": "1.0", "method": m}
               for m in ("whoami", "level1", "level2", "level3", "level4")]


def skip(reason):
    print(f"SKIP: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def password(name):
    return f"pw-{name}"


def crypt_hash(secret, salt):
    """A SHA-512 crypt(3) hash, made by the host's libcrypt (nginx checks it with the same
    function)."""
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    result = libcrypt.crypt(secret.encode(), f"$6${salt}".encode())
    assert result is not None and result.startswith(b"$6$"), result
    return result.decode()


def render(template, fields):
    """The text of TEMPLATE (a file of UNITS_DIR) with every @NAME@ replaced by FIELDS[NAME];
    a field left over is an error."""
    with open(os.path.join(UNITS_DIR, template)) as source:
        text = source.read()
    for name, value in fields.items():
        text = text.replace(f"@{name}@", str(value))
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise ValueError(f"{template}: fields without a value: {sorted(set(left))}")
    return text


def unit(kind, account):
    return f"kivcgijson-{PROGRAM_NAME}@{account}.{kind}"


# ---- the root, made once for the module ------------------------------------------------------

def make_root(scratch, timings):
    """The Debian root of every test: fixture accounts, the probe, the units (enabled for
    each account), nginx's site and password file."""
    image = container.build_image(os.environ["KIVCGI_CONTAINER_CACHE"],
                                  log=os.path.join(scratch, "mmdebstrap.log"))
    timings["image " + ("built" if image.built else "cached")] = image.seconds
    started = time.monotonic()
    root = container.Root.unpack(image, os.path.join(scratch, "root"))
    timings["unpack"] = time.monotonic() - started
    started = time.monotonic()

    root.add_group("kv-users")
    for role in ROLES:
        root.add_group(role, exist_ok=True)
    for account in ACCOUNTS:
        root.add_account(account.name, group="kv-users",
                         groups=[account.role] if account.role else [])

    program = root.install_program(os.environ["KIVCGI_PROBE_FCGI"], BUILD_DIR)

    fields = {"PROGRAM_NAME": PROGRAM_NAME, "PROGRAM": program, "SOCKET_DIR": SOCKET_DIR,
              "WORKER_GROUP": "www-data", "MEMORY_LIMIT": MEMORY_LIMIT,
              "CPU_LIMIT": CPU_LIMIT, "PROCESS_LIMIT": PROCESS_LIMIT,
              "ENVIRONMENT": "Environment=KIVTEST_UNIT=device",
              # The probe's marker file, which the strict file system protection would refuse.
              "READ_WRITE_PATHS": f"ReadWritePaths={os.path.dirname(MARKER)}"}
    for kind in ("socket", "service"):
        root.write(f"/etc/systemd/system/kivcgijson-{PROGRAM_NAME}@.{kind}",
                   render(f"kivcgijson-fcgi@.{kind}.in", fields))
    root.mkdir(os.path.dirname(MARKER))
    root.write(MARKER, "", mode=0o666)
    for account in ACCOUNTS:
        root.enable(unit("socket", account.name), "sockets.target")

    with open(os.path.join(HERE, "nginx-site.conf")) as site:
        root.write(f"/etc/nginx/sites-enabled/kivcgijson-{PROGRAM_NAME}.conf", site.read())
    root.chroot(["rm", "-f", "/etc/nginx/sites-enabled/default"])
    names = [account.name for account in ACCOUNTS] + list(UNSERVED)
    root.write("/etc/nginx/kivcgijson-device.htpasswd",
               "".join(f"{name}:{crypt_hash(password(name), f'kivtest{i:02d}')}\n"
                       for i, name in enumerate(names)),
               mode=0o640, group="www-data")
    timings["root set up"] = time.monotonic() - started
    return root


# What of the host the fixture must leave as it was: the account files and the name service
# switch (which systemd-container's recommends would give "mymachines"), /run/systemd (where
# nspawn keeps locks), and the cgroup hierarchies' top level (where nspawn, started in the
# root cgroup, would make its "payload" and "supervisor").
HOST_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/nsswitch.conf")
HOST_DIRS = ["/run/systemd"] + [f"/sys/fs/cgroup/{h}" for h in ("systemd", "unified")]


def host_state():
    state = {}
    for path in HOST_FILES:
        if os.path.exists(path):
            with open(path, "rb") as file:
                state[path] = hashlib.sha256(file.read()).hexdigest()
    for path in HOST_DIRS:
        if os.path.isdir(path):
            # Other tests' containers come and go in cgroups of their own (NAME.kivtest).
            state[path] = sorted(entry for entry in os.listdir(path)
                                 if os.path.isdir(os.path.join(path, entry))
                                 and not entry.endswith(".kivtest"))
    return state


def setUpModule():
    global scratch, root, uids, timings, host_before
    with open("/etc/nsswitch.conf") as nsswitch:
        assert "mymachines" not in nsswitch.read(), "the host's nsswitch.conf has mymachines"
    host_before = host_state()
    timings = {}
    scratch = tempfile.mkdtemp(prefix="socket-units.", dir=os.environ.get("KIVCGI_SCRATCH_DIR"))
    try:
        root = make_root(scratch, timings)
    except BaseException:
        shutil.rmtree(scratch)
        raise
    uids = {account.name: root.uid(account.name) for account in ACCOUNTS}


def tearDownModule():
    root.remove()
    shutil.rmtree(scratch)
    assert host_state() == host_before, (host_before, host_state())
    print("timings: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in timings.items()),
          file=sys.stderr)


# ---- the tests ---------------------------------------------------------------------------------

class SocketUnitsTest(unittest.TestCase):
    """Each test in a container booted from the module's root."""

    def setUp(self):
        self.system = container.Container(root, os.path.join(scratch, "console.log"))
        self.addCleanup(self.check_stopped)
        timings[f"boot ({self.id().split('.')[-1]})"] = self.system.start()

    def check_stopped(self):
        left = self.system.stop()
        self.assertEqual(left, [], "processes of the container outlived its poweroff")

    # -- helpers ------------------------------------------------------------------------------

    def ask(self, user, secret=None):
        return self.system.http("/api/device", PROBE_BATCH, user=user,
                                secret=password(user) if secret is None else secret)

    def level(self, user):
        """The level that USER's reply shows; asserts that the reply is the probe's, from a
        process of USER's own uid, every level up to it answered and every one above it
        refused with 2001."""
        response = self.ask(user)
        if response.status != 200:
            journal = self.system.run(["journalctl", "--no-pager", "-n", "20", "-u",
                                       unit("socket", user), "-u", unit("service", user)],
                                      check=False).stdout.decode(errors="replace")
            self.fail(f"{user}: {response}; the units' journal ends with:\n{journal}")
        replies = response.json()
        who = replies[0]["data"]
        uid = uids[user]
        self.assertEqual((who["uid"], who["euid"], who["user"]), (uid, uid, user))
        level = max([0] + [n for n in range(1, 5) if "data" in replies[n]])
        for n in range(1, 5):
            if n <= level:
                self.assertEqual(replies[n].get("data"), {"uid": uid}, f"level{n}")
            else:
                self.assertEqual(replies[n].get("error"), E2001, f"level{n}")
        return level

    def marks(self):
        return self.system.read(MARKER).decode().splitlines()

    def main_pid(self, account):
        return int(self.system.systemctl("show", "-P", "MainPID", unit("service", account)))

    def account_processes(self):
        """(user, pid, command) of every process inside that runs as a fixture account."""
        listing = self.system.run(["ps", "-e", "-o", "user:32=,pid=,args="]).stdout.decode()
        names = {account.name for account in ACCOUNTS}
        return [line.split(None, 2) for line in listing.splitlines()
                if line.split() and line.split()[0] in names]

    # -- what the units promise ---------------------------------------------------------------

    def test_units_verify(self):
        names = [unit(kind, account.name) for account in ACCOUNTS
                 for kind in ("socket", "service")]
        done = self.system.run(["systemd-analyze", "verify", *names], check=False)
        complaints = [line for line in done.stderr.decode().splitlines() if "kivcgijson" in line]
        self.assertEqual((done.returncode, complaints), (0, []), done.stderr.decode())

    def test_each_account_at_its_level(self):
        Row = collections.namedtuple("Row", "who user secret expect")
        rows = [Row(a.name, a.name, None, a.level) for a in ACCOUNTS] + [
            Row("another name's case", "KV-ADMIN", None, 403),
            Row("a wrong password", "kv-admin", "pw-kv-viewer", 401),
            Row("a name with a newline", "kv-admin\n", password("kv-admin"), 401),
            Row("no password", None, None, 401),
        ]
        for row in rows:
            with self.subTest(who=row.who):
                before = len(self.marks())
                if row.expect in (401, 403):
                    response = (self.system.http("/api/device", PROBE_BATCH) if row.user is None
                                else self.ask(row.user, row.secret))
                    self.assertEqual(response.status, row.expect, response)
                    self.assertEqual(len(self.marks()), before, "a handler ran")
                    continue
                self.assertEqual(self.level(row.user), row.expect)
                ran = self.marks()[before:]
                self.assertTrue(ran and all(line.endswith(f" uid={uids[row.user]}")
                                            for line in ran), ran)
        # One process per account, each its own service instance's main process.
        for account in ACCOUNTS:
            pid = self.main_pid(account.name)
            status = self.system.read(f"/proc/{pid}/status").decode()
            uid_line = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
            self.assertEqual(set(uid_line), {str(uids[account.name])}, account.name)

    def test_group_change_counts_from_the_next_request(self):
        self.assertEqual(self.level("kv-norole"), 0)
        pid = self.main_pid("kv-norole")
        self.system.run(["gpasswd", "-a", "kv-norole", "viewer"])
        self.assertEqual(self.level("kv-norole"), 2)
        self.system.run(["gpasswd", "-d", "kv-norole", "viewer"])
        self.assertEqual(self.level("kv-norole"), 0)
        self.assertEqual(self.main_pid("kv-norole"), pid, "the process was replaced")

    def test_process_limits_and_environment(self):
        self.assertEqual(self.level("kv-viewer"), 2)
        service = unit("service", "kv-viewer")
        shown = dict(line.split("=", 1) for line in self.system.systemctl(
            "show", service, "-p", "User,LimitAS,LimitCPU,LimitNPROC,LimitCORE,LimitNOFILE,"
            "TasksMax,MemoryMax,StandardInput,StandardOutput,Restart").splitlines())
        self.assertEqual(shown, {
            "User": "kv-viewer", "LimitAS": str(MEMORY_LIMIT), "LimitCPU": str(CPU_LIMIT),
            "LimitNPROC": str(PROCESS_LIMIT), "LimitCORE": "0", "LimitNOFILE": "1024",
            "TasksMax": str(PROCESS_LIMIT), "MemoryMax": str(MEMORY_LIMIT),
            "StandardInput": "socket", "StandardOutput": "journal", "Restart": "on-failure"})
        pid = self.main_pid("kv-viewer")
        limits = self.system.read(f"/proc/{pid}/limits").decode()
        for name, value in (("Max address space", MEMORY_LIMIT), ("Max cpu time", CPU_LIMIT),
                            ("Max processes", PROCESS_LIMIT), ("Max core file size", 0),
                            ("Max open files", 1024)):
            with self.subTest(limit=name):
                soft_hard = re.search(rf"^{name}\s+(\S+)\s+(\S+)", limits, re.M).groups()
                self.assertEqual(soft_hard, (str(value), str(value)))
        # Standard input is the listening socket; the environment is the unit's alone.
        fd0 = self.system.run(["readlink", f"/proc/{pid}/fd/0"]).stdout.decode().strip()
        self.assertRegex(fd0, r"^socket:\[\d+\]$")
        environ = self.system.read(f"/proc/{pid}/environ").split(b"\0")
        names = sorted(entry.split(b"=")[0].decode() for entry in environ if entry)
        self.assertEqual(names, ["KIVTEST_UNIT"])
        # Whether the cgroup limits are in force in this container: reported, not asserted
        # (the hybrid cgroup layout of this machine gives the container no memory or pids
        # controller of its own).
        current = self.system.systemctl("show", service, "-p", "TasksCurrent,MemoryCurrent")
        print(f"cgroup accounting in the container: {' '.join(current.split())}",
              file=sys.stderr)

    def test_hardening(self):
        # systemd's own measure of what the service may still do; 0.2 for these units, where
        # 10 is a service without any protection and below 2 is "SAFE". Printed in full.
        done = self.system.run(["systemd-analyze", "security", "--no-pager",
                                unit("service", "kv-viewer")], check=False)
        text = done.stdout.decode(errors="replace")
        exposure = float(re.search(r"Overall exposure level for \S+: ([\d.]+)", text).group(1))
        print(f"systemd-analyze security: exposure {exposure}", file=sys.stderr)
        self.assertLessEqual(exposure, 1.0, text)
        # What the process runs with.
        self.assertEqual(self.level("kv-viewer"), 2)
        status = self.system.read(f"/proc/{self.main_pid('kv-viewer')}/status").decode()
        fields = dict(re.findall(r"^(\w+):\s+(.*)$", status, re.M))
        self.assertEqual((fields["CapEff"], fields["CapBnd"], fields["NoNewPrivs"],
                          fields["Seccomp"]), ("0" * 16, "0" * 16, "1", "2"))

    def test_a_killed_process_is_started_again(self):
        # More often than systemd's default start limit (five in ten seconds) allows.
        for _ in range(7):
            self.assertEqual(self.level("kv-operator"), 3)
            pid = self.main_pid("kv-operator")
            self.system.run(["kill", "-KILL", str(pid)])
            self.assertEqual(self.level("kv-operator"), 3)
            self.assertNotEqual(self.main_pid("kv-operator"), pid)

    def test_stop_leaves_no_account_process(self):
        for account in ACCOUNTS:
            self.level(account.name)
        self.assertEqual(len(self.account_processes()), len(ACCOUNTS),
                         self.account_processes())
        self.system.systemctl("stop", *[unit("socket", a.name) for a in ACCOUNTS])
        self.assertEqual(self.account_processes(), [])
        for account in ACCOUNTS:
            for kind in ("socket", "service"):
                state = self.system.systemctl("is-active", unit(kind, account.name),
                                              check=False).strip()
                self.assertEqual(state, "inactive", unit(kind, account.name))
        sockets = self.system.run(["ls", "-A", SOCKET_DIR]).stdout.decode().split()
        self.assertEqual(sockets, [], "a socket file outlived its unit")
        # Nothing answers for the account any more.
        self.assertEqual(self.ask("kv-viewer").status, 502)

    def test_serves_again_after_a_reboot(self):
        self.assertEqual(self.level("kv-admin"), 4)
        before = self.main_pid("kv-admin")
        timings["reboot"] = self.system.reboot()
        self.assertEqual(self.account_processes(), [], "a service ran before any request")
        for account in ACCOUNTS:
            with self.subTest(account=account.name):
                self.assertEqual(self.level(account.name), account.level)
        self.assertNotEqual(self.main_pid("kv-admin"), before)


def main():
    if os.geteuid() != 0:
        skip("booting a container needs root")
    if not os.environ.get("KIVCGI_PROBE_FCGI"):
        skip("the FastCGI probe is not built (KIVCGI_BUILD_FCGI is off)")
    if not os.environ.get("KIVCGI_CONTAINER_CACHE"):
        skip("KIVCGI_CONTAINER_CACHE is not set (run the test through CTest)")
    try:
        container.require_tools()
    except container.Unavailable as reason:
        skip(str(reason))
    unittest.main()


if __name__ == "__main__":
    main()
