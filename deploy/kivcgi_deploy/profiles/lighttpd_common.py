"""What every lighttpd configuration of the project shares: the safe defaults of
examples/lighttpd/hardening.conf.in (body limit, Host names, Content-Type check,
connection timeouts), rendered the same way for the example and for lighttpd-sudo."""

import re

from ..errors import Refused

HARDENING_TEMPLATE = ("..", "examples", "lighttpd", "hardening.conf.in")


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
