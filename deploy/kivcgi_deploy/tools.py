"""The programs a profile runs (servers, their checkers, helpers), and what they print.

A tool is looked up in the system's directories only, never on the starter's PATH, and a
checker runs with a fixed environment, as the servers do."""

import shutil
import subprocess

from .errors import Refused

SEARCH_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# The environment of every server and checker the core starts.
SERVER_ENV = {"PATH": "/usr/bin:/bin"}


def find(name, hint="deploy/deps installs it"):
    """The path of the program NAME, refused when it is not installed."""
    path = shutil.which(name, path=SEARCH_PATH)
    if path is None:
        raise Refused(f"{name} is not installed ({hint})")
    return path


def check(argv):
    """Runs the checker ARGV; "" when it accepts, else what it printed."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=SERVER_ENV, cwd="/")
    return "" if done.returncode == 0 else (done.stderr + done.stdout).strip() or \
        f"exit status {done.returncode}"


def tail(path, lines=5):
    """The last LINES lines of the file at PATH ("" when there is none)."""
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
    except OSError:
        return ""


def check_shell(text, where):
    """Refuses the shell script TEXT (to be installed as WHERE) unless sh reads it."""
    done = subprocess.run(["/bin/sh", "-n"], input=text, capture_output=True, text=True,
                          env=SERVER_ENV, cwd="/")
    if done.returncode != 0:
        raise Refused(f"sh refuses the rendered script {where}: {done.stderr.strip()}")
