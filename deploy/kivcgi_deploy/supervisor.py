"""Starting, supervising and stopping every process of a deployment in run mode.

The promise: when the deployment stops, for whatever reason (SIGTERM, SIGINT from a
terminal's ^C to the whole process group, SIGHUP when the terminal goes, the server ending
on its own, even SIGKILL of the start script), no process of it is left, none of the
server's and none that runs as a served account.

Run as root, the start script forks its keeper as the first process of a PID namespace of
its own. Everything the deployment starts lives in that namespace: an orphan (a worker
whose master died, a program whose connection process ended) is handed to the keeper and
reaped by it, and when the keeper ends, the kernel kills whatever is still in the
namespace. The keeper itself dies with the start script (PR_SET_PDEATHSIG). Without root
(examples/lighttpd as an ordinary user) there is no namespace: the keeper is the start
script itself, a child subreaper, and it kills what it started by process group and by
ancestry.

Each started process has a process group of its own, so a terminal's ^C reaches only the
start script and the keeper, which stop the rest in order: SIGTERM to each group, a
bounded wait, then SIGKILL to everything left."""

import ctypes
import os
import signal
import subprocess
import sys
import time

from .errors import Failed

CLONE_NEWPID = 0x20000000
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_NOSUID, MS_NODEV, MS_NOEXEC = 2, 4, 8
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

_libc = ctypes.CDLL(None, use_errno=True)


def _prctl(option, value):
    if _libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


class Child:
    """A process the keeper started."""

    def __init__(self, label, argv, log, restart, kwargs):
        self.label, self.argv, self.log, self.restart, self.kwargs = label, argv, log, restart, kwargs
        self.pid = None
        self.status = None  # the wait status once it has ended
        self.restart_at = None
        self.starts = 0

    def describe_end(self):
        if self.status is None:
            return "running"
        if os.WIFSIGNALED(self.status):
            return f"killed by signal {os.WTERMSIG(self.status)}"
        return f"exit status {os.WEXITSTATUS(self.status)}"


class Supervisor:
    """The keeper of one deployment. Call enter() once, before anything is started: it
    returns in the keeper (in the outer start script, it never returns)."""

    def __init__(self, say):
        self.say = say
        self.children = []
        self.stopping = False
        self.stop_signal = None
        self.namespace = False
        self.script_pid = os.getpid()
        self.lifeline = None
        self.host_proc = None  # the machine's /proc, kept open in the keeper

    # ---- the keeper ----------------------------------------------------------------------

    def enter(self):
        for sig in STOP_SIGNALS:
            signal.signal(sig, self._on_signal)
        if os.geteuid() == 0 and _libc.unshare(CLONE_NEWPID | CLONE_NEWNS) == 0:
            sys.stdout.flush()
            sys.stderr.flush()
            # The keeper learns of the start script's end from this pipe too (its parent
            # lies outside its namespace, so getppid() tells it nothing).
            lifeline, held = os.pipe()
            pid = os.fork()
            if pid != 0:
                os.close(lifeline)
                self._outer(pid)  # never returns
            os.close(held)
            self.namespace = True
            _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            os.set_blocking(lifeline, False)
            self.lifeline = lifeline
            if self._script_gone():
                os._exit(1)
            self._mount_own_proc()
        else:
            _prctl(PR_SET_CHILD_SUBREAPER, 1)
        return self

    def _mount_own_proc(self):
        """A /proc of the namespace's own, in a mount namespace of the deployment's own whose
        mounts reach no other process: in it a process finds itself under the number
        getpid() gives it (a sanitizer's runtime, a program reading /proc/PID/...), and sees
        no process of the rest of the machine. The machine's /proc stays open here, for the
        numbers the rest of the machine knows (server.env)."""
        self.host_proc = os.open("/proc", os.O_RDONLY | os.O_DIRECTORY)
        _libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
        if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0 or \
                _libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                            None) != 0:
            error = ctypes.get_errno()
            raise Failed(f"cannot mount a /proc of the deployment's own: {os.strerror(error)}")

    def _script_gone(self):
        if self.lifeline is None:
            return False
        try:
            return os.read(self.lifeline, 1) == b""
        except BlockingIOError:
            return False

    def _outer(self, keeper):
        """The start script once the keeper runs: passes the stop signals on to it, and
        ends with its status."""
        def forward(sig, _frame):
            try:
                os.kill(keeper, sig)
            except ProcessLookupError:
                pass
        for sig in STOP_SIGNALS:
            signal.signal(sig, forward)
        while True:
            try:
                _, status = os.waitpid(keeper, 0)
                break
            except InterruptedError:
                continue
            except ChildProcessError:
                status = 1 << 8
                break
        if os.WIFSIGNALED(status):
            os._exit(128 + os.WTERMSIG(status))
        os._exit(os.WEXITSTATUS(status))

    def _on_signal(self, sig, _frame):
        if self.stop_signal is None:
            self.stop_signal = sig
        self.stopping = True

    # ---- processes -------------------------------------------------------------------------

    def spawn(self, label, argv, log, restart=False, env=None, cwd="/", pass_fds=(),
              stdin=None):
        """Starts ARGV (with ENV, in CWD, its output appended to the file LOG) in a process
        group of its own; with RESTART it is started again whenever it ends, until the
        deployment stops."""
        child = Child(label, argv, log, restart,
                      dict(env=env, cwd=cwd, pass_fds=pass_fds, stdin=stdin))
        self.children.append(child)
        self._start(child)
        return child

    def _start(self, child):
        namespace = self.namespace

        def in_child():
            if not namespace:
                _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
            for sig in STOP_SIGNALS:
                signal.signal(sig, signal.SIG_DFL)

        with open(child.log, "ab") as log:
            stdin = child.kwargs["stdin"]
            process = subprocess.Popen(
                child.argv, stdin=subprocess.DEVNULL if stdin is None else stdin,
                stdout=log, stderr=log, env=child.kwargs["env"], cwd=child.kwargs["cwd"],
                pass_fds=child.kwargs["pass_fds"], process_group=0, preexec_fn=in_child,
                close_fds=True)
        # The keeper reaps every process itself (orphans too): the Popen object is not
        # asked again.
        process.returncode = 0
        child.pid, child.status, child.restart_at = process.pid, None, None
        child.starts += 1

    def alive(self, child):
        self.reap()
        return child.status is None

    def reap(self):
        """Collects every ended process: those started here, and orphans handed over."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            for child in self.children:
                if child.pid == pid and child.status is None:
                    child.status = status
                    if child.restart and not self.stopping:
                        child.restart_at = time.monotonic() + 1
                        self.say(f"{child.label} ended ({child.describe_end()}); started "
                                 "again in 1 s")

    def sleep(self, seconds):
        """Sleeps (waking for a stop signal), reaps and restarts what is due."""
        deadline = time.monotonic() + seconds
        while not self.stopping and time.monotonic() < deadline:
            time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))
            self.reap()
            if self._script_gone():
                self.stopping = True
            now = time.monotonic()
            for child in self.children:
                if child.restart_at is not None and now >= child.restart_at and not self.stopping:
                    self._start(child)

    def serve(self, main):
        """Runs until a stop signal or until MAIN (the server) ends; then stops everything.
        Returns the exit status of the deployment: 0 for a stop asked for, 1 when the
        server ended by itself."""
        while not self.stopping and self.alive(main):
            self.sleep(1)
        if self.stopping:
            self.stop()
            return 0
        self.say(f"{main.label} ended ({main.describe_end()})")
        self.stop()
        return 1

    def stop(self, grace=10.0):
        """Stops every process: SIGTERM to each process group, the last started first;
        once those processes have ended (or the time is up), SIGTERM to what they left
        (processes of their own sessions, whose parent has gone); a bounded wait, then
        SIGKILL to all that is left (in the namespace: every process in it)."""
        self.stopping = True
        for child in reversed(self.children):
            if child.status is None:
                self._signal_group(child.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and any(c.status is None for c in self.children):
            time.sleep(0.05)
            self.reap()
        for pid in self._descendants():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        while time.monotonic() < deadline and self._left():
            time.sleep(0.05)
            self.reap()
        if self.namespace:
            try:
                os.kill(-1, signal.SIGKILL)  # every process of the namespace but its first
            except ProcessLookupError:
                pass
        else:
            for pid in self._descendants():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for child in self.children:
                if child.status is None:
                    self._signal_group(child.pid, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self._left():
            time.sleep(0.05)
            self.reap()

    def stop_child(self, child, grace=5.0):
        """Stops CHILD alone (SIGTERM to its group, then SIGKILL), not to be restarted."""
        child.restart = False
        child.restart_at = None
        if child.status is None:
            self._signal_group(child.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and self.alive(child):
            time.sleep(0.05)
        if child.status is None:
            self._signal_group(child.pid, signal.SIGKILL)
            while self.alive(child):
                time.sleep(0.05)

    def _signal_group(self, pid, sig):
        try:
            os.killpg(pid, sig)
        except (ProcessLookupError, PermissionError):
            try:
                os.kill(pid, sig)
            except (ProcessLookupError, PermissionError):
                pass

    def processes(self):
        """The PIDs (as this machine's /proc names them) of every living process of the
        deployment but the keeper."""
        return self._descendants()

    def _left(self):
        if any(child.status is None for child in self.children):
            return True
        return bool(self._descendants())

    def _descendants(self):
        """PIDs of every living process below this one (in the namespace, every other)."""
        me = os.getpid()
        parents = {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z":
                parents[int(name)] = int(fields[1])
        if self.namespace:  # /proc is the namespace's own: every process but this one
            return sorted(pid for pid in parents if pid != me)
        found, changed = set(), True
        mine = {me}
        while changed:
            changed = False
            for pid, parent in parents.items():
                if pid not in mine and parent in mine:
                    mine.add(pid)
                    found.add(pid)
                    changed = True
        return sorted(found)

    def host_pid(self, child):
        """The PID of CHILD as the rest of the machine sees it."""
        if not self.namespace:
            return child.pid
        mine = os.readlink("/proc/self/ns/pid")
        for name in os.listdir(self.host_proc):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"{name}/ns/pid", dir_fd=self.host_proc) != mine:
                    continue
                fd = os.open(f"{name}/status", os.O_RDONLY, dir_fd=self.host_proc)
                with os.fdopen(fd) as f:
                    for line in f:
                        if line.startswith("NSpid:"):
                            if line.split()[-1] == str(child.pid):
                                return int(name)
                            break
            except OSError:
                continue
        return child.pid

def must(condition, message):
    if not condition:
        raise Failed(message)
