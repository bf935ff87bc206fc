#!/usr/bin/env python3
"""The promises every recipe keeps: one table, every row against every recipe, through the
real server, as root in a private mount namespace with the fixture accounts.

    promises_test.py SETUP [unittest arguments]

SETUP is one of SETUPS below (CTest runs each as deploy.promises.SETUP). A new recipe joins
by adding its setup there: the recipe, the probe program it serves, how its users log in.

The rows:
  identity      every listed account at its own level and uid; wrong passwords, no login,
                root and system accounts refused; names that differ from a listed one only
                in case, white space, a Unicode look-alike or an encoding never reach it; an
                account list naming root, a system account, nobody, the server's user, an
                unknown or malformed name or a name twice is refused
  passwords     every entry format of a password file: refused at start, naming its line,
                or verified (the password logs in, the stored hash sent as a password does
                not)
  guard         a program or password file that a served account or the server's own user
                owns or can write (owner, mode, group, ACL, a directory above it; a sticky
                directory only for the owner of the entry) is refused before anything starts
  environment   nothing of the starter's environment reaches a program, nor any credential
                of the request (Authorization, Proxy-Authorization, Cookie) or Proxy
  cross-site    what a page of another site can send is refused; a foreign Host too
  body limits   at the limit answered, above it 413 before the program runs, chunked too
  --once        one request, its reply printed, the exit status saying whether it was right
  stopping      ^C on a terminal, its hangup, SIGTERM, or the server's own death: nothing
                of the recipe or of a served account is left running
and the faults:
  a cut reply   a program killed while it writes a large reply: never a whole-looking
                short reply through a FastCGI setup; through a CGI setup an answer, and the
                next request served (what each server passes on is printed)
  server death  the server's main process killed: the port is free, the recipe starts
                again on it; a start on a port another program holds fails before anything
                is printed as served
  memory        after a bare 500 at the memory limit a FastCGI process is back within
                16 MiB of its idle size
  slow clients  2000 clients sending a byte a second are closed by the header deadline;
                4200 from one address leave another address served (where the server can)
  no body       100 connections that announce a body and send none leave the account
                served

and, for the setups whose recipe offers --sessions (log in once; CTest label session):
  identity      by a session or a token, each listed account at its level and uid; every
                other login (wrong password, none, root, a system account, a look-alike)
                gets no session; the API takes no password; a session or token of one
                account never reaches another
  refused       forged, altered, logged-out, expired (idle, absolute), revoked, another
                site's: refused before any handler runs; a changed or removed password
                ends the account's sessions
  lockout       after the configured failures the account's next login gets 429 with
                Retry-After, also when attempts come at the same time, and its session and
                token still work; an address that logs in too often waits (429)
  cross-site    the cookie: HttpOnly, SameSite=Strict, Secure and __Host- under TLS; what a
                page of another site can send is refused with the cookie too; no CORS grant
  environment   neither the cookie nor the token reaches the program
  replies       the same bytes as through Basic auth
  --once        logs in first
"""

import collections
import json
import os
import pty
import signal
import socket
import subprocess
import sys
import time
import unittest

from kivtest import reachable
from kivtest.accounts import FIXTURE_ACCOUNTS, PRIMARY_GROUP, crypt, password
from kivtest.catalogue import PROBE_BATCH, api_request, probe_level
from kivtest.checks import (check_body_limit, check_cross_site_refused,
                            check_foreign_host_refused, check_level_table, program_environment)
from kivtest.http import ConnectionClosed, http
from kivtest.namespace import DEPLOY_DIR, main, require, require_programs
from kivtest.procs import alive, all_pids, cmdline, descendants, proc_stat, process_status
from kivtest.recipes import (Marker, Recipe, fixture_setup, make_token, program,
                             session_cookie, stop_recipe, token_command)

# How a setup's users log in: "htpasswd" (a password file readable by the group given), "pam"
# (the OS passwords), or None (no login: every request runs as the service user).
Setup = collections.namedtuple(
    "Setup", "recipe program args login htpasswd_group api service_user tools")

SETUPS = {
    "nginx-fastcgi": Setup("nginx-fastcgi", "KIVCGI_PROBE_FCGI", (), "htpasswd", "www-data",
                           "/api/device", "www-data", ("nginx", "spawn-fcgi")),
    "nginx-fcgiwrap": Setup("nginx-fcgiwrap", "KIVCGI_PROBE_CGI", (), "htpasswd", "www-data",
                            "/api/device", "www-data", ("nginx", "spawn-fcgi", "fcgiwrap")),
    "apache-itk-pam": Setup("apache-itk", "KIVCGI_PROBE_CGI", ("--auth", "pam"), "pam", None,
                            "/api/device", "nobody", ("apache2",)),
    "apache-itk-htpasswd": Setup("apache-itk", "KIVCGI_PROBE_CGI", ("--auth", "htpasswd"),
                                 "htpasswd", PRIMARY_GROUP, "/api/device", "nobody",
                                 ("apache2",)),
    "lighttpd-sudo-cgi": Setup("lighttpd-sudo", "KIVCGI_PROBE_CGI", ("--bind-sudoers",),
                               "htpasswd", "www-data", "/api/device", "www-data",
                               ("lighttpd", "sudo")),
    "lighttpd-sudo-fastcgi": Setup("lighttpd-sudo", "KIVCGI_PROBE_FCGI", ("--fastcgi",),
                                   "htpasswd", "www-data", "/api/device", "www-data",
                                   ("lighttpd", "spawn-fcgi")),
    "busybox-sudo": Setup("busybox-sudo", "KIVCGI_PROBE_CGI", ("--bind-sudoers",), "htpasswd",
                          "www-data", "/cgi-bin/device", "www-data", ("busybox", "sudo")),
    "example": Setup("example", "KIVCGI_PROBE_CGI", (), None, None, "/api/device", "nobody",
                     ("lighttpd",)),
}

# Names a client may send that are not "kv-admin" but look like it. Each has an entry of its
# own in the password file, or an OS account of its own where the OS passwords are checked
# (password "pw-" + the name), and is also tried with kv-admin's password: neither may
# ever run anything.
LOOK_ALIKES = (
    ("upper case", "KV-ADMIN"),
    ("mixed case", "Kv-Admin"),
    ("a trailing blank", "kv-admin "),
    ("a leading blank", " kv-admin"),
    ("a trailing tab", "kv-admin\t"),
    ("a Unicode hyphen (U+2010)", "kv\u2010admin"),
    ("a Cyrillic a (U+0430)", "kv-\u0430dmin"),
    ("full-width letters", "\uff4b\uff56-admin"),
    ("percent-encoded", "kv%2Dadmin"),
    ("a trailing NUL", "kv-admin\x00"),
    ("a trailing newline", "kv-admin\n"),
)

# A password entry of kv-viewer in each format: (name, how to make it from the password).
def _tool_hash(*argv):
    return lambda secret: subprocess.run(list(argv) + [secret], capture_output=True, text=True,
                                         check=True).stdout.strip().split(":", 1)[-1]


def gensalt(prefix):
    """A fresh setting of the crypt(3) method PREFIX, from libcrypt itself."""
    import ctypes
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt_gensalt.restype = ctypes.c_char_p
    libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p,
                                       ctypes.c_int]
    return libcrypt.crypt_gensalt(prefix.encode(), 0, None, 0).decode()


FORMATS = (
    ("bcrypt (htpasswd -B)", _tool_hash("htpasswd", "-nbB", "u")),
    ("Apache MD5 (htpasswd -m)", _tool_hash("htpasswd", "-nbm", "u")),
    ("unsalted SHA-1 (htpasswd -s)", _tool_hash("htpasswd", "-nbs", "u")),
    ("DES crypt (htpasswd -d)", _tool_hash("htpasswd", "-nbd", "u")),
    ("MD5-crypt (openssl passwd -1)", _tool_hash("openssl", "passwd", "-1")),
    ("SHA-256-crypt (openssl passwd -5)", _tool_hash("openssl", "passwd", "-5")),
    ("SHA-512-crypt (openssl passwd -6)", _tool_hash("openssl", "passwd", "-6")),
    ("yescrypt (Debian's default for OS accounts)", lambda secret: crypt(secret, gensalt("$y$"))),
    ("the password in the clear", lambda secret: secret),
)

# The setup named first on the command line; the test's re-run inside its namespace finds
# it in the environment.
if len(sys.argv) > 1 and sys.argv[1] in SETUPS:
    os.environ["KIVCGI_PROMISES_SETUP"] = sys.argv.pop(1)
NAME = os.environ.get("KIVCGI_PROMISES_SETUP")
require(NAME in SETUPS, f"the first argument names a setup: {', '.join(SETUPS)}")
SETUP = SETUPS[NAME]
require_programs("curl", "prlimit", *SETUP.tools)
env = None  # the module's shared state, made in setUpModule


def only_where(condition):
    """A row of the table that applies only where CONDITION holds for the setup (a setup
    without login has no password file and no account list): elsewhere it is not a test."""
    return lambda row: row if condition else None


LOGIN = SETUP.login is not None


class Env:
    """The fixture and the setup's main deployment, started once for the module."""

    def __init__(self):
        self.scratch, self.fixture, self.marker = fixture_setup(f"promises-{NAME}")
        if SETUP.login == "pam":
            from kivtest.accounts import mount_pam_services
            mount_pam_services(self.scratch)
        self.program = program(SETUP.program)
        self.count = 0

    def path(self, name):
        return os.path.join(self.scratch, name)

    def htpasswd(self, name, entries=None, group=None):
        """A password file of the fixture accounts, root and daemon (and ENTRIES: name ->
        hash field), readable by the setup's group."""
        path = self.path(name)
        self.fixture.write_htpasswd(path)
        if entries:
            with open(path, "a") as f:
                for user, field in entries.items():
                    f.write(f"{user}:{field}\n")
        os.chown(path, 0, self.fixture.gid(group or SETUP.htpasswd_group))
        os.chmod(path, 0o640)
        return path

    def recipe(self, tag=None, args=(), program_path=None, htpasswd=None, accounts=None,
               starter_env=None):
        """A Recipe of the setup, not started: its own run directory, account list and
        marker file (self.last_marker)."""
        self.count += 1
        tag = tag or f"run{self.count}"
        marker = Marker(self.scratch, f"{tag}.marker")
        self.last_marker = marker
        options = list(SETUP.args) + list(args) + ["--env", f"PROBE_MARKER_FILE={marker.path}"]
        if SETUP.login == "htpasswd":
            options += ["--htpasswd", htpasswd or self.htpasswd(f"{tag}.htpasswd")]
        run_dir = self.path(tag)
        program_path = program_path or self.program
        if SETUP.login is None:
            recipe = Recipe(SETUP.recipe, run_dir, "-", program_path, options)
            recipe.script = os.path.join(DEPLOY_DIR, "kivcgi-deploy")
            recipe.command = [recipe.script, "run", SETUP.recipe, "--run-dir", run_dir,
                              "--program", f"device={program_path}"] + options
        else:
            accounts = self.fixture.write_accounts(self.path(f"{tag}.accounts"), accounts)
            recipe = Recipe(SETUP.recipe, run_dir, accounts, program_path, options)
        recipe.marker = marker
        recipe.starter_env = starter_env
        return recipe

    def start(self, recipe):
        if recipe.starter_env is None:
            return recipe.start()
        saved = dict(os.environ)
        os.environ.update(recipe.starter_env)
        try:
            return recipe.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def refused(self, recipe):
        """Runs RECIPE expecting a refusal: (exit status, standard error)."""
        done = subprocess.run(recipe.command, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        server_env = os.path.join(recipe.run_dir, "server.env")
        return done.returncode, done.stderr, os.path.exists(server_env)


def setUpModule():
    global env, main_recipe
    env = Env()
    # Every look-alike that a password file or an account database can hold has a password
    # of its own there: the one it is tried with first.
    possible = [name for _, name in LOOK_ALIKES if not set(name) & {":", "\n", "\x00"}]
    htpasswd = None
    if SETUP.login == "htpasswd":
        htpasswd = env.htpasswd("main.htpasswd", {
            name: crypt(password(name), "$6$lookalike$") for name in possible})
    elif SETUP.login == "pam":
        for name in possible:
            env.fixture.add_account(name, password(name))
    main_recipe = env.start(env.recipe("main", htpasswd=htpasswd))
    unittest.addModuleCleanup(stop_recipe, main_recipe)


def served_uids():
    return {env.fixture.uid(a.name) for a in FIXTURE_ACCOUNTS}


def snapshot(recipe, pid):
    """PID -> start time of the recipe's processes below PID (its script), and the mount
    namespaces they are in (recipe.namespaces), for processes_left()."""
    before = descendants(pid)
    spaces = set()
    for process in before:
        try:
            spaces.add(os.readlink(f"/proc/{process}/ns/mnt"))
        except OSError:
            pass
    recipe.namespaces = spaces
    return before


def processes_left(recipe, before):
    """What is still alive of BEFORE (pid -> start time), any process of a served account
    in this test's mount namespace or one of the recipe's (recipe.namespaces; other tests on
    the machine have the same fixture uids) that is not the module's main deployment's, and
    any process whose command line names the run directory."""
    left = {pid for pid, start in before.items() if alive(pid, start)}
    others = set(descendants(main_recipe.process.pid)) if main_recipe.process else set()
    ours = {os.readlink("/proc/self/ns/mnt")} | set(getattr(recipe, "namespaces", ()))
    for pid in set(all_pids()) - others:
        status = process_status(pid)
        try:
            mine = os.readlink(f"/proc/{pid}/ns/mnt") in ours
        except OSError:
            mine = False
        if mine and "Uid" in status and int(status["Uid"].split()[1]) in served_uids():
            left.add(pid)
        elif pid != os.getpid() and recipe.run_dir in cmdline(pid):
            left.add(pid)
    return {pid: cmdline(pid) for pid in left if proc_stat(pid) is not None
            and proc_stat(pid)["state"] != "Z"}


class IdentityTest(unittest.TestCase):
    @only_where(LOGIN)
    def test_every_listed_account_at_its_level_and_every_other_login_refused(self):
        check_level_table(self, main_recipe.port, env.fixture, main_recipe.marker,
                          path=SETUP.api)

    @only_where(LOGIN)
    def test_names_that_only_look_like_a_listed_one_never_reach_it(self):
        for what, name in LOOK_ALIKES:
            for secret in (password(name), password("kv-admin")):
                with self.subTest(name=what, password=secret):
                    before = main_recipe.marker.count()
                    response = http(main_recipe.port, PROBE_BATCH, path=SETUP.api, user=name,
                                    secret=secret)
                    self.assertIn(response.status, (400, 401, 403), response)
                    self.assertEqual(main_recipe.marker.count(), before, "a handler ran")

    @only_where(LOGIN)
    def test_an_account_list_naming_what_is_never_served_is_refused(self):
        cases = (
            ("root", ["root"], "root or a system account"),
            ("a system account", ["daemon"], "root or a system account"),
            ("nobody", ["nobody"], "root or a system account"),
            ("the server's own user", [SETUP.service_user], SETUP.service_user),
            ("an unknown account", ["kv-nosuch"], "does not exist"),
            ("a name in upper case", ["KV-ADMIN"], "not a login name"),
            ("a name with a trailing blank", ["kv-admin "], "not a login name"),
            ("an account listed twice", ["kv-admin", "kv-viewer", "kv-admin"],
             "listed twice"),
        )
        for what, names, message in cases:
            with self.subTest(account_list=what):
                status, stderr, started = env.refused(env.recipe(accounts=names))
                self.assertEqual(status, 2, stderr)
                self.assertIn(message, stderr)
                self.assertIn(".accounts line", stderr)
                self.assertFalse(started)

    @only_where(not LOGIN)
    def test_without_login(self):
        """A setup without login runs every request as its service user, at level 0,
        whatever credentials the client sends."""
        import pwd
        uid = pwd.getpwnam(SETUP.service_user).pw_uid
        for user in (None, "kv-admin"):
            with self.subTest(user=user):
                response = http(main_recipe.port, PROBE_BATCH, path=SETUP.api, user=user)
                self.assertEqual(response.status, 200, response)
                level, who = probe_level(response, self)
                self.assertEqual((level, who["euid"]), (0, uid))


class PasswordFileTest(unittest.TestCase):
    """The rows of the password file (only where there is one)."""
    @only_where(SETUP.login == "htpasswd")
    def test_every_entry_format_is_refused_or_really_verified(self):
        verified = []
        for what, make in FORMATS:
            with self.subTest(format=what):
                field = make(password("kv-viewer"))
                self.assertFalse(field.startswith("*"), f"no {what} entry made: {field}")
                path = env.path(f"format-{len(verified)}.htpasswd")
                with open(path, "w") as f:
                    f.write(f"kv-viewer:{field}\n")
                os.chown(path, 0, env.fixture.gid(SETUP.htpasswd_group))
                os.chmod(path, 0o640)
                recipe = env.recipe(htpasswd=path, accounts=["kv-viewer"])
                status, stderr, started = env.refused(recipe) if what.endswith("clear") \
                    else (None, "", None)
                if status is None:
                    try:
                        env.start(recipe)
                    except RuntimeError as error:
                        status, stderr = 2, str(error)
                if status is not None:
                    self.assertIn(f"{path} line 1 (kv-viewer)", stderr)
                    self.assertNotIn("Traceback", stderr)
                    verified.append((what, "refused at start"))
                    continue
                try:
                    right = http(recipe.port, PROBE_BATCH, path=SETUP.api, user="kv-viewer")
                    self.assertEqual(right.status, 200, right)
                    self.assertEqual(probe_level(right, self)[1]["user"], "kv-viewer")
                    stored = http(recipe.port, PROBE_BATCH, path=SETUP.api, user="kv-viewer",
                                  secret=field)
                    self.assertEqual(stored.status, 401, "the stored hash logged in")
                    verified.append((what, "verified"))
                finally:
                    stop_recipe(recipe)
        print(f"{NAME} password formats: {verified}", file=sys.stderr)


class GuardTest(unittest.TestCase):
    """Paths a served account or the server's own user could change are refused."""

    # The account the rows give a power to: a served one, or the service user where there
    # is no login.
    account = "kv-viewer" if SETUP.login else SETUP.service_user

    def place(self, tag, mode=0o755, owner="root", group=None, acl=None, levels=1):
        """A program copy below SCRATCH/guard-TAG, LEVELS directories deep, the top one with
        MODE, GROUP and ACL; the program owned by OWNER."""
        import grp
        import pwd
        top = env.path(f"guard-{tag}")
        directory = os.path.join(top, *["d"] * (levels - 1))
        os.makedirs(directory)
        copy = reachable.copy_program(os.environ[SETUP.program], directory)
        os.chmod(top, mode)
        if group is not None:
            os.chown(top, 0, grp.getgrnam(group).gr_gid)
        if acl is not None:
            subprocess.run(["setfacl", "-m", acl, top], check=True)
        os.chown(copy, pwd.getpwnam(owner).pw_uid, -1)
        return copy

    def test_a_program_that_could_be_replaced_is_refused(self):
        import grp
        import pwd
        account = self.account
        group = grp.getgrgid(pwd.getpwnam(account).pw_gid).gr_name
        cases = (
            ("owned by the account, mode 0555", dict(owner=account), f"owned by {account}"),
            ("owned by the server's own user", dict(owner=SETUP.service_user),
             f"owned by {SETUP.service_user}"),
            ("in a directory the account's group may write", dict(mode=0o775, group=group),
             f"writable by {account}"),
            ("in a directory an ACL lets the account write", dict(acl=f"u:{account}:rwx"),
             f"writable by {account}"),
            ("in a world-writable directory", dict(mode=0o777), "is writable by"),
            ("three levels below a world-writable directory", dict(mode=0o777, levels=3),
             "is writable by"),
            ("in a sticky directory, owned by the account", dict(mode=0o1777, owner=account),
             f"owned by {account}"),
        )
        for number, (what, where, message) in enumerate(cases):
            with self.subTest(program=what):
                path = self.place(f"program{number}", **where)
                status, stderr, started = env.refused(env.recipe(program_path=path))
                self.assertEqual(status, 2, stderr)
                self.assertIn(message, stderr)
                self.assertIn("--program", stderr)
                self.assertFalse(started)
                self.assertNotIn("Traceback", stderr)

    def test_a_sticky_directory_counts_only_for_the_owner_of_the_entry(self):
        path = self.place("sticky-root-owned", mode=0o1777)
        recipe = env.start(env.recipe(program_path=path))
        try:
            user = None if SETUP.login is None else "kv-viewer"
            response = http(recipe.port, PROBE_BATCH, path=SETUP.api, user=user)
            self.assertEqual(response.status, 200, response)
        finally:
            stop_recipe(recipe)

    @only_where(SETUP.login == "htpasswd")
    def test_a_password_file_that_could_be_changed_is_refused(self):
        for what, mode, owner in (("writable by everyone", 0o666, "root"),
                                  ("owned by a served account", 0o640, "kv-viewer"),
                                  ("owned by the server's own user", 0o640,
                                   SETUP.service_user)):
            with self.subTest(password_file=what):
                path = env.htpasswd(f"guard-{mode:o}-{owner}.htpasswd")
                import pwd
                os.chown(path, pwd.getpwnam(owner).pw_uid, -1)
                os.chmod(path, mode)
                status, stderr, started = env.refused(env.recipe(htpasswd=path))
                self.assertEqual(status, 2, stderr)
                self.assertIn("--htpasswd", stderr)
                self.assertFalse(started)


class EnvironmentTest(unittest.TestCase):
    def test_a_program_sees_nothing_of_the_starter_and_no_credential(self):
        recipe = env.start(env.recipe("environment", starter_env={
            "KIVCGI_STARTER_SECRET": "starter-secret", "PATH": "/starter/bin:/usr/bin:/bin",
            "LD_LIBRARY_PATH": "/starter/lib"}))
        try:
            user = None if SETUP.login is None else "kv-viewer"
            seen = program_environment(recipe.port, user, path=SETUP.api, headers={
                "Proxy-Authorization": "Basic cHJveHk6cHJveHktc2VjcmV0",
                "Cookie": "session=cookie-secret", "Proxy": "http://proxy.example:3128",
                "X-Forwarded-For": "192.0.2.7"})
            for name in ("HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_COOKIE",
                         "HTTP_PROXY", "KIVCGI_STARTER_SECRET", "LD_LIBRARY_PATH"):
                self.assertNotIn(name, seen)
            for name, value in seen.items():
                for secret in ("starter-secret", "/starter/", "cookie-secret",
                               "cHJveHk6cHJveHktc2VjcmV0", password("kv-viewer")):
                    self.assertNotIn(secret, value, name)
            self.assertIn(seen.get("PATH", "/usr/bin:/bin"), ("/usr/bin:/bin",))
            # A client cannot name its own address.
            self.assertEqual(seen.get("REMOTE_ADDR"), "127.0.0.1")
            if SETUP.login is not None:
                self.assertEqual(seen.get("REMOTE_USER"), "kv-viewer")
            for pid in self.program_processes(recipe):
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().decode(errors="replace")
                self.assertNotIn("starter-secret", environ, cmdline(pid))
                self.assertNotIn("/starter/", environ, cmdline(pid))
        finally:
            stop_recipe(recipe)

    @only_where(SETUP.recipe in ("nginx-fastcgi", "nginx-fcgiwrap"))
    def test_behind_a_trusted_proxy_the_client_is_the_address_it_names(self):
        """--trusted-proxy: the client address of a request from the balancer is the last
        one of X-Forwarded-For that is not the balancer's; for the per-address limits too."""
        recipe = env.start(env.recipe("proxied", args=["--trusted-proxy", "127.0.0.1/32"]))
        try:
            seen = program_environment(recipe.port, "kv-viewer", path=SETUP.api, headers={
                "X-Forwarded-For": "198.51.100.9, 192.0.2.7"})
            self.assertEqual(seen.get("REMOTE_ADDR"), "192.0.2.7")
            # nginx logs a request once it has ended, which may be after its reply arrived.
            log = os.path.join(recipe.run_dir, "log", "access.log")
            deadline = time.monotonic() + 10
            while True:
                with open(log) as f:
                    lines = f.read().splitlines()
                named = [line for line in lines if "/api/" in line and "192.0.2.7" in line]
                if named or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertTrue(named and named[0].startswith("192.0.2.7 "), lines)
        finally:
            stop_recipe(recipe)
        for value in ("0.0.0.0/0", "10.0.0.1/8", "proxy.example"):
            with self.subTest(value=value):
                status, err, started = env.refused(env.recipe(args=["--trusted-proxy", value]))
                self.assertEqual((status, started), (2, False), err)
                self.assertIn(f"--trusted-proxy {value!r}", err)

    @staticmethod
    def program_processes(recipe):
        return [pid for pid in descendants(recipe.process.pid)
                if os.path.basename(cmdline(pid).split(" ")[0]) == os.path.basename(env.program)]


class CrossSiteTest(unittest.TestCase):
    def test_what_a_page_of_another_site_can_send_is_refused(self):
        user = None if SETUP.login is None else "kv-admin"
        check_cross_site_refused(self, main_recipe.port, main_recipe.marker, user=user,
                                 path=SETUP.api)

    def test_a_foreign_host_is_refused(self):
        user = None if SETUP.login is None else "kv-admin"
        check_foreign_host_refused(self, main_recipe.port, main_recipe.marker, user=user,
                                   path=SETUP.api)


class BodyLimitTest(unittest.TestCase):
    def test_the_body_limit(self):
        user = None if SETUP.login is None else "kv-admin"
        # BusyBox answers a Content-Length of 2 GiB or more with 400 itself.
        huge = (400, 413) if SETUP.recipe == "busybox-sudo" else (413,)
        check_body_limit(self, main_recipe.port, main_recipe.run_dir, user=user,
                         path=SETUP.api, huge=huge)

    def test_a_chunked_body_is_answered_with_its_length_or_refused(self):
        user = None if SETUP.login is None else "kv-admin"
        small = api_request("whoami").encode()
        before = main_recipe.marker.count()
        response = http(main_recipe.port, small, path=SETUP.api, user=user, chunked=True)
        self.assertIn(response.status, (200, 411), response)
        if response.status == 200:
            self.assertIn(b'"whoami", "data"', response.body)
        large = b"[" + b"1," * (1 << 20) + b"1]"
        before = main_recipe.marker.count()
        response = http(main_recipe.port, large, path=SETUP.api, user=user, chunked=True,
                        timeout=60)
        self.assertIn(response.status, (411, 413), response)
        self.assertEqual(main_recipe.marker.count(), before, "a handler ran")


class OnceTest(unittest.TestCase):
    def test_once_answers_one_request_and_stops(self):
        """--once: the version list with the login of ONCE_AUTH (exit 0), a wrong password
        exit 1, no login the server's challenge (exit 0); nothing left running."""
        logins = ((f"kv-viewer:{password('kv-viewer')}", 0, '"method": "getSupportedVersions",'
                   ' "data": {"apiVersions": ["1.0"]}'),)
        if SETUP.login is not None:
            logins += (("kv-viewer:wrong", 1, "HTTP/1.1 401"),
                       (None, 0, "HTTP/1.1 401 Unauthorized"))
        for login, code, text in logins:
            with self.subTest(login=login):
                recipe = env.recipe(accounts=["kv-viewer"])
                environment = {k: v for k, v in os.environ.items() if k != "ONCE_AUTH"}
                if login:
                    environment["ONCE_AUTH"] = login
                done = subprocess.run(recipe.command + ["--once"], capture_output=True,
                                      text=True, timeout=60, env=environment)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(text, done.stdout)
                if login is None:
                    self.assertIn("WWW-Authenticate: Basic", done.stdout)
                self.assertEqual(processes_left(recipe, {}), {})


class StoppingTest(unittest.TestCase):
    """However the recipe is stopped, nothing of it is left."""

    def start_on_a_terminal(self):
        recipe = env.recipe()
        pid, fd = pty.fork()
        if pid == 0:  # the child: the run script in the foreground of a new terminal
            os.execv(recipe.command[0], recipe.command)
        server_env = os.path.join(recipe.run_dir, "server.env")
        deadline = time.monotonic() + 60
        while not os.path.exists(server_env) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(server_env), "the recipe did not start")
        time.sleep(0.5)
        return recipe, pid, fd, snapshot(recipe, pid)

    def wait(self, pid, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        self.fail("the run script did not end")

    def check_nothing_left(self, recipe, before):
        self.assertGreater(len(before), 1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and processes_left(recipe, before):
            time.sleep(0.1)
        left = processes_left(recipe, before)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, {})

    def test_ctrl_c_on_the_terminal(self):
        recipe, pid, fd, before = self.start_on_a_terminal()
        os.write(fd, b"\x03")
        self.assertEqual(self.wait(pid), 0)
        os.close(fd)
        self.check_nothing_left(recipe, before)

    def test_the_terminal_hangs_up(self):
        recipe, pid, fd, before = self.start_on_a_terminal()
        os.close(fd)
        self.wait(pid)
        self.check_nothing_left(recipe, before)

    def test_sigterm_and_sigkill_of_the_script(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                recipe = env.start(env.recipe())
                before = snapshot(recipe, recipe.process.pid)
                recipe.process.send_signal(sig)
                recipe.process.wait(timeout=30)
                self.check_nothing_left(recipe, before)
                recipe.process = None

    def test_the_servers_own_death_ends_the_recipe(self):
        recipe = env.start(env.recipe())
        before = snapshot(recipe, recipe.process.pid)
        server = int(recipe.env["SERVER_PID"])
        self.assertIn(server, before)
        os.kill(server, signal.SIGKILL)
        self.assertEqual(recipe.process.wait(timeout=30), 1)
        self.check_nothing_left(recipe, before)
        recipe.process = None


# ---- faults: a program, a server or a client that misbehaves -------------------------------

FASTCGI = SETUP.program == "KIVCGI_PROBE_FCGI"
CUT_FILLER = 256 << 10
# Where a reply is cut, in bytes of what the program wrote: in its head, just after it, in
# its first FastCGI record, across records and pipe buffers, near its end.
CUT_POINTS = (1, 20, 52, 60, 200, 4000, 8200, 65536, 70000, 131072, 200000, CUT_FILLER - 100,
              CUT_FILLER + 40)


def cut_request(cut):
    return json.dumps([{"apiVersion": "1.0", "method": "whoami"},
                       {"apiVersion": "1.0", "method": "cutReply",
                        "params": {"bytes": CUT_FILLER, "cut": cut}}])


def served_again(port, seconds=20):
    """Waits until the program answers again (a FastCGI process killed is started again)."""
    user = None if SETUP.login is None else "kv-viewer"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if http(port, api_request("whoami"), path=SETUP.api, user=user,
                    timeout=10).status == 200:
                return
        except (OSError, ConnectionClosed):
            pass
        time.sleep(0.2)
    raise AssertionError("the program is not served again")


def cut_outcome(port, cut, reference=None):
    """What a client sees of the request whose program dies after CUT bytes: ("5xx", status),
    ("cut", bytes) when the connection ends short of the reply's framing, ("whole", ...) for
    the reply REFERENCE itself, or ("short but complete", ...) for a well-framed short reply,
    the one outcome that must never be."""
    user = None if SETUP.login is None else "kv-viewer"
    try:
        response = http(port, cut_request(cut), path=SETUP.api, user=user, timeout=30)
    except ConnectionClosed as error:
        return ("cut", len(error.args[0]) if error.args else 0), None
    except ConnectionResetError:
        return ("cut", "reset"), None
    except socket.timeout:
        return ("no answer", None), None
    if response.status >= 500:
        return ("5xx", response.status), response
    if reference is None or response.body == reference.body:
        return ("whole", response.framing), response
    return ("short but complete", response.framing, len(response.body)), response


class CutReplyTest(unittest.TestCase):
    """A program killed while it writes its reply (a large batch, cut at many points of what
    it writes)."""

    def cut_outcomes(self):
        port = main_recipe.port
        served_again(port)
        reference = cut_outcome(port, 0)[1]
        self.assertIsNotNone(reference)
        self.assertEqual(reference.status, 200, reference)
        self.assertIn(b'"filler": "xxx', reference.body)
        outcomes = []
        for _ in range(2):
            for cut in CUT_POINTS:
                served_again(port)
                outcome, _ = cut_outcome(port, cut, reference)
                outcomes.append((cut, outcome))
        print(f"{NAME}: a program killed mid-reply (reply {len(reference.body)} bytes, "
              f"{reference.framing}): {outcomes}", file=sys.stderr)
        served_again(port)
        for cut, outcome in outcomes:
            self.assertNotEqual(outcome[0], "no answer", (cut, outcome))
        self.assertTrue(any(o[0] != "whole" for _, o in outcomes), "no reply was cut")
        return outcomes

    @only_where(FASTCGI)
    def test_a_program_killed_mid_reply_never_looks_complete(self):
        """The FastCGI flavour declares its length under a FastCGI server: the client gets
        a 5xx, or a connection that ends short of that length."""
        for cut, outcome in self.cut_outcomes():
            with self.subTest(cut=cut):
                self.assertIn(outcome[0], ("5xx", "cut", "whole"), outcome)

    @only_where(not FASTCGI)
    def test_a_killed_cgi_program_is_answered_and_the_next_request_served(self):
        """A CGI reply declares no length, and no server here tells a CGI program that was
        killed from one that ended: a reply cut in its body reaches the client well framed
        (each recipe's README says how). What every one keeps: the client gets an answer,
        the cut never reaches it as the whole reply, and the next request is served."""
        outcomes = self.cut_outcomes()
        for cut, outcome in outcomes:
            with self.subTest(cut=cut):
                self.assertIn(outcome[0], ("5xx", "cut", "short but complete"), outcome)


class ServerDeathTest(unittest.TestCase):
    """The server's main process killed: every process of the recipe ends and the port is
    free again, so the recipe starts again on the same port; a start on a port another
    program holds fails before anything is printed as served."""

    def test_a_killed_server_leaves_its_port_free_for_the_next_start(self):
        from kivtest.procs import free_port
        port = free_port()
        first = env.recipe("server-death-1")
        first.command += ["--port", str(port)]
        env.start(first)
        before = descendants(first.process.pid)
        os.kill(int(first.env["SERVER_PID"]), signal.SIGKILL)
        self.assertEqual(first.process.wait(timeout=30), 1)
        first.process = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and processes_left(first, before):
            time.sleep(0.1)
        self.assertEqual(processes_left(first, before), {})
        second = env.recipe("server-death-2")
        second.command += ["--port", str(port)]
        env.start(second)
        try:
            self.assertEqual(second.port, port)
            served_again(port)
            third = env.recipe("server-death-3")
            third.command += ["--port", str(port)]
            done = subprocess.run(third.command, capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(done.stdout, "", "a URL was printed")
            self.assertIn(f"127.0.0.1:{port} is in use", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(third.run_dir, "server.env")))
            served_again(port)
        finally:
            stop_recipe(second)


def fastcgi_process(recipe, account):
    """The PID of the FastCGI process of the probe that runs as ACCOUNT in RECIPE."""
    uid = env.fixture.uid(account)
    for pid in descendants(recipe.process.pid):
        status = process_status(pid)
        if "Uid" in status and int(status["Uid"].split()[1]) == uid \
                and os.path.basename(env.program) in cmdline(pid):
            return pid
    raise AssertionError(f"no FastCGI process runs as {account}")


def resident_kib(pid):
    return int(process_status(pid)["VmRSS"].split()[0])


class MemoryBackTest(unittest.TestCase):
    @only_where(FASTCGI)
    def test_a_request_that_fails_at_the_memory_limit_gives_its_memory_back(self):
        """A batch below 1 MiB whose replies outgrow the memory limit gets the bare 500; the
        process is then back within 16 MiB of its idle size, so no account can pin its
        limit with such requests."""
        from kivtest.catalogue import ones_batch
        port = main_recipe.port
        served_again(port)
        http(port, PROBE_BATCH, path=SETUP.api, user="kv-viewer")
        pid = fastcgi_process(main_recipe, "kv-viewer")
        idle = resident_kib(pid)
        sizes = []
        for _ in range(3):
            response = http(port, ones_batch(1000000), path=SETUP.api, user="kv-viewer",
                            timeout=300)
            self.assertEqual((response.status, response.body), (500, b""), response)
            after = http(port, PROBE_BATCH, path=SETUP.api, user="kv-viewer")
            self.assertEqual(after.status, 200, after)
            self.assertEqual(fastcgi_process(main_recipe, "kv-viewer"), pid, "restarted")
            sizes.append(resident_kib(pid))
        print(f"{NAME}: resident KiB idle {idle}, after each bare 500 {sizes}",
              file=sys.stderr)
        for size in sizes:
            self.assertLessEqual(size, idle + 16 * 1024)


# ---- slow clients ---------------------------------------------------------------------------

# The servers that bound a request's whole head in time (not each read): nginx
# (client_header_timeout is one timer), Apache (mod_reqtimeout's header=5-10); lighttpd and
# BusyBox time each read only (their READMEs say so). Those whose connections of one client
# address never shut out another: nginx (limit_conn per address, and room for many
# thousands of connections), Apache (2500 processes, each slow one closed by the deadline);
# lighttpd and BusyBox have neither (their READMEs). nginx alone counts by address.
HEADER_DEADLINE_KEPT = SETUP.recipe in ("nginx-fastcgi", "nginx-fcgiwrap", "apache-itk")
OTHER_ADDRESS_SERVED = HEADER_DEADLINE_KEPT
PER_ADDRESS_LIMIT = SETUP.recipe in ("nginx-fastcgi", "nginx-fcgiwrap")


IP_BIND_ADDRESS_NO_PORT = 24


def raise_open_files(count):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 512
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, wanted), max(hard, wanted)))


class SlowClients:
    """COUNT connections from SOURCE to PORT, each sending REQUEST one byte a second;
    closed_at holds the seconds that each connection the server closed had been open."""

    def __init__(self, port, count, request, source="127.0.0.1"):
        import select
        raise_open_files(count)
        self.request = request
        self.poll = select.poll()
        self.open, self.closed_at = {}, []
        for _ in range(count):
            sock = socket.socket()
            if source != "127.0.0.1":
                # The port is chosen at connect(), unique for the pair of addresses only.
                sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((source, 0))
            sock.setblocking(False)
            try:
                sock.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            self.open[sock.fileno()] = [sock, 0, time.monotonic()]
            self.poll.register(sock.fileno(), 0x001)  # POLLIN: data (a 408) or the end
        self.started = time.monotonic()

    def close(self, fd):
        sock, _, opened = self.open.pop(fd)
        self.poll.unregister(fd)
        sock.close()
        self.closed_at.append(time.monotonic() - opened)

    def drip(self):
        """One more byte on every open connection; notes those the server has closed."""
        for fd, entry in list(self.open.items()):
            try:
                entry[0].send(self.request[entry[1]:entry[1] + 1])
                entry[1] = min(entry[1] + 1, len(self.request) - 2)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                self.close(fd)
        for fd, _ in self.poll.poll(0):
            if fd in self.open:
                self.close(fd)

    def run(self, seconds):
        """Drips for SECONDS, a byte a second."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            next_drip = time.monotonic() + 1
            self.drip()
            time.sleep(max(0.0, min(next_drip, deadline) - time.monotonic()))

    def end(self):
        for fd in list(self.open):
            self.open[fd][0].close()
        self.open.clear()


def one_request(port, source, body, user, timeout=30):
    """One whole request from the client address SOURCE."""
    from kivtest.http import auth_header, build_request, read_response
    data = build_request("POST", SETUP.api, body.encode(), dict(auth_header(user)),
                         host=f"127.0.0.1:{port}")
    with socket.socket() as sock:
        sock.settimeout(timeout)
        if source != "127.0.0.1":
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        sock.sendall(data)
        return read_response(sock)


def slow_request(port):
    from kivtest.http import auth_header, build_request
    user = None if SETUP.login is None else "kv-viewer"
    return build_request("POST", SETUP.api, api_request("whoami").encode(),
                         dict(auth_header(user)), host=f"127.0.0.1:{port}")


class SlowClientTest(unittest.TestCase):
    @only_where(HEADER_DEADLINE_KEPT)
    def test_clients_that_send_a_byte_a_second_are_closed_by_the_header_deadline(self):
        """2000 clients that send their request a byte a second are all closed once the
        header deadline (10 s for the whole head) has passed."""
        from kivcgi_deploy.limits import HEADER_DEADLINE
        port = main_recipe.port
        served_again(port)
        slow = SlowClients(port, 2000, slow_request(port))
        try:
            slow.run(HEADER_DEADLINE + 8)
            still_open = len(slow.open)
        finally:
            slow.end()
        closed = [round(t, 1) for t in sorted(slow.closed_at)] or [None]
        print(f"{NAME}: 2000 clients at a byte a second: {len(slow.closed_at)} closed, "
              f"open for {closed[0]} to {closed[-1]} s", file=sys.stderr)
        self.assertEqual(still_open, 0, "clients still open after the header deadline")
        self.assertLessEqual(closed[-1], HEADER_DEADLINE + 6)
        served_again(port)

    @only_where(OTHER_ADDRESS_SERVED)
    def test_thousands_of_slow_clients_of_one_address_leave_another_served(self):
        """4200 slow clients from 127.0.0.1 (more than a server's usual connection limit);
        meanwhile five requests from 127.0.0.2, one after another, are answered, each
        within 30 s."""
        import threading
        port = main_recipe.port
        served_again(port)
        user = None if SETUP.login is None else "kv-viewer"
        slow = SlowClients(port, 4200, slow_request(port))
        answered = []

        def real():
            for _ in range(5):
                started = time.monotonic()
                try:
                    status = one_request(port, "127.0.0.2", PROBE_BATCH, user).status
                except (OSError, ConnectionClosed) as error:
                    status = repr(error)
                answered.append((status, round(time.monotonic() - started, 1)))

        thread = threading.Thread(target=real)
        thread.start()
        try:
            deadline = time.monotonic() + 160
            while thread.is_alive() and time.monotonic() < deadline:
                slow.run(1)
        finally:
            slow.end()
            thread.join()
        print(f"{NAME}: 4200 slow clients of 127.0.0.1, requests of 127.0.0.2 (status, "
              f"seconds): {answered}", file=sys.stderr)
        self.assertEqual([status for status, _ in answered], [200] * 5)
        served_again(port)


class BodylessTest(unittest.TestCase):
    def test_connections_without_their_body_leave_the_account_served(self):
        """100 connections of an account send a header that announces a body, and no body;
        meanwhile that account's requests are answered (no process of the account waits
        for such a body)."""
        from kivtest.http import auth_header, build_request
        port = main_recipe.port
        served_again(port)
        user = None if SETUP.login is None else "kv-viewer"
        headers = dict(auth_header(user))
        headers.update({"Content-Type": "application/json", "Content-Length": "100"})
        head = build_request("POST", SETUP.api, None, headers, host=f"127.0.0.1:{port}")
        raise_open_files(100)
        waiting = []
        try:
            for _ in range(100):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.sendall(head)
                waiting.append(sock)
            time.sleep(1)
            # From another address where the server limits the connections of one.
            source = "127.0.0.2" if PER_ADDRESS_LIMIT else "127.0.0.1"
            statuses = [one_request(port, source, PROBE_BATCH, user, timeout=20).status
                        for _ in range(5)]
        finally:
            for sock in waiting:
                sock.close()
        self.assertEqual(statuses, [200] * 5)


# ---- log in once (--sessions): the rows of the recipes that offer it ----------------------
#
# A deployment with --sessions checks the password at /api/login alone and answers with a
# session cookie; scripts present a token (kivcgi-deploy token make). Each row below starts
# the deployments it needs once for the module (session_recipe()), with the setup's program
# and the fixture accounts, and drives it as a browser or a script would.

SESSION_SETUPS = ("nginx-fastcgi", "nginx-fcgiwrap")
SESSIONS = NAME in SESSION_SETUPS
LOGIN_PATH, LOGOUT_PATH = "/api/login", "/api/logout"
_session_recipes = {}


def lookalike_entries():
    """The password entries of the look-alike names that a password file can hold."""
    return {name: crypt(password(name), "$6$lookalike$") for _, name in LOOK_ALIKES
            if not set(name) & {":", "\n", "\x00"}}


def session_recipe(tag="sessions-main", options=()):
    """The setup's deployment with --sessions and OPTIONS (high limits of logins unless
    OPTIONS say otherwise: the rows log in often), started once per TAG for a class of rows
    (stopped at its end, so that the rows of others see only their own processes); its
    password file (recipe.htpasswd_path) is its own."""
    if tag not in _session_recipes:
        htpasswd = env.htpasswd(f"{tag}.htpasswd", lookalike_entries())
        recipe = env.recipe(tag, htpasswd=htpasswd)
        recipe.command += ["--sessions", "--login-rate", "6000", "--login-failures", "1000"]
        recipe.command += list(options)
        recipe.htpasswd_path = htpasswd
        _session_recipes[tag] = recipe
        env.start(recipe)
    return _session_recipes[tag]


def stop_session_recipes():
    while _session_recipes:
        _, recipe = _session_recipes.popitem()
        if recipe.process is not None:
            stop_recipe(recipe)


def log_in(recipe, user, secret=None, **kw):
    """POST /api/login as USER (its test password, or SECRET; None: no Authorization)."""
    return http(recipe.port, b"{}", path=LOGIN_PATH, user=user, secret=secret, **kw)


def with_cookie(recipe, cookie, body=PROBE_BATCH, **kw):
    return http(recipe.port, body, path=SETUP.api, headers={"Cookie": cookie}, **kw)


def with_token(recipe, token, body=PROBE_BATCH, **kw):
    return http(recipe.port, body, path=SETUP.api,
                headers={"Authorization": f"Bearer {token}"}, **kw)


def replace_cookie_value(cookie, value):
    return cookie.split("=", 1)[0] + "=" + value


class SessionTestCase(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        stop_session_recipes()

    def assert_level(self, response, account, recipe, before):
        """RESPONSE to PROBE_BATCH ran as ACCOUNT (a fixture account) at its level, and so
        did every handler since BEFORE (the marker's count)."""
        self.assertEqual(response.status, 200, response)
        level, who = probe_level(response, self)
        expected = {a.name: a.level for a in FIXTURE_ACCOUNTS}[account]
        uid = env.fixture.uid(account)
        self.assertEqual((level, who["uid"], who["euid"], who["user"]),
                         (expected, uid, uid, account))
        ran = recipe.marker.lines()[before:]
        self.assertTrue(ran and all(line.endswith(f" uid={uid}") for line in ran), ran)

    def assert_refused(self, response, recipe, before):
        """RESPONSE is the API's 401 for no valid session or token, and no handler ran."""
        self.assertEqual(response.status, 401, response)
        self.assertEqual(response.header("WWW-Authenticate"), 'Bearer realm="device"')
        self.assertEqual(recipe.marker.count(), before, "a handler ran")


class SessionIdentityTest(SessionTestCase):
    """Each account at its level through its session or token; every other login refused;
    a session or token of one account never reaches another."""

    @only_where(SESSIONS)
    def test_every_listed_account_at_its_level_by_a_session_and_every_other_login_refused(self):
        from kivtest.catalogue import LEVEL_TABLE
        recipe = session_recipe()
        for row in LEVEL_TABLE:
            with self.subTest(who=row.who):
                before = recipe.marker.count()
                response = log_in(recipe, row.user, row.secret)
                if isinstance(row.expect, tuple):
                    self.assertIn(response.status, row.expect, response)
                    self.assertIsNone(response.header("Set-Cookie"))
                    # No Basic challenge: a browser would answer it with a prompt of its own.
                    self.assertIsNone(response.header("WWW-Authenticate"))
                    self.assert_refused(http(recipe.port, PROBE_BATCH, path=SETUP.api),
                                        recipe, before)
                    continue
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.json()["user"], row.user)
                cookie = response.header("Set-Cookie").split(";", 1)[0]
                self.assert_level(with_cookie(recipe, cookie), row.user, recipe, before)

    @only_where(SESSIONS)
    def test_every_listed_account_at_its_level_by_a_token(self):
        recipe = session_recipe()
        for account in FIXTURE_ACCOUNTS:
            with self.subTest(account=account.name):
                before = recipe.marker.count()
                token = make_token(recipe, account.name)
                self.assert_level(with_token(recipe, token), account.name, recipe, before)
        for name in ("root", "daemon", "KV-ADMIN", "kv-nosuch"):
            with self.subTest(token_for=name):
                done = token_command(recipe, "make", name)
                self.assertEqual(done.returncode, 2, done)
                self.assertIn("is not an account of this deployment", done.stderr)

    @only_where(SESSIONS)
    def test_the_password_is_taken_at_the_login_alone(self):
        """Basic auth on the API is refused (guessing a password there would bypass the
        limits of the login), with the Bearer challenge, and no handler runs."""
        recipe = session_recipe()
        for user, secret in (("kv-admin", None), ("kv-admin", "wrong")):
            with self.subTest(secret=secret):
                before = recipe.marker.count()
                self.assert_refused(http(recipe.port, PROBE_BATCH, path=SETUP.api, user=user,
                                         secret=secret), recipe, before)

    @only_where(SESSIONS)
    def test_names_that_only_look_like_a_listed_one_get_no_session(self):
        recipe = session_recipe()
        for what, name in LOOK_ALIKES:
            for secret in (password(name), password("kv-admin")):
                with self.subTest(name=what, password=secret):
                    before = recipe.marker.count()
                    response = log_in(recipe, name, secret)
                    self.assertIn(response.status, (400, 401, 403), response)
                    self.assertIsNone(response.header("Set-Cookie"))
                    self.assertEqual(recipe.marker.count(), before, "a handler ran")

    @only_where(SESSIONS)
    def test_a_session_or_token_of_one_account_never_reaches_another(self):
        recipe = session_recipe()
        viewer = session_cookie(recipe, "kv-viewer")
        admin = session_cookie(recipe, "kv-admin")
        viewer_value, admin_value = viewer.split("=", 1)[1], admin.split("=", 1)[1]
        token = make_token(recipe, "kv-viewer")
        cases = (
            ("the viewer's cookie naming kv-admin",
             lambda: with_cookie(recipe, viewer.replace(".kv-viewer", ".kv-admin"))),
            ("the viewer's cookie naming kv-operator",
             lambda: with_cookie(recipe, viewer.replace(".kv-viewer", ".kv-operator"))),
            ("the admin's ID with the viewer's name",
             lambda: with_cookie(recipe, replace_cookie_value(
                 viewer, admin_value.rsplit(".", 1)[0] + ".kv-viewer"))),
            ("the viewer's ID with the admin's time and name",
             lambda: with_cookie(recipe, replace_cookie_value(
                 viewer, viewer_value[:44] + admin_value[44:]))),
            ("the viewer's token naming kv-admin",
             lambda: with_token(recipe, token.replace(".kv-viewer", ".kv-admin"))),
        )
        for what, send in cases:
            with self.subTest(case=what):
                before = recipe.marker.count()
                self.assert_refused(send(), recipe, before)
        for cookie, account in ((viewer, "kv-viewer"), (admin, "kv-admin")):
            before = recipe.marker.count()
            self.assert_level(with_cookie(recipe, cookie), account, recipe, before)
        before = recipe.marker.count()
        self.assert_level(with_token(recipe, token), "kv-viewer", recipe, before)


class SessionRefusedTest(SessionTestCase):
    """Forged, altered, logged-out, revoked, expired sessions and tokens, and the cookie of
    another site, are refused before any handler runs."""

    @only_where(SESSIONS)
    def test_forged_altered_logged_out_revoked_and_foreign_ones_are_refused(self):
        import hashlib
        import secrets
        recipe = session_recipe()
        other = session_recipe("sessions-other")
        cookie = session_cookie(recipe, "kv-operator")
        name, value = cookie.split("=", 1)
        logged_out = session_cookie(recipe, "kv-operator")
        response = http(recipe.port, b"{}", path=LOGOUT_PATH, headers={"Cookie": logged_out})
        self.assertEqual(response.status, 200, response)
        self.assertIn("Max-Age=0", response.header("Set-Cookie"))
        revoked = make_token(recipe, "kv-operator")
        # A token's ID is the start of its SHA-256, all that is kept of it.
        token_id = hashlib.sha256(revoked.encode()).hexdigest()[:12]
        self.assertIn(f"{token_id}  kv-operator ", token_command(recipe, "list").stdout)
        done = token_command(recipe, "revoke", token_id)
        self.assertEqual((done.returncode, done.stdout), (0, f"revoked {token_id} (kv-operator)\n"),
                         done)
        account_tokens = [make_token(recipe, "kv-norole") for _ in range(2)]
        listed = token_command(recipe, "list").stdout.count(" kv-norole ")
        done = token_command(recipe, "revoke", "--account", "kv-norole")
        self.assertEqual(done.stdout.count("revoked"), listed, done)
        self.assertNotIn(" kv-norole ", token_command(recipe, "list").stdout)
        foreign = session_cookie(other, "kv-operator")
        flipped = ("B" if value[5] == "A" else "A").join((value[:5], value[6:]))
        cases = (
            ("a forged cookie", f"{name}={secrets.token_urlsafe(32)}{value[43:]}", None),
            ("an altered cookie (one character of its ID)", f"{name}={flipped}", None),
            ("an altered cookie (a later login time)",
             f"{name}={value[:44]}{int(value[44:57]) + 3600000:013d}{value[57:]}", None),
            ("a cookie of its own name, another site's value",
             f"{name}={foreign.split('=', 1)[1]}", None),
            ("this site's value under another site's name",
             f"{foreign.split('=', 1)[0]}={value}", None),
            ("a logged-out session", logged_out, None),
            ("a revoked token", None, revoked),
            ("the tokens of an account revoked together", None, account_tokens[0]),
            ("a forged token", None, f"kvt_{secrets.token_urlsafe(32)}.kv-operator"),
        )
        for what, send_cookie, send_token in cases:
            with self.subTest(case=what):
                before = recipe.marker.count()
                response = with_cookie(recipe, send_cookie) if send_cookie \
                    else with_token(recipe, send_token)
                self.assert_refused(response, recipe, before)
        before = recipe.marker.count()
        self.assert_level(with_cookie(recipe, cookie), "kv-operator", recipe, before)

    @only_where(SESSIONS)
    def test_sessions_end_after_their_idle_and_their_absolute_time(self):
        recipe = session_recipe("sessions-short", ["--session-idle", "3", "--session-max", "6"])
        idle = session_cookie(recipe, "kv-viewer")
        used = session_cookie(recipe, "kv-viewer")
        started = time.monotonic()
        # Used every half second, a session lasts to its absolute limit; left alone, past
        # its idle limit it is gone.
        while time.monotonic() - started < 4.5:
            before = recipe.marker.count()
            self.assert_level(with_cookie(recipe, used), "kv-viewer", recipe, before)
            time.sleep(0.5)
        before = recipe.marker.count()
        self.assert_refused(with_cookie(recipe, idle), recipe, before)
        time.sleep(max(0.0, 7.0 - (time.monotonic() - started)))
        self.assert_refused(with_cookie(recipe, used), recipe, before)

    @only_where(SESSIONS)
    def test_a_changed_or_removed_password_ends_the_accounts_sessions(self):
        recipe = session_recipe("sessions-passwords")
        operator = session_cookie(recipe, "kv-operator")
        viewer = session_cookie(recipe, "kv-viewer")
        admin = session_cookie(recipe, "kv-admin")
        path = recipe.htpasswd_path

        def rewrite(change):
            """The password file changed as htpasswd changes it: a new file put in place."""
            with open(path) as f:
                lines = f.read().splitlines()
            lines = [line for line in (change(line) for line in lines) if line is not None]
            with open(path + ".new", "w") as f:
                f.write("\n".join(lines) + "\n")
            os.chown(path + ".new", 0, env.fixture.gid(SETUP.htpasswd_group))
            os.chmod(path + ".new", 0o640)
            os.replace(path + ".new", path)

        new_entry = f"kv-operator:{crypt('pw-changed', '$6$changed$')}"
        rewrite(lambda line: new_entry if line.startswith("kv-operator:") else line)
        time.sleep(1.2)  # a session is checked against the password file once a second
        before = recipe.marker.count()
        self.assert_refused(with_cookie(recipe, operator), recipe, before)
        self.assertEqual(log_in(recipe, "kv-operator").status, 401)
        self.assertEqual(log_in(recipe, "kv-operator", "pw-changed").status, 200)
        rewrite(lambda line: None if line.startswith("kv-viewer:") else line)
        time.sleep(1.2)
        self.assert_refused(with_cookie(recipe, viewer), recipe, before)
        self.assertEqual(log_in(recipe, "kv-viewer").status, 401)
        self.assert_level(with_cookie(recipe, admin), "kv-admin", recipe, before)


class SessionLockoutTest(SessionTestCase):
    """After the configured failures the next login of the account gets 429 with
    Retry-After, and its session and token still work; an address that logs in too often
    gets 429 too."""

    @only_where(SESSIONS)
    def test_a_locked_account_keeps_its_sessions_and_tokens(self):
        recipe = session_recipe("sessions-lockout", ["--login-failures", "3", "--lockout", "60"])
        cookie = session_cookie(recipe, "kv-viewer")
        token = make_token(recipe, "kv-viewer")
        for attempt in range(3):
            with self.subTest(failure=attempt + 1):
                response = log_in(recipe, "kv-viewer", "not-the-password")
                self.assertEqual(response.status, 401, response)
        for secret in ("not-the-password", None):
            with self.subTest(after_the_failures=secret or "the right password"):
                response = log_in(recipe, "kv-viewer", secret)
                self.assertEqual(response.status, 429, response)
                self.assertTrue(1 <= int(response.header("Retry-After")) <= 60, response)
                self.assertIsNone(response.header("Set-Cookie"))
                self.assertEqual(response.json()["retryAfterSeconds"],
                                 int(response.header("Retry-After")))
        before = recipe.marker.count()
        self.assert_level(with_cookie(recipe, cookie), "kv-viewer", recipe, before)
        before = recipe.marker.count()
        self.assert_level(with_token(recipe, token), "kv-viewer", recipe, before)
        self.assertEqual(log_in(recipe, "kv-admin").status, 200)

    @only_where(SESSIONS)
    def test_attempts_at_the_same_time_pass_the_limit_no_more_often(self):
        import concurrent.futures
        recipe = session_recipe("sessions-race", ["--login-failures", "3", "--lockout", "60"])
        with concurrent.futures.ThreadPoolExecutor(24) as pool:
            statuses = sorted(pool.map(
                lambda _: log_in(recipe, "kv-operator", "not-the-password").status, range(24)))
        self.assertLessEqual(statuses.count(401), 3, statuses)
        self.assertEqual(statuses.count(401) + statuses.count(429), 24, statuses)
        with open(os.path.join(recipe.run_dir, "log", "error.log")) as f:
            checked = f.read().count('user "kv-operator": password mismatch')
        self.assertLessEqual(checked, 3, "the password was checked more often than allowed")

    @only_where(SESSIONS)
    def test_an_address_that_logs_in_too_often_waits(self):
        recipe = session_recipe("sessions-rate", ["--login-rate", "2"])
        cookies = [session_cookie(recipe, "kv-viewer") for _ in range(2)]
        response = log_in(recipe, "kv-viewer")
        self.assertEqual(response.status, 429, response)
        self.assertEqual(response.header("Retry-After"), "30")
        self.assertIsNone(response.header("Set-Cookie"))
        before = recipe.marker.count()
        self.assert_level(with_cookie(recipe, cookies[0]), "kv-viewer", recipe, before)


class SessionCrossSiteTest(SessionTestCase):
    """A login or its cookie does not let a page of another site make calls."""

    @only_where(SESSIONS)
    def test_the_cookie_is_for_this_origin_and_no_script(self):
        recipe = session_recipe()
        attributes = log_in(recipe, "kv-viewer").header("Set-Cookie").split("; ")
        self.assertEqual(attributes[0].split("=", 1)[0], f"kivcgi_session_{recipe.port}")
        self.assertEqual(sorted(attributes[1:]),
                         sorted(["Path=/", "Max-Age=28800", "HttpOnly", "SameSite=Strict"]))

    @only_where(SESSIONS)
    def test_under_tls_the_cookie_is_secure_and_bound_to_the_host(self):
        from kivtest.http import make_certificate, tls_context
        cert, key = make_certificate(env.scratch)
        recipe = session_recipe("sessions-tls", ["--tls", f"{cert},{key}"])
        tls = tls_context(cert)
        response = log_in(recipe, "kv-viewer", tls=tls)
        self.assertEqual(response.status, 200, response)
        attributes = response.header("Set-Cookie").split("; ")
        self.assertEqual(attributes[0].split("=", 1)[0], f"__Host-kivcgi_session_{recipe.port}")
        self.assertIn("Secure", attributes)
        self.assertNotIn("Domain", response.header("Set-Cookie"))
        before = recipe.marker.count()
        self.assert_level(with_cookie(recipe, attributes[0], tls=tls), "kv-viewer", recipe,
                          before)

    @only_where(SESSIONS)
    def test_what_a_page_of_another_site_can_send_is_refused_with_the_cookie(self):
        from kivtest.catalogue import FOREIGN_ORIGIN, FORM_BODY, REFUSED_CONTENT_TYPES
        recipe = session_recipe()
        cookie = session_cookie(recipe, "kv-admin")
        for path in (SETUP.api, LOGIN_PATH, LOGOUT_PATH):
            for what, content_type in REFUSED_CONTENT_TYPES:
                with self.subTest(path=path, content_type=what):
                    before = recipe.marker.count()
                    response = http(recipe.port, FORM_BODY, path=path, content_type=content_type,
                                    headers={"Origin": FOREIGN_ORIGIN, "Cookie": cookie})
                    self.assertEqual(response.status, 415, response)
                    self.assertIsNone(response.header("Access-Control-Allow-Origin"))
                    self.assertIsNone(response.header("Set-Cookie"))
                    self.assertEqual(recipe.marker.count(), before, "a handler ran")
            with self.subTest(path=path, request="a CORS preflight"):
                response = http(recipe.port, None, method="OPTIONS", path=path, headers={
                    "Origin": FOREIGN_ORIGIN, "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type", "Cookie": cookie})
                self.assertIsNone(response.header("Access-Control-Allow-Origin"), response)
                self.assertIsNone(response.header("Access-Control-Allow-Headers"), response)
        for method in ("GET", "PUT"):
            with self.subTest(login=method):
                response = http(recipe.port, None if method == "GET" else b"{}", method=method,
                                path=LOGIN_PATH, user="kv-admin")
                self.assertEqual(response.status, 405, response)
                self.assertIsNone(response.header("Set-Cookie"))
        # The logout a foreign page tried did not end the session.
        before = recipe.marker.count()
        self.assert_level(with_cookie(recipe, cookie), "kv-admin", recipe, before)


class SessionEnvironmentTest(SessionTestCase):
    @only_where(SESSIONS)
    def test_a_program_sees_neither_the_cookie_nor_the_token(self):
        recipe = session_recipe()
        cookie = session_cookie(recipe, "kv-viewer")
        token = make_token(recipe, "kv-viewer")
        for how, headers, auth_type in (
                ("a session", {"Cookie": cookie}, "Cookie"),
                ("a token", {"Authorization": f"Bearer {token}", "Cookie": "other=x"},
                 "Bearer")):
            with self.subTest(by=how):
                response = http(recipe.port, api_request("environment"), path=SETUP.api,
                                headers=headers)
                self.assertEqual(response.status, 200, response)
                seen = response.json()["data"]
                for name in ("HTTP_AUTHORIZATION", "HTTP_COOKIE"):
                    self.assertNotIn(name, seen)
                for name, value in seen.items():
                    for secret in (cookie.split("=", 1)[1][:43], token[4:47]):
                        self.assertNotIn(secret, value, name)
                self.assertEqual((seen.get("REMOTE_USER"), seen.get("AUTH_TYPE")),
                                 ("kv-viewer", auth_type))


class SessionRepliesTest(SessionTestCase):
    @only_where(SESSIONS)
    def test_the_replies_are_those_of_basic_auth_byte_for_byte(self):
        from kivtest.catalogue import REQUEST_USER, REQUESTS
        recipe = session_recipe()
        cookie = session_cookie(recipe, REQUEST_USER)
        for request in REQUESTS:
            with self.subTest(request=request.name):
                basic = http(main_recipe.port, request.body, method=request.method,
                             path=SETUP.api, user=REQUEST_USER,
                             content_type=request.content_type)
                session = http(recipe.port, request.body, method=request.method,
                               path=SETUP.api, content_type=request.content_type,
                               headers={"Cookie": cookie})
                self.assertEqual((session.status, session.framing, session.body),
                                 (basic.status, basic.framing, basic.body))


class SessionOnceTest(SessionTestCase):
    @only_where(SESSIONS)
    def test_once_logs_in_first(self):
        for login, code, text in (
                (f"kv-viewer:{password('kv-viewer')}", 0,
                 '"method": "getSupportedVersions", "data": {"apiVersions": ["1.0"]}'),
                ("kv-viewer:wrong", 1, '{"error":"wrong user name or password"}'),
                (None, 0, 'WWW-Authenticate: Bearer realm="device"')):
            with self.subTest(login=login):
                recipe = env.recipe(accounts=["kv-viewer"])
                environment = {k: v for k, v in os.environ.items() if k != "ONCE_AUTH"}
                if login:
                    environment["ONCE_AUTH"] = login
                done = subprocess.run(recipe.command + ["--sessions", "--once"],
                                      capture_output=True, text=True, timeout=60,
                                      env=environment)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(text, done.stdout)
                running = set()
                for other in _session_recipes.values():
                    running |= set(descendants(other.process.pid))
                self.assertEqual({pid: line for pid, line in processes_left(recipe, {}).items()
                                  if pid not in running}, {})


if __name__ == "__main__":
    main()
