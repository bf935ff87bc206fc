#!/usr/bin/env python3
"""`kivcgi-deploy install` for the nginx recipes, booted for real.

A Debian 12 root (kivtest.container) gets the fixture accounts, the probe service
(tests/deploy/probe_service.c) in both builds below /usr/local/lib/kivcgijson/, a password
file and a state directory; then the host runs

    deploy/kivcgi-deploy install nginx-fastcgi --root ROOT --site kivcgijson ...
    deploy/kivcgi-deploy install nginx-fcgiwrap --root ROOT --site cgi --port 8080 ...

which write the nginx sites and the systemd units (SITE-device@.socket and .service, one
socket instance per account enabled), checked by nginx -t and systemd-analyze verify before
they are put in place. The root then boots systemd in a container, with Debian's nginx in
front. What is shown, each in a freshly booted container:

- what install wrote (the files it printed), and that the booted system's own checkers
  accept it: systemd-analyze verify of every instance, nginx -t of the whole configuration;
- through both sites, each account gets its own level from a process of its own uid
  (nginx-fastcgi: the account's long-lived process; nginx-fcgiwrap: a CGI process per
  request below the account's fcgiwrap), a wrong password and no login 401; root and
  daemon (in the password file, not served) and "KV-ADMIN" (an entry of its own) 403,
  with no handler run for any of them;
- an account added to "viewer" inside the container has level 2 from its next request;
- the limits and the environment that the processes really have (systemctl show,
  /proc/PID/limits, environ; the CGI environment of a request), and which cgroup limits
  this machine's container enforces (reported: on this host, none);
- the hardening: systemd-analyze security's exposure, no capabilities, no new privileges,
  a system call filter;
- a process killed (more often than systemd's default start limit allows) is started again;
- nginx's master killed leaves no worker and its ports free: nginx starts again and serves;
- stopping the sites' sockets leaves no process of any served account, and no socket file;
- after a reboot of the container every account is served again;
- a third site, nginx-fastcgi with --sessions (Debian's njs module in the image): each
  account logs in once at /api/login and reaches its level by the cookie, a wrong password,
  root and "KV-ADMIN" get no session, a token made before the boot reaches its account,
  a logout ends the session, the session files are nginx's workers' alone;
- the host's account files, /run/systemd and its cgroups' top level are as they were.

Environment (set by CTest, tests/systemd/CMakeLists.txt): KIVCGI_SOURCE_DIR,
KIVCGI_BUILD_DIR, KIVCGI_PROBE_FCGI, KIVCGI_PROBE_CGI, KIVCGI_CONTAINER_CACHE (where the
root tarball is kept between runs), KIVCGI_SCRATCH_DIR (where the test unpacks its root).
Exits 77 with a reason when it cannot run here (not root, no FastCGI build, no container
tools).
"""

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from kivtest import container
from kivtest.accounts import (FIXTURE_ACCOUNTS, PRIMARY_GROUP, REFUSED_ACCOUNTS, ROLE_GROUPS,
                              crypt_hash, password)
from kivtest.catalogue import PROBE_BATCH, probe_level
from kivtest.namespace import skip

SOURCE_DIR = os.environ.get("KIVCGI_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("KIVCGI_BUILD_DIR", "")
DEPLOY = os.path.join(SOURCE_DIR, "deploy", "kivcgi-deploy")
# The base system, fcgiwrap for the nginx-fcgiwrap site, njs for the site with sessions.
PACKAGES = container.BASE_PACKAGES + ("fcgiwrap", "libnginx-mod-http-js")

# The limits install renders by default: 64 MiB + 128 x the 1 MiB body limit, 64 processes;
# CPU seconds per process 300 (FastCGI), per request 30 (nginx-fcgiwrap's default).
MEMORY_LIMIT = 192 * 1024 * 1024
PROCESS_LIMIT = 64
STATE_DIR = "/var/lib/kivtest"
MARKER = f"{STATE_DIR}/marker"
HTPASSWD = "/etc/nginx/kivcgijson.htpasswd"
PROGRAM_NAME = "device"

Site = collections.namedtuple("Site", "name recipe port program cpu_limit")
SITES = (
    Site("kivcgijson", "nginx-fastcgi", 80, "KIVCGI_PROBE_FCGI", 300),
    Site("cgi", "nginx-fcgiwrap", 8080, "KIVCGI_PROBE_CGI", 30),
)
FASTCGI, CGI = SITES

ACCOUNTS = FIXTURE_ACCOUNTS
# Names in the password file that are not served: root and daemon (accounts of the root
# that are never served) and "KV-ADMIN" (an entry of its own, no account).
UNSERVED = ("KV-ADMIN",) + REFUSED_ACCOUNTS


def unit(site, kind, account):
    return f"{site.name}-{PROGRAM_NAME}@{account}.{kind}"


def expected_files(site):
    """What install prints for SITE: every file it wrote."""
    units = [f"/etc/systemd/system/{site.name}-{PROGRAM_NAME}@.{kind}"
             for kind in ("service", "socket")]
    links = [f"/etc/systemd/system/sockets.target.wants/{unit(site, 'socket', a.name)}"
             for a in ACCOUNTS]
    return sorted([f"/etc/kivcgijson/{site.name}/empty", f"/etc/kivcgijson/{site.name}/installed",
                   f"/etc/nginx/sites-available/{site.name}.conf",
                   f"/etc/nginx/sites-enabled/{site.name}.conf"] + units + links)


# ---- the root, made once for the module ------------------------------------------------------

def make_root(scratch, timings):
    """The Debian root of every test: fixture accounts, the probe in both builds, a password
    file, a state directory; then both sites installed into it from the host."""
    image = container.build_image(os.environ["KIVCGI_CONTAINER_CACHE"], PACKAGES,
                                  log=os.path.join(scratch, "mmdebstrap.log"))
    timings["image " + ("built" if image.built else "cached")] = image.seconds
    started = time.monotonic()
    root = container.Root.unpack(image, os.path.join(scratch, "root"))
    timings["unpack"] = time.monotonic() - started
    started = time.monotonic()

    root.add_group(PRIMARY_GROUP)
    for role in ROLE_GROUPS:
        root.add_group(role, exist_ok=True)
    for account in ACCOUNTS:
        root.add_account(account.name, group=PRIMARY_GROUP,
                         groups=[account.group] if account.group else [])
    programs = {site.name: root.install_program(os.environ[site.program], BUILD_DIR)
                for site in SITES}
    # The probe notes every handler it runs in the state directory, which every served
    # account writes through its group and none owns.
    root.mkdir(STATE_DIR, mode=0o2770, group=PRIMARY_GROUP)
    root.write(MARKER, "", mode=0o666)
    names = [account.name for account in ACCOUNTS] + list(UNSERVED)
    root.write(HTPASSWD, "".join(f"{name}:{crypt_hash(password(name), f'kivtest{i:02d}')}\n"
                                 for i, name in enumerate(names)),
               mode=0o640, group="www-data")
    # As the recipes' READMEs say: Debian's default site and the fcgiwrap package's own
    # socket (a CGI runner as www-data) go.
    root.chroot(["rm", "-f", "/etc/nginx/sites-enabled/default",
                 "/etc/systemd/system/sockets.target.wants/fcgiwrap.socket"])
    account_list = os.path.join(scratch, "accounts")
    with open(account_list, "w") as f:
        f.write("".join(f"{account.name}\n" for account in ACCOUNTS))
    timings["root set up"] = time.monotonic() - started

    printed = {}
    for site in SITES:
        started = time.monotonic()
        done = subprocess.run(
            [sys.executable, DEPLOY, "install", site.recipe, "--root", root.path,
             "--site", site.name, "--port", str(site.port), "--accounts", account_list,
             "--program", f"{PROGRAM_NAME}={programs[site.name]}", "--htpasswd", HTPASSWD,
             "--state-dir", STATE_DIR, "--env", f"PROBE_MARKER_FILE={MARKER}"],
            capture_output=True, text=True, env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
        timings[f"install {site.recipe}"] = time.monotonic() - started
        if done.returncode != 0:
            raise RuntimeError(f"install {site.recipe} failed ({done.returncode}):\n"
                               f"{done.stderr}{done.stdout}")
        printed[site.name] = done.stdout.splitlines()
    install_sessions(root, account_list, programs, printed)
    return root, printed


# A third site: nginx-fastcgi with --sessions (log in once), and a token made before the
# first boot, as a deployer makes one for a script.
SESSIONS = Site("sess", "nginx-fastcgi", 8081, "KIVCGI_PROBE_FCGI", 300)
TOKENS = {}


def install_sessions(root, account_list, programs, printed):
    site = SESSIONS
    done = subprocess.run(
        [sys.executable, DEPLOY, "install", site.recipe, "--root", root.path, "--site",
         site.name, "--port", str(site.port), "--accounts", account_list, "--program",
         f"{PROGRAM_NAME}={programs[FASTCGI.name]}", "--htpasswd", HTPASSWD, "--state-dir",
         STATE_DIR, "--env", f"PROBE_MARKER_FILE={MARKER}", "--sessions"],
        capture_output=True, text=True, env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"})
    if done.returncode != 0:
        raise RuntimeError(f"install --sessions failed ({done.returncode}):\n"
                           f"{done.stderr}{done.stdout}")
    printed[site.name] = done.stdout.splitlines()
    done = subprocess.run([sys.executable, DEPLOY, "token", "make", "kv-operator", "--root",
                           root.path, "--site", site.name], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"token make failed: {done.stderr}")
    TOKENS["kv-operator"] = done.stdout.strip()


def setUpModule():
    global scratch, root, printed, uids, timings, host_before
    with open("/etc/nsswitch.conf") as nsswitch:
        assert "mymachines" not in nsswitch.read(), "the host's nsswitch.conf has mymachines"
    host_before = container.host_state()
    timings = {}
    scratch = tempfile.mkdtemp(prefix="install.", dir=os.environ.get("KIVCGI_SCRATCH_DIR"))
    try:
        root, printed = make_root(scratch, timings)
    except BaseException:
        shutil.rmtree(scratch)
        raise
    uids = {account.name: root.uid(account.name) for account in ACCOUNTS}


def tearDownModule():
    root.remove()
    shutil.rmtree(scratch)
    assert container.host_state() == host_before, (host_before, container.host_state())
    print("timings: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in timings.items()),
          file=sys.stderr)


# ---- the tests ---------------------------------------------------------------------------------

class InstalledFilesTest(unittest.TestCase):
    """What install wrote, before anything boots."""

    def test_install_prints_what_it_wrote(self):
        for site in SITES:
            with self.subTest(site=site.recipe):
                self.assertEqual(printed[site.name], expected_files(site))
                listing = root.read(f"/etc/kivcgijson/{site.name}/installed").decode()
                self.assertEqual(listing.splitlines(),
                                 [f"# kivcgi-deploy install {site.recipe}"]
                                 + expected_files(site))

    def test_the_units_are_those_of_the_options(self):
        for site in SITES:
            with self.subTest(site=site.recipe):
                service = root.read(f"/etc/systemd/system/{site.name}-{PROGRAM_NAME}@.service")
                lines = service.decode().splitlines()
                for line in (f"LimitAS={MEMORY_LIMIT}", f"LimitCPU={site.cpu_limit}",
                             f"LimitNPROC={PROCESS_LIMIT}", f"ReadWritePaths={STATE_DIR}",
                             'Environment="PATH=/usr/bin:/bin"',
                             f'Environment="PROBE_MARKER_FILE={MARKER}"', "User=%i"):
                    self.assertIn(line, lines)
                socket = root.read(f"/etc/systemd/system/{site.name}-{PROGRAM_NAME}@.socket")
                self.assertIn(f"ListenStream=/run/kivcgijson/{site.name}/{PROGRAM_NAME}/%i.sock",
                              socket.decode().splitlines())


class InstallTest(unittest.TestCase):
    """Each test in a container booted from the module's root."""

    def setUp(self):
        self.system = container.Container(root, os.path.join(scratch, "console.log"))
        self.addCleanup(self.check_stopped)
        timings[f"boot ({self.id().split('.')[-1]})"] = self.system.start()

    def check_stopped(self):
        left = self.system.stop()
        self.assertEqual(left, [], "processes of the container outlived its poweroff")

    # -- helpers ------------------------------------------------------------------------------

    def ask(self, site, user, secret=None, body=PROBE_BATCH):
        return self.system.http(f"/api/{PROGRAM_NAME}", body, port=site.port, user=user,
                                secret=password(user) if secret is None else secret)

    def level(self, site, user):
        """The level that USER's reply through SITE shows; asserts that the reply is the
        probe's, from a process of USER's own uid, every level up to it answered and every
        one above it refused with 2001."""
        response = self.ask(site, user)
        if response.status != 200:
            journal = self.system.run(["journalctl", "--no-pager", "-n", "20", "-u",
                                       unit(site, "socket", user), "-u",
                                       unit(site, "service", user)],
                                      check=False).stdout.decode(errors="replace")
            errors = self.system.run(["tail", "-n", "5", "/var/log/nginx/error.log"],
                                     check=False).stdout.decode(errors="replace")
            self.fail(f"{site.recipe} {user}: {response}; the units' journal ends with:\n"
                      f"{journal}\nnginx's error log with:\n{errors}")
        level, who = probe_level(response, self)
        uid = uids[user]
        self.assertEqual((who["uid"], who["euid"], who["user"]), (uid, uid, user))
        return level

    def marks(self):
        return self.system.read(MARKER).decode().splitlines()

    def main_pid(self, site, account):
        return int(self.system.systemctl("show", "-P", "MainPID", unit(site, "service", account)))

    def account_processes(self):
        """(user, pid, command) of every process inside that runs as a fixture account."""
        listing = self.system.run(["ps", "-e", "-o", "user:32=,pid=,args="]).stdout.decode()
        names = {account.name for account in ACCOUNTS}
        return [line.split(None, 2) for line in listing.splitlines()
                if line.split() and line.split()[0] in names]

    # -- what the installed files promise ----------------------------------------------------

    def test_the_systems_own_checkers_accept_it(self):
        names = [unit(site, kind, account.name) for site in SITES for account in ACCOUNTS
                 for kind in ("socket", "service")]
        done = self.system.run(["systemd-analyze", "verify", *names], check=False)
        complaints = [line for line in done.stderr.decode().splitlines()
                      if any(f"{site.name}-" in line for site in SITES)]
        self.assertEqual((done.returncode, complaints), (0, []), done.stderr.decode())
        done = self.system.run(["nginx", "-t", "-q"], check=False)
        self.assertEqual(done.returncode, 0, done.stderr.decode())

    def test_each_account_at_its_level(self):
        Row = collections.namedtuple("Row", "who user secret expect")
        rows = [Row(a.name, a.name, None, a.level) for a in ACCOUNTS] + [
            Row("another name's case", "KV-ADMIN", None, 403),
            Row("root, in the password file", "root", None, 403),
            Row("daemon, in the password file", "daemon", None, 403),
            Row("a wrong password", "kv-admin", "pw-kv-viewer", 401),
            Row("a name with a newline", "kv-admin\n", password("kv-admin"), 401),
            Row("no password", None, None, 401),
        ]
        for site in SITES:
            for row in rows:
                with self.subTest(site=site.recipe, who=row.who):
                    before = len(self.marks())
                    if row.expect in (401, 403):
                        response = (self.system.http(f"/api/{PROGRAM_NAME}", PROBE_BATCH,
                                                     port=site.port)
                                    if row.user is None else self.ask(site, row.user, row.secret))
                        self.assertEqual(response.status, row.expect, response)
                        self.assertEqual(len(self.marks()), before, "a handler ran")
                        continue
                    self.assertEqual(self.level(site, row.user), row.expect)
                    ran = self.marks()[before:]
                    self.assertTrue(ran and all(line.endswith(f" uid={uids[row.user]}")
                                                for line in ran), ran)
        # Behind each socket, the account's own instance: the FastCGI program itself, or
        # the fcgiwrap that ran the CGI program for each of those requests.
        for site in SITES:
            for account in ACCOUNTS:
                with self.subTest(site=site.recipe, process=account.name):
                    pid = self.main_pid(site, account.name)
                    status = self.system.read(f"/proc/{pid}/status").decode()
                    uid_line = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
                    self.assertEqual(set(uid_line), {str(uids[account.name])})
                    command = self.system.read(f"/proc/{pid}/cmdline").split(b"\0")[0]
                    self.assertEqual(os.path.basename(command.decode()),
                                     "probe-service.fcgi" if site is FASTCGI else "fcgiwrap")

    def test_group_change_counts_from_the_next_request(self):
        for site in SITES:
            with self.subTest(site=site.recipe):
                self.assertEqual(self.level(site, "kv-norole"), 0)
                pid = self.main_pid(site, "kv-norole")
                self.system.run(["gpasswd", "-a", "kv-norole", "viewer"])
                self.assertEqual(self.level(site, "kv-norole"), 2)
                self.system.run(["gpasswd", "-d", "kv-norole", "viewer"])
                self.assertEqual(self.level(site, "kv-norole"), 0)
                self.assertEqual(self.main_pid(site, "kv-norole"), pid, "the process was replaced")

    def test_process_limits_and_environment(self):
        for site in SITES:
            with self.subTest(site=site.recipe):
                self.assertEqual(self.level(site, "kv-viewer"), 2)
                service = unit(site, "service", "kv-viewer")
                shown = dict(line.split("=", 1) for line in self.system.systemctl(
                    "show", service, "-p", "User,LimitAS,LimitCPU,LimitNPROC,LimitCORE,"
                    "LimitNOFILE,TasksMax,MemoryMax,StandardInput,StandardOutput,Restart,"
                    "ReadWritePaths").splitlines())
                self.assertEqual(shown, {
                    "User": "kv-viewer", "LimitAS": str(MEMORY_LIMIT),
                    "LimitCPU": str(site.cpu_limit), "LimitNPROC": str(PROCESS_LIMIT),
                    "LimitCORE": "0", "LimitNOFILE": "1024", "TasksMax": str(PROCESS_LIMIT),
                    "MemoryMax": str(MEMORY_LIMIT), "StandardInput": "socket",
                    "StandardOutput": "journal", "Restart": "on-failure",
                    "ReadWritePaths": STATE_DIR})
                pid = self.main_pid(site, "kv-viewer")
                limits = self.system.read(f"/proc/{pid}/limits").decode()
                for name, value in (("Max address space", MEMORY_LIMIT),
                                    ("Max cpu time", site.cpu_limit),
                                    ("Max processes", PROCESS_LIMIT), ("Max core file size", 0),
                                    ("Max open files", 1024)):
                    soft_hard = re.search(rf"^{name}\s+(\S+)\s+(\S+)", limits, re.M).groups()
                    self.assertEqual(soft_hard, (str(value), str(value)), name)
                # Standard input is the listening socket; the environment is the unit's alone.
                fd0 = self.system.run(["readlink", f"/proc/{pid}/fd/0"]).stdout.decode().strip()
                self.assertRegex(fd0, r"^socket:\[\d+\]$")
                environ = self.system.read(f"/proc/{pid}/environ").split(b"\0")
                self.assertEqual(sorted(entry.decode() for entry in environ if entry),
                                 ["LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                  f"PROBE_MARKER_FILE={MARKER}"])
                # Whether the cgroup limits are in force in this container: reported, not
                # asserted (the hybrid cgroup layout of this machine gives the container no
                # memory or pids controller of its own).
                current = self.system.systemctl("show", service, "-p",
                                                "TasksCurrent,MemoryCurrent")
                print(f"{site.recipe}: cgroup accounting in the container: "
                      f"{' '.join(current.split())}", file=sys.stderr)
        # A CGI process of nginx-fcgiwrap: fcgiwrap's environment and the request's CGI
        # variables, nothing of systemd's and no credential of the request.
        reply = self.ask(CGI, "kv-viewer", body={"apiVersion": "1.0", "method": "environment"})
        variables = reply.json()["data"]
        self.assertEqual((variables["PATH"], variables["LANG"], variables["REMOTE_USER"]),
                         ("/usr/bin:/bin", "C.UTF-8", "kv-viewer"))
        for name in ("HTTP_AUTHORIZATION", "HOME", "USER", "LOGNAME", "INVOCATION_ID",
                     "JOURNAL_STREAM", "LISTEN_FDS"):
            self.assertNotIn(name, variables)

    def test_hardening(self):
        # systemd's own measure of what the service may still do, where 10 is a service
        # without any protection and below 2 is "SAFE".
        for site in SITES:
            with self.subTest(site=site.recipe):
                done = self.system.run(["systemd-analyze", "security", "--no-pager",
                                        unit(site, "service", "kv-viewer")], check=False)
                text = done.stdout.decode(errors="replace")
                exposure = float(re.search(r"Overall exposure level for \S+: ([\d.]+)",
                                           text).group(1))
                print(f"{site.recipe}: systemd-analyze security: exposure {exposure}",
                      file=sys.stderr)
                self.assertLessEqual(exposure, 1.0, text)
                self.assertEqual(self.level(site, "kv-viewer"), 2)
                pid = self.main_pid(site, "kv-viewer")
                status = self.system.read(f"/proc/{pid}/status").decode()
                fields = dict(re.findall(r"^(\w+):\s+(.*)$", status, re.M))
                self.assertEqual((fields["CapEff"], fields["CapBnd"], fields["NoNewPrivs"],
                                  fields["Seccomp"]), ("0" * 16, "0" * 16, "1", "2"))

    def test_a_killed_process_is_started_again(self):
        # More often than systemd's default start limit (five in ten seconds) allows.
        for _ in range(7):
            self.assertEqual(self.level(FASTCGI, "kv-operator"), 3)
            pid = self.main_pid(FASTCGI, "kv-operator")
            self.system.run(["kill", "-KILL", str(pid)])
            # Until a killed process has run to its end it may still take a connection from
            # its socket (the kernel hands it one before it acts on the signal) and close
            # it unanswered: the request then is one in flight, a 502. The next one after
            # its end waits in the socket for the new process.
            self.system.run(["sh", "-c", f"while [ -e /proc/{pid} ]; do sleep 0.02; done"],
                            timeout=20)
            self.assertEqual(self.level(FASTCGI, "kv-operator"), 3)
            self.assertNotEqual(self.main_pid(FASTCGI, "kv-operator"), pid)

    def test_a_killed_nginx_leaves_no_worker_and_starts_again(self):
        """kill -9 of nginx's master: systemd ends its workers (the control group; Debian's
        KillMode=mixed), so the ports are free and nginx starts again at once. The accounts'
        processes are units of their own, started by their sockets: they hold no port and
        nothing reaches them while nginx is down; they serve again with it."""
        for site in SITES:
            self.level(site, "kv-viewer")
        master = int(self.system.systemctl("show", "-P", "MainPID", "nginx.service"))
        self.assertGreater(master, 0)
        self.system.run(["kill", "-KILL", str(master)])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            left = self.system.run(["pgrep", "-x", "nginx"], check=False).stdout.split()
            if not left:
                break
            time.sleep(0.2)
        self.assertEqual(left, [], "nginx workers outlived their master")
        for site in SITES:
            with self.assertRaises(OSError):
                self.ask(site, "kv-viewer")
        self.system.systemctl("start", "nginx.service")
        for site in SITES:
            for account in ACCOUNTS:
                with self.subTest(site=site.recipe, account=account.name):
                    self.assertEqual(self.level(site, account.name), account.level)

    def test_stop_leaves_no_account_process(self):
        for site in SITES:
            for account in ACCOUNTS:
                self.level(site, account.name)
        self.assertEqual(len(self.account_processes()), len(SITES) * len(ACCOUNTS),
                         self.account_processes())
        self.system.systemctl("stop", *[f"{site.name}-{PROGRAM_NAME}@*.socket"
                                        for site in SITES])
        self.assertEqual(self.account_processes(), [])
        for site in SITES:
            for account in ACCOUNTS:
                for kind in ("socket", "service"):
                    state = self.system.systemctl("is-active", unit(site, kind, account.name),
                                                  check=False).strip()
                    self.assertEqual(state, "inactive", unit(site, kind, account.name))
            sockets = self.system.run(["ls", "-A", f"/run/kivcgijson/{site.name}/{PROGRAM_NAME}"]
                                      ).stdout.decode().split()
            self.assertEqual(sockets, [], "a socket file outlived its unit")
            # Nothing answers for the account any more.
            self.assertEqual(self.ask(site, "kv-viewer").status, 502)

    def test_serves_again_after_a_reboot(self):
        self.assertEqual(self.level(FASTCGI, "kv-admin"), 4)
        before = self.main_pid(FASTCGI, "kv-admin")
        timings["reboot"] = self.system.reboot()
        self.assertEqual(self.account_processes(), [], "a service ran before any request")
        for site in SITES:
            for account in ACCOUNTS:
                with self.subTest(site=site.recipe, account=account.name):
                    self.assertEqual(self.level(site, account.name), account.level)
        self.assertNotEqual(self.main_pid(FASTCGI, "kv-admin"), before)


class SessionsTest(unittest.TestCase):
    """The site with sessions in a booted container: Debian's nginx with its njs module,
    the state directory in /var/lib/kivcgijson/sess, the processes of systemd."""

    setUp = InstallTest.setUp
    check_stopped = InstallTest.check_stopped
    marks = InstallTest.marks

    def login(self, user, secret=None):
        return self.system.http("/api/login", b"{}", port=SESSIONS.port, user=user,
                                secret=password(user) if secret is None else secret)

    def api(self, headers):
        return self.system.http(f"/api/{PROGRAM_NAME}", PROBE_BATCH, port=SESSIONS.port,
                                headers=headers)

    def test_log_in_once_and_out_through_the_installed_site(self):
        state = "/var/lib/kivcgijson/sess"
        for path in ("/etc/kivcgijson/sess/session.js", "/etc/kivcgijson/sess/login.js",
                     f"{state}/sessions/kv-admin", f"{state}/tokens/kv-admin"):
            self.assertIn(path, printed[SESSIONS.name])
        for account in ACCOUNTS:
            with self.subTest(account=account.name):
                response = self.login(account.name)
                self.assertEqual(response.status, 200, response)
                cookie = response.headers["set-cookie"].split(";", 1)[0]
                before = len(self.marks())
                response = self.api({"Cookie": cookie})
                self.assertEqual(response.status, 200, response)
                level, who = probe_level(response, self)
                uid = uids[account.name]
                self.assertEqual((level, who["uid"], who["euid"]), (account.level, uid, uid))
                self.assertTrue(all(line.endswith(f" uid={uid}")
                                    for line in self.marks()[before:]))
        for user, secret, status in (("kv-admin", "wrong", 401), ("root", None, 403),
                                     ("KV-ADMIN", None, 403)):
            with self.subTest(refused=user, status=status):
                response = self.login(user, secret)
                self.assertEqual(response.status, status, response)
                self.assertNotIn("set-cookie", response.headers)
        response = self.api({"Authorization": f"Bearer {TOKENS['kv-operator']}"})
        self.assertEqual(probe_level(response, self)[0], 3)
        self.assertEqual(self.api({}).status, 401)
        cookie = self.login("kv-viewer").headers["set-cookie"].split(";", 1)[0]
        response = self.system.http("/api/logout", b"{}", port=SESSIONS.port,
                                    headers={"Cookie": cookie})
        self.assertEqual(response.status, 200, response)
        self.assertEqual(self.api({"Cookie": cookie}).status, 401)
        # The session files are nginx's workers' alone.
        listing = self.system.run(["stat", "-c", "%U %a", f"{state}/sessions",
                                   f"{state}/sessions/kv-admin"]).stdout.decode().split("\n")
        self.assertEqual(listing[:2], ["www-data 700", "www-data 700"])


def main():
    container.skip_unless_runnable()
    for tool in ("nginx", "systemd-analyze"):
        if shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
            skip(f"{tool} is not installed here: install checks the rendered files with it")
    unittest.main()


if __name__ == "__main__":
    main()
