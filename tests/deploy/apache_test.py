#!/usr/bin/env python3
"""deploy/apache-itk: Apache httpd + mpm-itk + mod_cgi, each request run as the account that
logged in (HTTP Basic auth against the OS accounts through PAM, or an htpasswd file),
through the real server as root in a private mount namespace (kivtest.namespace).

PAM reads its service from /etc/pam.d: the recipe's kivcgijson.pam is added to a copy of
the machine's /etc/pam.d, bind-mounted over it inside the namespace
(kivtest.accounts.mount_pam_services)."""

import base64
import ctypes
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from kivtest import namespace, recipes
from kivtest.accounts import (FIXTURE_ACCOUNTS, PRIMARY_GROUP, crypt_hash, mount_pam_services,
                              password)
from kivtest.catalogue import (PROBE_BATCH, REQUESTS, REQUEST_USER, SERVER_NAME_ARGS,
                               probe_level)
from kivtest.checks import (check_content_type_check_off, check_group_change,
                            check_memory_batches, check_page, check_parse_peaks,
                            check_request_list, check_server_names, check_slow_clients,
                            check_tls, print_table, program_environment)
from kivtest.http import basic, build_request, exchange, http, make_certificate
from kivtest.namespace import require, require_programs
from kivtest.recipes import fixture_setup, make_page

require_programs("apache2", "curl", "openssl", "setpriv", "htpasswd")
require(os.path.exists("/usr/lib/apache2/modules/mpm_itk.so"), "mpm-itk is not installed")
require(os.path.exists("/usr/lib/apache2/modules/mod_authnz_pam.so"),
          "mod_authnz_pam is not installed")

RECIPE = "apache-itk"
PAM_SERVICE = "kivcgijson"
MEMORY_LIMIT = 64 * (1 << 20) + 128 * (1 << 20)  # the default for the 1 MiB body limit
# A CGI program that shows its own uid, gid and resource limits.
LIMITS_PROGRAM = """#!/bin/sh
printf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'
echo "uid=$(id -ru) euid=$(id -u) gid=$(id -rg)"
cat /proc/self/limits
"""

# Names that are not a served account but look like one, each with an entry of its own in
# the password file: none may log in, as itself or as the account it resembles.
LOOK_ALIKES = ("KV-ADMIN", "kv-admin ", "Kv-admin", "kv%2Dadmin", "kv-nobody")

main = htpasswd = None


def Deployment(scratch, fixture, tag, args=(), program=None):
    """A started apache-itk recipe, serving the probe service unless PROGRAM is given."""
    return recipes.Deployment(RECIPE, scratch, fixture, program or recipes.program("KIVCGI_PROBE_CGI"),
                        tag, args)


def write_program(scratch, name, text):
    path = os.path.join(scratch, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def setUpModule():
    global main, htpasswd
    scratch, fixture, _ = fixture_setup("apache-itk")
    assert PAM_SERVICE in mount_pam_services(scratch)
    page = make_page(scratch)
    limits = write_program(scratch, "limits.cgi", LIMITS_PROGRAM)
    main = Deployment(scratch, fixture, "pam", [
        "--program", f"limits={limits}", "--page", page]).start()
    unittest.addModuleCleanup(main.stop)
    # The password check runs as the account that logs in: the file is readable by the
    # accounts' group, and by nobody else.
    passwords = fixture.write_htpasswd(os.path.join(scratch, "passwords.htpasswd"))
    with open(passwords, "a") as f:
        f.writelines(f"{name}:{crypt_hash(password(name), f'look{i:02d}')}\n"
                     for i, name in enumerate(LOOK_ALIKES))
    shutil.chown(passwords, group=PRIMARY_GROUP)
    os.chmod(passwords, 0o640)
    htpasswd = Deployment(scratch, fixture, "htpasswd", [
        "--auth", "htpasswd", "--htpasswd", passwords, "--max-clients", "32"]).start()
    unittest.addModuleCleanup(htpasswd.stop)


def raw_auth(value):
    return {"Authorization": value}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def yescrypt(secret):
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt_gensalt.restype = libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p,
                                       ctypes.c_int]
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return libcrypt.crypt(secret.encode(), libcrypt.crypt_gensalt(b"$y$", 0, None, 0)).decode()


def password_entries(secret):
    """format -> a hash of SECRET, made the ways a deployer makes one: every format that
    Apache verifies (the profile's password_formats: its own apr1 and {SHA}, and crypt(3))."""
    def out(*argv):
        return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()
    entries = {f"htpasswd -{flag}": out("htpasswd", f"-nb{flag}", "x", secret).split(":", 1)[1]
               for flag in ("B", "m", "s", "d", "2", "5")}
    entries.update({f"openssl passwd {flag}": out("openssl", "passwd", flag, secret)
                    for flag in ("-1", "-5", "-6", "-apr1")})
    entries["yescrypt (crypt_gensalt)"] = yescrypt(secret)
    return entries


class ApacheItkTest(unittest.TestCase):
    """The recipe as shipped: PAM against the OS accounts, the default limits."""

    def test_a_group_change_counts_from_the_next_request(self):
        check_group_change(self, main.port, main.fixture)

    def test_the_account_switched_to_is_the_one_that_logged_in(self):
        # How the claimed name is read from the Authorization header must agree with the
        # auth module on every form of it: otherwise a request could run as one account
        # with the password of another.
        admin, viewer = password("kv-admin"), password("kv-viewer")
        cases = [
            ("lower-case scheme", "basic " + b64(f"kv-admin:{admin}"), "kv-admin"),
            ("blanks around the credentials", "Basic  \t" + b64(f"kv-admin:{admin}") + " ",
             "kv-admin"),
            ("a colon in the password", "Basic " + b64("kv-viewer:" + viewer + ":x"), 401),
            ("a listed name as a prefix", "Basic " + b64(f"kv-admin-x:{admin}"), 401),
            ("a listed name with a suffix of the next", "Basic " + b64(f"kv-admi:{admin}"), 401),
            ("another account's password", "Basic " + b64(f"kv-admin:{viewer}"), 401),
            ("an empty name", "Basic " + b64(f":{admin}"), 401),
            ("no colon", "Basic " + b64("kv-admin"), 401),
            ("not base64", "Basic ***", 401),
            ("another scheme", "Bearer " + b64(f"kv-admin:{admin}"), 401),
        ]
        for name, header, expect in cases:
            with self.subTest(case=name):
                before = main.marker.count()
                response = http(main.port, PROBE_BATCH, headers=raw_auth(header))
                if expect == 401:
                    self.assertEqual(response.status, 401, response)
                    self.assertIn("Basic", response.header("WWW-Authenticate", ""))
                    self.assertEqual(main.marker.count(), before, "a handler ran")
                else:
                    self.assertEqual(response.status, 200, response)
                    who = probe_level(response, self)[1]
                    self.assertEqual(who["euid"], main.fixture.uid(expect))
        # Two Authorization headers (Apache joins them): refused, whoever they name.
        data = build_request("POST", "/api/device", PROBE_BATCH.encode(), {},
                               host=f"127.0.0.1:{main.port}")
        two = data.replace(b"Host:", f"Authorization: {basic('kv-admin', admin)}\r\n"
                           f"Authorization: {basic('kv-viewer', viewer)}\r\nHost:".encode())
        self.assertEqual(exchange(main.port, two).status, 401)

    def test_the_program_gets_the_account_and_never_the_password(self):
        variables = program_environment(main.port, "kv-operator", headers={
            "Proxy": "http://attacker.example", "Cookie": "session=secret",
            "Proxy-Authorization": "Basic " + b64("proxy:secret")})
        self.assertEqual(variables.get("REMOTE_USER"), "kv-operator")
        self.assertEqual(variables.get("AUTH_TYPE"), "Basic")
        self.assertEqual(variables.get("PROBE_MARKER_FILE"), main.marker.path)
        for name in ("HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_PROXY",
                     "HTTP_COOKIE"):
            self.assertNotIn(name, variables)
        self.assertNotIn("secret", str(variables))
        # The fixed environment, nothing of the one the recipe was started in.
        self.assertEqual((variables.get("PATH"), variables.get("LANG")),
                         ("/usr/bin:/bin", "C.UTF-8"))
        self.assertEqual([k for k in variables if k.startswith("KIVCGI_")], [])
        self.assertNotIn(password("kv-operator"), str(variables))
        self.assertNotIn(b64(f"kv-operator:{password('kv-operator')}"), str(variables))

    def test_the_name_that_logged_in_is_the_account_switched_to(self):
        batch = '[{"apiVersion": "1.0", "method": "whoami"}, ' \
            '{"apiVersion": "1.0", "method": "environment"}]'
        for deployment in (main, htpasswd):
            for account in FIXTURE_ACCOUNTS:
                with self.subTest(auth=deployment.recipe.run_dir, account=account.name):
                    replies = http(deployment.port, batch, user=account.name).json()
                    self.assertEqual(replies[0]["data"]["user"], account.name)
                    self.assertEqual(replies[1]["data"]["REMOTE_USER"], account.name)

    def test_parsing_a_body_at_the_limit_never_runs_out_of_memory(self):
        check_parse_peaks(self, main.port, recipes.program("KIVCGI_PROBE_CGI"), main.fixture,
                            MEMORY_LIMIT)

    def test_the_request_list(self):
        rows = check_request_list(self, main.port, recipes.program("KIVCGI_PROBE_CGI"),
                                    main.fixture)
        print_table("apache-itk: status line and framing", rows)
        framing = {row[0]: row[2] for row in rows}
        # mod_cgi streams a reply of unknown length: chunked to an HTTP/1.1 client. Only
        # when the program's whole output and its end are there at once (seen for the
        # empty bare 500) does Apache know the length and send Content-Length instead.
        # Never close-delimited: every connection ends after its reply all the same.
        self.assertLessEqual(set(framing.values()), {"chunked", "content-length"}, framing)
        self.assertEqual(framing["a large reply (3000 envelopes)"], "chunked")
        response = http(main.port, REQUESTS[0].body, user=REQUEST_USER)
        self.assertEqual(response.header("Connection"), "close")

    def test_a_body_without_its_length_is_refused_before_the_program_runs(self):
        before = main.marker.count()
        response = http(main.port, PROBE_BATCH, user="kv-admin", chunked=True)
        self.assertEqual(response.status, 411, response)
        self.assertEqual(main.marker.count(), before)

    def test_a_1_MiB_batch_of_ones_within_the_memory_limit(self):
        peaks = check_memory_batches(self, main.port, main.peak_file, sizes=(1 << 20,))
        status, vm_peak, _ = peaks[1 << 20]
        self.assertLessEqual(vm_peak * 1024, MEMORY_LIMIT)

    def test_slow_clients_leave_real_requests_answered(self):
        closed = check_slow_clients(self, main.port)
        print(f"slow clients closed by the server: {closed} of 2000", file=sys.stderr)

    def test_programs_run_as_their_account_with_limits(self):
        for account in ("kv-viewer", "kv-norole", "anonymous"):
            with self.subTest(account=account):
                response = http(main.port, "{}", path="/api/limits", user=account)
                self.assertEqual(response.status, 200, response)
                text = response.body.decode()
                uid = main.fixture.uid(account)
                gid = main.fixture.gid(PRIMARY_GROUP)
                self.assertIn(f"uid={uid} euid={uid} gid={gid}\n", text)
                limits = {line[:26].strip(): line[26:47].strip()
                          for line in text.splitlines()[2:]}
                self.assertEqual(limits["Max address space"], str(MEMORY_LIMIT))
                self.assertEqual(limits["Max cpu time"], "10")
                self.assertEqual(limits["Max processes"], "64")
                self.assertEqual(limits["Max core file size"], "0")
                self.assertEqual(limits["Max open files"], "1024")

    def test_the_page_behind_the_same_login(self):
        check_page(self, main.port, listed=("/assets/", "/api/"))


class ApacheItkSetupsTest(unittest.TestCase):
    """Other configurations of the recipe, each started for its case."""

    def start(self, tag, args=(), program=None):
        deployment = Deployment(main.scratch, main.fixture, tag,
                                ["--max-clients", "32"] + list(args), program)
        deployment.start()
        self.addCleanup(deployment.stop)
        return deployment

    def test_a_64_MiB_batch_with_a_raised_body_limit(self):
        big = self.start("big", ["--body-limit", str(65 << 20), "--memory-limit", str(2 << 30),
                                 "--cpu-limit", "120"])
        peaks = check_memory_batches(self, big.port, big.peak_file, sizes=(64 << 20,))
        status, vm_peak, _ = peaks[64 << 20]
        self.assertLessEqual(vm_peak * 1024, 2 << 30)
        self.assertEqual(status, 500)

    def test_tls_with_a_self_signed_certificate(self):
        cert, key = make_certificate(main.scratch)
        secure = self.start("tls", ["--tls", f"{cert},{key}"])
        check_tls(self, secure.recipe, cert)

    def test_the_content_type_check_can_be_turned_off(self):
        loose = self.start("loose", ["--no-content-type-check"])
        check_content_type_check_off(self, loose.port)

    def test_configured_server_names(self):
        named = self.start("named", SERVER_NAME_ARGS)
        check_server_names(self, named.port)

    def test_bad_configurations_are_refused_before_anything_starts(self):
        """What only this recipe refuses (the table of promises has the rest)."""
        secret = os.path.join(main.scratch, "secret.htpasswd")
        main.fixture.write_htpasswd(secret, ["kv-viewer"])
        os.chmod(secret, 0o600)
        salted_sha1 = os.path.join(main.scratch, "ssha.htpasswd")
        with open(salted_sha1, "w") as f:
            f.write("kv-viewer:{SSHA}" + b64("0123456789abcdefghij" + "salt") + "\n")
        os.chmod(salted_sha1, 0o644)
        probe = recipes.program("KIVCGI_PROBE_CGI")
        cases = [
            ("an unknown PAM service", ["kv-viewer"], probe, ["--pam-service", "kv-nosuch"],
             "no PAM service /etc/pam.d/kv-nosuch"),
            ("htpasswd without a file", ["kv-viewer"], probe, ["--auth", "htpasswd"],
             "--htpasswd"),
            ("a password file the accounts cannot read", ["kv-viewer"], probe,
             ["--auth", "htpasswd", "--htpasswd", secret], "cannot read"),
            ("a password format Apache does not verify", ["kv-viewer"], probe,
             ["--auth", "htpasswd", "--htpasswd", salted_sha1],
             "line 1 (kv-viewer): ssha entries are not verified by Apache"),
        ]
        for name, accounts, program, args, message in cases:
            with self.subTest(case=name):
                path = main.fixture.write_accounts(os.path.join(main.scratch, "bad.accounts"),
                                                   accounts)
                run_dir = os.path.join(main.scratch, "bad-run")
                out = subprocess.run([main.recipe.script, "--run-dir", run_dir,
                                      "--accounts", path, "--program", program] + args,
                                     capture_output=True, text=True, timeout=30)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(message, out.stderr)
                self.assertFalse(os.path.exists(os.path.join(run_dir, "server.env")))


class ApacheItkInstallTest(unittest.TestCase):
    """install into the staging root of an image: checked against the root's own account
    files, the site checked by apache2 -t, nothing written outside the root."""

    PROGRAM = "/usr/local/lib/kivcgijson/device.cgi"
    PASSWD = ["root:x:0:0:root:/root:/bin/sh", "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin",
              "www-data:x:33:33::/var/www:/usr/sbin/nologin",
              "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin",
              "kv-viewer:x:2001:2000::/nonexistent:/usr/sbin/nologin",
              "kv-admin:x:2002:2000::/nonexistent:/usr/sbin/nologin"]
    GROUP = ["root:x:0:", "daemon:x:1:", "www-data:x:33:", "nogroup:x:65534:",
             "kv-users:x:2000:", "viewer:x:2100:kv-viewer", "admin:x:2101:kv-admin"]

    def make_root(self, modules=True):
        root = tempfile.mkdtemp(prefix="image.", dir=main.scratch)
        os.chmod(root, 0o755)
        for name, lines in (("passwd", self.PASSWD), ("group", self.GROUP)):
            write_file(root, f"/etc/{name}", "\n".join(lines) + "\n")
        write_file(root, "/etc/apache2/envvars", "export APACHE_RUN_USER=www-data\n"
                   "export APACHE_RUN_GROUP=www-data\n")
        if modules:
            for load in glob.glob("/etc/apache2/mods-available/*.load"):
                with open(load) as f:
                    write_file(root, load, f.read())
        write_file(root, self.PROGRAM, "#!/bin/sh\n", 0o755)
        accounts = root + ".accounts"
        with open(accounts, "w") as f:
            f.write("kv-viewer\nkv-admin\n")
        return root, accounts

    def install(self, root, accounts, args=(), port=True):
        return subprocess.run(
            [sys.executable, os.path.join(namespace.DEPLOY_DIR, "kivcgi-deploy"), "install", RECIPE,
             "--root", root, "--accounts", accounts, "--program", self.PROGRAM]
            + (["--port", "8443"] if port else []) + list(args),
            capture_output=True, text=True, timeout=60)

    def apache_check(self, root, site, name="kivcgijson", replace=()):
        """apache2 -t of the text SITE installed as NAME, with the modules its
        apache2-modules names, loaded from this machine's /etc/apache2/mods-available as
        a2enmod enables them."""
        with open(os.path.join(root, f"etc/kivcgijson/{name}/apache2-modules")) as f:
            modules = f.read().split()
        with tempfile.TemporaryDirectory(dir=main.scratch) as scratch:
            text = site
            for target, local in replace:
                text = text.replace(target, local)
            with open(os.path.join(scratch, "site.conf"), "w") as f:
                f.write(text)
            wrapper = os.path.join(scratch, "wrapper.conf")
            with open(wrapper, "w") as f:
                f.write("\n".join([f"ServerRoot {scratch}", f"PidFile {scratch}/pid",
                                   f"DefaultRuntimeDir {scratch}", f"Mutex file:{scratch}",
                                   f"ErrorLog {scratch}/error.log", "ServerName 127.0.0.1",
                                   f"Define APACHE_LOG_DIR {scratch}"]
                                  + [f"Include /etc/apache2/mods-available/{m}.load"
                                     for m in modules]
                                  + [f"Include {scratch}/site.conf"]) + "\n")
            return subprocess.run(["apache2", "-t", "-f", wrapper], capture_output=True,
                                  text=True, env={"PATH": "/usr/sbin:/usr/bin:/bin"})

    def test_install_with_pam(self):
        root, accounts = self.make_root()
        out = self.install(root, accounts)
        self.assertEqual(out.returncode, 0, out.stderr)
        # The files written (the directories made are listed too).
        written = [path for path in out.stdout.split()
                   if not os.path.isdir(os.path.join(root, path.lstrip("/")))]
        self.assertEqual(written, [
            "/etc/apache2/sites-available/kivcgijson.conf",
            "/etc/kivcgijson/kivcgijson/apache2-modules", "/etc/kivcgijson/kivcgijson/installed",
            "/etc/pam.d/kivcgijson"])
        self.assertIn("a2enmod", out.stderr)
        with open(os.path.join(root, "etc/pam.d/kivcgijson")) as f, \
                open(os.path.join(namespace.DEPLOY_DIR, RECIPE, "kivcgijson.pam")) as shipped:
            self.assertEqual(f.read(), shipped.read())
        with open(os.path.join(root, "etc/apache2/sites-available/kivcgijson.conf")) as f:
            site = f.read()
        for line in ("Listen 127.0.0.1:8443",
                     f'ScriptAliasMatch "^/api/device$" "{self.PROGRAM}"',
                     "AssignUserIDExpr kv-admin", "AssignGroupIDExpr kv-users",
                     "Require user kv-admin", "AuthPAMService kivcgijson",
                     # The system's Apache reads requests as www-data before it switches.
                     "LimitUIDRange 33 65534", "LimitGIDRange 33 65534",
                     "ErrorLog ${APACHE_LOG_DIR}/kivcgijson-error.log",
                     'DocumentRoot "/etc/kivcgijson/kivcgijson/htdocs"'):
            self.assertIn(line, site)
        self.assertNotIn(root, site)
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/kivcgijson/kivcgijson/htdocs")))
        check = self.apache_check(root, site)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("Syntax OK", check.stderr)

    def test_install_with_htpasswd_and_tls(self):
        root, accounts = self.make_root()
        cert, key = make_certificate(tempfile.mkdtemp(dir=main.scratch))
        for source, target, mode in ((cert, "/etc/ssl/kiv/server.crt", 0o644),
                                     (key, "/etc/ssl/kiv/server.key", 0o600)):
            with open(source) as f:
                write_file(root, target, f.read(), mode)
        password_file = write_file(root, "/etc/kivcgijson/htpasswd", "".join(
            f"{name}:{crypt_hash(password(name), f'inst{i:02d}')}\n"
            for i, name in enumerate(("kv-viewer", "kv-admin"))), 0o640)
        os.chown(password_file, 0, 2000)
        out = self.install(root, accounts, ["--auth", "htpasswd", "--htpasswd",
                                            "/etc/kivcgijson/htpasswd", "--tls",
                                            "/etc/ssl/kiv/server.crt,/etc/ssl/kiv/server.key",
                                            "--site", "device"])
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("/etc/pam.d/kivcgijson", out.stdout.split())
        with open(os.path.join(root, "etc/apache2/sites-available/device.conf")) as f:
            site = f.read()
        for line in ('AuthUserFile "/etc/kivcgijson/htpasswd"',
                     'SSLCertificateFile "/etc/ssl/kiv/server.crt"', "SSLEngine on"):
            self.assertIn(line, site)
        with open(os.path.join(root, "etc/kivcgijson/device/apache2-modules")) as f:
            self.assertEqual(f.read().split()[-2:], ["socache_shmcb", "ssl"])
        # mod_ssl reads the certificate while it parses: from the staging root here.
        check = self.apache_check(root, site, "device", [
            ("/etc/ssl/kiv/", os.path.join(root, "etc/ssl/kiv/"))])
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_install_refuses(self):
        def loose_program(root):
            os.chown(os.path.join(root, self.PROGRAM.lstrip("/")), 2001, 2000)

        def own_pam_service(root):
            write_file(root, "/etc/pam.d/kivcgijson", "auth required pam_deny.so\n")

        def unknown_account(root):
            with open(root + ".accounts", "a") as f:
                f.write("kv-operator\n")

        # name, a change of the root, --port given, exit status, message
        cases = [
            ("no port", None, False, 2, "install mode needs --port"),
            ("no mpm-itk in the root", "no-modules", True, 2,
             "the Apache modules mpm_prefork, mpm_itk"),
            ("an account the root does not have", unknown_account, True, 2,
             "'kv-operator' does not exist"),
            ("a program a served account owns", loose_program, True, 2,
             "is owned by kv-viewer, a served account"),
            ("its own PAM service", own_pam_service, True, 0,
             "/etc/pam.d/kivcgijson exists: kept as it is"),
        ]
        for name, change, port, status, message in cases:
            with self.subTest(case=name):
                root, accounts = self.make_root(modules=change != "no-modules")
                if callable(change):
                    change(root)
                out = self.install(root, accounts, port=port)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(message, out.stderr)
                if status:
                    self.assertFalse(os.path.exists(
                        os.path.join(root, "etc/apache2/sites-available/kivcgijson.conf")))
                else:
                    with open(os.path.join(root, "etc/pam.d/kivcgijson")) as f:
                        self.assertEqual(f.read(), "auth required pam_deny.so\n")


def write_file(root, path, text, mode=0o644):
    """Writes PATH of the staging root ROOT (directories 0755, owned by root)."""
    local = os.path.join(root, path.lstrip("/"))
    directory = root
    for part in os.path.dirname(path).strip("/").split("/"):
        directory = os.path.join(directory, part)
        if not os.path.isdir(directory):
            os.mkdir(directory)
            os.chmod(directory, 0o755)
    with open(local, "w") as f:
        f.write(text)
    os.chmod(local, mode)
    return local

if __name__ == "__main__":
    namespace.main()
