"""One long-lived FastCGI process per program and served account (run mode).

Each listens on its own unix socket, SOCKETS/PROGRAM/ACCOUNT.sock, mode 0660, owned by
the account and the group of the server's user, in directories only root and that group
may enter: the server reaches each account's process, no other local user does. spawn-fcgi
creates the socket as root, switches to the account and runs the program (or a wrapper
such as fcgiwrap) under the program limits and with the programs' environment; the keeper
starts a process again when it ends."""

import os

from .errors import Failed
from .limits import prlimit_argv
from .ports import unix_listening
from .tools import find, tail


def prepare(config, run):
    """The socket directories of the run directory; returns the tools the processes need."""
    group = config.service_user.gid
    run.directory("empty")
    run.directory("sockets", 0, group, 0o750)
    for program in config.programs:
        run.directory(os.path.join("sockets", program.name), 0, group, 0o750)
    return {"spawn-fcgi": find("spawn-fcgi"), "prlimit": find("prlimit")}


def socket_path(sockets, program, account):
    return os.path.join(sockets, program.name, f"{account.name}.sock")


def start(config, run, supervisor, tools, wrapper=None):
    """Starts the process of every program as every account (WRAPPER, when given, runs
    behind the socket and runs the program itself); returns once each listens."""
    service = config.service_user
    limits = [tools["prlimit"]] + prlimit_argv(config.limits)[1:]
    sockets = {}
    for program in config.programs:
        app = wrapper or [program.path]
        for account in config.accounts:
            socket = socket_path(run.path("sockets"), program, account)
            log = run.path("log", f"{program.name}.{account.name}.log")
            sockets[socket] = log
            supervisor.spawn(
                f"the process of {program.name} as {account.name}",
                limits + [tools["spawn-fcgi"], "-n", "-s", socket, "-M", "0660",
                          "-u", account.name, "-U", account.name, "-G", service.group,
                          "-d", run.path("empty"), "--"] + app,
                log, restart=True, env=config.process_env)
    waiting = set(sockets)
    for _ in range(100):
        waiting = {s for s in waiting if not unix_listening(s)}
        if not waiting:
            return
        supervisor.sleep(0.1)
    logs = [tail(sockets[socket]) for socket in sorted(waiting)]
    raise Failed("not every program process started: no process listens on "
                 + ", ".join(sorted(waiting)) + "\n" + "\n".join(logs))
