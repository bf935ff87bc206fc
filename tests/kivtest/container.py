"""A Debian system booted by systemd in a container, for tests of what systemd runs.

Tests of service units (socket activation, User=, limits, a stop that ends every process,
a reboot) need a real systemd as PID 1, which this machine does not have: its own PID 1 is
not systemd and its cgroups are the hybrid (v1 + name=systemd + unified) layout. The fixture
boots a small Debian root with systemd-nspawn instead, in a network namespace of its own,
and drives it from outside with nsenter. Nothing of the host changes: the root's own /etc
holds the fixture accounts, the root is a fresh copy per test, and writes of the booted
system go to a tmpfs overlay (--volatile=overlay) that is gone when it stops.

    image = container.build_image(cache_dir)          # mmdebstrap, once per package list
    root = container.Root.unpack(image, scratch + "/root")
    root.add_group("viewer")
    root.add_account("kv-viewer", groups=["viewer"])
    program = root.install_program(build_dir + "/tests/deploy/probe-service.fcgi", build_dir)
    root.write("/etc/nginx/sites-enabled/default", site)
    root.enable("kivcgijson-device@kv-viewer.socket", "sockets.target")
    with container.Container(root, scratch + "/console.log") as system:
        system.start()                                # boots, waits until "running"
        system.run(["systemctl", "status", "nginx"])  # a command inside, as its root
        reply = system.http("/api/device", body, user="kv-viewer", secret="pw")
        system.reboot()                               # systemctl reboot; nspawn restarted
        left = system.stop()                          # [] when nothing of it remains

The pieces:

- build_image(cache_dir, packages, suite) -> Image: `mmdebstrap --variant=minbase SUITE`
  with PACKAGES, stored as CACHE_DIR/debian-SUITE-KEY.tar, KEY a hash of the suite, the
  variant and the sorted package list; a second call with the same list takes the tarball
  (Image.built says which, Image.seconds how long it took). A lock file serialises builders.
- Root: an unpacked tree. Root.unpack(image, directory); add_group(), add_account(),
  set_members() (the root's own passwd, group, shadow and gshadow, changed by the root's
  own groupadd/useradd/gpasswd run under chroot, so a mistake cannot reach the host's
  files); write(), copy_in(), read(), mkdir(), enable() (a unit's symlink in
  TARGET.wants), install_program() (a program of the build tree with the build tree's
  libraries it loads, as kivtest.reachable finds them), remove().
  Every path is a path inside the root; files are written by a process chrooted into it,
  so no symbolic link of the root can lead a write out of it.
- Container: the root booted with
      systemd-nspawn --boot --register=no --keep-unit --private-network --volatile=overlay
  from a private mount namespace (a tmpfs over /run/systemd, where nspawn keeps its lock
  and propagation directories) and in a cgroup of its own in the name=systemd and unified
  hierarchies (with --keep-unit, nspawn makes its "payload" and "supervisor" cgroups below
  the cgroup it is started in; without one of its own, that is the host's root cgroup).
  start() boots and waits for `systemctl is-system-running --wait`; run() and write() act
  inside (nsenter -t LEADER -a); connect(), http() and net_command() reach the container's
  network namespace (its loopback, where its servers listen); reboot() asks systemd to
  reboot and boots again when nspawn exits with 133, nspawn's status for a reboot request;
  stop() powers off (SIGRTMIN+4 to the container's systemd), waits, kills the container's
  PID 1 and nspawn by their PIDs when the wait is over (a killed nspawn alone leaves the
  container running, orphaned), and returns what of the container was left (nothing,
  normally). Containers still running when the interpreter exits are stopped.
- Unavailable: raised when this machine cannot run a container (not root, a tool
  missing, a host whose PID 1 is systemd, which the cgroup handling here does not cover);
  a test turns it into a skip.

Standard library only; needs root, mmdebstrap, systemd-nspawn (systemd-container) and
nsenter and unshare (util-linux): `scripts/deps container` installs them.
"""

import atexit
import base64
import contextlib
import ctypes
import fcntl
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time

from kivtest import reachable

SUITE = "bookworm"
VARIANT = "minbase"
# What a booted system with nginx in front of the project's FastCGI programs needs:
# systemd as init, dbus for logind and hostnamed, ps for the tests, nginx, and the shared
# libraries that the project's programs load (Jansson, GLib, libfcgi).
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "procps", "nginx", "libjansson4",
                 "libglib2.0-0", "libfcgi0ldbl")
# The exit status of systemd-nspawn when the container asked to be rebooted.
REBOOT_STATUS = 133
# The path that every command inside the container runs with.
INSIDE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1


class Unavailable(Exception):
    """This machine cannot build or boot the container; the message says why."""


def require_tools():
    """Raises Unavailable unless the fixture can run here."""
    if os.geteuid() != 0:
        raise Unavailable("booting a container needs root")
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "unshare", "chroot", "tar"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            raise Unavailable(f"{tool} is not installed (scripts/deps container installs it)")
    if os.path.isdir("/run/systemd/system"):
        raise Unavailable("the host runs systemd as PID 1; the fixture places nspawn in "
                          "cgroups of its own, which is for hosts without systemd")
    _cgroup_roots()


# What of the host a container test must leave as it was: the account files and the name
# service switch (which systemd-container's recommends would give "mymachines"), /run/systemd
# (where nspawn keeps locks), and the cgroup hierarchies' top level (where nspawn, started in
# the root cgroup, would make its "payload" and "supervisor").
HOST_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/nsswitch.conf")
HOST_DIRS = ("/run/systemd", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")


def host_state(files=(), directories=()):
    """Checksums of HOST_FILES and FILES, and the directories of HOST_DIRS and DIRECTORIES
    (other tests' containers come and go in cgroups of their own, NAME.kivtest: not
    counted): what a test compares before and after."""
    state = {}
    for path in HOST_FILES + tuple(files):
        if os.path.exists(path):
            with open(path, "rb") as file:
                state[path] = hashlib.sha256(file.read()).hexdigest()
    for path in HOST_DIRS + tuple(directories):
        if os.path.isdir(path):
            state[path] = sorted(entry for entry in os.listdir(path)
                                 if os.path.isdir(os.path.join(path, entry))
                                 and not entry.endswith(".kivtest"))
    return state


def skip_unless_runnable():
    """Ends a container test as skipped (exit 77, the reason on standard error) unless it
    can run here: as root, with the probe service built and the image cache of CTest."""
    from kivtest.namespace import skip
    if os.geteuid() != 0:
        skip("booting a container needs root")
    for variable in ("KIVCGI_PROBE_FCGI", "KIVCGI_PROBE_CGI"):
        if not os.environ.get(variable):
            skip(f"{variable} is not set: the probe is not built (KIVCGI_BUILD_FCGI is off)")
    if not os.environ.get("KIVCGI_CONTAINER_CACHE"):
        skip("KIVCGI_CONTAINER_CACHE is not set (run the test through CTest)")
    try:
        require_tools()
    except Unavailable as reason:
        skip(str(reason))


def _tool(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or name


# ---- the image: a minimal Debian root as a cached tarball ----------------------------------

class Image:
    """A root tarball: PATH, whether this call BUILT it, and the SECONDS it took (the
    build, or only the look-up when it was cached)."""

    def __init__(self, path, packages, built, seconds):
        self.path, self.packages, self.built, self.seconds = path, packages, built, seconds

    def __repr__(self):
        how = "built" if self.built else "cached"
        return f"Image({self.path!r}, {how} in {self.seconds:.1f} s)"


def image_key(packages, suite=SUITE, variant=VARIANT):
    """The cache key of a root: a hash of what mmdebstrap is asked for."""
    text = json.dumps({"suite": suite, "variant": variant, "packages": sorted(set(packages))})
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def build_image(cache_dir, packages=BASE_PACKAGES, suite=SUITE, log=None):
    """The root tarball of SUITE (variant minbase) with PACKAGES, from CACHE_DIR when a
    build with the same list is there, else built with mmdebstrap (its output goes to LOG,
    a path, or is kept and shown when it fails). mmdebstrap's default mirrors for SUITE are
    used, the ones of Debian's own archive, with updates and security."""
    require_tools()
    started = time.monotonic()
    packages = tuple(sorted(set(packages)))
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, f"debian-{suite}-{VARIANT}-{image_key(packages, suite)}.tar")
    with open(os.path.join(cache_dir, ".image.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path):
            return Image(path, packages, False, time.monotonic() - started)
        partial = f"{path}.{os.getpid()}.partial.tar"
        command = [_tool("mmdebstrap"), f"--variant={VARIANT}", "--mode=root", "--format=tar",
                   "--include=" + ",".join(packages), suite, partial]
        with open(log or os.devnull, "ab") as out:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT if log else subprocess.PIPE)
        if done.returncode != 0:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(partial)
            detail = f"see {log}" if log else done.stderr.decode(errors="replace")[-2000:]
            raise RuntimeError(f"mmdebstrap failed with status {done.returncode}: {detail}")
        os.replace(partial, path)
        return Image(path, packages, True, time.monotonic() - started)


# ---- the root: an unpacked tree, changed from outside before it boots ----------------------

class Root:
    """An unpacked root tree at PATH. Every path a method takes is a path inside it."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.running = None  # the Container booted on it, while one runs

    @classmethod
    def unpack(cls, image, directory, hostname="kivtest"):
        """A fresh root in DIRECTORY (which must not exist) from IMAGE (an Image or the path
        of a tarball), with an empty machine id (systemd makes one at boot) and HOSTNAME."""
        tarball = image.path if isinstance(image, Image) else image
        os.mkdir(directory, 0o755)
        subprocess.run([_tool("tar"), "-C", directory, "--numeric-owner", "-xpf", tarball],
                       check=True)
        root = cls(directory)
        root.write("/etc/machine-id", "")
        root.write("/etc/hostname", hostname + "\n")
        return root

    def chroot(self, args, input=None, check=True):
        """Runs ARGS (a program of the root) chrooted into the root, with a fixed
        environment; returns the CompletedProcess (output captured)."""
        done = subprocess.run([_tool("chroot"), self.path, *args], input=input,
                              capture_output=True, env=_inside_environment())
        if check and done.returncode != 0:
            raise RuntimeError(f"in {self.path}: {args} failed with status {done.returncode}: "
                               f"{done.stderr.decode(errors='replace').strip()}")
        return done

    def write(self, path, data, mode=0o644, owner="root", group="root"):
        """Writes DATA (str or bytes) to PATH, replacing any file there, with MODE and the
        OWNER and GROUP of the root's account files; parent directories are made (0755)."""
        _check_inside_path(path)
        if isinstance(data, str):
            data = data.encode()
        self.chroot(["sh", "-c", _WRITER, "sh", path, f"{mode:o}", f"{owner}:{group}"],
                    input=data)

    def copy_in(self, host_path, path, mode=None, owner="root", group="root"):
        """Copies the host's file HOST_PATH to PATH in the root (MODE: the host file's
        permission bits unless given)."""
        if mode is None:
            mode = os.stat(host_path).st_mode & 0o7777
        with open(host_path, "rb") as source:
            self.write(path, source.read(), mode, owner, group)

    def read(self, path):
        """The bytes of the root's file PATH."""
        _check_inside_path(path)
        return self.chroot(["cat", "--", path]).stdout

    def mkdir(self, path, mode=0o755, owner="root", group="root"):
        """Makes the directory PATH (and its parents) with MODE, OWNER and GROUP."""
        _check_inside_path(path)
        self.chroot(["install", "-d", "-m", f"{mode:o}", "-o", owner, "-g", group, path])

    def install_program(self, program, build_dir, into="/usr/local/lib/kivcgijson"):
        """Copies PROGRAM, a file of the build tree BUILD_DIR, and the build tree's libraries
        that it loads into the directory INTO of the root, in their layout below the build
        directory, so that the $ORIGIN-relative run paths of the build find them (the
        system's libraries come from the root's own packages). Returns the program's path
        inside the root."""
        build = os.path.realpath(build_dir)
        for path in reachable.build_tree_files(program, build):
            target = os.path.join(into, os.path.relpath(path, build))
            self.copy_in(path, target, mode=0o755 if os.access(path, os.X_OK) else 0o644)
        return os.path.join(into, os.path.relpath(os.path.realpath(program), build))

    def add_group(self, name, gid=None, members=(), exist_ok=False):
        """Adds the group NAME (GID, or the next free one of the root) with MEMBERS listed
        in it; returns its gid. With EXIST_OK a group of that name that the root already
        has (Debian's base files have "operator", for one) is taken as it is, its members
        set to MEMBERS when given."""
        if not (exist_ok and self.has_group(name)):
            self.chroot(["groupadd", *(["-g", str(gid)] if gid is not None else []), name])
        if members:
            self.set_members(name, members)
        return self.gid(name)

    def add_account(self, name, uid=None, group=None, groups=(), password_hash=None,
                    home="/nonexistent", shell="/usr/sbin/nologin"):
        """Adds the account NAME (UID, or the next free one from 1000) whose primary group
        is GROUP (default: a group of its own name), member of GROUPS (names listed in
        their lines of /etc/group), with PASSWORD_HASH in /etc/shadow (default: locked);
        returns its uid."""
        args = ["useradd", "--no-create-home", "--home-dir", home, "--shell", shell]
        if uid is not None:
            args += ["--uid", str(uid)]
        args += ["--gid", group] if group is not None else ["--user-group"]
        if groups:
            args += ["--groups", ",".join(groups)]
        if password_hash is not None:
            args += ["--password", password_hash]
        self.chroot(args + [name])
        return self.uid(name)

    def set_members(self, group, members):
        """Sets the member list of GROUP in the root (before it boots; Container.run does
        the same in the booted system)."""
        self.chroot(["gpasswd", "-M", ",".join(members), group])

    def has_group(self, name):
        return self.chroot(["getent", "group", name], check=False).returncode == 0

    def uid(self, name):
        return int(self.chroot(["id", "-u", name]).stdout)

    def gid(self, name):
        return int(self.chroot(["getent", "group", name]).stdout.split(b":")[2])

    def enable(self, unit, wanted_by):
        """Enables UNIT (a name in /etc/systemd/system or /lib/systemd/system, an instance
        of a template too) for the next boot: its symlink in WANTED_BY.wants."""
        name = unit.split("@")[0] + "@" + unit[unit.rindex("."):] if "@" in unit else unit
        for directory in ("/etc/systemd/system", "/lib/systemd/system"):
            if self.chroot(["test", "-e", f"{directory}/{name}"], check=False).returncode == 0:
                break
        else:
            raise FileNotFoundError(f"no unit file {name} in the root")
        wants = f"/etc/systemd/system/{wanted_by}.wants"
        self.mkdir(wants)
        self.chroot(["ln", "-sfn", f"{directory}/{name}", f"{wants}/{unit}"])

    def remove(self):
        """Deletes the tree (refused while a container runs on it)."""
        if self.running is not None:
            raise RuntimeError(f"a container still runs on {self.path}")
        # Never follow a mount point out of the tree: a booted root has none left, but a
        # leftover would otherwise be emptied too.
        with open("/proc/self/mountinfo") as mounts:
            for line in mounts:
                point = line.split()[4]
                if point == self.path or point.startswith(self.path + "/"):
                    raise RuntimeError(f"{point} is still mounted")
        shutil.rmtree(self.path)


# Writes standard input to $1 with mode $2 and owner $3, through a new file renamed over the
# old one (a process that has the old file open or mapped keeps it); missing parent
# directories are made 0755.
_WRITER = ('set -e; umask 022; mkdir -p "$(dirname "$1")"; umask 077; t="$1.kivtest-new"; '
           'cat > "$t"; chown "$3" "$t"; chmod "$2" "$t"; mv -f "$t" "$1"')


def _check_inside_path(path):
    if not path.startswith("/") or "\0" in path:
        raise ValueError(f"not an absolute path inside the root: {path!r}")


def _inside_environment():
    return {"PATH": INSIDE_PATH, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


# ---- cgroups of the host for nspawn ---------------------------------------------------------

def _cgroup_roots():
    """The mount points of the host's name=systemd (v1) and unified (v2) hierarchies, the
    ones that systemd-nspawn places its payload in."""
    roots = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[4]
            kind, options = fields[fields.index("-") + 1], fields[-1]
            if kind == "cgroup2" or (kind == "cgroup" and "name=systemd" in options.split(",")):
                if fields[3] == "/":  # the hierarchy's root, not a part bound elsewhere
                    roots.append(point)
    if not roots:
        raise Unavailable("no name=systemd or unified cgroup hierarchy is mounted")
    return roots


class _Cgroups:
    """Cgroups of our own, one per hierarchy of _cgroup_roots(), for one nspawn."""

    def __init__(self, name):
        self.paths = [os.path.join(root, name) for root in _cgroup_roots()]
        for path in self.paths:
            os.mkdir(path)

    def procs_files(self):
        return [os.path.join(path, "cgroup.procs") for path in self.paths]

    def pids(self):
        """Every process in our cgroups and below them."""
        found = set()
        for path in self.paths:
            for directory, _, _ in os.walk(path):
                with contextlib.suppress(FileNotFoundError):
                    with open(os.path.join(directory, "cgroup.procs")) as procs:
                        found.update(int(pid) for pid in procs.read().split())
        return sorted(found)

    def remove(self):
        """Removes our cgroups (the deepest first); they must be empty."""
        for path in self.paths:
            for directory, _, _ in sorted(os.walk(path), key=lambda d: -d[0].count("/")):
                with contextlib.suppress(FileNotFoundError):
                    os.rmdir(directory)


# ---- the booted container -------------------------------------------------------------------

def _describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = cmdline.read().split(b"\0")
    except OSError:
        return str(pid)
    return " ".join([str(pid)] + [word.decode(errors="replace") for word in words if word])


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process dies, whatever kills it.
    (The container does not die with nspawn: its systemd goes on, orphaned. Only a kill of
    the container's PID 1 ends all of it; stop() does that, and at exit every container
    still running is stopped.)"""
    _libc().prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Response:
    """An HTTP reply: STATUS, HEADERS (a dict, lower-case names), BODY (bytes)."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.status}, {self.body[:300]!r})"


class _Connection(http.client.HTTPConnection):
    """An HTTP connection whose socket is made inside the container's network."""

    def __init__(self, container, port, timeout, host="127.0.0.1"):
        super().__init__(host, port, timeout=timeout)
        self._container = container

    def connect(self):
        self.sock = self._container.connect(self.port, self.host, self.timeout)


# The containers started and not yet stopped: stopped when the interpreter exits.
_running = set()


@atexit.register
def _stop_all():
    for system in list(_running):
        system.stop(timeout=10)


class Container:
    """ROOT (a Root) booted by systemd-nspawn; the console goes to CONSOLE_LOG. NAME (the
    machine name, also its hostname) defaults to one made of the process id. Use it as a
    context manager, or call stop() yourself: both end every process of it."""

    def __init__(self, root, console_log, name=None, nspawn_args=(), network=None):
        self.root = root
        self.console_log = console_log
        self.name = name or f"kivtest-{os.getpid()}"
        self.nspawn_args = list(nspawn_args)
        # A network namespace of its own (nspawn's --private-network: a loopback alone), or
        # NETWORK, the path of another one to join (a running container's network_path: the
        # machines of a test then share one loopback, each at its own 127.0.0.x address).
        self.network = network
        self.nspawn = None      # the Popen of systemd-nspawn
        self.leader = None      # the PID (on the host) of the container's systemd
        self.boots = []         # seconds from nspawn's start to "running", per boot
        self._pid_namespace = None
        self._cgroups = None

    # -- starting ---------------------------------------------------------------------------

    def start(self, timeout=120):
        """Boots the container and waits until systemd reports "running" (raises, with the
        failed units or the console's end, when it is "degraded" or the time is over);
        returns the seconds the boot took."""
        require_tools()
        if self.root.running is not None:
            raise RuntimeError(f"a container already runs on {self.root.path}")
        if self._cgroups is None:
            self._cgroups = _Cgroups(f"{self.name}.kivtest")
        started = time.monotonic()
        deadline = started + timeout
        self._spawn()
        self.root.running = self
        _running.add(self)
        try:
            self._wait_running(deadline)
        except BaseException:
            self.stop()
            raise
        self.boots.append(time.monotonic() - started)
        return self.boots[-1]

    def _spawn(self):
        network = [f"--network-namespace-path={self.network}"] if self.network \
            else ["--private-network"]
        command = [_tool("systemd-nspawn"), "--boot", "--register=no", "--keep-unit",
                   *network, "--volatile=overlay", "--link-journal=no",
                   "--resolv-conf=off", "--timezone=off", "--console=read-only",
                   f"--machine={self.name}", *self.nspawn_args, "-D", self.root.path]
        # In a mount namespace of its own, with a tmpfs over /run/systemd for nspawn's lock
        # and propagation directories; in our cgroups (the shell moves itself, then becomes
        # nspawn, so the PID we hold is nspawn's).
        script = ('set -e; mount -t tmpfs -o mode=0755,size=1m kivtest /run/systemd; '
                  'n=$1; shift; while [ "$n" -gt 0 ]; do echo $$ > "$1"; shift; n=$((n-1)); '
                  'done; exec "$@"')
        procs = self._cgroups.procs_files()
        with open(self.console_log, "ab") as console:
            self.nspawn = subprocess.Popen(
                [_tool("unshare"), "--mount", "--propagation", "private", "--", "sh", "-c",
                 script, "sh", str(len(procs)), *procs, *command],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                start_new_session=True, env=_inside_environment(), preexec_fn=_die_with_parent)
        self.leader = None

    def _find_leader(self):
        """The container's PID 1 (as a host PID), once nspawn has started it."""
        pid = self.nspawn.pid
        with contextlib.suppress(FileNotFoundError):
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                for child in children.read().split():
                    with contextlib.suppress(FileNotFoundError):
                        with open(f"/proc/{child}/status") as status:
                            for line in status:
                                if line.startswith("NSpid:") and line.split()[-1] == "1" \
                                        and len(line.split()) > 2:
                                    return int(child)
        return None

    def _wait_running(self, deadline):
        while self.leader is None:
            self._check_alive()
            self.leader = self._find_leader()
            if self.leader is None:
                self._sleep_until(deadline, 0.05, "nspawn to start the container's systemd")
        self._pid_namespace = os.readlink(f"/proc/{self.leader}/ns/pid")
        while True:
            self._check_alive()
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"the container did not come up; {self._console_tail()}")
            done = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                            timeout=remaining)
            state = done.stdout.decode(errors="replace").strip()
            if state == "running":
                return
            if state in ("degraded", "maintenance", "stopping"):
                failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"],
                                  check=False).stdout.decode(errors="replace")
                raise RuntimeError(f"the container is {state}; failed units:\n{failed}")
            # "offline" or nothing: systemd does not answer yet; try again shortly.
            self._sleep_until(deadline, 0.1, "systemd in the container to answer")

    def _check_alive(self):
        if self.nspawn.poll() is not None:
            raise RuntimeError(f"systemd-nspawn exited with status {self.nspawn.returncode}; "
                               f"{self._console_tail()}")

    def _sleep_until(self, deadline, step, what):
        if time.monotonic() + step > deadline:
            raise TimeoutError(f"timed out waiting for {what}; {self._console_tail()}")
        time.sleep(step)

    def _console_tail(self, size=3000):
        try:
            with open(self.console_log, "rb") as console:
                console.seek(0, os.SEEK_END)
                console.seek(max(0, console.tell() - size))
                return "the console ends with:\n" + console.read().decode(errors="replace")
        except OSError as error:
            return f"no console log ({error})"

    # -- inside -------------------------------------------------------------------------------

    def enter(self, args):
        """The command line that runs ARGS inside the container: in all its namespaces,
        its root and working directory."""
        if self.leader is None:
            raise RuntimeError("the container is not running")
        return [_tool("nsenter"), "-t", str(self.leader), "-a", "--", *args]

    def run(self, args, input=None, check=True, timeout=60):
        """Runs ARGS inside the container as its root, with a fixed environment; returns the
        CompletedProcess (output captured). On a time-out the whole command is killed and
        TimeoutError raised."""
        return _run(self.enter(args), input, check, timeout, shown=args)

    def systemctl(self, *args, check=True):
        """`systemctl ARGS` inside; returns its standard output as text."""
        return self.run(["systemctl", *args], check=check).stdout.decode(errors="replace")

    def write(self, path, data, mode=0o644, owner="root", group="root"):
        """Writes DATA to PATH inside the running container (in its overlay: gone after a
        reboot or stop; Root.write changes the root itself)."""
        _check_inside_path(path)
        if isinstance(data, str):
            data = data.encode()
        self.run(["sh", "-c", _WRITER, "sh", path, f"{mode:o}", f"{owner}:{group}"],
                 input=data)

    def read(self, path):
        _check_inside_path(path)
        return self.run(["cat", "--", path]).stdout

    # -- its network --------------------------------------------------------------------------

    @property
    def network_path(self):
        """The path of the container's network namespace, for another Container to join."""
        if self.leader is None:
            raise RuntimeError("the container is not running")
        return f"/proc/{self.leader}/ns/net"

    def net_command(self, args):
        """The command line that runs the host's program ARGS in the container's network
        namespace alone (its loopback is the container's; files are the host's)."""
        if self.leader is None:
            raise RuntimeError("the container is not running")
        return [_tool("nsenter"), f"--net=/proc/{self.leader}/ns/net", "--", *args]

    def connect(self, port, host="127.0.0.1", timeout=30):
        """A TCP socket connected to HOST:PORT in the container's network: made in its
        network namespace (this thread enters it for the socket() call alone)."""
        if self.leader is None:
            raise RuntimeError("the container is not running")
        libc = _libc()
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        theirs = os.open(f"/proc/{self.leader}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if libc.setns(theirs, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the container's network failed")
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                if libc.setns(own, _CLONE_NEWNET) != 0:  # never go on in the wrong network
                    os.abort()
        finally:
            os.close(own)
            os.close(theirs)
        try:
            sock.settimeout(timeout)
            sock.connect((host, port))
        except BaseException:
            sock.close()
            raise
        return sock

    def http(self, path, body=None, method="POST", headers=None, port=80, user=None,
             secret=None, timeout=30, host="127.0.0.1"):
        """One HTTP/1.1 request to the container's server on HOST:PORT; USER and
        SECRET log in with Basic auth; a str or non-bytes BODY is sent as UTF-8 JSON
        text (a list or dict is encoded first). Returns a Response."""
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        all_headers = {"Content-Type": "application/json"} if body is not None else {}
        if user is not None:
            token = base64.b64encode(f"{user}:{secret or ''}".encode()).decode()
            all_headers["Authorization"] = f"Basic {token}"
        all_headers.update(headers or {})
        connection = _Connection(self, port, timeout, host)
        try:
            connection.request(method, path, body=body, headers=all_headers)
            reply = connection.getresponse()
            return Response(reply.status, {k.lower(): v for k, v in reply.getheaders()},
                            reply.read())
        finally:
            connection.close()

    # -- reboot and stop ----------------------------------------------------------------------

    def reboot(self, timeout=120):
        """`systemctl reboot` inside; nspawn ends with status 133 (REBOOT_STATUS) and is
        started again on the same root, with a fresh overlay (what was written inside is
        gone, what the root holds stays). Returns the seconds until "running" again."""
        started = time.monotonic()
        self.run(["systemctl", "reboot"], check=False)
        try:
            status = self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"no reboot within {timeout} s; {self._console_tail()}")
        if status != REBOOT_STATUS:
            raise RuntimeError(f"systemd-nspawn exited with {status}, not {REBOOT_STATUS}, "
                               f"on a reboot; {self._console_tail()}")
        left = self._left_over()
        if left:
            raise RuntimeError(f"processes of the container outlived its reboot: {left}")
        self.root.running = None
        self.leader = None
        self.start(max(1, timeout - (time.monotonic() - started)))
        return time.monotonic() - started

    def stop(self, timeout=60):
        """Powers the container off (SIGRTMIN+4 to its systemd), waits up to TIMEOUT
        seconds for nspawn to exit, kills the container's PID 1 and nspawn (SIGKILL, by
        their PIDs) when it has not, and then any process still in the container's PID
        namespace or our cgroups.
        Removes our cgroups. Returns what was left after the orderly part (PIDs with their
        command lines, and "nspawn killed" when the wait was over): empty when the
        container went down by itself."""
        left = []
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.leader is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.leader, signal.SIGRTMIN + 4)
            else:
                self.nspawn.terminate()  # nspawn halts a container on SIGTERM
            try:
                self.nspawn.wait(timeout)
            except subprocess.TimeoutExpired:
                left.append(f"nspawn {self.nspawn.pid} still ran after {timeout} s: killed")
                # The container's PID 1 first: its end ends every process of its PID
                # namespace, which nspawn's end alone would not.
                if self.leader is not None:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(self.leader, signal.SIGKILL)
                os.kill(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        if self._pid_namespace is not None or self._cgroups is not None:
            survivors = self._left_over()
            left += [_describe(pid) for pid in survivors]
            for pid in survivors:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            for _ in range(100):
                if not self._left_over():
                    break
                time.sleep(0.05)
        if self._cgroups is not None:
            self._cgroups.remove()
            self._cgroups = None
        self.root.running = None
        self.leader = None
        _running.discard(self)
        return left

    def _left_over(self):
        """The host PIDs of processes still in the container's PID namespace or in our
        cgroups."""
        found = set(self._cgroups.pids()) if self._cgroups is not None else set()
        if self._pid_namespace is not None:
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    with contextlib.suppress(OSError):
                        if os.readlink(f"/proc/{entry}/ns/pid") == self._pid_namespace:
                            found.add(int(entry))
        return sorted(found)

    @property
    def exit_status(self):
        """nspawn's exit status once it has ended, else None."""
        return None if self.nspawn is None else self.nspawn.poll()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def _run(command, input, check, timeout, shown=None):
    """Runs COMMAND with a fixed environment in a process group of its own; on a time-out
    the group is killed (nsenter forks a child for the PID namespace, which must go too)."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE if input is not None else
                               subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True,
                               env=_inside_environment())
    try:
        out, err = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise TimeoutError(f"{shown or command} took more than {timeout} s") from None
    done = subprocess.CompletedProcess(command, process.returncode, out, err)
    if check and done.returncode != 0:
        raise RuntimeError(f"{shown or command} failed with status {done.returncode}: "
                           f"{err.decode(errors='replace').strip()}")
    return done
