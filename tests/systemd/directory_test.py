#!/usr/bin/env python3
"""More than one machine: accounts and roles from a directory, the same API behind a load
balancer, booted for real in systemd containers (kivtest.container, kivtest.directory).

Three machines share one network namespace (a loopback of the test's own), each at its
own address:

    directory  127.0.0.10  slapd with the tree of kivtest.directory.Tree: the five fixture
                           accounts, 995 more (kv-u0001...), the role groups as posixGroups
               127.0.0.1   nginx as the load balancer: an upstream of web1 and web2 (round
                           robin), Basic auth passed through; it names the machine that
                           answered (X-Kivtest-Machine)
    web1       127.0.0.11  nslcd, libnss-ldapd, pam_ldap; nginx-fastcgi installed on the
                           machine itself with 999 of the accounts, --auth pam against the
                           directory, --idle-stop 2; apache-itk with PAM against the
                           directory on port 8081 (the five fixture accounts);
                           nginx-fastcgi --sessions on port 8082 (the five fixture
                           accounts, a password file), its state directory shared
    web2       127.0.0.12  the same nginx-fastcgi sites

What is shown:
- the name service and PAM of a machine read the directory (getent, id), names exactly
  (KV-ADMIN is no account), and Debian's own "operator" of /etc/group merged with the
  directory's;
- through the load balancer, each account gets its own level on both machines, from a
  process of its directory uid; a wrong password, no password, a local account, KV-ADMIN
  and "kv-admin " with kv-admin's password (which the directory itself takes: it compares
  names without regard to case and blanks), and an account of the directory that the
  machines do not serve are refused, with no handler run;
- a role taken away in the directory counts from the next request on both machines (no
  cache); with nscd turned on (a positive time to live of NSCD_TTL s for groups) the first
  request after the change still has the old level, and the change counts within that time
  and nscd's prune interval (15 s), not within the time to live alone;
- of 1,000 directory accounts (999 served, a socket each), 10 active ones run 10 program processes
  (and their 10 proxies), which stop once idle; the first request after that is answered
  (its time and the warm one's are printed);
- apache-itk with PAM against the directory: each account at its level, the look-alikes
  refused;
- log in once across both machines: the session state directory is one directory that both
  machines mount (as they would a shared file system); a session made through the load
  balancer, and a token made on one machine, are good on both; a logout through one ends
  the session on both; the load balancer is trusted to name the client (--trusted-proxy),
  so the program sees the client's address, not the balancer's;
- the host's account files, name service switch, PAM services, /run/systemd and its
  cgroups' top level are as they were.

Environment (CTest, tests/systemd/CMakeLists.txt): KIVCGI_SOURCE_DIR, KIVCGI_BUILD_DIR,
KIVCGI_PROBE_FCGI, KIVCGI_PROBE_CGI, KIVCGI_CONTAINER_CACHE, KIVCGI_SCRATCH_DIR. Exits 77
with a reason when it cannot run here.
"""

import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

from kivtest import container, directory
from kivtest.accounts import FIXTURE_ACCOUNTS, crypt_hash, password
from kivtest.catalogue import PROBE_BATCH, api_request, probe_level

BUILD_DIR = os.environ.get("KIVCGI_BUILD_DIR", "")
SERVER_NAME = "api.kivtest"
STATE_DIR = "/var/lib/kivtest"
MARKER = f"{STATE_DIR}/marker"
IDLE_STOP = 2
# nscd's time to live of the test, and how often nscd looks for entries that have outlived
# theirs (glibc's CACHE_PRUNE_INTERVAL): until then, it answers from them.
NSCD_TTL = 2
NSCD_PRUNE_INTERVAL = 15
APACHE_PORT = 8081
SESSIONS_PORT = 8082
SESSIONS_SITE = "sess"
# Where the load balancer's connections to the machines come from (proxy_bind): not the
# clients' address, so that the machines can tell it from them.
LB_SOURCE = directory.ADDRESS
MACHINES = ("web1", "web2")
ACTIVE = [f"kv-u{i:04d}" for i in range(1, 11)]
# An account of the directory that the machines do not serve: its password is right, and
# the site refuses it (403).
UNSERVED = "kv-u0995"

LB_SITE = f"""\
# The load balancer: both machines serve the same API from the same directory.
upstream kivcgijson {{
    # Round robin over both machines, its state shared by every worker (without the zone
    # each worker starts at the first machine).
    zone kivcgijson 64k;
    server {directory.web_address(1)}:80;
    server {directory.web_address(2)}:80;
}}
server {{
    listen 127.0.0.1:80;
    server_name {SERVER_NAME};
    location / {{
        proxy_pass http://kivcgijson;
        proxy_set_header Host {SERVER_NAME};
        # The Authorization header goes on to the machine, which checks it (Basic auth).
        # A session of the login round would go here the same way: valid on both
        # machines only when they share its key or its store.
        add_header X-Kivtest-Machine $upstream_addr always;
    }}
}}

# The machines' sites that log in once: the session cookie (and a script's token) go on to
# the machine, which finds the session in the state directory both machines share.
upstream kivcgijson_sessions {{
    zone kivcgijson_sessions 64k;
    server {directory.web_address(1)}:{SESSIONS_PORT};
    server {directory.web_address(2)}:{SESSIONS_PORT};
}}
server {{
    listen 127.0.0.1:{SESSIONS_PORT};
    server_name {SERVER_NAME};
    location / {{
        proxy_pass http://kivcgijson_sessions;
        proxy_bind {LB_SOURCE};
        proxy_set_header Host {SERVER_NAME};
        # The machines trust this balancer (--trusted-proxy) to name the client.
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        add_header X-Kivtest-Machine $upstream_addr always;
    }}
}}
"""


# Besides what every container test checks (kivtest.container.host_state): the PAM
# configuration that libpam-ldapd's and libpam-sss's package scripts change where they are
# installed (they are, in the image only), and that no directory service is installed here.
HOST_FILES = tuple(f"/etc/pam.d/common-{name}" for name in
                   ("auth", "account", "session", "session-noninteractive", "password"))


def host_state():
    state = container.host_state(HOST_FILES)
    state["/etc/pam.d"] = sorted(os.listdir("/etc/pam.d"))
    for name in ("nslcd", "slapd", "nscd", "sssd"):
        state[f"{name} installed"] = os.path.exists(f"/usr/sbin/{name}")
    return state


# ---- the machines, made and booted once for the module -----------------------------------

sessions_install = threading.Lock()


def marks():
    """The lines of each machine's marker file: one for every handler that ran."""
    return {name: len(system.read(MARKER).decode().splitlines())
            for name, system in webs.items()}


def served():
    return [name for name in tree.names if name != UNSERVED]


def web_root(image, name, tree, timings):
    started = time.monotonic()
    root = directory.client_root(image, os.path.join(scratch, name), name)
    programs = {kind: root.install_program(os.environ[variable], BUILD_DIR)
                for kind, variable in (("fcgi", "KIVCGI_PROBE_FCGI"),
                                       ("cgi", "KIVCGI_PROBE_CGI"))}
    directory.copy_deploy(root)
    root.write("/etc/kivcgijson/accounts", "".join(f"{n}\n" for n in served()))
    root.write("/etc/kivcgijson/apache-accounts",
               "".join(f"{a.name}\n" for a in FIXTURE_ACCOUNTS))
    # The site that logs in once checks a password file (a session ends when its account's
    # line there changes), the same on both machines.
    root.write("/etc/kivcgijson/users.htpasswd",
               "".join(f"{a.name}:{crypt_hash(password(a.name), f'dir{i:04d}')}\n"
                       for i, a in enumerate(FIXTURE_ACCOUNTS)), mode=0o640, group="www-data")
    # Every account writes the state directory through its primary group (a gid of the
    # directory, which the root cannot name before it boots).
    root.mkdir(STATE_DIR, mode=0o2770, group=str(directory.PRIMARY_GID))
    root.write(MARKER, "", mode=0o666)
    if name == "web1":
        # Apache (masked until its site is installed) listens only where the site says;
        # Debian's default site goes.
        root.write("/etc/apache2/ports.conf", "# the sites say where they listen\n")
        root.chroot(["a2dissite", "-q", "000-default"])
    timings[f"{name} root"] = time.monotonic() - started
    return root, programs


def install_on(system, programs, address, timings, name):
    """kivcgi-deploy install on the booted machine (its accounts come from the directory),
    then what the deployer runs next."""
    deploy = ["python3", directory.KIVCGI_DEPLOY, "install"]
    started = time.monotonic()
    system.run(deploy + [
        "nginx-fastcgi", "--accounts", "/etc/kivcgijson/accounts",
        "--program", f"device={programs['fcgi']}", "--auth", "pam",
        "--pam-service", directory.PAM_SERVICE, "--state-dir", STATE_DIR,
        "--env", f"PROBE_MARKER_FILE={MARKER}", "--listen", address, "--port", "80",
        "--server-name", SERVER_NAME, "--idle-stop", str(IDLE_STOP)], timeout=280)
    timings[f"{name} install nginx-fastcgi (999 accounts)"] = time.monotonic() - started
    started = time.monotonic()
    with sessions_install:  # one machine at a time writes the state directory they share
        system.run(deploy + [
            "nginx-fastcgi", "--site", SESSIONS_SITE,
            "--accounts", "/etc/kivcgijson/apache-accounts",
            "--program", f"device={programs['fcgi']}",
            "--htpasswd", "/etc/kivcgijson/users.htpasswd", "--sessions",
            "--trusted-proxy", f"{LB_SOURCE}/32", "--state-dir", STATE_DIR,
            "--env", f"PROBE_MARKER_FILE={MARKER}", "--listen", address,
            "--port", str(SESSIONS_PORT), "--server-name", SERVER_NAME,
            "--idle-stop", str(IDLE_STOP)], timeout=120)
    timings[f"{name} install nginx-fastcgi --sessions"] = time.monotonic() - started
    started = time.monotonic()
    system.systemctl("daemon-reload")
    system.systemctl("start", "sockets.target")
    system.systemctl("reload", "nginx")
    timings[f"{name} daemon-reload, 999 sockets, nginx reload"] = time.monotonic() - started
    if name == "web1":
        started = time.monotonic()
        done = system.run(deploy + [
            # A site of its own: an install of the same site replaces what the last one wrote.
            "apache-itk", "--site", "apache", "--accounts", "/etc/kivcgijson/apache-accounts",
            "--program", f"device={programs['cgi']}", "--pam-service", directory.PAM_SERVICE,
            "--env", f"PROBE_MARKER_FILE={MARKER}", "--listen", address,
            "--port", str(APACHE_PORT), "--server-name", SERVER_NAME])
        modules = system.read("/etc/kivcgijson/apache/apache2-modules").decode().split()
        system.run(["a2dismod", "-q", "-f", "mpm_event", "mpm_worker"], check=False)
        system.run(["a2enmod", "-q", *modules])
        system.run(["a2ensite", "-q", "apache"])
        system.run(["apache2ctl", "configtest"])
        system.systemctl("unmask", "apache2.service")
        system.systemctl("restart", "apache2.service")
        timings["web1 install apache-itk"] = time.monotonic() - started
        return done


def setUpModule():
    global scratch, tree, ldap, webs, timings, host_before
    host_before = host_state()
    timings = {}
    scratch = tempfile.mkdtemp(prefix="directory.", dir=os.environ.get("KIVCGI_SCRATCH_DIR"))
    webs = {}
    ldap = None
    try:
        image = container.build_image(os.environ["KIVCGI_CONTAINER_CACHE"], directory.PACKAGES,
                                      log=os.path.join(scratch, "mmdebstrap.log"))
        timings["image " + ("built" if image.built else "cached")] = image.seconds
        started = time.monotonic()
        tree = directory.Tree(bulk=995)
        ldap_root = directory.directory_root(image, os.path.join(scratch, "directory"), tree)
        directory.unmask(ldap_root, "nginx.service")
        ldap_root.write("/etc/nginx/sites-enabled/default", LB_SITE)
        timings["directory root"] = time.monotonic() - started
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            made = dict(zip(MACHINES, pool.map(lambda name: web_root(image, name, tree, timings),
                                               MACHINES)))
        ldap = container.Container(ldap_root, os.path.join(scratch, "directory.log"),
                                   name=f"kivtest-{os.getpid()}-directory")
        timings["boot directory"] = ldap.start()
        # The state directory of the site that logs in once, one for both machines.
        shared = os.path.join(scratch, "shared-sessions")
        os.mkdir(shared, 0o755)
        for name, (root, programs) in made.items():
            webs[name] = container.Container(
                root, os.path.join(scratch, f"{name}.log"), name=f"kivtest-{os.getpid()}-{name}",
                network=ldap.network_path,
                nspawn_args=[f"--bind={shared}:/var/lib/kivcgijson/{SESSIONS_SITE}"])
            timings[f"boot {name}"] = webs[name].start()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda item: install_on(webs[item[0]], item[1][1],
                                                  directory.web_address(int(item[0][-1])),
                                                  timings, item[0]), made.items()))
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    left = []
    for system in list(webs.values()) + ([ldap] if ldap else []):
        left += system.stop()
    for system in list(webs.values()) + ([ldap] if ldap else []):
        system.root.remove()
    shutil.rmtree(scratch)
    assert left == [], f"processes of the containers outlived their poweroff: {left}"
    assert host_state() == host_before, (host_before, host_state())
    print("timings: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in timings.items()),
          file=sys.stderr)


# ---- the tests ---------------------------------------------------------------------------------

class DirectoryTest(unittest.TestCase):

    def ask(self, user, secret=None, via="lb", port=80, body=PROBE_BATCH):
        """A request as USER (with its password unless SECRET), through the load balancer
        (VIA "lb") or straight to the machine VIA."""
        secret = password(user) if secret is None and user is not None else secret
        if via == "lb":
            return ldap.http("/api/device", body, user=user, secret=secret,
                             headers={"Host": SERVER_NAME})
        return webs[via].http("/api/device", body, user=user, secret=secret, port=port,
                              host=directory.web_address(int(via[-1])),
                              headers={"Host": SERVER_NAME})

    def level(self, user, via="lb", port=80):
        """(level, machine) of USER's request; asserts that the reply is the probe's, from
        a process of USER's directory uid."""
        response = self.ask(user, via=via, port=port)
        if response.status != 200:
            journals = {name: system.run(["journalctl", "--no-pager", "-n", "15"], check=False)
                        .stdout.decode(errors="replace") for name, system in webs.items()}
            self.fail(f"{user} via {via}: {response}; the journals end with:\n" +
                      "\n".join(f"{name}:\n{text}" for name, text in journals.items()))
        level, who = probe_level(response, self)
        uid = tree.uids[user]
        self.assertEqual((who["uid"], who["euid"], who["user"]), (uid, uid, user))
        machine = response.headers.get("x-kivtest-machine", via)
        return level, machine

    def programs(self, system, name="probe-service.fcgi"):
        """(user, pid) of every process of SYSTEM whose command is NAME."""
        listing = system.run(["ps", "-e", "-o", "user:32=,pid=,comm=,args="]).stdout.decode()
        return [(line.split()[0], int(line.split()[1])) for line in listing.splitlines()
                if len(line.split()) > 3 and os.path.basename(line.split()[3]) == name]

    # -- the machines read the directory ------------------------------------------------------

    def test_the_name_service_and_pam_read_the_directory(self):
        web = webs["web1"]
        entry = web.run(["getent", "-s", "ldap", "passwd", "kv-admin"]).stdout.decode()
        self.assertEqual(entry.split(":")[2], str(tree.uids["kv-admin"]))
        self.assertEqual(web.run(["id", "-Gn", "kv-admin"]).stdout.decode().split(),
                         ["kv-users", "admin"])
        # Names exactly: the directory matches uid without regard to case, nslcd does not.
        self.assertEqual(web.run(["getent", "passwd", "KV-ADMIN"], check=False).returncode, 2)
        # Debian's "operator" (gid 37, /etc/group) and the directory's are one group.
        self.assertEqual(web.run(["getent", "group", "operator"]).stdout.decode().strip(),
                         "operator:x:37:kv-operator")
        self.assertEqual(len(web.run(["getent", "passwd"]).stdout.decode().splitlines()) -
                         len(web.run(["getent", "-s", "files", "passwd"]).stdout.decode()
                             .splitlines()), len(tree.names))

    # -- through the load balancer --------------------------------------------------------------

    def test_each_account_at_its_level_on_both_machines(self):
        for account in FIXTURE_ACCOUNTS:
            with self.subTest(account=account.name):
                seen = {}
                for _ in range(4):
                    level, machine = self.level(account.name)
                    seen.setdefault(machine, set()).add(level)
                self.assertEqual(sorted(seen), [f"{directory.web_address(n)}:80"
                                                for n in (1, 2)])
                self.assertEqual(set().union(*seen.values()), {account.level})

    def test_every_other_login_is_refused(self):
        rows = [
            ("a wrong password", "kv-admin", password("kv-viewer"), 401),
            ("no password", None, None, 401),
            ("a local account", "root", "pw-root", 401),
            ("no such account", "kv-nobody", password("kv-nobody"), 401),
            # The directory would take these with kv-admin's password (it compares names
            # without regard to case and blanks); PAM refuses them first, since the name
            # service knows no such account (nslcd compares names exactly), and the site's
            # exact map would refuse them too (403).
            ("another name's case", "KV-ADMIN", password("kv-admin"), 401),
            ("a trailing blank", "kv-admin ", password("kv-admin"), 401),
            ("an account of the directory not served", UNSERVED, password(UNSERVED), 403),
        ]
        for who, user, secret, status in rows:
            for via in ("lb",) + MACHINES:
                with self.subTest(who=who, via=via):
                    before = marks()
                    response = self.ask(user, secret, via=via)
                    self.assertEqual(response.status, status, response)
                    self.assertEqual(marks(), before, "a handler ran")

    def test_a_role_taken_away_counts_from_the_next_request_on_both_machines(self):
        ldap_tree = directory.Directory(ldap)
        for via in MACHINES:
            self.assertEqual(self.level("kv-viewer", via=via)[0], 2)
        ldap_tree.remove_member("viewer", "kv-viewer")
        try:
            for via in MACHINES + ("lb", "lb"):
                self.assertEqual(self.level("kv-viewer", via=via)[0], 0, via)
        finally:
            ldap_tree.add_member("viewer", "kv-viewer")
        for via in MACHINES:
            self.assertEqual(self.level("kv-viewer", via=via)[0], 2)

    def test_with_nscd_the_change_counts_within_its_time_to_live(self):
        ldap_tree = directory.Directory(ldap)
        for web in webs.values():
            web.write("/etc/nscd.conf", directory.nscd_conf(NSCD_TTL))
            web.systemctl("unmask", "nscd.service")
            web.systemctl("start", "nscd.service")
        try:
            for via in MACHINES:  # the role group is now in each machine's cache
                self.assertEqual(self.level("kv-operator", via=via)[0], 3)
            ldap_tree.remove_member("operator", "kv-operator")
            changed = time.monotonic()
            lags = {}
            for via in MACHINES:
                # The first request after the change still has the cached member list.
                self.assertEqual(self.level("kv-operator", via=via)[0], 3, via)
            while len(lags) < len(MACHINES):
                for via in MACHINES:
                    if via not in lags and self.level("kv-operator", via=via)[0] == 0:
                        lags[via] = time.monotonic() - changed
                bound = NSCD_TTL + NSCD_PRUNE_INTERVAL + 3
                self.assertLess(time.monotonic() - changed, bound,
                                f"no change within {bound} s: {lags}")
                time.sleep(0.1)
            print(f"nscd (time to live {NSCD_TTL} s): the change counted after "
                  + ", ".join(f"{via} {lag:.1f} s" for via, lag in sorted(lags.items())),
                  file=sys.stderr)
        finally:
            ldap_tree.add_member("operator", "kv-operator")
            for web in webs.values():
                web.systemctl("stop", "nscd.service")
                web.systemctl("mask", "nscd.service")
        for via in MACHINES:
            self.assertEqual(self.level("kv-operator", via=via)[0], 3)

    # -- 1,000 accounts ---------------------------------------------------------------------------

    def test_a_thousand_accounts_cost_only_the_active_ones(self):
        web = webs["web1"]
        sockets = web.systemctl("list-units", "--no-legend", "--plain", "--state=active",
                                "kivcgijson-device@*.socket").splitlines()
        self.assertEqual(len(sockets), len(served()))
        self.wait_idle(web)
        for name in ACTIVE:
            self.assertEqual(self.level(name, via="web1")[0], 0)
        running = self.programs(web)
        self.assertEqual(sorted(user for user, _ in running), ACTIVE)
        self.assertEqual(sorted(user for user, _ in self.programs(web, "systemd-socket-proxyd")),
                         ACTIVE)
        self.wait_idle(web)
        # The first request after idle starts the account's process again.
        cold = []
        for name in ACTIVE[:3]:
            started = time.monotonic()
            self.assertEqual(self.level(name, via="web1")[0], 0)
            cold.append(time.monotonic() - started)
        warm = []
        for name in ACTIVE[:3]:
            started = time.monotonic()
            self.assertEqual(self.level(name, via="web1")[0], 0)
            warm.append(time.monotonic() - started)
        print("first request after idle: " + ", ".join(f"{t * 1e3:.0f} ms" for t in cold) +
              "; the next: " + ", ".join(f"{t * 1e3:.0f} ms" for t in warm), file=sys.stderr)

    def wait_idle(self, web):
        """Waits until no program process runs on WEB (they stop IDLE_STOP s after their
        last request)."""
        deadline = time.monotonic() + IDLE_STOP + 10
        while self.programs(web):
            self.assertLess(time.monotonic(), deadline, f"still running: {self.programs(web)}")
            time.sleep(0.2)

    # -- apache-itk --------------------------------------------------------------------------------

    def test_apache_itk_with_pam_against_the_directory(self):
        for account in FIXTURE_ACCOUNTS:
            with self.subTest(account=account.name):
                self.assertEqual(self.level(account.name, via="web1", port=APACHE_PORT)[0],
                                 account.level)
        for who, user, secret in (("a wrong password", "kv-admin", password("kv-viewer")),
                                  ("another name's case", "KV-ADMIN", password("kv-admin")),
                                  ("a trailing blank", "kv-admin ", password("kv-admin")),
                                  ("not in the account list", "kv-u0001",
                                   password("kv-u0001"))):
            with self.subTest(who=who):
                before = marks()
                response = self.ask(user, secret, via="web1", port=APACHE_PORT)
                self.assertEqual(response.status, 401, response)
                self.assertEqual(marks(), before, "a handler ran")


class SessionsAcrossMachinesTest(unittest.TestCase):
    """Log in once behind the load balancer, the session state shared by both machines."""

    def through_lb(self, body=PROBE_BATCH, path="/api/device", **headers):
        return ldap.http(path, body, port=SESSIONS_PORT,
                         headers={"Host": SERVER_NAME, **headers})

    def on(self, machine, headers, body=PROBE_BATCH):
        return webs[machine].http("/api/device", body, port=SESSIONS_PORT,
                                  host=directory.web_address(int(machine[-1])),
                                  headers={"Host": SERVER_NAME, **headers})

    def levels_by_machine(self, headers, account, times=6):
        seen = {}
        for _ in range(times):
            response = self.through_lb(**headers)
            self.assertEqual(response.status, 200, response)
            level, who = probe_level(response, self)
            self.assertEqual((who["uid"], who["user"]), (tree.uids[account], account))
            seen.setdefault(response.headers["x-kivtest-machine"], set()).add(level)
        self.assertEqual(sorted(seen), [f"{directory.web_address(n)}:{SESSIONS_PORT}"
                                        for n in (1, 2)])
        return set().union(*seen.values())

    def test_a_session_and_a_token_are_good_on_both_machines_until_they_end(self):
        login = ldap.http("/api/login", b"{}", port=SESSIONS_PORT, user="kv-operator",
                          secret=password("kv-operator"), headers={"Host": SERVER_NAME})
        self.assertEqual(login.status, 200, f"{login}; the machines' nginx error logs end with:\n"
                         + "\n".join(webs[m].run(["tail", "-n", "5", "/var/log/nginx/error.log"],
                                                  check=False).stdout.decode(errors="replace")
                                     for m in MACHINES))
        cookie = login.headers["set-cookie"].split(";", 1)[0]
        self.assertEqual(self.levels_by_machine({"Cookie": cookie}, "kv-operator"), {3})

        made = webs["web1"].run(["python3", directory.KIVCGI_DEPLOY, "token", "make",
                                 "kv-viewer", "--site", SESSIONS_SITE, "--label", "cron"])
        bearer = {"Authorization": f"Bearer {made.stdout.decode().strip()}"}
        self.assertEqual(self.levels_by_machine(bearer, "kv-viewer"), {2})

        # The program sees the client, as the balancer names it, not the balancer.
        seen = self.through_lb(api_request("environment"), Cookie=cookie)
        self.assertEqual(json.loads(seen.body)["data"]["REMOTE_ADDR"], "127.0.0.1")

        logout = ldap.http("/api/logout", b"{}", port=SESSIONS_PORT,
                           headers={"Host": SERVER_NAME, "Cookie": cookie})
        self.assertEqual(logout.status, 200, logout)
        webs["web2"].run(["python3", directory.KIVCGI_DEPLOY, "token", "revoke", "--account",
                          "kv-viewer", "--site", SESSIONS_SITE])
        for machine in MACHINES:
            with self.subTest(machine=machine):
                before = marks()
                for headers in ({"Cookie": cookie}, bearer):
                    response = self.on(machine, headers)
                    self.assertEqual(response.status, 401, response)
                self.assertEqual(marks(), before, "a handler ran")


def main():
    container.skip_unless_runnable()
    unittest.main()


if __name__ == "__main__":
    main()
