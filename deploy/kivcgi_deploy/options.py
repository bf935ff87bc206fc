"""The command line every recipe shares, its values checked once.

Every option is declared here, in one table, with the check of its value. A profile says
which of the optional ones it takes and may change a default; nothing else parses a
command line. A bad value is refused before anything starts, with a message that names
the option (exit status 2)."""

import argparse
import ipaddress
import os
import re

from .errors import Refused

MIB = 1 << 20

# Values written into the servers' configuration files (quoted strings of nginx, Apache,
# lighttpd, sudo's policy, shell): none of the characters any of them would read.
_CONFIG_UNSAFE = re.compile(r'["\\$`\'\x00-\x1f\x7f]')
# Paths written into the configurations: absolute, and only characters that need no
# quoting anywhere.
_PLAIN_PATH = re.compile(r"^/[A-Za-z0-9_./@+,=-]*$")
_PROGRAM_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$")
_ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,127}$")
_PAM_SERVICE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$")
_SERVER_NAME = re.compile(r"^(?:[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252})|\[[0-9A-Fa-f:.]{2,45}\])"
                          r"(?::[0-9]{1,5})?$")


def number(text, option, low=1, high=10**15):
    """The check of a number option (also for the options a profile declares itself)."""
    if not re.fullmatch(r"[0-9]{1,19}", text or ""):
        raise Refused(f"{option} needs a number, not {text!r}")
    value = int(text)
    if not low <= value <= high:
        raise Refused(f"{option} must be {low}..{high}, not {value}")
    return value


def plain_path(path, what):
    """PATH made absolute, refused unless it holds only characters that every
    configuration format takes without quoting."""
    path = os.path.abspath(path)
    if not _PLAIN_PATH.match(path):
        raise Refused(f"{what} {path!r}: a path written into the server's configuration may "
                      "hold only letters, digits and _ . / @ + , = -")
    return path


def config_value(text, what):
    """TEXT, refused when it holds a character that a configuration file would read."""
    if _CONFIG_UNSAFE.search(text):
        raise Refused(f"{what}: quotes, backslashes, $, ` and control characters are not "
                      f"allowed: {text!r}")
    return text


class Program:
    """A program served at API_PREFIX/NAME."""

    def __init__(self, name, path):
        self.name, self.path = name, path

    def __repr__(self):
        return f"Program({self.name!r}, {self.path!r})"


def _program(text):
    name, sep, path = text.partition("=")
    if not sep:
        name, path = "device", text
    if not _PROGRAM_NAME.match(name):
        raise Refused(f"--program {text}: the name must be letters, digits, _ and - "
                      "(at most 64)")
    if not path:
        raise Refused(f"--program {text}: no path")
    return Program(name, path)


def _env_pair(text):
    name, sep, value = text.partition("=")
    if not sep or not _ENV_NAME.match(name):
        raise Refused(f"--env needs NAME=VALUE, not {text!r}")
    config_value(value, f"--env {name}")
    return name, value


def _server_name(text):
    if not _SERVER_NAME.match(text):
        raise Refused(f"--server-name {text!r}: not a host name, an address or [IPv6], "
                      "with an optional :PORT")
    return text


def _listen(text):
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        raise Refused(f"--listen {text!r}: not an IPv4 or IPv6 address")


def _trusted_proxy(text):
    try:
        network = ipaddress.ip_network(text, strict=True)
    except ValueError:
        raise Refused(f"--trusted-proxy {text!r}: not an IPv4 or IPv6 address or network "
                      "(ADDRESS/BITS, no host bits set)")
    if network.prefixlen == 0:
        raise Refused(f"--trusted-proxy {text!r}: that trusts every address to name the "
                      "client")
    return str(network)


def _pam_service(text):
    if not _PAM_SERVICE.match(text):
        raise Refused(f"--pam-service {text!r}: letters, digits, _ . - (the name of a file "
                      "of /etc/pam.d)")
    return text


def _tls(text):
    cert, sep, key = text.partition(",")
    if not sep or not cert or not key:
        raise Refused("--tls needs CERT,KEY")
    return cert, key


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(f"{message} (see --help)")


# name -> (argparse keyword arguments, checker of the parsed value or None). The order is
# the order of --help.
OPTIONS = {
    "run-dir": (dict(metavar="DIR", help="scratch directory: the rendered configuration, "
                     "sockets, logs and server.env; nothing is configured outside it"), None),
    "accounts": (dict(metavar="FILE", help="the accounts served: one login name a line, "
                      "# comments; root, system accounts and nobody are refused"), None),
    "program": (dict(metavar="[NAME=]PATH", action="append", default=[], type=_program,
                     help="a program served at /api/NAME (default NAME: device); "
                     "repeatable"), None),
    "htpasswd": (dict(metavar="FILE", help="the password file of HTTP Basic auth"), None),
    "auth": (dict(choices=("pam", "htpasswd"), default="pam",
                  help="how the password is checked: PAM (the service of --pam-service), "
                  "or the --htpasswd file"), None),
    "pam-service": (dict(metavar="NAME", default="kivcgijson",
                         help="the PAM service of --auth pam, /etc/pam.d/NAME (default "
                         "kivcgijson)"), _pam_service),
    "page": (dict(metavar="DIR", help="a static directory served at /, behind the same "
                  "login"), None),
    "port": (dict(metavar="N", help="the TCP port; run: default a free one, the server binds "
                  "127.0.0.1 only; install: default 80, 443 with --tls"),
             lambda v: number(v, "--port", 1, 65535)),
    "server-name": (dict(metavar="NAME", action="append", default=[], type=_server_name,
                         help="a Host name answered (repeatable); default: the listen "
                         "address"), None),
    "body-limit": (dict(metavar="BYTES", default="1048576", help="the largest request "
                        "body (default 1048576); above it 413"),
                   lambda v: number(v, "--body-limit", 1, 1 << 40)),
    "no-content-type-check": (dict(action="store_true", help="let a POST whose "
                                   "Content-Type is not application/json through (for "
                                   "clients such as curl -d)"), None),
    "env": (dict(metavar="NAME=VALUE", action="append", default=[], type=_env_pair,
                 help="a variable of the programs' environment (repeatable)"), None),
    "state-dir": (dict(metavar="DIR", help="the directory the programs keep their state in "
                       "(settings): the served accounts may write it through its group, and "
                       "nothing else may change it or a directory above it"), None),
    "tls": (dict(metavar="CERT,KEY", type=_tls, help="HTTPS with this certificate and key "
                 "(PEM)"), None),
    "memory-limit": (dict(metavar="BYTES", help="address-space limit of each program "
                          "process (default: 64 MiB + 128 x the body limit)"),
                     lambda v: number(v, "--memory-limit", MIB, (1 << 63) - 1)),
    "cpu-limit": (dict(metavar="SECONDS", help="CPU seconds of each program process"),
                  lambda v: number(v, "--cpu-limit", 1, 10**6)),
    "process-limit": (dict(metavar="N", help="processes of each served account "
                           "(RLIMIT_NPROC, default 64)"),
                      lambda v: number(v, "--process-limit", 1, 10**6)),
    "service-user": (dict(metavar="USER", help="the unprivileged user of the server's own "
                          "processes"), None),
    "bind-sudoers": (dict(action="store_true", help="put the rendered sudo policy in place "
                          "of /etc/sudoers for the deployment's own processes only (a mount "
                          "namespace of their own), instead of installing it in "
                          "/etc/sudoers.d"), None),
    # Log in once (login.py): the profiles that offer sessions take all of these.
    "sessions": (dict(action="store_true", help="log in once: the password is checked at "
                      "/api/login, which answers with a session cookie that later requests "
                      "present (logout: /api/logout); scripts present a token "
                      "(kivcgi-deploy token); the API no longer takes the password itself"),
                 None),
    "session-idle": (dict(metavar="SECONDS", default="900", help="with --sessions: a session "
                          "unused this long ends (default 900)"),
                     lambda v: number(v, "--session-idle", 1, 10**7)),
    "session-max": (dict(metavar="SECONDS", default="28800", help="with --sessions: a session "
                         "ends this long after its login, however used (default 28800)"),
                    lambda v: number(v, "--session-max", 1, 10**8)),
    "login-failures": (dict(metavar="N", default="5", help="with --sessions: an account with "
                            "N failed logins within --lockout is locked until the oldest is "
                            "that old (429 with Retry-After; its sessions keep working; "
                            "default 5)"),
                       lambda v: number(v, "--login-failures", 1, 10**6)),
    "lockout": (dict(metavar="SECONDS", default="900", help="with --sessions: the time over "
                     "which failed logins of an account count (default 900)"),
                lambda v: number(v, "--lockout", 1, 10**7)),
    "login-rate": (dict(metavar="N", default="10", help="with --sessions: one client address "
                        "may log in N times at once, then N times a minute (beyond that 429 "
                        "with Retry-After; default 10)"),
                   lambda v: number(v, "--login-rate", 1, 6000)),
    "trusted-proxy": (dict(metavar="ADDRESS[/BITS]", action="append", default=[],
                           type=_trusted_proxy,
                           help="a load balancer in front (repeatable): the client address "
                           "of a request that comes from it is the last one of its "
                           "X-Forwarded-For that it did not add itself, for the limits per "
                           "client address (connections, logins) and REMOTE_ADDR; from "
                           "any other address the header counts for nothing"), None),
    "idle-stop": (dict(metavar="SECONDS", help="install, systemd: an account's process "
                       "stops once it has had no request for SECONDS, and its next request "
                       "starts it again (default: it runs until its socket is stopped)"),
                  lambda v: number(v, "--idle-stop", 1, 10**6)),
    "once": (dict(action="store_true", help="start, post one getSupportedVersions request "
                  "as the user:password in $ONCE_AUTH, print the reply, stop; exit 0 only "
                  "when it is right (without ONCE_AUTH: a 401 with a Basic challenge; with "
                  "--sessions it logs in at /api/login first, and without ONCE_AUTH the "
                  "challenge is Bearer)"),
             None),
}

# Options every profile takes.
COMMON = ("run-dir", "accounts", "program", "page", "port", "server-name", "body-limit",
          "no-content-type-check", "env", "state-dir", "memory-limit", "cpu-limit", "process-limit",
          "service-user", "once")

# Options of run mode alone.
RUN_ONLY = ("run-dir", "once")


def parse(profile, argv, mode="run"):
    """The options of PROFILE's command line ARGV, checked: an argparse Namespace whose
    attributes are the option names with _ for -."""
    parser = _Parser(prog=f"{profile.command_name}", description=profile.summary,
                     formatter_class=argparse.RawDescriptionHelpFormatter,
                     epilog=profile.help_epilog)
    names = list(COMMON) + [n for n in profile.options if n not in COMMON]
    checkers = {}
    for name in names:
        if name in OPTIONS:
            kwargs, checker = OPTIONS[name]
        else:
            kwargs, checker = profile.extra_options[name]
        kwargs = dict(kwargs)
        if mode == "install" and name in RUN_ONLY:
            kwargs["help"] = argparse.SUPPRESS  # refused below, with a message
        if name in profile.defaults:
            kwargs["default"] = profile.defaults[name]
        aliases = [f"--{alias}" for alias in profile.aliases.get(name, ())]
        parser.add_argument(f"--{name}", *aliases, **kwargs)
        if checker is not None:
            checkers[name.replace("-", "_")] = checker
    if mode == "install":
        parser.add_argument("--root", metavar="DIR", default="/",
                            help="the root to install into: / or a staging root of an image")
        parser.add_argument("--site", metavar="NAME", default="kivcgijson",
                            help="the name of the installed files (default kivcgijson)")
        parser.add_argument("--init", choices=("systemd", "busybox"),
                            default=profile.defaults.get("init", "systemd"),
                            help="the service manager that starts the processes")
        parser.add_argument("--listen", metavar="ADDRESS", default="127.0.0.1", type=_listen,
                            help="the address the server listens on (default 127.0.0.1; "
                            "0.0.0.0 or :: with --tls and --server-name for a device on a "
                            "network)")
    options = parser.parse_args(argv)
    for attribute, checker in checkers.items():
        value = getattr(options, attribute)
        if value is not None:
            setattr(options, attribute, checker(value))
    if options.run_dir is None and mode == "run":
        raise Refused("--run-dir is required")
    if mode == "install":
        for name in RUN_ONLY:
            if getattr(options, name.replace("-", "_")):
                raise Refused(f"--{name} is for run mode only")
    if options.accounts is None and profile.serves_accounts:
        raise Refused("--accounts is required")
    if not options.program:
        raise Refused("--program is required")
    seen = set()
    for program in options.program:
        if program.name in seen:
            raise Refused(f"--program {program.name} is given twice")
        seen.add(program.name)
    return options
