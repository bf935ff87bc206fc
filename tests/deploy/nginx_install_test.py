#!/usr/bin/env python3
"""`kivcgi-deploy install` of the nginx recipes into this machine's own root (--root /),
as root in a private mount namespace (deploylib) where /etc is an overlay, so that what
install writes there is gone with the namespace, and /run and /var/log are empty tmpfs.

- --init busybox: the rendered /etc/init.d/SITE, run as root in a PID namespace of its own,
  starts one supervised spawn-fcgi per account (nginx-fastcgi: the program; nginx-fcgiwrap:
  fcgiwrap), each under the limits with the fixed environment, served through a nginx
  like run mode's that includes the installed site; a killed process is started again;
  `stop` leaves no process in the namespace but its first. Once with the machine's /bin/sh
  (dash) and prlimit, once with BusyBox's ash as /bin/sh and no prlimit (ulimit then).
- --init systemd: the units and their links, checked on this machine (systemd-analyze
  verify with the machine's own unit path); an install with an account fewer removes that
  account's link.
- refusals (exit 2) before anything is written: root in the account list, a certificate
  nginx -t cannot load, an address this machine does not have, a wildcard address without
  --server-name, the default server that Debian's default site already is, --once.
- --sessions: the scripts beside the site, the state directory in /var/lib/kivcgijson/SITE
  (an overlay of /var/lib here) with its owners and modes, a login and tokens through the
  installed site, and an install with an account fewer that ends its sessions and tokens
  and keeps the others'; refused where nginx does not load njs.

The systemd units themselves are booted in tests/systemd/install_test.py."""

import collections
import contextlib
import os
import shutil
import subprocess
import sys
import time
import unittest

from kivtest import recipes
from kivtest.accounts import FIXTURE_ACCOUNTS, REFUSED_ACCOUNTS, pwd_uid
from kivtest.catalogue import LEVEL_TABLE, PROBE_BATCH, LevelRow, probe_level
from kivtest.checks import check_level_table
from kivtest.http import connect, http
from kivtest.namespace import DEPLOY_DIR, main, require_programs, skip
from kivtest.procs import free_port, process_status, read_limits
from kivtest.recipes import fixture_setup

require_programs("nginx", "spawn-fcgi", "setsid", "prlimit", "busybox", "systemd-analyze")
DEPLOY = os.path.join(DEPLOY_DIR, "kivcgi-deploy")
MEMORY_LIMIT = 192 * 1024 * 1024
# The first process of the PID namespace the init script runs in: it reaps whatever is
# handed to it, until it is killed.
REAPER = ("import os, time\n"
          "while True:\n"
          "    try:\n"
          "        os.wait()\n"
          "    except ChildProcessError:\n"
          "        time.sleep(0.1)\n")
scratch = fixture = marker = programs = None


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def setUpModule():
    global scratch, fixture, marker, programs
    scratch, fixture, marker = fixture_setup("nginx-install")
    # /etc as an overlay of itself: install writes there as on a real system, and the
    # machine's files stay as they were. The fixture's account files go over it again.
    for name in ("etc-upper", "etc-work"):
        os.mkdir(os.path.join(scratch, name), 0o755)
    try:
        mount("-t", "overlay", "kivtest", "-o", f"lowerdir=/etc,upperdir={scratch}/etc-upper,"
              f"workdir={scratch}/etc-work", "/etc")
    except subprocess.CalledProcessError:
        skip("no overlay file system can be mounted over /etc here")
    fixture.mount()
    for directory in ("/run", "/var/log"):
        mount("-t", "tmpfs", "-o", "mode=0755,size=16m", "kivtest", directory)
    # Debian's default site, as a fresh nginx package enables it (the one that ships).
    if not os.path.lexists("/etc/nginx/sites-enabled/default"):
        with open("/etc/nginx/sites-enabled/default", "w") as f:
            f.write("server {\n\tlisten 80 default_server;\n\tlisten [::]:80 default_server;"
                    "\n\troot /var/www/html;\n}\n")
    programs = {"nginx-fastcgi": recipes.program("KIVCGI_PROBE_FCGI"),
                "nginx-fcgiwrap": recipes.program("KIVCGI_PROBE_CGI")}
    fixture.write_accounts(os.path.join(scratch, "accounts"))
    names = [a.name for a in FIXTURE_ACCOUNTS] + list(REFUSED_ACCOUNTS) + ["KV-ADMIN"]
    htpasswd = fixture.write_htpasswd(os.path.join(scratch, "htpasswd"), names)
    os.chown(htpasswd, 0, fixture.gid("www-data"))
    os.chmod(htpasswd, 0o640)


def install(recipe, site, *args, accounts=None):
    """`kivcgi-deploy install RECIPE --site SITE` with the fixture; the CompletedProcess."""
    return subprocess.run(
        [sys.executable, DEPLOY, "install", recipe, "--site", site,
         "--accounts", accounts or os.path.join(scratch, "accounts"),
         "--program", programs[recipe], "--htpasswd", os.path.join(scratch, "htpasswd"),
         "--env", f"PROBE_MARKER_FILE={marker.path}", *args],
        capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Nginx:
    """nginx as run mode starts it (deploy/nginx-fastcgi/nginx.conf.in), with the installed
    site of SITE as its site; stopped by its PID."""

    def __init__(self, site, port, modules=""):
        self.dir = os.path.join(scratch, f"nginx-{site}")
        for name in ("conf", "log", "tmp"):
            os.makedirs(os.path.join(self.dir, name), exist_ok=True)
        with open(os.path.join(DEPLOY_DIR, "nginx-fastcgi", "nginx.conf.in")) as f:
            text = f.read()
        for field, value in (("SERVICE_USER", "www-data"), ("SERVICE_GROUP", "www-data"),
                             ("RUN_DIR", self.dir), ("MODULES", modules)):
            text = text.replace(f"@{field}@", value)
        with open(os.path.join(self.dir, "conf", "nginx.conf"), "w") as f:
            f.write(text)
        os.symlink(f"/etc/nginx/sites-enabled/{site}.conf",
                   os.path.join(self.dir, "conf", "site.conf"))
        os.chown(os.path.join(self.dir, "tmp"), pwd_uid("www-data"), -1)
        self.port = port
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.dir, "-c", os.path.join(self.dir, "conf", "nginx.conf"),
             "-g", "daemon off;"], stdin=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
        for _ in range(100):
            if self.process.poll() is not None:
                raise RuntimeError(f"nginx ended: {self.process.returncode}")
            try:
                connect(port, timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx does not listen")

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


class PidNamespace:
    """A PID namespace whose first process is REAPER; run() runs a command in it."""

    def __init__(self):
        self.unshare = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "--",
                                         sys.executable, "-c", REAPER],
                                        stdin=subprocess.DEVNULL)
        for _ in range(100):
            try:
                with open(f"/proc/{self.unshare.pid}/task/{self.unshare.pid}/children") as f:
                    found = f.read().split()
            except FileNotFoundError:
                found = []
            if found:
                self.first = int(found[0])
                self.namespace = os.readlink(f"/proc/{self.first}/ns/pid")
                return
            time.sleep(0.05)
        raise RuntimeError("unshare started no process")

    def run(self, *args):
        return subprocess.run(["nsenter", "-t", str(self.first), "-p", "--", *args],
                              capture_output=True, text=True, timeout=60,
                              env={"PATH": "/usr/bin:/bin"})

    def pids(self):
        """The host PIDs of every living process of the namespace but its first."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self.first:
                continue
            try:
                if os.readlink(f"/proc/{name}/ns/pid") != self.namespace:
                    continue
                with open(f"/proc/{name}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        found.append(int(name))
            except OSError:
                continue
        return sorted(found)

    def close(self):
        self.unshare.kill()  # --kill-child: the first process dies, and the namespace
        self.unshare.wait()
        for _ in range(100):
            if not os.path.exists(f"/proc/{self.first}") and not self.pids():
                return
            time.sleep(0.05)


def account_processes(namespace):
    """Account name -> host PID of the process behind each account's socket (the program,
    or fcgiwrap), among the namespace's processes."""
    names = {fixture.uid(a.name): a.name for a in FIXTURE_ACCOUNTS}
    found = {}
    for pid in namespace.pids():
        status = process_status(pid)
        uid = int(status.get("Uid", "0 0").split()[1])
        parent_uid = int(process_status(int(status.get("PPid", "0"))).get("Uid", "0 0")
                         .split()[1])
        if uid in names and parent_uid != uid:
            found.setdefault(names[uid], []).append(pid)
    return found


Case = collections.namedtuple("Case", "recipe site shell cpu_limit")
INIT_CASES = (
    Case("nginx-fastcgi", "kvdash", "dash and prlimit", 300),
    Case("nginx-fastcgi", "kvash", "BusyBox ash, no prlimit", 300),
    Case("nginx-fcgiwrap", "kvwrap", "BusyBox ash, no prlimit", 30),
)


class BusyboxInitTest(unittest.TestCase):
    def shell_mounts(self, case, cleanup):
        """For BusyBox's ash: busybox bound over /bin/sh, and prlimit hidden."""
        if case.shell.startswith("dash"):
            return
        noexec = os.path.join(scratch, "not-a-program")
        with open(noexec, "w"):
            pass
        os.chmod(noexec, 0o644)
        for source, target in ((shutil.which("busybox"), "/bin/sh"),
                               (noexec, "/usr/bin/prlimit")):
            mount("--bind", source, target)
            cleanup.callback(subprocess.run, ["umount", os.path.realpath(target)], check=True)
        shell = subprocess.run(["/bin/sh", "--help"], capture_output=True, text=True)
        self.assertIn("BusyBox", shell.stdout + shell.stderr)
        self.assertFalse(os.access("/usr/bin/prlimit", os.X_OK))

    def test_the_init_script_serves_each_account_and_stops_everything(self):
        for case in INIT_CASES:
            with self.subTest(recipe=case.recipe, shell=case.shell), \
                    contextlib.ExitStack() as cleanup:
                self.check_init_script(case, cleanup)

    def check_init_script(self, case, cleanup):
        port = free_port()
        done = install(case.recipe, case.site, "--init", "busybox", "--port", str(port))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            f"/etc/init.d/{case.site}", f"/etc/kivcgijson/{case.site}/empty",
            f"/etc/kivcgijson/{case.site}/installed",
            f"/etc/nginx/sites-available/{case.site}.conf",
            f"/etc/nginx/sites-enabled/{case.site}.conf"])
        script = f"/etc/init.d/{case.site}"
        self.assertEqual(os.stat(script).st_mode & 0o7777, 0o755)
        self.shell_mounts(case, cleanup)
        namespace = PidNamespace()
        cleanup.callback(namespace.close)
        nginx = Nginx(case.site, port)
        cleanup.callback(nginx.stop)

        done = namespace.run(script, "start")
        log = f"/var/log/kivcgijson-{case.site}.log"
        self.assertEqual(done.returncode, 0, done.stderr + done.stdout + read(log)[-2000:])
        status = namespace.run(script, "status")
        self.assertEqual(status.returncode, 0, status.stdout)
        self.assertEqual(len(status.stdout.splitlines()), len(FIXTURE_ACCOUNTS))
        rows = LEVEL_TABLE + (LevelRow("another name's case", "KV-ADMIN", None, (403,)),)
        check_level_table(self, port, fixture, marker, rows)

        processes = account_processes(namespace)
        self.assertEqual(sorted(processes), sorted(a.name for a in FIXTURE_ACCOUNTS))
        for name, pids in processes.items():
            self.assertEqual(len(pids), 1, (name, pids))
            limits = read_limits(pids[0])
            self.assertEqual((limits["Max address space"], limits["Max cpu time"],
                              limits["Max processes"], limits["Max core file size"],
                              limits["Max open files"]),
                             (str(MEMORY_LIMIT), str(case.cpu_limit), "64", "0", "1024"), name)
            with open(f"/proc/{pids[0]}/environ", "rb") as f:
                environ = sorted(e.decode() for e in f.read().split(b"\0") if e)
            self.assertEqual(environ, ["LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                       f"PROBE_MARKER_FILE={marker.path}"], name)

        # A process that ends is started again by its supervisor.
        old = processes["kv-operator"][0]
        os.kill(old, 9)
        for _ in range(100):
            new = account_processes(namespace).get("kv-operator", [old])[0]
            if new != old:
                break
            time.sleep(0.1)
        self.assertNotEqual(new, old)
        for _ in range(50):
            response = http(port, PROBE_BATCH, user="kv-operator")
            if response.status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(probe_level(response, self)[0], 3)

        done = namespace.run(script, "stop")
        self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
        self.assertEqual(namespace.pids(), [], "processes of the site outlived stop")
        self.assertEqual(namespace.run(script, "status").returncode, 3)
        self.assertEqual(os.listdir(f"/run/kivcgijson/{case.site}/device"), [])
        self.assertEqual(http(port, PROBE_BATCH, user="kv-viewer").status, 502)
        # The supervisors' log: the one process that was killed, nothing else ended.
        ended = [line for line in read(log).splitlines() if " ended " in line]
        self.assertEqual(len(ended), 1, read(log))
        self.assertIn("device as kv-operator ended (status 137); started again in 1 s",
                      ended[0])


class SystemdInstallTest(unittest.TestCase):
    def test_units_checked_here_and_an_account_dropped_later(self):
        done = install("nginx-fastcgi", "kvunits")
        self.assertEqual(done.returncode, 0, done.stderr)
        links = [f"/etc/systemd/system/sockets.target.wants/kvunits-device@{a.name}.socket"
                 for a in FIXTURE_ACCOUNTS]
        self.assertEqual(done.stdout.splitlines(), sorted(
            ["/etc/kivcgijson/kvunits/empty", "/etc/kivcgijson/kvunits/installed",
             "/etc/nginx/sites-available/kvunits.conf", "/etc/nginx/sites-enabled/kvunits.conf",
             "/etc/systemd/system/kvunits-device@.service",
             "/etc/systemd/system/kvunits-device@.socket"] + links))
        for link in links:
            self.assertEqual(os.readlink(link), "/etc/systemd/system/kvunits-device@.socket")
        with open("/etc/nginx/sites-available/kvunits.conf") as f:
            site = f.read()
        self.assertIn("listen 127.0.0.1:80;", site)
        self.assertIn("fastcgi_pass unix:/run/kivcgijson/kvunits/$kvunits_program/"
                      "$kvunits_account.sock;", site)
        # Without kv-norole: its link goes, and the site no longer routes it.
        fewer = fixture.write_accounts(os.path.join(scratch, "accounts-fewer"),
                                       [a.name for a in FIXTURE_ACCOUNTS if a.name != "kv-norole"])
        done = install("nginx-fastcgi", "kvunits", accounts=fewer)
        self.assertEqual(done.returncode, 0, done.stderr)
        dropped = "/etc/systemd/system/sockets.target.wants/kvunits-device@kv-norole.socket"
        self.assertIn(f"removed {dropped}", done.stdout.splitlines())
        self.assertFalse(os.path.lexists(dropped))
        with open("/etc/nginx/sites-available/kvunits.conf") as f:
            self.assertNotIn("kv-norole", f.read())
        # Another recipe under the same site name would replace these files: refused.
        with open("/etc/kivcgijson/kvunits/installed") as f:
            record = f.read()
        done = install("nginx-fcgiwrap", "kvunits")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("--site kvunits: it is an install of nginx-fastcgi", done.stderr)
        with open("/etc/kivcgijson/kvunits/installed") as f:
            self.assertEqual(f.read(), record)

    def test_idle_stop_puts_a_proxy_in_front_of_each_program(self):
        done = install("nginx-fastcgi", "kvidle", "--idle-stop", "60", "--port", "8091")
        self.assertEqual(done.returncode, 0, done.stderr)
        units = "/etc/systemd/system"
        # Only the account's socket is enabled; the program's own starts with the program.
        links = [f"{units}/sockets.target.wants/kvidle-device@{a.name}.socket"
                 for a in FIXTURE_ACCOUNTS]
        self.assertEqual(done.stdout.splitlines(), sorted(
            ["/etc/kivcgijson/kvidle/empty", "/etc/kivcgijson/kvidle/installed",
             "/etc/nginx/sites-available/kvidle.conf", "/etc/nginx/sites-enabled/kvidle.conf"]
            + [f"{units}/kvidle-device{part}@.{kind}" for part in ("", ".program")
               for kind in ("service", "socket")] + links))
        proxy = read(f"{units}/kvidle-device@.service").splitlines()
        for line in ("Requires=kvidle-device@%i.socket kvidle-device.program@%i.service",
                     "ExecStart=/lib/systemd/systemd-socket-proxyd --exit-idle-time=60 "
                     "/run/kivcgijson/kvidle/.idle/device/%i.sock", "User=%i",
                     "NoNewPrivileges=yes", "RestrictAddressFamilies=AF_UNIX"):
            self.assertIn(line, proxy)
        program = read(f"{units}/kvidle-device.program@.service").splitlines()
        for line in ("Requires=kvidle-device.program@%i.socket", "StopWhenUnneeded=yes",
                     "User=%i", "StandardInput=socket", "NoNewPrivileges=yes"):
            self.assertIn(line, program)
        own = read(f"{units}/kvidle-device.program@.socket").splitlines()
        for line in ("PartOf=kvidle-device@%i.socket",
                     "ListenStream=/run/kivcgijson/kvidle/.idle/device/%i.sock",
                     "SocketUser=%i", "SocketMode=0600"):
            self.assertIn(line, own)
        self.assertNotIn("[Install]", own)


class RefusalTest(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        junk = os.path.join(scratch, "junk.pem")
        with open(junk, "w") as f:
            f.write("not a certificate\n")
        root_list = fixture.write_accounts(os.path.join(scratch, "accounts-root"),
                                           ["kv-viewer", "root"])
        Row = collections.namedtuple("Row", "case args accounts message")
        rows = (
            Row("root in the account list", (), root_list, "'root' is root or a system account"),
            Row("a certificate nginx cannot load", ("--tls", f"{junk},{junk}"), None,
                "nginx -t refused the rendered site"),
            Row("an address this machine lacks", ("--listen", "192.0.2.7"), None,
                "Cannot assign requested address"),
            Row("a wildcard address without names", ("--listen", "0.0.0.0"), None,
                "--listen 0.0.0.0 needs --server-name"),
            Row("the same default server as Debian's default site",
                ("--listen", "0.0.0.0", "--server-name", "device.example"), None,
                "/etc/nginx/sites-enabled/default is the default server of 0.0.0.0:80 too"),
            Row("--once", ("--once",), None, "--once is for run mode only"),
            Row("--idle-stop with the init script", ("--init", "busybox", "--idle-stop", "9"),
                None, "--idle-stop needs --init systemd"),
            Row("--auth pam with a password file", ("--auth", "pam"), None,
                "--htpasswd goes with --auth htpasswd"),
        )
        for number, row in enumerate(rows):
            with self.subTest(case=row.case):
                site = f"refused{number}"
                done = install("nginx-fastcgi", site, *row.args, accounts=row.accounts)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(row.message, done.stderr)
                self.assertEqual(done.stdout, "")
                for path in (f"/etc/kivcgijson/{site}", f"/etc/nginx/sites-available/{site}.conf",
                             f"/etc/systemd/system/{site}-device@.socket"):
                    self.assertFalse(os.path.lexists(path), path)

    def test_run_mode_refuses_idle_stop(self):
        done = subprocess.run(
            [sys.executable, DEPLOY, "run", "nginx-fastcgi", "--run-dir",
             os.path.join(scratch, "idle-run"), "--accounts", os.path.join(scratch, "accounts"),
             "--program", programs["nginx-fastcgi"], "--htpasswd",
             os.path.join(scratch, "htpasswd"), "--idle-stop", "9"],
            capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("--idle-stop is for install mode with systemd", done.stderr)


class SessionInstallTest(unittest.TestCase):
    """--sessions installed: the scripts beside the site, the state directory in
    /var/lib/kivcgijson/SITE (an overlay of this machine's /var/lib here), a login and a
    token through the installed site, and an install with an account fewer that ends that
    account's sessions and tokens."""

    SITE = "kvsess"
    STATE = "/var/lib/kivcgijson/kvsess"

    @classmethod
    def setUpClass(cls):
        for name in ("var-lib-upper", "var-lib-work"):
            os.makedirs(os.path.join(scratch, name), 0o755, exist_ok=True)
        mount("-t", "overlay", "kivtest", "-o", f"lowerdir=/var/lib,upperdir={scratch}/"
              "var-lib-upper,workdir=" + os.path.join(scratch, "var-lib-work"), "/var/lib")

    def token(self, *args):
        return subprocess.run([sys.executable, DEPLOY, "token", *args, "--site", self.SITE],
                              capture_output=True, text=True, timeout=60)

    def test_install_log_in_and_drop_an_account(self):
        import grp
        import stat
        from kivtest.catalogue import PROBE_BATCH as BATCH
        port = free_port()
        done = install("nginx-fastcgi", self.SITE, "--sessions", "--init", "busybox",
                       "--port", str(port))
        self.assertEqual(done.returncode, 0, done.stderr)
        written = done.stdout.splitlines()
        for path in ("/etc/kivcgijson/kvsess/session.js", "/etc/kivcgijson/kvsess/login.js",
                     f"{self.STATE}/accounts", f"{self.STATE}/sessions/kv-viewer",
                     f"{self.STATE}/tokens/kv-viewer", f"{self.STATE}/failures"):
            self.assertIn(path, written)
        www = pwd_uid("www-data")
        for path, owner, group, mode in (
                (f"{self.STATE}/sessions", www, "www-data", 0o700),
                (f"{self.STATE}/sessions/kv-admin", www, "www-data", 0o700),
                (f"{self.STATE}/failures", www, "www-data", 0o700),
                (f"{self.STATE}/tokens", 0, "www-data", 0o750),
                (f"{self.STATE}/tokens/kv-admin", 0, "www-data", 0o750)):
            st = os.stat(path)
            self.assertEqual((st.st_uid, grp.getgrgid(st.st_gid).gr_name,
                              stat.S_IMODE(st.st_mode)), (owner, group, mode), path)
        with open("/etc/nginx/sites-available/kvsess.conf") as f:
            site = f.read()
        self.assertIn("js_import kvsess_session from /etc/kivcgijson/kvsess/session.js;", site)
        self.assertIn("location = /api/login {", site)
        with open("/etc/kivcgijson/kvsess/session.js") as f:
            self.assertIn(f"const SESSIONS = '{self.STATE}/sessions';", f.read())

        namespace = PidNamespace()
        self.addCleanup(namespace.close)
        script = f"/etc/init.d/{self.SITE}"
        done = namespace.run(script, "start")
        self.assertEqual(done.returncode, 0, done.stderr + done.stdout)
        self.addCleanup(namespace.run, script, "stop")
        nginx = Nginx(self.SITE, port, "load_module /usr/lib/nginx/modules/"
                      "ngx_http_js_module.so;")
        self.addCleanup(nginx.stop)

        def login(user):
            response = http(port, b"{}", path="/api/login", user=user)
            self.assertEqual(response.status, 200, response)
            return response.header("Set-Cookie").split(";", 1)[0]

        def level(headers):
            response = http(port, BATCH, headers=headers)
            return probe_level(response, self)[0] if response.status == 200 else response.status

        viewer, norole = login("kv-viewer"), login("kv-norole")
        made = self.token("make", "kv-norole")
        self.assertEqual(made.returncode, 0, made.stderr)
        kept = self.token("make", "kv-admin").stdout.strip()
        self.assertEqual(level({"Cookie": viewer}), 2)
        self.assertEqual(level({"Cookie": norole}), 0)
        self.assertEqual(level({"Authorization": f"Bearer {made.stdout.strip()}"}), 0)
        self.assertEqual(level({"Authorization": f"Bearer {kept}"}), 4)
        self.assertEqual(level({}), 401)

        fewer = fixture.write_accounts(os.path.join(scratch, "accounts-sessions"),
                                       [a.name for a in FIXTURE_ACCOUNTS if a.name != "kv-norole"])
        done = install("nginx-fastcgi", self.SITE, "--sessions", "--init", "busybox",
                       "--port", str(port), accounts=fewer)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 sessions of kv-norole ended: the account is no longer listed",
                      done.stderr)
        self.assertIn("1 tokens of kv-norole ended: the account is no longer listed",
                      done.stderr)
        self.assertFalse(os.path.exists(f"{self.STATE}/sessions/kv-norole"))
        # Before nginx reads the new site, the files are gone already; the other accounts'
        # sessions and tokens survive the install.
        self.assertEqual(level({"Cookie": norole}), 401)
        self.assertEqual(level({"Authorization": f"Bearer {made.stdout.strip()}"}), 401)
        self.assertEqual(level({"Cookie": viewer}), 2)
        self.assertEqual(level({"Authorization": f"Bearer {kept}"}), 4)
        self.assertEqual(self.token("make", "kv-norole").returncode, 2)

    def test_refused_where_nginx_does_not_load_njs(self):
        enabled = "/etc/nginx/modules-enabled"
        hidden = [name for name in os.listdir(enabled) if "js" in name]
        self.assertTrue(hidden, "libnginx-mod-http-js is not enabled here")
        for name in hidden:  # within /etc, the overlay of this test's namespace
            os.rename(os.path.join(enabled, name), f"/etc/nginx/{name}.hidden")
            self.addCleanup(os.rename, f"/etc/nginx/{name}.hidden", os.path.join(enabled, name))
        done = install("nginx-fastcgi", "kvnojs", "--sessions")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("does not load njs", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertFalse(os.path.lexists("/etc/nginx/sites-available/kvnojs.conf"))


if __name__ == "__main__":
    main()
