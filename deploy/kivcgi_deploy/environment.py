"""What a program's environment holds: a fixed list, the same through every server.

A program process starts with PROCESS_ENVIRONMENT and the deployer's --env pairs, and
nothing of whoever started the server. Each request then brings the CGI variables of
CGI_VARIABLES that its server sets. The credentials of a request never reach a program:
NEVER_PASSED are dropped by every server (HTTP_PROXY also because programs' HTTP
libraries would take it as their proxy). Header variables (HTTP_*) beyond those are
passed or not as each server does: the library reads none of them."""

from .errors import Refused

PROCESS_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

CGI_VARIABLES = ("GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME",
                 "SERVER_PORT", "REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING",
                 "CONTENT_LENGTH", "CONTENT_TYPE", "SCRIPT_NAME", "SCRIPT_FILENAME",
                 "PATH_INFO", "DOCUMENT_ROOT", "REMOTE_ADDR", "REMOTE_PORT", "REMOTE_USER",
                 "AUTH_TYPE", "HTTPS")

NEVER_PASSED = ("HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_PROXY",
                "HTTP_COOKIE")


# What systemd gives a service's processes of its own accord (a service with User=, output
# to the journal, started by its socket), and the locale it passes on: a unit unsets them
# (UnsetEnvironment=) unless the fixed list sets them.
SERVICE_MANAGER_VARIABLES = (
    "PATH", "HOME", "LOGNAME", "USER", "SHELL", "TERM", "INVOCATION_ID", "JOURNAL_STREAM",
    "SYSTEMD_EXEC_PID", "NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC", "MAINPID",
    "MANAGERPID", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "TRIGGER_UNIT",
    "TRIGGER_PATH", "TRIGGER_TIMER_REALTIME_USEC", "TRIGGER_TIMER_MONOTONIC_USEC",
    "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE",
    "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
    "LC_MEASUREMENT", "LC_IDENTIFICATION")


def check_env_pairs(pairs):
    """Refuses a --env pair that would set a variable of the fixed list, a CGI variable or
    a header variable: those come from the server, per request."""
    seen = set()
    for name, _ in pairs:
        if name in PROCESS_ENVIRONMENT or name in CGI_VARIABLES or name.startswith("HTTP_"):
            raise Refused(f"--env must not set {name}: the server sets it")
        if name in seen:
            raise Refused(f"--env {name} is given twice")
        seen.add(name)
    return pairs


def process_environment(pairs):
    """The whole environment a program process starts with."""
    env = dict(PROCESS_ENVIRONMENT)
    env.update(pairs)
    return env


def unit_environment(env):
    """The lines of a systemd service that give its processes exactly ENV (the result of
    process_environment): an Environment= line per variable (% doubled: systemd would read
    a specifier) and one UnsetEnvironment= line for the rest of what systemd would set."""
    lines = [f'Environment="{name}={value.replace("%", "%%")}"' for name, value in env.items()]
    unset = [name for name in SERVICE_MANAGER_VARIABLES if name not in env]
    return lines + ["UnsetEnvironment=" + " ".join(unset)]


def shell_environment(env):
    """ENV as the words of `env -i NAME=VALUE...` in a shell script (values hold no quote:
    options.config_value refuses them)."""
    return ["env", "-i"] + [f"'{name}={value}'" for name, value in env.items()]
