"""The shared library of the deployment tests (tests/deploy/*_test.py); standard library only.

A deploy test starts one recipe of deploy/ by its run script, as root, with real accounts,
real uid switching and real NSS files, and talks to it over HTTP like a client would. What
every recipe test needs is here:

- entry: main() re-runs the test inside a private mount namespace (unshare -m) after
  checksumming the machine's account files, and checks them again when it is over; it
  exits 77 (CTest: skipped) with a reason when that cannot be done (not root, no
  namespace, a missing server);
- the fixture accounts (FIXTURE_ACCOUNTS, the Fixture class): /etc/passwd, group, shadow,
  gshadow and nsswitch.conf made from the machine's files plus the test accounts, bind-
  mounted over /etc inside the namespace; set_group_members() changes a group in place;
- the probe service (probe_service.c), what the recipes serve in these tests, and its
  marker file, which proves whether any handler ran; program() returns a built program
  copied where every account can run it (tests/e2e/reachable.py);
- Recipe: a recipe's run script started in the background, its server.env, stopped by the
  script's PID (and a check that nothing it started is left);
- a raw HTTP/1.1 client over a socket (http(), exchange()) that reports the status line,
  the headers, the raw body and the framing (chunked, content-length, close);
- the level table (LEVEL_TABLE, check_level_table(), check_group_change());
- the shared request list (REQUESTS) with the replies of the program run directly as CGI
  (cgi_reply()), and check_request_list();
- the safe-by-default checks any recipe test calls: check_cross_site_refused(),
  check_foreign_host_refused(), check_body_limit(), check_memory_batches(),
  check_slow_clients();
- the options every run script has: check_server_names() (with SERVER_NAME_ARGS),
  check_content_type_check_off(), check_tls(), check_once(), check_page() (with
  make_page(); copy_page() brings a page of the checkout where the server can read it);
- check_parse_peaks(): worst-case bodies at the body limit parsed under the memory limit;
- mount_pam_services(): the recipes' PAM services (deploy/*/NAME.pam) in /etc/pam.d.

A recipe test, in outline (tests/deploy/nginx_cases.py is a full one):

    import unittest
    import deploylib as d

    d.require_programs("lighttpd", "sudo")          # else skipped (exit 77)

    def setUpModule():
        global scratch, fixture, marker, recipe
        scratch, fixture, marker = d.fixture_setup("my-recipe")
        peak = d.Marker(scratch, "peak")            # a file every account may append to
        recipe = d.Recipe("my-recipe", scratch + "/run",
                          fixture.write_accounts(scratch + "/accounts"),
                          d.program("KIVCGI_PROBE_CGI"),
                          ["--env", f"PROBE_MARKER_FILE={marker.path}",
                           "--env", f"PROBE_PEAK_FILE={peak.path}"]).start()

    def tearDownModule():
        left = recipe.stop()                        # SIGTERM to the script's PID
        assert not left, f"the recipe left processes running: {left}"

    class MyRecipeTest(unittest.TestCase):
        def test_level_table(self):
            d.check_level_table(self, recipe.port, fixture, marker)

    if __name__ == "__main__":
        d.main()                                    # namespace, checksums, unittest

Environment (set by CTest, tests/deploy/CMakeLists.txt): KIVCGI_SOURCE_DIR, KIVCGI_BUILD_DIR,
KIVCGI_PROBE_CGI, KIVCGI_PROBE_FCGI, and KIVCGI_DEVICE_CGI / KIVCGI_DEVICE_FCGI when the
examples are built.
"""

import atexit
import base64
import collections
import errno
import glob
import grp
import hashlib
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import reachable  # noqa: E402

SKIP = 77
SOURCE_DIR = os.environ.get("KIVCGI_SOURCE_DIR",
                            os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEPLOY_DIR = os.path.join(SOURCE_DIR, "deploy")
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow",
                 "/etc/nsswitch.conf")
_NAMESPACE_MARK = "KIVCGI_DEPLOY_NAMESPACE"


# ---- entry: root, a private mount namespace, the host's account files untouched ---------

def skip(reason):
    """Ends the test as skipped (exit 77) with the reason on standard error."""
    print(f"SKIP: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def require(condition, reason):
    if not condition:
        skip(reason)


def require_programs(*names):
    """Skips unless every named program is found (also in /usr/sbin and /sbin)."""
    path = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    for name in names:
        require(shutil.which(name, path=path) is not None,
                f"{name} is not installed (deploy/deps installs the deploy packages)")


def checksums(paths=ACCOUNT_FILES):
    sums = {}
    for path in paths:
        try:
            with open(path, "rb") as f:
                sums[path] = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            sums[path] = None
    return sums


def main(argv=None):
    """The entry of a deploy test: call it in place of unittest.main().

    Outside the namespace (as root): checksums the machine's account files, runs this same
    script again inside `unshare -m --propagation private`, checksums the files again and
    fails when any changed. Inside: runs the unittest module."""
    run_in_namespace(lambda argv: unittest.main(module="__main__", argv=argv), argv)


def run_in_namespace(function, argv=None):
    """Runs FUNCTION(argv) inside a private mount namespace, this script started again
    there (see main()); exits with its status."""
    argv = list(sys.argv if argv is None else argv)
    if os.environ.get(_NAMESPACE_MARK) == "1":
        os.environ[_NAMESPACE_MARK] = "inside"
        sys.exit(function(argv) or 0)
    require(os.environ.get("KIVCGI_EMULATED") != "1",
            "the programs run under user-mode emulation in this build: the recipes' "
            "address-space limits and the memory figures would apply to the emulator (qemu "
            "alone reserves a 128 MiB code buffer), not to the program")
    require(os.geteuid() == 0,
            "the deploy tests need root: real accounts, uid switching and bind mounts over "
            "/etc inside a private mount namespace")
    require(shutil.which("unshare") is not None, "unshare (util-linux) is missing")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    require(probe.returncode == 0, "no private mount namespace can be made here: "
            + probe.stderr.decode(errors="replace").strip())
    before = checksums()
    env = dict(os.environ, **{_NAMESPACE_MARK: "1"})
    child = subprocess.run(["unshare", "-m", "--propagation", "private", "--",
                            sys.executable] + [os.path.abspath(argv[0])] + argv[1:], env=env)
    after = checksums()
    changed = [path for path in ACCOUNT_FILES if before[path] != after[path]]
    if changed:
        print(f"FAIL: the machine's account files changed: {', '.join(changed)}",
              file=sys.stderr)
        sys.exit(1)
    print(f"account files unchanged: {', '.join(ACCOUNT_FILES)}", file=sys.stderr)
    sys.exit(child.returncode)


def in_namespace():
    return os.environ.get(_NAMESPACE_MARK) == "inside"


def bind_file(source, target):
    """Bind-mounts SOURCE over TARGET (inside the namespace only)."""
    assert in_namespace(), "bind mounts are made inside the test's own mount namespace only"
    subprocess.run(["mount", "--bind", source, target], check=True)


# ---- the fixture accounts --------------------------------------------------------------

Account = collections.namedtuple("Account", "name group level")

# The test accounts and the role group each is listed in (None: no role group). root and
# daemon come from the machine's files and get a test password inside the namespace.
FIXTURE_ACCOUNTS = (
    Account("kv-viewer", "viewer", 2),
    Account("kv-operator", "operator", 3),
    Account("kv-admin", "admin", 4),
    Account("anonymous", None, 1),
    Account("kv-norole", None, 0),
)
ROLE_GROUPS = ("viewer", "operator", "admin")
REFUSED_ACCOUNTS = ("root", "daemon")
PRIMARY_GROUP = "kv-users"  # every test account's primary group; no role


def password(name):
    """The fixed test password of a fixture account (and of root and daemon in the
    namespace)."""
    return f"pw-{name}"


def crypt_hash(secret, salt):
    """A SHA-512 crypt(3) hash ("$6$SALT$..."), made by the system's libcrypt, the one that
    PAM, nginx and Apache check it with."""
    import ctypes
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    result = libcrypt.crypt(secret.encode(), f"$6${salt}".encode())
    assert result is not None and result.startswith(b"$6$"), result
    return result.decode()


def _read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def _free_id(used, start):
    value = start
    while value in used:
        value += 1
    return value


class Fixture:
    """The account files of the namespace: the machine's plus the fixture accounts.

    Made in SCRATCH/etc and bind-mounted over /etc/passwd, group, shadow, gshadow and
    nsswitch.conf (passwd, group, shadow and gshadow looked up in files only). The shadow
    file locks every password of the machine's own accounts and gives root, daemon and the
    fixture accounts their test passwords, so no hash of the machine is copied anywhere."""

    def __init__(self, scratch):
        self.etc = os.path.join(scratch, "etc")
        os.makedirs(self.etc, mode=0o700)
        passwd = _read_lines("/etc/passwd")
        group = _read_lines("/etc/group")
        shadow = _read_lines("/etc/shadow")
        gshadow = _read_lines("/etc/gshadow") if os.path.exists("/etc/gshadow") else []

        users = {line.split(":")[0]: line.split(":") for line in passwd if line}
        for account in FIXTURE_ACCOUNTS:
            if account.name in users:
                raise RuntimeError(f"the machine already has an account {account.name!r}")
        used_uids = {int(fields[2]) for fields in users.values()}
        used_gids = {int(line.split(":")[2]) for line in group if line}

        self.gids = {}
        new_groups = []
        existing_groups = {line.split(":")[0] for line in group if line}
        for name in (PRIMARY_GROUP,) + ROLE_GROUPS:
            if name not in existing_groups:
                gid = _free_id(used_gids, 41000)
                used_gids.add(gid)
                new_groups.append(f"{name}:x:{gid}:")
        group += new_groups
        gshadow_names = {line.split(":")[0] for line in gshadow if line}
        gshadow += [f"{line.split(':')[0]}:!::" for line in group
                    if line and line.split(":")[0] not in gshadow_names]
        self.gids = {line.split(":")[0]: int(line.split(":")[2]) for line in group if line}

        self.uids = {name: int(users[name][2]) for name in REFUSED_ACCOUNTS}
        primary = self.gids[PRIMARY_GROUP]
        for account in FIXTURE_ACCOUNTS:
            uid = _free_id(used_uids, 41001)
            used_uids.add(uid)
            self.uids[account.name] = uid
            passwd.append(f"{account.name}:x:{uid}:{primary}:kivcgi test account:"
                          "/nonexistent:/usr/sbin/nologin")

        hashes = {name: crypt_hash(password(name), f"kivcgi{i:02d}")
                  for i, name in enumerate(sorted(self.uids))}
        locked = []
        for line in shadow:
            fields = line.split(":")
            if len(fields) > 1:
                fields[1] = hashes.get(fields[0], "!*")
            locked.append(":".join(fields))
        for account in FIXTURE_ACCOUNTS:
            locked.append(f"{account.name}:{hashes[account.name]}:19000:0:99999:7:::")

        self.paths = {name: os.path.join(self.etc, name)
                      for name in ("passwd", "group", "shadow", "gshadow", "nsswitch.conf")}
        self._write("passwd", passwd, 0o644)
        self._write("group", group, 0o644)
        self._write("shadow", locked, 0o640, group="shadow")
        self._write("gshadow", gshadow, 0o640, group="shadow")
        self._write("nsswitch.conf", self._nsswitch(), 0o644)
        self.members = {}
        for account in FIXTURE_ACCOUNTS:
            if account.group:
                self.members.setdefault(account.group, []).append(account.name)
        for name in ROLE_GROUPS:
            self.set_group_members(name, self.members.get(name, []))

    def _nsswitch(self):
        lines = _read_lines("/etc/nsswitch.conf") if os.path.exists("/etc/nsswitch.conf") else []
        databases = ("passwd", "group", "shadow", "gshadow")
        kept = [line for line in lines if line.split(":")[0].strip() not in databases]
        return [f"{db}: files" for db in databases] + kept

    def _write(self, name, lines, mode, group=None):
        path = self.paths[name]
        # In place: the bind mount holds this inode, so a rename would not be seen.
        with open(path, "a+") as f:
            f.seek(0)
            f.truncate()
            f.write("\n".join(lines) + "\n")
        os.chmod(path, mode)
        if group is not None:
            try:
                os.chown(path, 0, self._host_gid(group))
            except KeyError:
                pass

    @staticmethod
    def _host_gid(name):
        for line in _read_lines("/etc/group"):
            fields = line.split(":")
            if fields[0] == name:
                return int(fields[2])
        raise KeyError(name)

    def mount(self):
        """Bind-mounts the files over /etc, and hides a running nscd, whose caches would
        answer for the machine's files."""
        for name, path in self.paths.items():
            bind_file(path, os.path.join("/etc", name))
        for directory in ("/run/nscd", "/var/run/nscd", "/var/cache/nscd"):
            if os.path.isdir(directory) and not os.path.islink(directory):
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                directory], check=True)

    def set_group_members(self, group, members):
        """Changes the member list of GROUP in place in the group and gshadow files (the
        existing line; never a second line of the same name)."""
        for name, field in (("group", 3), ("gshadow", 3)):
            lines = _read_lines(self.paths[name])
            hits = [i for i, line in enumerate(lines) if line.split(":")[0] == group]
            assert len(hits) == 1, f"{name}: {len(hits)} lines for group {group}"
            fields = lines[hits[0]].split(":")
            fields[field] = ",".join(members)
            lines[hits[0]] = ":".join(fields)
            self._write(name, lines, 0o644 if name == "group" else 0o640,
                        group=None if name == "group" else "shadow")
        self.members[group] = list(members)

    def uid(self, name):
        return self.uids[name]

    def gid(self, name):
        return self.gids[name]

    def write_accounts(self, path, names=None):
        """The deployer's account list: one name per line. Default: the five fixture
        accounts (root and daemon are not served)."""
        names = [a.name for a in FIXTURE_ACCOUNTS] if names is None else names
        with open(path, "w") as f:
            f.write("# accounts served by this deployment (test fixture)\n")
            f.write("".join(f"{name}\n" for name in names))
        os.chmod(path, 0o644)
        return path

    def write_htpasswd(self, path, names=None):
        """An htpasswd file with the test passwords (SHA-512 crypt). Default: the fixture
        accounts plus root and daemon, so the server, not the password file, must refuse
        those two."""
        names = [a.name for a in FIXTURE_ACCOUNTS] + list(REFUSED_ACCOUNTS) \
            if names is None else names
        with open(path, "w") as f:
            for i, name in enumerate(names):
                f.write(f"{name}:{crypt_hash(password(name), f'htpw{i:04d}')}\n")
        os.chmod(path, 0o644)
        return path


# ---- the scratch directory, programs, the marker file -----------------------------------

def scratch_dir(prefix="kivcgi-deploy."):
    """A scratch directory readable by the service accounts (0755), removed at exit."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


_program_copies = {}  # variable -> the copy that program() returned
_programs_dir = []  # the directory of the copies, once made


def program(variable):
    """A built program named by an environment variable of CTest, as the served accounts can
    run it: copied, with the build tree's libraries it loads, into a directory that every
    account can enter (the build directory may lie where no other account can, as a clone
    in root's home directory does), which is removed at exit. The recipes check that their
    accounts can run a program, and refuse one they cannot. Skips the test when the build
    has no such program."""
    path = os.environ.get(variable, "")
    require(path != "" and os.path.exists(path), f"{variable} names no built program")
    if variable not in _program_copies:
        if not _programs_dir:
            _programs_dir.append(scratch_dir("kivcgi-deploy-programs."))
        _program_copies[variable] = reachable.copy_program(path, _programs_dir[0])
    return _program_copies[variable]


class Deployment:
    """One recipe started with the fixture for a test: its account list, marker and peak
    files (PROBE_MARKER_FILE, PROBE_PEAK_FILE of the probe service) and run directory, all
    named by TAG below SCRATCH. With HTPASSWD_GROUP, a password file of the fixture accounts,
    readable by that group (the server's), is passed as --htpasswd."""

    def __init__(self, recipe, scratch, fixture, program, tag, args=(), htpasswd_group=None):
        self.scratch, self.fixture = scratch, fixture
        self.marker = Marker(scratch, f"{tag}.marker")
        self.peak_file = Marker(scratch, f"{tag}.peak").path
        self.accounts = fixture.write_accounts(os.path.join(scratch, f"{tag}.accounts"))
        options = []
        self.htpasswd = None
        if htpasswd_group is not None:
            self.htpasswd = fixture.write_htpasswd(os.path.join(scratch, f"{tag}.htpasswd"))
            os.chown(self.htpasswd, 0, grp.getgrnam(htpasswd_group).gr_gid)
            os.chmod(self.htpasswd, 0o640)
            options = ["--htpasswd", self.htpasswd]
        self.run_dir = os.path.join(scratch, tag)
        self.recipe = Recipe(recipe, self.run_dir, self.accounts, program, options + [
            "--env", f"PROBE_MARKER_FILE={self.marker.path}",
            "--env", f"PROBE_PEAK_FILE={self.peak_file}"] + list(args))
        self.port = None

    def start(self):
        self.recipe.start()
        self.port = self.recipe.port
        return self

    def stop(self):
        left = self.recipe.stop()
        if left:
            raise AssertionError(f"{self.recipe.name} left processes running: {left}")


class Marker:
    """The file the probe service appends a line to whenever a handler runs
    (PROBE_MARKER_FILE), writable by every service account."""

    def __init__(self, directory, name="marker"):
        self.path = os.path.join(directory, name)
        with open(self.path, "w"):
            pass
        os.chmod(self.path, 0o666)

    def lines(self):
        with open(self.path) as f:
            return f.read().splitlines()

    def count(self):
        return len(self.lines())


def fixture_setup(test_name):
    """The usual start of a deploy test module: a scratch directory, the fixture accounts
    mounted over /etc, a marker file. Returns (scratch, fixture, marker)."""
    assert in_namespace(), "call deploylib.main() as the test's entry"
    scratch = scratch_dir(f"kivcgi-deploy-{test_name}.")
    fixture = Fixture(scratch)
    fixture.mount()
    return scratch, fixture, Marker(scratch)


def mount_pam_services(scratch):
    """The PAM service of every recipe that ships one (deploy/RECIPE/NAME.pam, installed as
    /etc/pam.d/NAME): a copy of the machine's /etc/pam.d with them added, bind-mounted over
    /etc/pam.d inside the namespace. Returns the names of the services added."""
    pam = os.path.join(scratch, "pam.d")
    shutil.copytree("/etc/pam.d", pam, symlinks=True)
    added = []
    for service in sorted(glob.glob(os.path.join(DEPLOY_DIR, "*", "*.pam"))):
        name = os.path.basename(service)[:-len(".pam")]
        shutil.copy(service, os.path.join(pam, name))
        os.chmod(os.path.join(pam, name), 0o644)
        added.append(name)
    bind_file(pam, "/etc/pam.d")
    return added


# ---- free port; a recipe started by its run script ----------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # fields[0] is field 3 (state): ppid is 4, session 6, starttime 22.
    return {"state": fields[0], "ppid": int(fields[1]), "sid": int(fields[3]),
            "start": int(fields[19])}


def _all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(root_pid):
    """PID -> start time of ROOT_PID and everything below it, and of everything in its
    session (the run script is started as a session leader)."""
    stats = {pid: _proc_stat(pid) for pid in _all_pids()}
    stats = {pid: stat for pid, stat in stats.items() if stat is not None}
    found = {root_pid} if root_pid in stats else set()
    changed = True
    while changed:
        changed = False
        for pid, stat in stats.items():
            if pid not in found and (stat["ppid"] in found or stat["sid"] == root_pid):
                found.add(pid)
                changed = True
    return {pid: stats[pid]["start"] for pid in found}


def alive(pid, start=None):
    stat = _proc_stat(pid)
    return stat is not None and stat["state"] != "Z" and (start is None or stat["start"] == start)


class Recipe:
    """A recipe's run script started in the background:

        deploy/NAME/run --run-dir RUN_DIR --accounts ACCOUNTS --program PROGRAM ARGS...

    start() waits for RUN_DIR/server.env (PORT, PID, URL); stop() sends SIGTERM to the
    script's PID, waits for it, and returns the PIDs of processes it started that are
    still alive (killed then, by PID): a correct recipe leaves none."""

    def __init__(self, name, run_dir, accounts, program, args=(), log_dir=None):
        self.name = name
        self.script = name if os.path.sep in name else os.path.join(DEPLOY_DIR, name, "run")
        self.run_dir = run_dir
        self.command = [self.script, "--run-dir", run_dir, "--accounts", accounts,
                        "--program", program] + list(args)
        self.log = os.path.join(log_dir or os.path.dirname(run_dir),
                                os.path.basename(run_dir) + ".log")
        self.process = None
        self.env = {}

    def start(self, timeout=60):
        server_env = os.path.join(self.run_dir, "server.env")
        if os.path.exists(server_env):
            os.unlink(server_env)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name}: the run script exited with "
                                   f"{self.process.returncode}:\n{self.log_text()}")
            if os.path.exists(server_env):
                self.env = parse_env_file(server_env)
                if "PORT" in self.env and "URL" in self.env:
                    self.port = int(self.env["PORT"])
                    return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{self.name}: no server.env within {timeout} s:\n{self.log_text()}")

    def log_text(self, tail=4000):
        try:
            with open(self.log, "rb") as f:
                return f.read()[-tail:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=20, sig=signal.SIGTERM):
        """Stops the script by its PID (SIGTERM, or SIG); returns [(pid, command line)] of
        what it left running: what it started (its descendants, its session), and any
        process whose command line names the run directory (a server that left the
        session), each then killed by its PID."""
        if self.process is None:
            return []
        started = descendants(self.process.pid)
        started.pop(self.process.pid, None)
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(alive(p, s) for p, s in started.items()):
            time.sleep(0.05)
        for pid in _all_pids():
            if pid not in started and pid != os.getpid() and self.run_dir in _cmdline(pid):
                stat = _proc_stat(pid)
                if stat is not None:
                    started[pid] = stat["start"]
        left = []
        for pid, start in started.items():
            if alive(pid, start):
                left.append((pid, _cmdline(pid)))
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.process = None
        return left

    def pids(self):
        """PID -> command line of the processes the script runs now."""
        if self.process is None:
            return {}
        return {pid: _cmdline(pid) for pid in descendants(self.process.pid)}


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def parse_env_file(path):
    values = {}
    with open(path) as f:
        for line in f:
            match = re.match(r"^\s*([A-Za-z_][A-Za-z0-9_]*)=(.*)$", line.strip())
            if match:
                value = match.group(2).strip()
                if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                    value = value[1:-1]
                values[match.group(1)] = value
    return values


def process_status(pid):
    """The fields of /proc/PID/status (Uid, Gid, VmPeak, ...), as text."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


# ---- a raw HTTP/1.1 client ---------------------------------------------------------------

class Response:
    """What came back: status line, headers (in order), body as on the wire, the decoded
    body, and the framing: "chunked", "content-length", "close" or "none" (a reply without
    a body by its status or method)."""

    def __init__(self):
        self.status_line = ""
        self.status = 0
        self.headers = []
        self.raw_body = b""
        self.body = b""
        self.framing = ""

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return (f"<{self.status_line!r} {self.framing} "
                f"{self.body[:200]!r}{'...' if len(self.body) > 200 else ''}>")


class ConnectionClosed(Exception):
    """The server closed the connection without a complete status line and headers."""


def basic(user, secret):
    """The Authorization header value of HTTP Basic auth."""
    return "Basic " + base64.b64encode(f"{user}:{secret}".encode()).decode()


def auth_header(user, secret=None):
    if user is None:
        return {}
    return {"Authorization": basic(user, password(user) if secret is None else secret)}


def connect(port, timeout=30, tls=None, host="127.0.0.1"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=host)
    return sock


def build_request(method, path, body=None, headers=None, host=None, chunked=False,
                  content_type="application/json"):
    """The bytes of one HTTP/1.1 request with Connection: close. A body is sent with its
    Content-Length, or chunked; headers given as None are left out."""
    fields = collections.OrderedDict()
    fields["Host"] = host
    if body is not None and content_type is not None:
        fields["Content-Type"] = content_type
    for key, value in (headers or {}).items():
        fields[key] = value
    if body is not None:
        if chunked:
            fields["Transfer-Encoding"] = "chunked"
        else:
            fields.setdefault("Content-Length", str(len(body)))
    fields.setdefault("Connection", "close")
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(
        f"{key}: {value}\r\n" for key, value in fields.items() if value is not None) + "\r\n"
    data = head.encode("latin-1")
    if body is not None:
        if chunked:
            if body:
                data += f"{len(body):x}\r\n".encode() + body + b"\r\n"
            data += b"0\r\n\r\n"
        else:
            data += body
    return data


def read_response(sock, method="POST"):
    """Reads one response from SOCK; the connection is read to its end when the body is
    close-delimited."""
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionClosed(buffer)
        buffer += chunk
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    response = Response()
    response.status_line = lines[0]
    parts = lines[0].split(" ", 2)
    response.status = int(parts[1])
    for line in lines[1:]:
        key, _, value = line.partition(":")
        response.headers.append((key.strip(), value.strip()))

    def more():
        data = sock.recv(65536)
        if not data:
            raise ConnectionClosed(buffer + rest)
        return data

    if method == "HEAD" or response.status in (204, 304) or 100 <= response.status < 200:
        response.framing = "none"
    elif "chunked" in (response.header("Transfer-Encoding") or "").lower():
        response.framing = "chunked"
        raw, body, offset = rest, b"", 0
        while True:
            while b"\r\n" not in raw[offset:]:
                raw += more()
            line_end = raw.index(b"\r\n", offset)
            size = int(raw[offset:line_end].split(b";")[0], 16)
            offset = line_end + 2
            if size == 0:
                while not raw[offset:].startswith(b"\r\n") and b"\r\n\r\n" not in raw[offset:]:
                    raw += more()
                offset = raw.index(b"\r\n", offset) + 2 if raw[offset:].startswith(b"\r\n") \
                    else raw.index(b"\r\n\r\n", offset) + 4
                break
            while len(raw) < offset + size + 2:
                raw += more()
            body += raw[offset:offset + size]
            offset += size + 2
        response.raw_body, response.body = raw[:offset], body
    elif response.header("Content-Length") is not None:
        response.framing = "content-length"
        length = int(response.header("Content-Length"))
        while len(rest) < length:
            rest += more()
        response.raw_body = response.body = rest[:length]
    else:
        response.framing = "close"
        while True:
            data = sock.recv(65536)
            if not data:
                break
            rest += data
        response.raw_body = response.body = rest
    return response


def exchange(port, data, method="POST", timeout=30, tls=None):
    """Sends DATA (a whole request, as bytes) on a new connection; returns the Response."""
    with connect(port, timeout, tls) as sock:
        sock.sendall(data)
        return read_response(sock, method)


def http(port, body=None, method="POST", path="/api/device", user=None, secret=None,
         headers=None, host=None, content_type="application/json", chunked=False, timeout=30,
         tls=None):
    """One request as a client sends it. USER logs in with its test password (or SECRET);
    HOST defaults to 127.0.0.1:PORT; a str body is UTF-8."""
    if isinstance(body, str):
        body = body.encode()
    all_headers = dict(auth_header(user, secret))
    all_headers.update(headers or {})
    data = build_request(method, path, body, all_headers,
                         host=f"127.0.0.1:{port}" if host is None else host,
                         chunked=chunked, content_type=content_type)
    return exchange(port, data, method, timeout, tls)


# ---- the probe service, the level table ----------------------------------------------------

E2001 = {"code": 2001, "message": "Access forbidden."}
PROBE_BATCH = json.dumps([{"apiVersion": "1.0", "method": m}
                          for m in ("whoami", "level1", "level2", "level3", "level4")])

# Expected outcome of a row: a level (0..4, the request reaches the program as that
# account) or a tuple of HTTP statuses with which the server refuses the request before any
# program runs.
REFUSED = (401, 403)
LevelRow = collections.namedtuple("LevelRow", "who user secret expect")
LEVEL_TABLE = (
    LevelRow("viewer", "kv-viewer", None, 2),
    LevelRow("operator", "kv-operator", None, 3),
    LevelRow("admin", "kv-admin", None, 4),
    LevelRow("anonymous", "anonymous", None, 1),
    LevelRow("an account in no role group", "kv-norole", None, 0),
    LevelRow("a wrong password", "kv-admin", "not-the-password", (401,)),
    LevelRow("no credentials", None, None, (401,)),
    LevelRow("root", "root", None, REFUSED),
    LevelRow("a system account (daemon)", "daemon", None, REFUSED),
)


def probe_level(response, test=None):
    """The level that a reply to PROBE_BATCH shows, and the whoami data. With TEST, also
    asserts that every level above it was refused with 2001 and every one up to it answered
    with the same uid as whoami."""
    replies = response.json()
    who = replies[0]["data"]
    level = max([0] + [n for n in range(1, 5) if "data" in replies[n]])
    if test is not None:
        for n in range(1, 5):
            if n <= level:
                test.assertEqual(replies[n].get("data"), {"uid": who["euid"]}, f"level{n}")
            else:
                test.assertEqual(replies[n].get("error"), E2001, f"level{n}")
    return level, who


def check_level_table(test, port, fixture, marker, rows=LEVEL_TABLE, path="/api/device", **kw):
    """Every row of the level table through the server on PORT: the level the program sees,
    as the account's own uid, or the refusal with no handler run."""
    for row in rows:
        with test.subTest(who=row.who):
            before = marker.count()
            response = http(port, PROBE_BATCH, path=path, user=row.user, secret=row.secret, **kw)
            if isinstance(row.expect, tuple):
                test.assertIn(response.status, row.expect, response)
                test.assertEqual(marker.count(), before, "a handler ran for a refused request")
                continue
            test.assertEqual(response.status, 200, response)
            level, who = probe_level(response, test)
            test.assertEqual(level, row.expect)
            uid = fixture.uid(row.user)
            test.assertEqual((who["uid"], who["euid"], who["user"]), (uid, uid, row.user))
            ran = marker.lines()[before:]
            test.assertTrue(ran and all(line.endswith(f" uid={uid}") for line in ran), ran)


def check_group_change(test, port, fixture, path="/api/device", **kw):
    """kv-norole added to "viewer" has level 2 from the next request on, and level 0 again
    once removed; the group's line is changed in place."""
    def level():
        response = http(port, PROBE_BATCH, path=path, user="kv-norole", **kw)
        test.assertEqual(response.status, 200, response)
        return probe_level(response, test)[0]

    members = list(fixture.members.get("viewer", []))
    test.assertEqual(level(), 0)
    fixture.set_group_members("viewer", members + ["kv-norole"])
    try:
        test.assertEqual(level(), 2)
    finally:
        fixture.set_group_members("viewer", members)
    test.assertEqual(level(), 0)


# ---- the shared request list ----------------------------------------------------------------

Request = collections.namedtuple("Request", "name method body content_type")


def _envelope(method, **members):
    return json.dumps(dict({"apiVersion": "1.0", "method": method}, **members))


REQUESTS = (
    Request("getSupportedVersions", "POST",
            _envelope("getSupportedVersions", context="list-1"), "application/json"),
    Request("whoami, charset parameter", "POST", _envelope("whoami"),
            "application/json; charset=utf-8"),
    Request("a mixed batch", "POST", json.dumps([
        {"apiVersion": "1.0", "method": "level1"}, {"apiVersion": "1.0", "method": "level4"},
        {"method": 5}, {"apiVersion": "1.0", "method": "noSuchMethod"}, 7]),
        "application/json"),
    Request("non-ASCII context", "POST",
            '{"apiVersion": "1.0", "context": "caf\\u00e9 \u00e9 \\ud83d\\ude00 \\u2028",'
            ' "method": "getSupportedVersions"}', "application/json"),
    Request("not JSON", "POST", "hello", "application/json"),
    Request("an empty body", "POST", "", "application/json"),
    Request("GET", "GET", None, None),
    Request("PUT", "PUT", _envelope("getSupportedVersions"), "application/json"),
    Request("a handler fails: the bare 500", "POST", _envelope("fail"), "application/json"),
    Request("a large reply (3000 envelopes)", "POST",
            json.dumps([{"apiVersion": "1.0", "method": "getSupportedVersions",
                         "context": str(i)} for i in range(3000)]), "application/json"),
)
REQUEST_USER = "kv-operator"


def cgi_reply(program_path, method, body, user=REQUEST_USER, fixture=None, env=None):
    """The program run directly as a CGI program, as USER: (status, headers, body)."""
    environment = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": method,
                   "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
    data = b"" if body is None else (body.encode() if isinstance(body, str) else body)
    if body is not None:
        environment["CONTENT_LENGTH"] = str(len(data))
        environment["CONTENT_TYPE"] = "application/json"
    environment.update(env or {})
    kwargs = {}
    if fixture is not None and user is not None:
        kwargs = {"user": fixture.uid(user), "group": fixture.gid(PRIMARY_GROUP),
                  "extra_groups": []}
    out = subprocess.run([program_path], input=data, env=environment, capture_output=True,
                         timeout=60, **kwargs)
    head, _, payload = out.stdout.partition(b"\r\n\r\n")
    headers = [line.split(b":", 1) for line in head.split(b"\r\n") if line]
    status = int(headers[0][1].split()[0]) if headers and headers[0][0] == b"Status" else 200
    return status, [(k.decode(), v.strip().decode()) for k, v in headers], payload


def check_request_list(test, port, program_path, fixture, requests=REQUESTS, path="/api/device",
                       **kw):
    """Every request of the list through the server and directly to the program: the same
    status and byte-identical bodies. Returns rows (name, status line, framing,
    Content-Type) for the docs' table."""
    rows = []
    for request in requests:
        with test.subTest(request=request.name):
            status, _, expected = cgi_reply(program_path, request.method, request.body,
                                            fixture=fixture)
            response = http(port, request.body, method=request.method, path=path,
                            user=REQUEST_USER, content_type=request.content_type, **kw)
            test.assertEqual(response.status, status, response)
            test.assertEqual(response.body, expected)
            if status == 500:
                test.assertEqual(response.body, b"")
            else:
                test.assertEqual(response.header("Content-Type"), "application/json")
            rows.append((request.name, response.status_line, response.framing,
                         response.header("Content-Type", "")))
    return rows


def print_table(title, rows):
    """Prints rows of check_request_list() (shown by ctest --verbose), for the docs."""
    print(f"\n{title}", file=sys.stderr)
    for name, status_line, framing, content_type in rows:
        print(f"  {name:34} | {status_line:34} | {framing:14} | {content_type}",
              file=sys.stderr)


# ---- safe by default ------------------------------------------------------------------------

# The body an HTML form with enctype="text/plain" on another site sends: one field whose
# name and value together make a JSON request, "name=value" and CRLF.
FORM_BODY = b'{"apiVersion": "1.0", "method": "whoami", "x": "=y"}\r\n'
FOREIGN_ORIGIN = "http://attacker.example"
REFUSED_CONTENT_TYPES = (
    ("a text/plain form", "text/plain"),
    ("a no-cors fetch of a string", "text/plain;charset=UTF-8"),
    ("a no-cors fetch of a Blob (no Content-Type)", None),
    ("an urlencoded form", "application/x-www-form-urlencoded"),
    ("a multipart form", "multipart/form-data; boundary=x"),
    ("a longer type that starts the same", "application/jsonp"),
)


def check_cross_site_refused(test, port, marker, user="kv-admin", path="/api/device", **kw):
    """Every body a page on another site can send without a preflight is refused with 415,
    and no handler runs; a preflight gets no CORS grant; application/json (with a charset)
    still gets through."""
    for name, content_type in REFUSED_CONTENT_TYPES:
        with test.subTest(content_type=name):
            before = marker.count()
            response = http(port, FORM_BODY, path=path, user=user, content_type=content_type,
                            headers={"Origin": FOREIGN_ORIGIN}, **kw)
            test.assertEqual(response.status, 415, response)
            test.assertEqual(marker.count(), before, "a handler ran")
            test.assertIsNone(response.header("Access-Control-Allow-Origin"))
    # The preflight a cross-origin fetch with Content-Type application/json must pass first
    # is never granted.
    with test.subTest(request="a CORS preflight"):
        response = http(port, None, method="OPTIONS", path=path, user=user, headers={
            "Origin": FOREIGN_ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"}, **kw)
        test.assertIsNone(response.header("Access-Control-Allow-Origin"), response)
        test.assertIsNone(response.header("Access-Control-Allow-Headers"), response)
    for content_type in ("application/json", "application/json; charset=utf-8"):
        with test.subTest(content_type=content_type):
            response = http(port, FORM_BODY, path=path, user=user, content_type=content_type,
                            **kw)
            test.assertEqual(response.status, 200, response)


FOREIGN_HOSTS = ("attacker.example", "attacker.example:80", "localhost.attacker.example")


def check_foreign_host_refused(test, port, marker, user="kv-admin", path="/api/device", **kw):
    """A Host header other than the configured names is refused (DNS rebinding) and no
    handler runs; the configured default, the listen address, is answered."""
    for host in FOREIGN_HOSTS:
        with test.subTest(host=host):
            before = marker.count()
            try:
                response = http(port, _envelope("whoami"), path=path, user=user, host=host, **kw)
                test.assertIn(response.status, (400, 403, 421), response)
            except ConnectionClosed:
                pass  # closed without an answer: refused as well
            test.assertEqual(marker.count(), before, "a handler ran")
    for host in (f"127.0.0.1:{port}", "127.0.0.1"):
        with test.subTest(host=host):
            response = http(port, _envelope("whoami"), path=path, user=user, host=host, **kw)
            test.assertEqual(response.status, 200, response)


def padded_body(size):
    """A valid whoami request of exactly SIZE bytes (padded with spaces)."""
    body = _envelope("whoami").encode()
    return body + b" " * (size - len(body))


def directory_size(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return total


def check_body_limit(test, port, run_dir, limit=1 << 20, user="kv-admin", path="/api/device",
                     **kw):
    """A body at the limit is answered; one byte more gets 413; a Content-Length of 1 TiB
    gets 413 before any body is sent, and a client that sends 8 MiB of body anyway leaves
    the run directory no more than the limit larger."""
    response = http(port, padded_body(limit), path=path, user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn("whoami", response.body.decode())
    response = http(port, padded_body(limit + 1), path=path, user=user, **kw)
    test.assertEqual(response.status, 413, response)

    head = build_request("POST", path, None, dict(auth_header(user), **{
        "Content-Type": "application/json", "Content-Length": str(1 << 40)}),
        host=f"127.0.0.1:{port}")
    with connect(port, timeout=10) as sock:
        sock.sendall(head)
        response = read_response(sock)  # nothing of the body sent: the answer comes anyway
    test.assertEqual(response.status, 413, response)

    before = directory_size(run_dir)
    with connect(port, timeout=10) as sock:
        sock.sendall(head)
        chunk = b"[1," * 21846
        try:
            for _ in range(128):  # 8 MiB
                sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
    test.assertLessEqual(directory_size(run_dir) - before, limit + (256 << 10))


def ones_batch(size):
    """`[1,1,...,1]` of about SIZE bytes."""
    count = max(1, (size - 1) // 2)
    return b"[" + b"1," * (count - 1) + b"1]"


def last_peak(peak_file):
    """(VmPeak, VmHWM) in KiB of the last request, from PROBE_PEAK_FILE."""
    try:
        with open(peak_file) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("peak ")]
    except FileNotFoundError:
        return None
    if not lines:
        return None
    values = dict(item.split("=") for item in lines[-1].split()[1:])
    return int(values["vmPeakKiB"]), int(values["vmHwmKiB"])


def check_memory_batches(test, port, peak_file, sizes=(1 << 20, 64 << 20), user="kv-admin",
                         path="/api/device", **kw):
    """`[1,1,...]` batches of each size (the recipe started with a body limit above them)
    are answered with HTTP 500 (empty body) or their reply, the next request is answered,
    and the machine keeps its memory. Returns {size: (status, VmPeak KiB, VmHWM KiB)}."""
    peaks = {}
    for size in sizes:
        with test.subTest(size=size):
            body = ones_batch(size)
            response = http(port, body, path=path, user=user, timeout=300, **kw)
            test.assertIn(response.status, (200, 500), response)
            if response.status == 500:
                test.assertEqual(response.body, b"")
            else:
                replies = response.json()
                test.assertEqual(len(replies), (len(body) - 1) // 2)
            peak = last_peak(peak_file) or (None, None)
            peaks[size] = (response.status,) + tuple(peak)
            after = http(port, PROBE_BATCH, path=path, user=user, **kw)
            test.assertEqual(after.status, 200, after)
            print(f"[1,1,...] of {size} bytes: HTTP {response.status}, "
                  f"process peak VmPeak {peak[0]} KiB, VmHWM {peak[1]} KiB", file=sys.stderr)
    return peaks


def check_slow_clients(test, port, count=2000, seconds=12, user="kv-viewer", path="/api/device",
                       real_requests=20, **kw):
    """COUNT clients that send their request a byte at a time, one byte every few seconds,
    for at most SECONDS, while real requests are made: every real request is answered.
    Returns how many of the slow connections the server had closed by the end."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, count + 256), max(hard, count + 256)))
    request = build_request("POST", path, _envelope("whoami").encode(), dict(auth_header(user)),
                            host=f"127.0.0.1:{port}")
    slow, closed = [], 0
    try:
        for _ in range(count):
            sock = socket.socket()
            sock.setblocking(False)
            try:
                sock.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            slow.append([sock, 0])
        deadline = time.monotonic() + seconds
        answered, next_drip, next_real = 0, 0.0, time.monotonic() + 1
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_drip:
                for entry in slow:
                    if entry[0] is None:
                        continue
                    try:
                        entry[0].send(request[entry[1]:entry[1] + 1])
                        entry[1] = min(entry[1] + 1, len(request) - 2)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        entry[0].close()
                        entry[0] = None
                        closed += 1
                next_drip = now + 3
            if now >= next_real and answered < real_requests:
                response = http(port, PROBE_BATCH, path=path, user=user, timeout=10, **kw)
                test.assertEqual(response.status, 200, response)
                answered += 1
                next_real = now + (seconds - 2) / real_requests
            time.sleep(0.05)
        while answered < real_requests:
            response = http(port, PROBE_BATCH, path=path, user=user, timeout=10, **kw)
            test.assertEqual(response.status, 200, response)
            answered += 1
        for entry in slow:  # what the server has closed by now (its timeouts)
            if entry[0] is None:
                continue
            try:
                if entry[0].recv(4096) is not None:
                    closed += 1  # an end of file, or a 408
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                closed += 1
    finally:
        for entry in slow:
            if entry[0] is not None:
                entry[0].close()
    return closed


# ---- TLS --------------------------------------------------------------------------------

def make_certificate(directory, name="localhost"):
    """A self-signed certificate for 127.0.0.1 and localhost, made with openssl:
    (cert path, key path)."""
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def tls_context(cafile):
    context = ssl.create_default_context(cafile=cafile)
    return context


def pwd_uid(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


# ---- the memory limit against the parser ----------------------------------------------------

# The bodies whose parsing costs the most memory per byte: one whoami request whose params
# hold the structure, then a memoryPeak request, whose reply shows the peak after parsing.
_WORST_CASES = {
    "many small values": lambda n: "[" + ",".join(["1"] * n) + "]",
    "many empty arrays": lambda n: "[" + ",".join(["[]"] * n) + "]",
    "many empty objects": lambda n: "[" + ",".join(["{}"] * n) + "]",
    "many members": lambda n: "{" + ",".join('"%x":0' % i for i in range(n)) + "}",
    "one long string": lambda n: '["' + "x" * n + '"]',
    "one long escaped string": lambda n: '["' + "\\u00e9" * n + '"]',
    "deep nesting": lambda n: "[" + ",".join(["[" * 2000 + "]" * 2000] * max(1, n)) + "]",
}


def _peak_body(params):
    return ('[{"apiVersion": "1.0", "method": "whoami", "params": ' + params +
            '}, {"apiVersion": "1.0", "method": "memoryPeak"}]')


def worst_case_bodies(size):
    """name -> body of exactly SIZE bytes (the largest such structure, padded)."""
    bodies = {}
    for name, make in _WORST_CASES.items():
        low, high = 0, 1
        while len(_peak_body(make(high))) <= size:
            high *= 2
        while high - low > 1:  # the largest count whose body fits
            middle = (low + high) // 2
            if len(_peak_body(make(middle))) <= size:
                low = middle
            else:
                high = middle
        body = _peak_body(make(low)).encode()
        bodies[name] = body + b" " * (size - len(body))
    return bodies


def parse_peak(reply_body):
    """VmPeak in KiB that the memoryPeak reply of a worst_case_bodies() body shows."""
    replies = json.loads(reply_body)
    assert "data" in replies[0], replies[0]
    return replies[1]["data"]["vmPeakKiB"]


def check_parse_peaks(test, port, cgi_program, fixture, limit, size=1 << 20, user="kv-admin",
                      path="/api/device", **kw):
    """Every worst_case_bodies(SIZE) body: run directly (a fresh process), its parse peak is
    below LIMIT with a margin of 1.5; through the server on PORT (whose programs have the
    address-space limit LIMIT) it is parsed and memoryPeak answers. Returns name -> peak
    in KiB."""
    peaks = {}
    for name, body in worst_case_bodies(size).items():
        with test.subTest(body=name):
            _, _, reply = cgi_reply(cgi_program, "POST", body, fixture=fixture)
            peaks[name] = parse_peak(reply)
            test.assertLess(peaks[name] * 1024 * 1.5, limit, f"{name}: {peaks[name]} KiB")
            response = http(port, body, path=path, user=user, timeout=60, **kw)
            test.assertEqual(response.status, 200, response)
            test.assertLess(parse_peak(response.body) * 1024, limit)
    print(f"parse-phase peaks (VmPeak KiB) of {size}-byte bodies: {peaks}; "
          f"limit {limit // 1024} KiB", file=sys.stderr)
    return peaks


def program_environment(port, user, path="/api/device", **kw):
    """The CGI environment the program sees for a request of USER (the probe's
    "environment" method)."""
    response = http(port, _envelope("environment"), path=path, user=user, **kw)
    assert response.status == 200, response
    return response.json()["data"]


# ---- the options every run script has ----------------------------------------------------

SERVER_NAME_ARGS = ("--server-name", "device.example", "--server-name", "device.example:8443")


def check_server_names(test, port, user="kv-viewer", path="/api/device", **kw):
    """A recipe started with SERVER_NAME_ARGS answers those names (a port given with a name
    does not matter) and refuses every other Host, the listen address included, with 421."""
    for host, status in (("device.example", 200), ("device.example:8443", 200),
                         (f"127.0.0.1:{port}", 421), ("other.example", 421)):
        with test.subTest(host=host):
            response = http(port, PROBE_BATCH, path=path, user=user, host=host, **kw)
            test.assertEqual(response.status, status, response)


def check_content_type_check_off(test, port, user="kv-admin", path="/api/device", **kw):
    """A recipe started with --no-content-type-check lets a text/plain body through."""
    response = http(port, FORM_BODY, path=path, user=user, content_type="text/plain", **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b'"whoami"', response.body)


def check_tls(test, recipe, cert, user="kv-admin", path="/api/device"):
    """A started Recipe with --tls CERT,KEY: its URL is https; curl with --cacert CERT gets
    the reply at USER's level, curl without it refuses the server (exit 60), and plain HTTP
    on the port gets 400. The password reaches curl on standard input."""
    url = recipe.env["URL"]
    test.assertTrue(url.startswith("https://127.0.0.1:"), url)
    command = ["curl", "-sS", "-K", "-", "-H", "Content-Type: application/json",
               "--data-binary", PROBE_BATCH, url + path]
    login = f'user = "{user}:{password(user)}"\n'
    out = subprocess.run(command[:1] + ["--cacert", cert] + command[1:], input=login,
                         capture_output=True, text=True, timeout=30)
    test.assertEqual(out.returncode, 0, out.stderr)
    response = Response()
    response.body = out.stdout.encode()
    level = {a.name: a.level for a in FIXTURE_ACCOUNTS}[user]
    test.assertEqual(probe_level(response, test)[0], level)
    out = subprocess.run(command, input=login, capture_output=True, text=True, timeout=30)
    test.assertEqual(out.returncode, 60, out.stderr)
    response = http(recipe.port, PROBE_BATCH, path=path, user=user)
    test.assertEqual(response.status, 400, response)


def check_once(test, command, user="kv-viewer"):
    """COMMAND, a run script's command line with --once: with ONCE_AUTH of USER it prints
    the version list and exits 0; with a wrong password it exits 1."""
    for secret, code, text in ((password(user), 0,
                                '"method": "getSupportedVersions", "data": {"apiVersions"'),
                               ("wrong", 1, "")):
        with test.subTest(password=secret):
            env = dict(os.environ, ONCE_AUTH=f"{user}:{secret}")
            out = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
            test.assertEqual(out.returncode, code, out.stdout + out.stderr)
            test.assertIn(text, out.stdout)


def make_page(scratch):
    """A static page directory for --page: index.html and assets/app.js."""
    page = os.path.join(scratch, "page")
    os.makedirs(os.path.join(page, "assets"))
    with open(os.path.join(page, "index.html"), "w") as f:
        f.write("<!doctype html><title>device</title>\n")
    with open(os.path.join(page, "assets", "app.js"), "w") as f:
        f.write("console.log('device');\n")
    return page


def copy_page(source, scratch):
    """The page directory SOURCE (of the source tree, say) copied into SCRATCH, where the
    recipe's server user can read it: the checkout may lie where no other account can enter
    (a clone in root's home directory), and its files may have been made under umask 077.
    Directories get mode 0755, files 0644."""
    page = os.path.join(scratch, os.path.basename(os.path.normpath(source)))
    shutil.copytree(source, page)
    for directory, _, files in os.walk(page):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    return page


def check_page(test, port, user="kv-viewer", listed=("/assets/",), **kw):
    """A recipe started with --page make_page(...): the page behind the same login, its
    files with their types, and no directory listing at the paths LISTED."""
    test.assertEqual(http(port, method="GET", path="/", **kw).status, 401)
    response = http(port, method="GET", path="/", user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b"<title>device</title>", response.body)
    test.assertTrue(response.header("Content-Type", "").startswith("text/html"), response)
    response = http(port, method="GET", path="/assets/app.js", user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b"console.log", response.body)
    for path in listed:
        with test.subTest(path=path):
            response = http(port, method="GET", path=path, user=user, **kw)
            test.assertIn(response.status, (403, 404), response)
            test.assertNotIn(b"app.js", response.body)


def state_directory(path, fixture):
    """Makes the service's state directory the way a deployer does: owned by root, group
    PRIMARY_GROUP (every test account's primary group), mode 2770. Every account's process
    can then replace the settings file, and the file keeps that group and mode 0660, so the
    next account can read it. Returns PATH."""
    os.mkdir(path)
    os.chown(path, 0, fixture.gid(PRIMARY_GROUP))
    os.chmod(path, 0o2770)
    return path
