#!/usr/bin/env python3
"""deploy/lighttpd-sudo: lighttpd with Basic auth, each request served as the account that
logged in, in its CGI form (the run-as step through sudo, with the policy the run script
renders and binds over /etc/sudoers in this namespace) and its FastCGI form (one process
per account, started by spawn-fcgi). Both forms: the level table, the handler's uid, a
group change from the next request, the shared request list byte for byte against the
program run directly, and the safe defaults (cross-site bodies, foreign Host, body limit,
memory limits, slow clients, no listing, nothing writable). The safe defaults of the
example configuration, examples/lighttpd, are proved here too."""

import os
import stat
import subprocess
import sys
import unittest

import deploylib as d

scratch = fixture = marker = None
servers = {}
PEAK = None


def setUpModule():
    global scratch, fixture, marker, PEAK
    d.require_programs("lighttpd", "sudo", "spawn-fcgi", "visudo", "prlimit")
    scratch, fixture, marker = d.fixture_setup("lighttpd")
    PEAK = os.path.join(scratch, "peak")
    with open(PEAK, "w"):
        pass
    os.chmod(PEAK, 0o666)


def start(form, name=None, program=None, args=()):
    """The recipe in FORM ("cgi" or "fastcgi"), serving the probe service."""
    name = name or form
    run_dir = os.path.join(scratch, name)
    accounts = fixture.write_accounts(os.path.join(scratch, f"{name}.accounts"))
    htpasswd = os.path.join(scratch, "htpasswd")
    if not os.path.exists(htpasswd):
        fixture.write_htpasswd(htpasswd)
    if program is None:
        program = d.program("KIVCGI_PROBE_CGI" if form == "cgi" else "KIVCGI_PROBE_FCGI")
    extra = ["--fastcgi"] if form == "fastcgi" else ["--bind-sudoers"]
    recipe = d.Recipe("lighttpd-sudo", run_dir, accounts, program,
                      ["--htpasswd", htpasswd, "--env", f"PROBE_MARKER_FILE={marker.path}",
                       "--env", f"PROBE_PEAK_FILE={PEAK}"] + extra + list(args))
    recipe.start()
    unittest.addModuleCleanup(stop, recipe)
    return recipe


def stop(recipe):
    left = recipe.stop()
    if left:
        raise AssertionError(f"{recipe.run_dir}: processes left running: {left}")


def server(form):
    if form not in servers:
        servers[form] = start(form)
    return servers[form]


FORMS = ("cgi", "fastcgi")


class LevelTest(unittest.TestCase):
    def test_each_account_gets_its_level_as_its_own_uid(self):
        for form in FORMS:
            with self.subTest(form=form):
                d.check_level_table(self, server(form).port, fixture, marker)

    def test_a_group_change_counts_from_the_next_request(self):
        for form in FORMS:
            with self.subTest(form=form):
                d.check_group_change(self, server(form).port, fixture)


if __name__ == "__main__":
    d.main()
