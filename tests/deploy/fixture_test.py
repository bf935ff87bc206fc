#!/usr/bin/env python3
"""The ground the recipe tests stand on: the fixture accounts inside the namespace, seen
through the system's own lookups, and the probe service run directly as CGI as each of
them. A recipe's level table can only be right where this one is."""

import os
import subprocess
import unittest

from kivtest.accounts import FIXTURE_ACCOUNTS, REFUSED_ACCOUNTS, ROLE_GROUPS, crypt_hash, password
from kivtest.catalogue import PROBE_BATCH, cgi_reply, last_peak, probe_level
from kivtest.http import Response
from kivtest.namespace import main
from kivtest.recipes import Marker, fixture_setup, program

scratch = fixture = marker = None


def setUpModule():
    global scratch, fixture, marker
    scratch, fixture, marker = fixture_setup("fixture")


def getent(*args):
    out = subprocess.run(["getent"] + list(args), capture_output=True, text=True)
    return out.stdout.splitlines()


def run_probe(user, body, env=None):
    return cgi_reply(program("KIVCGI_PROBE_CGI"), "POST", body, user=user, fixture=fixture,
                     env=env)


class FixtureTest(unittest.TestCase):
    def test_accounts_and_groups_are_seen_by_the_system_lookups(self):
        for account in FIXTURE_ACCOUNTS:
            with self.subTest(account=account.name):
                (line,) = getent("passwd", account.name)
                self.assertEqual(int(line.split(":")[2]), fixture.uid(account.name))
        for group in ROLE_GROUPS:
            with self.subTest(group=group):
                (line,) = getent("group", group)
                self.assertEqual(line.split(":")[3], ",".join(fixture.members[group]))

    def test_operator_keeps_its_one_system_line(self):
        with open("/etc/group") as f:
            lines = [line for line in f.read().splitlines() if line.startswith("operator:")]
        self.assertEqual(len(lines), 1)
        if os.path.exists("/etc/debian_version"):
            self.assertEqual(lines[0].split(":")[2], "37")
        self.assertIn("kv-operator", lines[0].split(":")[3].split(","))

    def test_passwords_check_against_the_fixture_shadow(self):
        with open("/etc/shadow") as f:
            entries = {line.split(":")[0]: line.split(":")[1] for line in f if ":" in line}
        for name in [a.name for a in FIXTURE_ACCOUNTS] + list(REFUSED_ACCOUNTS):
            with self.subTest(account=name):
                salt = entries[name].rsplit("$", 1)[0].split("$")[2]
                self.assertEqual(crypt_hash(password(name), salt), entries[name])
        locked = [n for n, h in entries.items() if n not in fixture.uids]
        self.assertTrue(all(entries[n] == "!*" for n in locked))

    def test_probe_run_directly_shows_each_accounts_level(self):
        for account in FIXTURE_ACCOUNTS:
            with self.subTest(account=account.name):
                before = marker.count()
                status, headers, body = run_probe(account.name, PROBE_BATCH,
                                                  env={"PROBE_MARKER_FILE": marker.path})
                self.assertEqual(status, 200)
                response = Response()
                response.body = body
                level, who = probe_level(response, self)
                self.assertEqual(level, account.level)
                self.assertEqual(who["user"], account.name)
                self.assertEqual(who["euid"], fixture.uid(account.name))
                ran = marker.lines()[before:]
                self.assertEqual(ran[0], f"whoami uid={fixture.uid(account.name)}")
                self.assertEqual(len(ran), 1 + account.level)

    def test_a_group_change_is_seen_by_the_next_request(self):
        def level():
            response = Response()
            response.body = run_probe("kv-norole", PROBE_BATCH)[2]
            return probe_level(response, self)[0]

        self.assertEqual(level(), 0)
        fixture.set_group_members("operator", fixture.members["operator"] + ["kv-norole"])
        try:
            self.assertEqual(level(), 3)
            (line,) = getent("group", "operator")
            self.assertTrue(line.endswith("kv-operator,kv-norole"), line)
        finally:
            fixture.set_group_members("operator", ["kv-operator"])
        self.assertEqual(level(), 0)

    def test_the_bare_500_and_the_peak_file(self):
        peak = Marker(scratch, "peak").path
        status, headers, body = run_probe("kv-viewer", '{"apiVersion": "1.0", "method": "fail"}',
                                          env={"PROBE_PEAK_FILE": peak})
        self.assertEqual((status, headers, body),
                         (500, [("Status", "500 Internal Server Error")], b""))
        vm_peak, vm_hwm = last_peak(peak)
        self.assertGreater(vm_peak, vm_hwm)
        self.assertGreater(vm_hwm, 0)


if __name__ == "__main__":
    main()
