"""What every lighttpd configuration of the project shares: the safe defaults of
examples/lighttpd/hardening.conf.in (body limit, Host names, Content-Type check,
connection timeouts), rendered the same way for the example and for lighttpd-sudo; and
the request headers that no program may see."""

import re

from ..environment import NEVER_PASSED
from ..errors import Refused

HARDENING_TEMPLATE = ("..", "examples", "lighttpd", "hardening.conf.in")

# lighttpd names a header's variable with every character but letters and digits made
# "_", and takes every token character of HTTP in a header name: "Proxy_Authorization" and
# "Proxy.Authorization" both arrive as HTTP_PROXY_AUTHORIZATION. (Any other character in a
# name is refused with 400.)
_TOKEN_PUNCTUATION = "!#$%&'*+-.^_`|~"


def check_body_limit(config):
    if config.body_limit % 1024:
        raise Refused("lighttpd counts the body limit in KiB: --body-limit must be a "
                      "multiple of 1024")


def hardening_fields(config, port):
    """The fields of hardening.conf.in for a server on PORT."""
    names = [re.sub(r"([.\[\]])", r"\\\1", name) for name in config.host_names(port)]
    return {
        "BODY_LIMIT_KIB": str(config.body_limit // 1024),
        "HOST_PATTERN": "^(" + "|".join(names) + ")$",
        "CT": "" if config.content_type_check else "# ",
    }


def never_passed_headers():
    """Every header name that lighttpd would hand on as one of NEVER_PASSED."""
    headers = []
    for variable in NEVER_PASSED:
        words = [word.capitalize() for word in variable[len("HTTP_"):].split("_")]
        spellings = [words[0]]
        for word in words[1:]:
            spellings = [s + c + word for s in spellings for c in _TOKEN_PUNCTUATION]
        headers += spellings
    return headers


def drop_never_passed_headers():
    """The mod_setenv setting that removes those headers from every request before any
    program sees it (an empty value removes a header)."""
    pairs = ", ".join(f'"{header}" => ""' for header in never_passed_headers())
    return f"setenv.set-request-header = ({pairs})"
