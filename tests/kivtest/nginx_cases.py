"""The cases that both nginx recipes (nginx-fastcgi, nginx-fcgiwrap) must pass, as a mixin
for their test modules. The recipe differs only in the process behind each account's
socket: the FastCGI program itself, or fcgiwrap running the CGI program per request."""

import sys
import unittest

from kivtest import recipes
from kivtest.accounts import FIXTURE_ACCOUNTS, REFUSED_ACCOUNTS, pwd_uid
from kivtest.catalogue import (PROBE_BATCH, REQUEST_USER, REQUESTS, cgi_reply, parse_peak,
                               worst_case_bodies)
from kivtest.checks import (check_group_change, check_memory_batches, check_request_list,
                            check_slow_clients, print_table)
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
    probe, for the replies of the program run directly). What every recipe promises is in
    the table of tests/deploy/promises_test.py; these are what the nginx recipes add."""

    cpu_limit = "300"  # the default CPU-time limit of the recipe's processes
    # How nginx frames the program's replies to an HTTP/1.1 client: with the length that the
    # FastCGI flavour declares, chunked for a CGI program's reply (of unknown length).
    framing = "content-length"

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

    def test_a_group_change_counts_from_the_next_request(self):
        check_group_change(self, self.dep.port, self.dep.fixture)

    def test_the_request_list(self):
        rows = check_request_list(self, self.dep.port, self.cgi_program, self.dep.fixture)
        print_table(f"{self.dep.recipe.name}: status line and framing", rows)
        framing = {row[0]: row[2] for row in rows}
        self.assertEqual(set(framing.values()), {self.framing}, framing)

    def test_a_chunked_request_body_reaches_the_program_with_its_length(self):
        status, _, expected = cgi_reply(self.cgi_program, "POST", REQUESTS[0].body,
                                        fixture=self.dep.fixture)
        response = http(self.dep.port, REQUESTS[0].body, user=REQUEST_USER, chunked=True)
        self.assertEqual((response.status, response.body), (status, expected))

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
                self.assertEqual(limits["Max processes"], "64")
                self.assertEqual(limits["Max core file size"], "0")
        workers = [pid for pid, line in self.dep.recipe.pids().items()
                   if line.startswith("nginx: worker")]
        self.assertTrue(workers)
        for pid in workers:
            self.assertEqual(process_status(pid)["Uid"].split()[0],
                             str(pwd_uid("www-data")))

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
