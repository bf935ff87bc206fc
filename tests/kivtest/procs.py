"""Processes and ports: a free port on 127.0.0.1, what /proc says of a process (alive, its
descendants, its status, limits and command line), stopping processes by their PIDs, waiting
until something listens, and the program a process runs (also under user-mode emulation)."""

import os
import re
import signal
import socket
import time


# ---- ports ---------------------------------------------------------------------------------

def free_port():
    """A port of 127.0.0.1 that nothing listens on now (a server may still take it first)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def wait_until(condition, what, process=None):
    """Waits up to 10 s until CONDITION() holds; fails sooner when PROCESS (a Popen) exits."""
    for _ in range(200):  # bounded: 10 seconds
        if condition():
            return
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what}: the process exited with {process.returncode}")
        time.sleep(0.05)
    raise RuntimeError(f"{what}: timed out")


def wait_for_port(port, pids=(), seconds=10):
    """Waits until something listens on PORT of 127.0.0.1; fails sooner when a process of
    PIDS ends."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if port_accepts(port):
            return
        for pid in pids:
            if not alive(pid):
                raise RuntimeError(f"process {pid} ended before port {port} listened")
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


# ---- processes -----------------------------------------------------------------------------

def proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # fields[0] is field 3 (state): ppid is 4, session 6, starttime 22.
    return {"state": fields[0], "ppid": int(fields[1]), "sid": int(fields[3]),
            "start": int(fields[19])}


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def descendants(root_pid):
    """PID -> start time of ROOT_PID and everything below it, and of everything in its
    session (the run script is started as a session leader)."""
    stats = {pid: proc_stat(pid) for pid in all_pids()}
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
    """Whether PID runs (a zombie does not); with START, only the process of that start
    time (a PID used again is another process)."""
    stat = proc_stat(pid)
    return stat is not None and stat["state"] != "Z" and (start is None or stat["start"] == start)


def stop_pids(pids):
    """Stops processes by their PIDs: TERM, a bounded wait, then KILL."""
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


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def parse_env_file(path):
    """NAME=VALUE lines (a run directory's server.env), quotes around a value removed."""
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


def read_limits(pid):
    """Resource limit name ("Max address space", ...) -> its soft value, of /proc/PID/limits."""
    limits = {}
    with open(f"/proc/{pid}/limits") as f:
        for line in f.read().splitlines()[1:]:
            name = line[:26].strip()
            limits[name] = line[26:47].strip()
    return limits


def binfmt_interpreters():
    """The interpreters that binfmt_misc starts programs of other architectures with."""
    interpreters = set()
    base = "/proc/sys/fs/binfmt_misc"
    try:
        entries = os.listdir(base)
    except OSError:
        return interpreters
    for entry in entries:
        try:
            with open(os.path.join(base, entry)) as details:
                for line in details:
                    if line.startswith("interpreter "):
                        interpreters.add(os.path.realpath(line.split(None, 1)[1].strip()))
        except OSError:
            continue  # "register", or an entry removed meanwhile
    return interpreters


def program_of(pid):
    """The real path of the program that process PID runs. A program of another architecture
    runs inside its user-mode emulator, which /proc/PID/exe then names; the kernel starts the
    emulator with the program's path as its first argument."""
    exe = os.path.realpath(f"/proc/{pid}/exe")
    if exe not in binfmt_interpreters():
        return exe
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline_file:
        program = os.fsdecode(cmdline_file.read().split(b"\0")[1])
    return os.path.realpath(os.path.join(os.path.realpath(f"/proc/{pid}/cwd"), program))
