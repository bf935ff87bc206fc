#!/usr/bin/env python3
"""deploy/lighttpd-sudo: lighttpd with Basic auth, each request served as the account that
logged in, in its CGI form (the run-as step through sudo, with the policy the run script
renders and binds over /etc/sudoers in this namespace) and its FastCGI form (one process
per account, started by spawn-fcgi, routed by the name that logged in). For both forms:
the level table as the account's own uid, a group change from the next request, a user
name no header can claim, the shared request list byte for byte against the program run
directly, and the safe defaults (cross-site bodies, foreign Host, body limit, memory
limits, slow clients, no listing, nothing writable, no root); install mode into a staging
root (the site and the policy, as lighttpd -tt and visudo accept them). The safe defaults
of the example configuration, examples/lighttpd, are proved at the end."""

import os
import subprocess
import sys
import time
import unittest

from kivtest import staging
from kivtest.accounts import FIXTURE_ACCOUNTS, PRIMARY_GROUP, password
from kivtest.catalogue import (PROBE_BATCH, cgi_reply, padded_body, parse_peak, probe_level,
                               worst_case_bodies)
from kivtest.checks import (check_group_change, check_memory_batches, check_request_list,
                            check_slow_clients, print_table, program_environment)
from kivtest.http import http
from kivtest.namespace import SOURCE_DIR, main, require_programs
from kivtest.procs import parse_env_file, process_status, read_limits
from kivtest.recipes import Recipe, RecipeSetup, make_page, program, stop_recipe

setup = scratch = fixture = marker = None
servers = {}
PEAK = None
FORMS = ("cgi", "fastcgi")


def setUpModule():
    global setup, scratch, fixture, marker, PEAK
    require_programs("lighttpd", "sudo", "spawn-fcgi", "visudo", "prlimit")
    setup = RecipeSetup("lighttpd")
    scratch, fixture, marker, PEAK = setup.scratch, setup.fixture, setup.marker, setup.peak


def probe(form):
    return program("KIVCGI_PROBE_CGI" if form == "cgi" else "KIVCGI_PROBE_FCGI")


def form_args(form):
    return ["--fastcgi"] if form == "fastcgi" else ["--bind-sudoers"]


def recipe_args(form, name, accounts=None, program=None, args=()):
    return setup.recipe("lighttpd-sudo", name, program or probe(form),
                        form_args(form) + list(args), accounts)


def start(form, name, **kw):
    run = recipe_args(form, name, **kw)
    run.start()
    unittest.addModuleCleanup(stop, run)
    return run


stop = stop_recipe


def server(form):
    if form not in servers:
        servers[form] = start(form, form)
    return servers[form]


def fastcgi_processes(recipe):
    """The PIDs of the recipe's FastCGI processes (of the probe service)."""
    pids = []
    for pid in recipe.pids():
        try:
            if os.readlink(f"/proc/{pid}/exe") == probe("fastcgi"):
                pids.append(pid)
        except OSError:
            pass
    return pids


class LevelTest(unittest.TestCase):
    def test_a_group_change_counts_from_the_next_request(self):
        for form in FORMS:
            with self.subTest(form=form):
                check_group_change(self, server(form).port, fixture)

    def test_no_header_of_the_client_chooses_the_account(self):
        # kv-viewer logs in; headers that name kv-admin change nothing.
        claims = {"Remote-User": "kv-admin", "X-Remote-User": "kv-admin",
                  "X-Forwarded-User": "kv-admin", "Auth-Type": "none"}
        for form in FORMS:
            with self.subTest(form=form):
                response = http(server(form).port, PROBE_BATCH, user="kv-viewer",
                                  headers=claims)
                self.assertEqual(response.status, 200, response)
                level, who = probe_level(response, self)
                self.assertEqual((level, who["user"]), (2, "kv-viewer"))

    def test_credentials_that_do_not_belong_together_are_refused(self):
        # The FastCGI form routes by the claimed name before the password is checked: the
        # check must still bind the two.
        cases = [
            ("kv-admin with kv-viewer's password", "kv-admin", password("kv-viewer")),
            ("a name on no list", "kv-nobody", "pw-kv-nobody"),
            ("a name that extends an account's", "kv-admin2", password("kv-admin")),
            ("an account's name cut short", "kv-admi", password("kv-admin")),
            ("the password with a character more", "kv-admin", password("kv-admin") + "x"),
        ]
        for form in FORMS:
            for name, user, secret in cases:
                with self.subTest(form=form, case=name):
                    before = marker.count()
                    response = http(server(form).port, PROBE_BATCH, user=user,
                                      secret=secret)
                    self.assertEqual(response.status, 401, response)
                    self.assertEqual(marker.count(), before, "a handler ran")


class EnvironmentTest(unittest.TestCase):
    def test_the_program_gets_the_account_and_never_the_password(self):
        for form in FORMS:
            with self.subTest(form=form):
                variables = program_environment(server(form).port, "kv-operator",
                                                  headers={"Proxy": "http://attacker.example"})
                self.assertEqual(variables.get("REMOTE_USER"), "kv-operator")
                self.assertEqual(variables.get("REQUEST_METHOD"), "POST")
                self.assertEqual(variables.get("PROBE_MARKER_FILE"), marker.path)
                self.assertNotIn(password("kv-operator"), str(variables))
                self.assertFalse(variables.get("HTTP_AUTHORIZATION"), variables)
                self.assertFalse(variables.get("HTTP_PROXY"), variables)

    def test_the_cgi_form_keeps_only_the_listed_variables(self):
        variables = program_environment(server("cgi").port, "kv-operator",
                                          headers={"X-Anything": "1"})
        client_chosen = sorted(name for name in variables if name.startswith("HTTP_"))
        self.assertEqual(client_chosen, [])
        # sudo's own (SUDO_*, HOME, ...), the programs' environment (PATH, LANG, --env) and
        # the kept CGI variables.
        kept = {"GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SERVER_PROTOCOL", "SERVER_NAME",
                "SERVER_PORT", "REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING",
                "CONTENT_LENGTH", "CONTENT_TYPE", "SCRIPT_NAME", "SCRIPT_FILENAME",
                "PATH_INFO", "DOCUMENT_ROOT", "REMOTE_ADDR", "REMOTE_PORT", "REMOTE_USER",
                "AUTH_TYPE", "HTTPS", "PROBE_MARKER_FILE", "PROBE_PEAK_FILE"}
        sudo = {"HOME", "PATH", "LANG", "LOGNAME", "USER", "SHELL", "MAIL", "TERM",
                "SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND"}
        self.assertLessEqual(set(variables), kept | sudo, variables)


class RequestListTest(unittest.TestCase):
    def test_the_request_list_gives_the_bytes_of_the_program_run_directly(self):
        for form in FORMS:
            with self.subTest(form=form):
                # The FastCGI build answers as the CGI build does: the CGI build is the
                # reference for both.
                rows = check_request_list(self, server(form).port, probe("cgi"), fixture)
                print_table(f"lighttpd 1.4 {form.upper()} (deploy/lighttpd-sudo)", rows)


class SafeDefaultsTest(unittest.TestCase):
    def test_a_1_MiB_batch_of_ones_is_answered_with_the_bare_500_within_the_limit(self):
        # Its reply would need far more than the limit: the library answers cleanly.
        for form in FORMS:
            with self.subTest(form=form):
                peaks = check_memory_batches(self, server(form).port, PEAK,
                                               sizes=(1 << 20,))
                self.assertEqual(peaks[1 << 20][0], 500)

    def test_parsing_a_body_at_the_limit_never_runs_out_of_memory(self):
        limit = 64 * 1048576 + 128 * 1048576
        peaks = {}
        for name, body in worst_case_bodies(1 << 20).items():
            with self.subTest(body=name):
                # Directly, in a fresh process: what parsing it costs.
                _, _, reply = cgi_reply(probe("cgi"), "POST", body, fixture=fixture)
                peaks[name] = parse_peak(reply)
                self.assertLess(peaks[name] * 1024 * 1.5, limit, f"{name}: {peaks[name]} KiB")
                for form in FORMS:  # through the server, under its limit: answered
                    response = http(server(form).port, body, user="kv-admin", timeout=60)
                    self.assertEqual(response.status, 200, (form, response))
                    parse_peak(response.body)
        print(f"parse-phase peaks (VmPeak KiB) of 1 MiB bodies: {peaks}; "
              f"limit {limit // 1024} KiB", file=sys.stderr)

    def test_slow_clients_leave_real_requests_answered(self):
        for form in FORMS:
            with self.subTest(form=form):
                check_slow_clients(self, server(form).port, count=2000, seconds=8)

    def test_no_directory_is_listed(self):
        for form in FORMS:
            for path in ("/", "/api/", "/api"):
                with self.subTest(form=form, path=path):
                    response = http(server(form).port, method="GET", path=path,
                                      user="kv-viewer")
                    self.assertIn(response.status, (403, 404), response)
                    self.assertNotIn(b"Index of", response.body)

    def test_the_fastcgi_processes_run_as_their_accounts_with_the_limits(self):
        found = {}
        for pid in fastcgi_processes(server("fastcgi")):
            uid = int(process_status(pid)["Uid"].split()[1])
            found[uid] = read_limits(pid)
        self.assertEqual(sorted(found), sorted(fixture.uid(a.name) for a in FIXTURE_ACCOUNTS))
        for uid, limits in found.items():
            with self.subTest(uid=uid):
                self.assertEqual(limits["Max address space"], str(64 * 1048576 + 128 * 1048576))
                self.assertEqual(limits["Max processes"], "64")
                self.assertEqual(limits["Max core file size"], "0")

    def test_a_fastcgi_process_that_ends_is_started_again(self):
        recipe = server("fastcgi")
        victim = [pid for pid in fastcgi_processes(recipe)
                  if int(process_status(pid)["Uid"].split()[1]) == fixture.uid("kv-viewer")]
        self.assertEqual(len(victim), 1)
        os.kill(victim[0], 9)
        for _ in range(100):
            response = http(recipe.port, PROBE_BATCH, user="kv-viewer")
            if response.status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(probe_level(response, self)[0], 2)


class SetupTest(unittest.TestCase):
    """Deployments the run script refuses to start, and the ones started for one case."""

    def refused(self, name, accounts=None, program=None):
        recipe = recipe_args("cgi", name, accounts=accounts, program=program)
        done = subprocess.run(recipe.command, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(recipe.run_dir, "server.env")))
        return done.stderr

    def test_a_64_MiB_batch_with_a_raised_body_limit(self):
        for form in FORMS:
            with self.subTest(form=form):
                big = start(form, f"big-{form}",
                            args=["--body-limit", str(65 << 20), "--memory-limit", str(2 << 30)])
                peaks = check_memory_batches(self, big.port, PEAK, sizes=(64 << 20,))
                self.assertEqual(peaks[64 << 20][0], 500)
                stop(big)

    def test_a_page_is_served_at_the_root_with_the_same_login(self):
        page = make_page(setup.scratch, "page-files")
        recipe = start("cgi", "page", args=["--page", page])
        response = http(recipe.port, method="GET", path="/", user="kv-viewer")
        self.assertEqual(response.status, 200, response)
        self.assertIn(b"<title>device</title>", response.body)
        self.assertEqual(http(recipe.port, method="GET", path="/").status, 401)
        response = http(recipe.port, method="GET", path="/assets/", user="kv-viewer")
        self.assertIn(response.status, (403, 404), response)
        self.assertNotIn(b"app.js", response.body)
        response = http(recipe.port, PROBE_BATCH, user="kv-operator")
        self.assertEqual(probe_level(response, self)[0], 3)

    def test_the_fastcgi_route_of_every_length_of_name(self):
        # The route matches the base64 text of "NAME:", whose last group holds 0, 1 or 2
        # bytes of it: kv-x (2), kv-ab (0), kv-viewer (1); a name of each length reaches
        # only its own process.
        names = ("kv-x", "kv-ab", "kv-viewer")
        with open(fixture.paths["passwd"]) as f:
            passwd = f.read().splitlines()
        for n, name in enumerate(names[:2]):
            uid = 42001 + n
            passwd.append(f"{name}:x:{uid}:{fixture.gid(PRIMARY_GROUP)}:route test:"
                          "/nonexistent:/usr/sbin/nologin")
            fixture.uids[name] = uid
        fixture._write("passwd", passwd, 0o644)
        fixture.set_group_members("admin", fixture.members["admin"] + list(names[:2]))
        accounts = fixture.write_accounts(os.path.join(scratch, "routes.accounts"), names)
        htpasswd = fixture.write_htpasswd(os.path.join(scratch, "routes.htpasswd"), names)
        recipe = Recipe("lighttpd-sudo", os.path.join(scratch, "routes"), accounts,
                          probe("fastcgi"), ["--htpasswd", htpasswd, "--fastcgi"])
        recipe.start()
        try:
            for name in names:
                with self.subTest(account=name):
                    response = http(recipe.port, PROBE_BATCH, user=name)
                    self.assertEqual(response.status, 200, response)
                    level, who = probe_level(response, self)
                    self.assertEqual((who["user"], who["uid"]), (name, fixture.uid(name)))
                    for other in names:
                        if other != name:
                            response = http(recipe.port, PROBE_BATCH, user=name,
                                              secret=password(other))
                            self.assertEqual(response.status, 401, response)
        finally:
            stop(recipe)
            fixture.set_group_members("admin", [a for a in fixture.members["admin"]
                                                if a not in names])

    def test_the_configured_host_names_and_no_content_type_check(self):
        run = start("cgi", "names",
                    args=["--server-name", "Device.Example", "--no-content-type-check"])
        for host, status in (("device.example", 200), (f"device.example:{run.port}", 200),
                             (f"DEVICE.example:{run.port}", 200),
                             (f"127.0.0.1:{run.port}", 403), ("device.example.attacker", 403)):
            with self.subTest(host=host):
                response = http(run.port, PROBE_BATCH, user="kv-viewer", host=host)
                self.assertEqual(response.status, status, response)
        response = http(run.port, PROBE_BATCH, user="kv-viewer", host="device.example",
                          content_type="application/x-www-form-urlencoded")
        self.assertEqual(response.status, 200, response)
        stop(run)

class InstallTest(unittest.TestCase):
    """kivcgi-deploy install lighttpd-sudo into a staging root: a site for the system's
    lighttpd, the run-as step and the sudo policy."""

    SITE = ("/etc/lighttpd/conf-available/50-kivcgijson.conf",
            "/etc/lighttpd/conf-available/99-kivcgijson-hardening.conf")

    def test_the_site_and_the_policy_are_installed_and_checked(self):
        root = staging.StagingRoot(setup, "root")
        done = root.install("lighttpd-sudo")
        self.assertEqual(done.returncode, 0, done.stderr)
        step = "/usr/local/libexec/kivcgijson/kivcgijson/device"
        # The files written (the directories made are listed too).
        written = [path for path in done.stdout.split()
                   if not os.path.isdir(root.local(path))]
        self.assertEqual(written, sorted(
            ["/etc/kivcgijson/kivcgijson/installed", "/etc/kivcgijson/kivcgijson/sudo.env",
             "/etc/sudoers.d/kivcgijson", step] + list(self.SITE)
            + [p.replace("available", "enabled") for p in self.SITE]))
        for path in self.SITE:
            self.assertEqual(os.readlink(root.local(path.replace("available", "enabled"))),
                             "../conf-available/" + os.path.basename(path))
        # The machine's own lighttpd.conf, with the installed files where it includes
        # conf-enabled/*.conf, is what the system's lighttpd reads: lighttpd accepts it.
        with open("/etc/lighttpd/lighttpd.conf") as f:
            system = f.read()
        include = 'include "/etc/lighttpd/conf-enabled/*.conf"'
        self.assertIn(include, system)
        wrapper = os.path.join(root.path, "check.conf")
        with open(wrapper, "w") as f:
            f.write(system.replace(include, "\n".join(
                f'include "{root.local(p)}"' for p in self.SITE)))
        checked = subprocess.run(["lighttpd", "-tt", "-f", wrapper], capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        site = root.read(self.SITE[0])
        self.assertIn(f'"/api/device" => "{step}",', site)
        self.assertIn(f'auth.backend.htpasswd.userfile = "{root.HTPASSWD}"', site)
        self.assertIn('"Proxy-Authorization" => ""', site)
        self.assertIn("device\\.example", root.read(self.SITE[1]))
        staging.check_policy_installed(self, root)
        staging.check_run_as_installed(self, root, step)
        self.assertEqual(root.read("/etc/kivcgijson/kivcgijson/sudo.env"),
                         "LANG=C.UTF-8\n")

    def test_what_install_refuses(self):
        root = staging.StagingRoot(setup, "refused-root")
        cases = [
            ("the FastCGI form", ["--fastcgi"], None, "no install mode"),
            ("a program a served account owns", [], root.owned_program("kv-viewer"),
             "is owned by kv-viewer, a served account"),
        ]
        staging.check_install_refused(self, root, "lighttpd-sudo", cases)


class ExampleConfigurationTest(unittest.TestCase):
    """examples/lighttpd/server (no login; the programs run as "nobody"): its safe
    defaults through the real server, CGI and FastCGI."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        for kind in FORMS:
            run_dir = os.path.join(scratch, f"example-{kind}")
            command = [os.path.join(SOURCE_DIR, "examples", "lighttpd", "server"), "start",
                       run_dir, f"device={probe(kind)}",
                       "--env", f"PROBE_MARKER_FILE={marker.path}",
                       "--env", f"PROBE_PEAK_FILE={PEAK}"]
            if kind == "fastcgi":
                command.append("--fastcgi")
            done = subprocess.run(command, capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise RuntimeError(f"examples/lighttpd/server: {done.stderr}")
            env = parse_env_file(os.path.join(run_dir, "server.env"))
            cls.servers[kind] = (int(env["PORT"]), run_dir)
            cls.addClassCleanup(subprocess.run, [command[0], "stop", run_dir])

    def test_a_1_MiB_batch_of_ones_is_answered_within_the_memory_limit(self):
        for kind, (port, _) in self.servers.items():
            with self.subTest(kind=kind):
                peaks = check_memory_batches(self, port, PEAK, sizes=(1 << 20,), user=None)
                self.assertEqual(peaks[1 << 20][0], 500)

    def test_slow_clients_leave_real_requests_answered(self):
        for kind, (port, _) in self.servers.items():
            with self.subTest(kind=kind):
                check_slow_clients(self, port, count=2000, seconds=8, user=None)

    def test_the_options_of_the_safe_defaults(self):
        # --server-name replaces the listen address, --body-limit moves the 413,
        # --no-content-type-check lets a curl -d body through.
        server_script = os.path.join(SOURCE_DIR, "examples", "lighttpd", "server")
        run_dir = os.path.join(scratch, "example-options")
        subprocess.run([server_script, "start", run_dir, f"device={probe('cgi')}",
                        "--server-name", "device.example", "--body-limit", "4096",
                        "--no-content-type-check"], check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, [server_script, "stop", run_dir])
        port = int(parse_env_file(os.path.join(run_dir, "server.env"))["PORT"])
        host = f"device.example:{port}"
        cases = [
            ("the configured name", PROBE_BATCH, "application/json", host, 200),
            ("the listen address", PROBE_BATCH, "application/json", f"127.0.0.1:{port}", 403),
            ("a curl -d body", PROBE_BATCH, "application/x-www-form-urlencoded", host, 200),
            ("at the limit", padded_body(4096), "application/json", host, 200),
            ("above the limit", padded_body(4097), "application/json", host, 413),
        ]
        for name, body, content_type, host_header, status in cases:
            with self.subTest(case=name):
                response = http(port, body, content_type=content_type, host=host_header)
                self.assertEqual(response.status, status, response)

    def test_no_directory_is_listed_and_the_programs_never_run_as_root(self):
        for kind, (port, _) in self.servers.items():
            with self.subTest(kind=kind):
                for path in ("/", "/api/"):
                    response = http(port, method="GET", path=path)
                    self.assertIn(response.status, (403, 404), response)
                response = http(port, PROBE_BATCH)
                level, who = probe_level(response, self)
                self.assertEqual((level, who["user"]), (0, "nobody"))


if __name__ == "__main__":
    main()
