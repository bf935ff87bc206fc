"""A recipe of deploy/ started by its run script, as a test starts it: the scratch directories,
the built programs copied where every account can run them, the marker file of the probe
service, and the recipe's processes stopped by the script's PID.

    scratch, fixture, marker = fixture_setup("my-recipe")
    recipe = Recipe("my-recipe", scratch + "/run", fixture.write_accounts(scratch + "/accounts"),
                    program("KIVCGI_PROBE_CGI"), ["--env", f"PROBE_MARKER_FILE={marker.path}"])
    recipe.start()                   # waits for RUN_DIR/server.env: recipe.port, recipe.env
    stop_recipe(recipe)              # SIGTERM to the script; fails when anything is left

Deployment bundles one recipe with its own marker, peak and account files; RecipeSetup shares
them between every recipe a test module starts."""

import atexit
import grp
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from kivtest import reachable
from kivtest.accounts import Fixture
from kivtest.http import http
from kivtest.namespace import DEPLOY_DIR, SOURCE_DIR, in_namespace, require
from kivtest.procs import all_pids, alive, cmdline, descendants, parse_env_file, proc_stat


# ---- the scratch directory, programs, the marker file --------------------------------------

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


_source_copies = []


def reachable_source():
    """The serving core and the example's launcher (deploy/ and examples/lighttpd/ of the
    source tree) copied, in their layout, into a directory every account can enter and
    none can change, for a test that starts them as an ordinary account: the checkout may
    lie where no other account can enter (a clone in root's home directory). Returns the
    copy's top directory (removed at exit)."""
    if not _source_copies:
        top = scratch_dir("kivcgi-deploy-source.")
        for part in ("deploy", os.path.join("examples", "lighttpd")):
            shutil.copytree(os.path.join(SOURCE_DIR, part), os.path.join(top, part),
                            ignore=shutil.ignore_patterns("__pycache__"))
        for directory, _, files in os.walk(top):
            os.chmod(directory, 0o755)
            for name in files:
                path = os.path.join(directory, name)
                os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)
        _source_copies.append(top)
    return _source_copies[0]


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
        stop_recipe(self.recipe)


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
    assert in_namespace(), "call kivtest.namespace.main() as the test's entry"
    scratch = scratch_dir(f"kivcgi-deploy-{test_name}.")
    fixture = Fixture(scratch)
    fixture.mount()
    return scratch, fixture, Marker(scratch)


class RecipeSetup:
    """What every recipe of a test module shares: the module's scratch directory, fixture
    accounts, marker file, peak file (PROBE_PEAK_FILE) and password file of the fixture
    accounts (--htpasswd)."""

    def __init__(self, test_name):
        self.scratch, self.fixture, self.marker = fixture_setup(test_name)
        self.peak = Marker(self.scratch, "peak").path
        self.htpasswd = self.fixture.write_htpasswd(os.path.join(self.scratch, "htpasswd"))

    def recipe(self, recipe, name, program, args=(), accounts=None):
        """deploy/RECIPE/run for the run directory NAME, not started yet."""
        accounts = accounts or self.fixture.write_accounts(
            os.path.join(self.scratch, f"{name}.accounts"))
        return Recipe(recipe, os.path.join(self.scratch, name), accounts, program,
                      ["--htpasswd", self.htpasswd,
                       "--env", f"PROBE_MARKER_FILE={self.marker.path}",
                       "--env", f"PROBE_PEAK_FILE={self.peak}"] + list(args))

    def start(self, recipe, name, program, args=(), accounts=None):
        """The recipe started; stopped at the end of the module at the latest."""
        run = self.recipe(recipe, name, program, args, accounts)
        run.start()
        unittest.addModuleCleanup(stop_recipe, run)
        return run


# ---- a recipe started by its run script ----------------------------------------------------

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
        for pid in all_pids():
            if pid not in started and pid != os.getpid() and self.run_dir in cmdline(pid):
                stat = proc_stat(pid)
                if stat is not None:
                    started[pid] = stat["start"]
        left = []
        for pid, start in started.items():
            if alive(pid, start):
                left.append((pid, cmdline(pid)))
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
        return {pid: cmdline(pid) for pid in descendants(self.process.pid)}


def stop_recipe(run):
    """Stops the recipe by its script's PID; fails when anything it started is left."""
    left = run.stop()
    if left:
        raise AssertionError(f"{run.run_dir}: processes left running: {left}")


# ---- log in once (--sessions) ----------------------------------------------------------------

def session_cookie(recipe, user, secret=None, **kw):
    """NAME=VALUE of a new session of USER (its test password, or SECRET), logged in at the
    started RECIPE's /api/login."""
    response = http(recipe.port, b"{}", path="/api/login", user=user, secret=secret, **kw)
    if response.status != 200:
        raise AssertionError(f"the login of {user} was answered {response!r}")
    return response.header("Set-Cookie").split(";", 1)[0]


def token_command(recipe, *args):
    """kivcgi-deploy token ARGS for RECIPE's run directory: the completed process."""
    return subprocess.run([os.path.join(DEPLOY_DIR, "kivcgi-deploy"), "token", *args,
                           "--run-dir", recipe.run_dir],
                          capture_output=True, text=True, timeout=60)


def make_token(recipe, account, label="a test"):
    """A new token of ACCOUNT for RECIPE."""
    done = token_command(recipe, "make", account, "--label", label)
    if done.returncode != 0:
        raise AssertionError(f"token make {account}: {done.stderr}")
    return done.stdout.strip()


# ---- pages for --page ----------------------------------------------------------------------

def make_page(scratch, name="page"):
    """A static page directory for --page, SCRATCH/NAME: index.html and assets/app.js,
    readable by every account."""
    page = os.path.join(scratch, name)
    os.makedirs(os.path.join(page, "assets"))
    with open(os.path.join(page, "index.html"), "w") as f:
        f.write("<!doctype html><title>device</title>\n")
    with open(os.path.join(page, "assets", "app.js"), "w") as f:
        f.write("console.log('device');\n")
    _readable(page)
    return page


def copy_page(source, scratch):
    """The page directory SOURCE (of the source tree, say) copied into SCRATCH, where the
    recipe's server user can read it: the checkout may lie where no other account can enter
    (a clone in root's home directory), and its files may have been made under umask 077.
    Directories get mode 0755, files 0644."""
    page = os.path.join(scratch, os.path.basename(os.path.normpath(source)))
    shutil.copytree(source, page)
    _readable(page)
    return page


def _readable(page):
    for directory, _, files in os.walk(page):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
