"""The run-as step and its sudo policy: how a server that runs every CGI program as its
own user (lighttpd's CGI form, BusyBox httpd) serves each request as the account that
logged in.

The server runs the run-as step (deploy/common/run-as.in, POSIX sh, rendered once per
program) as its CGI program. The step serves only the listed accounts, compared byte for
byte with REMOTE_USER, and execs `sudo -n -u ACCOUNT -- PROGRAM`. The policy
(deploy/common/sudoers.in) lets the server's user run exactly those programs, pinned by
their digest and without arguments, as exactly those accounts; it fixes the programs'
environment (the CGI variables of environment.CGI_VARIABLES, PATH, the programs'
environment of the deployment from an env file of the policy) and their limits.

The policy is checked with visudo before it is used. In run mode it is in force when the
deployer has installed it in /etc/sudoers.d, or with --bind-sudoers, which binds it over
/etc/sudoers in a mount namespace of the deployment's own (never for the rest of the
machine; it goes when the deployment's last process ends). Either way a preflight proves
it before anything is served: the server's user runs every program as every account
through sudo, once, with a GET that no handler answers."""

import ctypes
import hashlib
import os
import subprocess
import tempfile

from .environment import CGI_VARIABLES
from .errors import Refused
from .tools import check_shell, find

SUDO = "/usr/bin/sudo"
RUN_AS_TEMPLATE = ("common", "run-as.in")
POLICY_TEMPLATE = ("common", "sudoers.in")

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000


def tag(name):
    """The prefix of the policy's aliases for NAME (a recipe or a site): upper case,
    unique among the files of /etc/sudoers.d."""
    return "KIVCGI_" + "".join(c if c.isalnum() else "_" for c in name.upper())


def check_target(config):
    """Refuses a target without sudo; returns the path of visudo here."""
    if not os.path.isfile(config.local(SUDO)):
        raise Refused(f"{SUDO} is not installed (deploy/deps installs it)")
    config.guard(config.local(SUDO), "sudo")
    return find("visudo")


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def policy_text(profile, config, name, env_file):
    """The sudo policy for the served accounts and programs; NAME makes its aliases'
    prefix, ENV_FILE is the path (on the target) of the file env_file_text() wrote."""
    limits = config.limits
    return profile.rendered({
        "TAG": tag(name),
        "SERVICE_USER": config.service_user.name,
        "RUNAS": ", ".join(a.name for a in config.accounts),
        "COMMANDS": ", ".join(f'sha256:{_digest(config.local(p.path))} {p.path} ""'
                              for p in config.programs),
        "KEEP": " ".join(CGI_VARIABLES),
        "PATH": config.process_env["PATH"],
        "ENV_FILE": env_file,
        "MEMORY_LIMIT": limits.memory, "CPU_LIMIT": limits.cpu,
        "PROCESS_LIMIT": limits.processes, "OPEN_FILES": limits.open_files,
    }, *POLICY_TEMPLATE)


def env_file_text(config):
    """The programs' environment of the deployment (all but PATH, which the policy sets
    itself), one NAME=VALUE a line: sudo's env_file."""
    return "".join(f"{k}={v}\n" for k, v in config.process_env.items() if k != "PATH")


def run_as_text(profile, program, accounts, checks=()):
    """The run-as step of PROGRAM for ACCOUNTS, with the server's CHECKS (lines of sh),
    refused unless sh reads it."""
    text = profile.rendered({
        "CHECKS": list(checks),
        "ACCOUNTS": "|".join(f"'{a.name}'" for a in accounts),
        "SUDO": SUDO,
        "PROGRAM": program.path,
    }, *RUN_AS_TEMPLATE)
    check_shell(text, f"the run-as step of {program.name}")
    return text


def check_policy(visudo, text, where):
    """Refuses the policy TEXT (to be installed as WHERE) unless visudo accepts it."""
    with tempfile.TemporaryDirectory(prefix="kivcgi-sudoers.") as scratch:
        path = os.path.join(scratch, "sudoers")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o440)
        done = subprocess.run([visudo, "-c", "-q", "-f", path], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            output = (done.stderr + done.stdout).replace(path, where).strip()
            raise Refused(f"visudo refuses the rendered sudo policy {where}: {output}")


def bind_policy(path):
    """Puts the policy at PATH in place of /etc/sudoers for this process and everything
    it starts from now on: a mount namespace of their own, whose mounts reach no other
    process (the binding ends with the deployment)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]

    def call(result, what):
        if result != 0:
            error = ctypes.get_errno()
            raise Refused(f"--bind-sudoers: {what}: {os.strerror(error)}")

    call(libc.unshare(CLONE_NEWNS), "cannot make a mount namespace")
    call(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None),
         "cannot make the mounts private")
    call(libc.mount(path.encode(), b"/etc/sudoers", None, MS_BIND, None),
         f"cannot bind {path} over /etc/sudoers")


def preflight(config, where):
    """Fails unless the policy in force lets the server's user run every program as every
    account: each once through sudo, as the run-as step does, with a GET. WHERE names the
    rendered policy in the message."""
    service = config.service_user
    for program in config.programs:
        for account in config.accounts:
            done = subprocess.run(
                [SUDO, "-n", "-u", account.name, "--", program.path],
                env={"PATH": "/usr/bin:/bin", "REQUEST_METHOD": "GET",
                     "GATEWAY_INTERFACE": "CGI/1.1"},
                cwd="/", stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                user=service.uid, group=service.gid, extra_groups=service.groups)
            if not done.stdout.startswith(b"Status: "):
                said = done.stderr.decode(errors="replace").strip()
                raise Refused(f"the sudo policy in force does not let {service.name} run "
                              f"{program.name} as {account.name} ({said or 'no reply'}): "
                              f"install {where} in /etc/sudoers.d (see the recipe's "
                              "README), or use --bind-sudoers")


def prepare_run(profile, config, run, visudo):
    """Run mode: renders the programs' environment (conf/sudo.env) and the policy
    (conf/sudoers), checks it, binds it with --bind-sudoers, and proves it is in force."""
    env_file = run.path("conf", "sudo.env")
    with open(env_file, "w") as f:
        f.write(env_file_text(config))
    os.chmod(env_file, 0o644)
    sudoers = run.path("conf", "sudoers")
    text = policy_text(profile, config, profile.name, env_file)
    check_policy(visudo, text, sudoers)
    with open(sudoers, "w") as f:
        f.write(text)
    os.chmod(sudoers, 0o440)
    for path, what in ((env_file, "the programs' environment"), (sudoers, "the sudo policy")):
        config.guard(path, what)
    if config.options.bind_sudoers:
        bind_policy(sudoers)
    preflight(config, sudoers)


def write_run_as(profile, config, run, checks=()):
    """Run mode: RUN_DIR/bin/NAME, the run-as step of every program; returns their paths
    by program name."""
    run.directory("bin")
    steps = {}
    for program in config.programs:
        path = run.path("bin", program.name)
        with open(path + ".new", "w") as f:
            f.write(run_as_text(profile, program, config.accounts, checks))
        os.chmod(path + ".new", 0o755)
        os.replace(path + ".new", path)
        config.guard(path, "the run-as step")
        steps[program.name] = path
    return steps


def install_files(profile, config, target, visudo, libexec, checks=()):
    """Install mode: the run-as steps (with the server's CHECKS) in the directory LIBEXEC
    of the target, the programs' environment in /etc/kivcgijson/SITE/sudo.env and the
    policy in /etc/sudoers.d/SITE, checked with visudo. Returns the files as
    [(path on the target, text, mode)], for the profile to write once its own files are
    checked too, and the run-as steps' paths by program name."""
    site = target.site
    env_file = f"/etc/kivcgijson/{site}/sudo.env"
    sudoers = f"/etc/sudoers.d/{site}"
    text = policy_text(profile, config, site, env_file)
    check_policy(visudo, text, sudoers)
    if not _reads_sudoers_d(config):
        config.say(f"warning: {config.local('/etc/sudoers')} does not include "
                   "/etc/sudoers.d: the policy is not in force until it does")
    for directory in (libexec, os.path.dirname(env_file), os.path.dirname(sudoers)):
        target.mkdir(directory)
        config.guard(target.path(directory), "the directory")
    steps = {p.name: f"{libexec}/{p.name}" for p in config.programs}
    files = [(steps[p.name], run_as_text(profile, p, config.accounts, checks), 0o755)
             for p in config.programs]
    files += [(env_file, env_file_text(config), 0o644), (sudoers, text, 0o440)]
    return files, steps


def _reads_sudoers_d(config):
    try:
        with open(config.local("/etc/sudoers")) as f:
            return any(line.split()[:2] in (["@includedir", "/etc/sudoers.d"],
                                            ["#includedir", "/etc/sudoers.d"])
                       for line in f if line.strip())
    except OSError:
        return False
