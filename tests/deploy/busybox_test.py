#!/usr/bin/env python3
"""deploy/busybox-sudo: BusyBox httpd with Basic auth (its own /path:user:hash lines), each
request served as the account that logged in through the run-as step with sudo (the policy
bound over /etc/sudoers in this namespace). BusyBox runs CGI programs only below
/cgi-bin/, so the API is /cgi-bin/device. The level table as the account's own uid, a
group change from the next request, a user name no header can claim, the shared request
list byte for byte against the program run directly (BusyBox sends the reply as the
program wrote it, close-delimited), and the safe defaults the run-as step adds to what
BusyBox can do itself; install mode into a staging root."""

import os
import subprocess
import unittest

from kivtest import staging
from kivtest.accounts import FIXTURE_ACCOUNTS, password
from kivtest.catalogue import (PROBE_BATCH, padded_body, parse_peak, probe_level,
                               worst_case_bodies)
from kivtest.checks import (check_group_change, check_memory_batches, check_request_list,
                            check_slow_clients, directory_size, print_table,
                            program_environment)
from kivtest.http import auth_header, build_request, connect, http, read_response
from kivtest.namespace import main, require, require_programs
from kivtest.recipes import RecipeSetup, make_page, program, stop_recipe

setup = fixture = marker = None
PEAK = None
API = "/cgi-bin/device"
servers = {}


def setUpModule():
    global setup, fixture, marker, PEAK
    require_programs("busybox", "sudo", "visudo", "prlimit")
    help_text = subprocess.run(["busybox", "--list"], capture_output=True, text=True).stdout
    require("httpd" in help_text.split(), "this busybox has no httpd applet")
    setup = RecipeSetup("busybox")
    fixture, marker, PEAK = setup.fixture, setup.marker, setup.peak


def start(name, args=()):
    return setup.start("busybox-sudo", name, program("KIVCGI_PROBE_CGI"),
                       ["--bind-sudoers"] + list(args))


stop = stop_recipe


def server():
    if "main" not in servers:
        servers["main"] = start("main")
    return servers["main"]


class LevelTest(unittest.TestCase):
    def test_a_group_change_counts_from_the_next_request(self):
        check_group_change(self, server().port, fixture, path=API)

    def test_no_header_of_the_client_chooses_the_account(self):
        response = http(server().port, PROBE_BATCH, path=API, user="kv-viewer",
                          headers={"Remote-User": "kv-admin", "X-Remote-User": "kv-admin"})
        self.assertEqual(response.status, 200, response)
        level, who = probe_level(response, self)
        self.assertEqual((level, who["user"]), (2, "kv-viewer"))

    def test_the_api_path_is_in_server_env(self):
        self.assertEqual(server().env["API_PATH"], API)


class EnvironmentTest(unittest.TestCase):
    def test_the_program_gets_the_account_and_only_the_kept_variables(self):
        variables = program_environment(server().port, "kv-operator", path=API,
                                          headers={"Proxy": "http://attacker.example"})
        self.assertEqual(variables.get("REMOTE_USER"), "kv-operator")
        self.assertEqual(variables.get("PROBE_MARKER_FILE"), marker.path)
        self.assertNotIn(password("kv-operator"), str(variables))
        self.assertEqual(sorted(name for name in variables if name.startswith("HTTP_")), [])


class RequestListTest(unittest.TestCase):
    def test_the_request_list_gives_the_bytes_of_the_program_run_directly(self):
        rows = check_request_list(self, server().port, program("KIVCGI_PROBE_CGI"),
                                    fixture, path=API)
        print_table("BusyBox httpd 1.35 CGI (deploy/busybox-sudo)", rows)


class SafeDefaultsTest(unittest.TestCase):
    def test_the_body_limit(self):
        # BusyBox reads a Content-Length only below 2 GiB: the 1 TiB of the shared check
        # it refuses itself (400); the run-as step refuses everything above the limit, as
        # soon as the header is read. BusyBox stores no body anywhere.
        port, limit = server().port, 1 << 20
        response = http(port, padded_body(limit), path=API, user="kv-admin")
        self.assertEqual(response.status, 200, response)
        response = http(port, padded_body(limit + 1), path=API, user="kv-admin")
        self.assertEqual(response.status, 413, response)
        before_marks, before_size = marker.count(), directory_size(server().run_dir)
        for length, statuses in ((1 << 40, (400, 413)), ((1 << 31) - 1, (413,)),
                                 (limit + 1, (413,))):
            with self.subTest(content_length=length):
                head = build_request("POST", API, None, dict(auth_header("kv-admin"), **{
                    "Content-Type": "application/json", "Content-Length": str(length)}),
                    host=f"127.0.0.1:{port}")
                with connect(port, timeout=10) as sock:
                    sock.sendall(head)  # no body: the answer comes anyway
                    response = read_response(sock)
                self.assertIn(response.status, statuses, response)
        self.assertEqual(marker.count(), before_marks, "a handler ran")
        self.assertLessEqual(directory_size(server().run_dir) - before_size, 64 << 10)

    def test_a_1_MiB_batch_of_ones_is_answered_with_the_bare_500_within_the_limit(self):
        peaks = check_memory_batches(self, server().port, PEAK, sizes=(1 << 20,), path=API)
        self.assertEqual(peaks[1 << 20][0], 500)

    def test_a_64_MiB_batch_with_a_raised_body_limit(self):
        big = start("big", ["--body-limit", str(65 << 20), "--memory-limit", str(2 << 30)])
        peaks = check_memory_batches(self, big.port, PEAK, sizes=(64 << 20,), path=API)
        self.assertEqual(peaks[64 << 20][0], 500)
        stop(big)

    def test_parsing_a_body_at_the_limit_never_runs_out_of_memory(self):
        # The probe's memoryPeak after each worst body at the limit: answered, under the
        # limit of the sudo policy.
        for name, body in worst_case_bodies(1 << 20).items():
            with self.subTest(body=name):
                response = http(server().port, body, path=API, user="kv-admin", timeout=60)
                self.assertEqual(response.status, 200, response)
                self.assertLess(parse_peak(response.body) * 1024, 192 << 20)

    def test_slow_clients_leave_real_requests_answered(self):
        check_slow_clients(self, server().port, count=2000, seconds=8, path=API)

    def test_a_page_is_served_at_the_root_with_the_same_login(self):
        page = make_page(setup.scratch, "page-files")
        run = start("page", ["--page", page])
        response = http(run.port, method="GET", path="/", user="kv-viewer")
        self.assertEqual(response.status, 200, response)
        self.assertIn(b"<title>device</title>", response.body)
        self.assertEqual(http(run.port, method="GET", path="/").status, 401)
        response = http(run.port, method="GET", path="/assets/app.js", user="kv-viewer")
        self.assertEqual(response.status, 200, response)
        response = http(run.port, method="GET", path="/assets/", user="kv-viewer")
        self.assertIn(response.status, (403, 404), response)
        self.assertNotIn(b"app.js", response.body)
        response = http(run.port, PROBE_BATCH, path=API, user="kv-operator")
        self.assertEqual(probe_level(response, self)[0], 3)
        stop(run)

    def test_the_configured_host_names_and_no_content_type_check(self):
        # Compared exactly: a name in capitals is refused.
        run = start("names", ["--server-name", "Device.Example", "--no-content-type-check"])
        for host, status in (("device.example", 200), (f"device.example:{run.port}", 200),
                             (f"DEVICE.example:{run.port}", 403),
                             (f"127.0.0.1:{run.port}", 403), ("device.example.attacker", 403)):
            with self.subTest(host=host):
                response = http(run.port, PROBE_BATCH, path=API, user="kv-viewer", host=host)
                self.assertEqual(response.status, status, response)
        response = http(run.port, PROBE_BATCH, path=API, user="kv-viewer", host="device.example",
                          content_type="application/x-www-form-urlencoded")
        self.assertEqual(response.status, 200, response)
        stop(run)

    def test_no_directory_is_listed(self):
        # (BusyBox redirects /cgi-bin to /cgi-bin/.)
        for path, statuses in (("/", (403, 404)), ("/cgi-bin/", (403, 404)),
                               ("/cgi-bin", (301, 302))):
            with self.subTest(path=path):
                response = http(server().port, method="GET", path=path, user="kv-viewer")
                self.assertIn(response.status, statuses, response)
                self.assertNotIn(b"device", response.body)


class InstallTest(unittest.TestCase):
    """kivcgi-deploy install busybox-sudo into a staging root: BusyBox's configuration,
    the document root, an init script for a BusyBox device, the run-as step and the sudo
    policy."""

    STEP = "/usr/local/libexec/kivcgijson/kivcgijson/device"
    DOCROOT = "/usr/local/share/kivcgijson/kivcgijson/www"

    def test_the_configuration_init_script_and_policy_are_installed_and_checked(self):
        root = staging.StagingRoot(setup, "root")
        done = root.install("busybox-sudo", ["--port", "8080", "--server-processes", "512"])
        self.assertEqual(done.returncode, 0, done.stderr)
        conf, init = "/etc/kivcgijson/kivcgijson/httpd.conf", "/etc/init.d/S50kivcgijson"
        # The files written (the directories made are listed too).
        written = [path for path in done.stdout.split()
                   if not os.path.isdir(root.local(path))]
        self.assertEqual(written, sorted(
            [conf, init, "/etc/kivcgijson/kivcgijson/installed",
             "/etc/kivcgijson/kivcgijson/sudo.env", "/etc/sudoers.d/kivcgijson", self.STEP,
             f"{self.DOCROOT}/cgi-bin/device"]))
        # The hashes of the served accounts only, readable by root and the server's group.
        st = os.stat(root.local(conf))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (0, 33, 0o640))
        with open(setup.htpasswd) as f:
            hashes = dict(line.rstrip("\n").split(":", 1) for line in f)
        lines = [line for line in root.read(conf).splitlines() if not line.startswith("#")]
        self.assertEqual(lines, [f"/:{a.name}:{hashes[a.name]}" for a in FIXTURE_ACCOUNTS])
        self.assertEqual(os.readlink(root.local(f"{self.DOCROOT}/cgi-bin/device")), self.STEP)
        # The init script: sh reads it, and it starts BusyBox on the port as www-data with
        # the process bound.
        script = root.read(init)
        self.assertEqual(os.stat(root.local(init)).st_mode & 0o777, 0o755)
        self.assertEqual(subprocess.run(["busybox", "sh", "-n", root.local(init)]).returncode, 0)
        self.assertIn(f"-x /bin/busybox -- httpd -f -p 8080 -h {self.DOCROOT} -c {conf}", script)
        self.assertIn("-u www-data:www-data -r device", script)
        self.assertIn("ulimit -u 512", script)
        staging.check_policy_installed(self, root)
        step = staging.check_run_as_installed(self, root, self.STEP)
        # The checks of the run-as step: the configured Host names, the spool directory.
        self.assertIn("for name in 'device.example' 'device.example:8080'; do", step)
        self.assertIn("spool=/var/run/kivcgijson-kivcgijson/body.$$", step)

    def test_what_install_refuses(self):
        root = staging.StagingRoot(setup, "refused-root")
        cases = [
            ("a systemd unit", ["--init", "systemd"], None, "--init busybox"),
            ("a program a served account owns", [], root.owned_program("kv-viewer"),
             "is owned by kv-viewer, a served account"),
        ]
        staging.check_install_refused(self, root, "busybox-sudo", cases)


if __name__ == "__main__":
    main()
