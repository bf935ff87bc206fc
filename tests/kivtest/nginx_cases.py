"""The cases that both nginx recipes (nginx-fastcgi, nginx-fcgiwrap) must pass, as a mixin
for their test modules. The recipe differs only in the process behind each account's
socket: the FastCGI program itself, or fcgiwrap running the CGI program per request."""

import os
import shutil
import subprocess
import sys
import unittest

from kivtest import recipes
from kivtest.accounts import FIXTURE_ACCOUNTS, REFUSED_ACCOUNTS, password, pwd_uid
from kivtest.catalogue import (PROBE_BATCH, REQUEST_USER, REQUESTS, cgi_reply, parse_peak,
                               worst_case_bodies)
from kivtest.checks import (check_body_limit, check_cross_site_refused,
                            check_foreign_host_refused, check_group_change, check_level_table,
                            check_memory_batches, check_request_list, check_slow_clients,
                            print_table, program_environment)
from kivtest.http import http
from kivtest.procs import process_status, read_limits
from kivtest.recipes import fixture_setup


def Deployment(recipe, scratch, fixture, program, tag, args=()):
    """A started nginx recipe: its password file readable by nginx's workers (www-data)."""
    return recipes.Deployment(recipe, scratch, fixture, program, tag, args,
                              htpasswd_group="www-data")


def start_module_deployment(recipe, program, tag, args=()):
    scratch, fixture, _ = fixture_setup(tag)
    deployment = Deployment(recipe, scratch, fixture, program, tag, args).start()
    unittest.addModuleCleanup(deployment.stop)
    return deployment


class NginxCases:
    """Needs self.dep (a started Deployment) and self.cgi_program (the CGI build of the
    probe, for the replies of the program run directly)."""

    cpu_limit = "300"  # the default CPU-time limit of the recipe's processes

    def test_level_table(self):
        check_level_table(self, self.dep.port, self.dep.fixture, self.dep.marker)

    def test_an_authenticated_name_without_a_process_gets_403(self):
        for user in REFUSED_ACCOUNTS:  # in the password file, not in the account list
            with self.subTest(user=user):
                before = self.dep.marker.count()
                response = http(self.dep.port, PROBE_BATCH, user=user)
                self.assertEqual(response.status, 403, response)
                self.assertEqual(self.dep.marker.count(), before)
        response = http(self.dep.port, PROBE_BATCH, user="daemon", secret="wrong")
        self.assertEqual(response.status, 401, response)
        self.assertIn("Basic", response.header("WWW-Authenticate", ""))

    def test_the_program_gets_the_account_and_never_the_password(self):
        variables = program_environment(self.dep.port, "kv-operator",
                                        headers={"Proxy": "http://attacker.example"})
        self.assertEqual(variables.get("REMOTE_USER"), "kv-operator")
        self.assertEqual(variables.get("REQUEST_METHOD"), "POST")
        self.assertEqual(variables.get("PROBE_MARKER_FILE"), self.dep.marker.path)
        self.assertFalse(variables.get("HTTP_AUTHORIZATION"), variables)
        self.assertFalse(variables.get("HTTP_PROXY"), variables)
        self.assertNotIn(password("kv-operator"), str(variables))
        # Nothing of the environment the recipe was started in (CTest's variables).
        self.assertEqual([name for name in variables if name.startswith("KIVCGI_")], [])

    def test_a_group_change_counts_from_the_next_request(self):
        check_group_change(self, self.dep.port, self.dep.fixture)

    def test_the_request_list(self):
        rows = check_request_list(self, self.dep.port, self.cgi_program, self.dep.fixture)
        print_table(f"{self.dep.recipe.name}: status line and framing", rows)
        framing = {row[0]: row[2] for row in rows}
        # nginx passes a reply of unknown length on chunked (an HTTP/1.1 client).
        self.assertEqual(set(framing.values()), {"chunked"}, framing)

    def test_a_chunked_request_body_reaches_the_program_with_its_length(self):
        status, _, expected = cgi_reply(self.cgi_program, "POST", REQUESTS[0].body,
                                        fixture=self.dep.fixture)
        response = http(self.dep.port, REQUESTS[0].body, user=REQUEST_USER, chunked=True)
        self.assertEqual((response.status, response.body), (status, expected))

    def test_a_cross_site_body_is_refused_before_any_handler_runs(self):
        check_cross_site_refused(self, self.dep.port, self.dep.marker)

    def test_a_foreign_host_is_refused(self):
        check_foreign_host_refused(self, self.dep.port, self.dep.marker)

    def test_the_body_limit(self):
        check_body_limit(self, self.dep.port, self.dep.run_dir)

    def test_a_1_MiB_batch_of_ones_within_the_memory_limit(self):
        peaks = check_memory_batches(self, self.dep.port, self.dep.peak_file, sizes=(1 << 20,))
        status, vm_peak, _ = peaks[1 << 20]
        self.assertLessEqual(vm_peak * 1024, memory_limit(self.dep))

    def test_parsing_a_body_at_the_limit_never_runs_out_of_memory(self):
        limit = memory_limit(self.dep)
        peaks = {}
        for name, body in worst_case_bodies(1 << 20).items():
            with self.subTest(body=name):
                # Directly, in a fresh process: what parsing it costs.
                status, _, reply = cgi_reply(self.cgi_program, "POST", body,
                                             fixture=self.dep.fixture)
                peak = parse_peak(reply)
                peaks[name] = peak
                self.assertLess(peak * 1024 * 1.5, limit,
                                f"{name}: {peak} KiB, limit {limit} bytes")
                # Through the server, at the limit: answered with the data of memoryPeak.
                response = http(self.dep.port, body, user="kv-admin", timeout=60)
                self.assertEqual(response.status, 200, response)
                parse_peak(response.body)
        print(f"parse-phase peaks (VmPeak KiB) of 1 MiB bodies: {peaks}; "
              f"limit {limit // 1024} KiB", file=sys.stderr)

    def test_slow_clients_leave_real_requests_answered(self):
        closed = check_slow_clients(self, self.dep.port)
        print(f"slow clients closed by the server: {closed} of 2000", file=sys.stderr)
        self.assertGreaterEqual(closed, 1000, "the header timeout closes slow clients")

    def test_processes_run_as_their_accounts_with_limits(self):
        programs = account_processes(self.dep)
        self.assertEqual(sorted(programs),
                         sorted(a.name for a in FIXTURE_ACCOUNTS))
        for name, pid in programs.items():
            with self.subTest(account=name):
                status = process_status(pid)
                uid = str(self.dep.fixture.uid(name))
                self.assertEqual(status["Uid"].split(), [uid] * 4)
                limits = read_limits(pid)
                self.assertEqual(limits["Max address space"], str(memory_limit(self.dep)))
                self.assertEqual(limits["Max cpu time"], self.cpu_limit)
                self.assertEqual(limits["Max processes"], "32")
                self.assertEqual(limits["Max core file size"], "0")
        workers = [pid for pid, line in self.dep.recipe.pids().items()
                   if line.startswith("nginx: worker")]
        self.assertTrue(workers)
        for pid in workers:
            self.assertEqual(process_status(pid)["Uid"].split()[0],
                             str(pwd_uid("www-data")))

    def test_bad_configurations_are_refused_before_anything_starts(self):
        good = ["--htpasswd", self.dep.htpasswd]
        writable = os.path.join(self.dep.scratch, "writable")
        os.makedirs(writable, exist_ok=True)
        os.chmod(writable, 0o777)
        shutil.copy(self.cgi_program, os.path.join(writable, "program"))
        os.chmod(os.path.join(writable, "program"), 0o755)
        private = os.path.join(self.dep.scratch, "private")
        os.makedirs(private, exist_ok=True)
        os.chmod(private, 0o700)
        shutil.copy(self.cgi_program, os.path.join(private, "program"))
        cases = [
            ("a program the accounts cannot run", ["kv-viewer"],
             os.path.join(private, "program"), good, "kv-viewer cannot run"),
            ("root in the account list", ["root"], self.cgi_program, good, "root or a system"),
            ("a system account", ["daemon"], self.cgi_program, good, "root or a system"),
            ("nobody", ["nobody"], self.cgi_program, good, "root or a system"),
            ("an unknown account", ["kv-nosuch"], self.cgi_program, good, "does not exist"),
            ("a program directory the accounts can write", ["kv-viewer"],
             os.path.join(writable, "program"), good, "writable by a served account"),
            ("no password file", ["kv-viewer"], self.cgi_program, [], "--htpasswd"),
        ]
        for name, accounts, program, args, message in cases:
            with self.subTest(case=name):
                path = os.path.join(self.dep.scratch, "bad.accounts")
                self.dep.fixture.write_accounts(path, accounts)
                run_dir = os.path.join(self.dep.scratch, "bad-run")
                out = subprocess.run([self.dep.recipe.script, "--run-dir", run_dir,
                                      "--accounts", path, "--program", program] + args,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(message, out.stderr)
                self.assertFalse(os.path.exists(os.path.join(run_dir, "server.env")))


def account_processes(dep):
    """Account name -> PID of the process behind each account's socket (the program, or
    the fcgiwrap parent)."""
    found = {}
    names = {dep.fixture.uid(a.name): a.name for a in FIXTURE_ACCOUNTS}
    for pid, line in dep.recipe.pids().items():
        status = process_status(pid)
        if "Uid" not in status:
            continue
        uid = int(status["Uid"].split()[1])
        parent = int(status.get("PPid", "0"))
        parent_uid = process_status(parent).get("Uid", "0 0").split()[1]
        if uid in names and int(parent_uid) != uid:
            found[names[uid]] = pid
    return found


def memory_limit(dep):
    """The address-space limit of the account processes, as the recipe set it."""
    pid = next(iter(account_processes(dep).values()))
    return int(read_limits(pid)["Max address space"])
