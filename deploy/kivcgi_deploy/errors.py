"""The two ways a deployment fails, and the exit status of each.

A configuration that is refused (a bad option, an account that must never be served, a
program that a served account could replace, a password entry the server cannot verify)
stops everything before anything starts: exit status 2. A server that fails to start or
ends on its own: exit status 1. A stop asked for by a signal is a normal end: 0."""

REFUSED = 2
FAILED = 1


class Refused(Exception):
    """The configuration is refused; nothing has been started."""

    status = REFUSED


class Failed(Exception):
    """Something that was started did not work."""

    status = FAILED
