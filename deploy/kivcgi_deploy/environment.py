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
