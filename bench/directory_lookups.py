"""What the accounts of a directory cost a request, and how long each cache a deployer may
turn on keeps a role change from counting.

  bench/directory-lookups [--rounds N] [--changes N] [--only NAME,...]   as root

Boots two systemd containers (kivtest.container, kivtest.directory): the directory (slapd
with the tree of the tests: the five fixture accounts and 995 more) and a client machine,
in a network namespace of their own. In the client, for each way of reading the accounts:

  files        the same accounts and role groups in /etc/passwd and /etc/group (the role
               groups at the top), nsswitch "files"
  nslcd        nsswitch "files ldap" / "files [SUCCESS=merge] ldap", nslcd, no cache
               (deploy/directory/)
  nslcd+dn2uid the same with nslcd's own cache ("cache dn2uid 15m 15m")
  nscd         nslcd with glibc's nscd in front (positive time to live NSCD_TTL s)
  sssd         sssd's LDAP provider in place of nslcd (entry_cache_timeout and
               memcache_timeout SSSD_TIMEOUT s)

it measures, in one process (Python's pwd and grp over the C library):
  - one lookup: getpwuid of a served account, getgrnam of a role group (median of ROUNDS);
  - the lookups of one request as the library makes them: getpwuid(geteuid()) and getgrnam
    of "admin", "operator" and "viewer" (median of ROUNDS);
  - the lag: the account is taken out of "viewer" in the directory (ldapmodify), and
    getgrnam("viewer") is asked at once and then every 10 ms until the change shows; CHANGES
    times, the member put back in between, as bench/nscd-lag does for /etc/group.

Prints a table; nothing of the host changes (the packages are in the containers' image)."""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

from kivtest import container, directory
from kivtest.accounts import PRIMARY_GROUP, ROLE_GROUPS

HERE = os.path.dirname(os.path.abspath(__file__))

NSCD_TTL = 5
SSSD_TIMEOUT = 5
USER = "kv-viewer"


SSSD_CONF = f"""\
[sssd]
services = nss, pam
domains = kivtest

[nss]
memcache_timeout = {SSSD_TIMEOUT}

[domain/kivtest]
id_provider = ldap
auth_provider = ldap
ldap_uri = {directory.URI}
ldap_search_base = {directory.SUFFIX}
ldap_schema = rfc2307
min_id = 1000
entry_cache_timeout = {SSSD_TIMEOUT}
cache_credentials = false
ldap_auth_disable_tls_never_use_in_production = true
"""

# Run inside the client machine: measures and prints one JSON object.
INSIDE = r"""
import grp, json, os, pwd, subprocess, sys, time
rounds, user, uid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def median(f):
    times = []
    for _ in range(rounds):
        t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
    times.sort(); return times[len(times) // 2] * 1e6
def request():
    name = pwd.getpwuid(uid).pw_name
    for g in ("admin", "operator", "viewer"):
        try:
            grp.getgrnam(g).gr_mem
        except KeyError:
            pass
for _ in range(20):
    request()
print(json.dumps({"getpwuid": median(lambda: pwd.getpwuid(uid)),
                  "getgrnam": median(lambda: grp.getgrnam("viewer")),
                  "request": median(request)}))
"""

WATCH = r"""
import grp, sys, time
want = sys.argv[1] == "in"
user = sys.argv[2]
start = time.monotonic()
first = (user in grp.getgrnam("viewer").gr_mem) == want
while (user in grp.getgrnam("viewer").gr_mem) != want:
    if time.monotonic() - start > 600:
        sys.exit("no change within 600 s")
    time.sleep(0.01)
print(("0" if first else "1") + " %.3f" % (time.monotonic() - start))
"""


def files_tables(tree, root):
    """/etc/passwd and /etc/group of the client with the directory's accounts and groups as
    files (the role groups at the top of /etc/group)."""
    passwd = root.read("/etc/passwd").decode()
    group = root.read("/etc/group").decode()
    passwd += "".join(f"{name}:x:{uid}:{directory.PRIMARY_GID}:{name}:/nonexistent:"
                      "/usr/sbin/nologin\n" for name, uid in tree.uids.items())
    lines = [line for line in group.splitlines() if line.split(":")[0] not in ROLE_GROUPS]
    roles = [f"{g}:x:{directory.ROLE_GIDS[g]}:{','.join(tree.members[g])}"
             for g in ROLE_GROUPS]
    group = "\n".join(roles + lines + [f"{PRIMARY_GROUP}:x:{directory.PRIMARY_GID}:"]) + "\n"
    return passwd, group


def set_way(web, way, files, base):
    """Puts the client machine into the way WAY of reading the accounts."""
    passwd, group = base if way != "files" else files
    web.write("/etc/passwd", passwd)
    web.write("/etc/group", group)
    for service in ("nscd", "sssd", "nslcd"):
        web.run(["systemctl", "stop", f"{service}.service"], check=False)
    nsswitch = directory_nsswitch()
    if way == "files":
        nsswitch = nsswitch.replace("files [SUCCESS=merge] ldap", "files") \
            .replace("files ldap", "files")
    elif way == "sssd":
        nsswitch = nsswitch.replace(" ldap", " sss")
    web.write("/etc/nsswitch.conf", nsswitch)
    conf = web.read("/etc/nslcd.conf").decode().replace("\ncache dn2uid 15m 15m\n", "\n")
    if way == "nslcd+dn2uid":
        conf += "cache dn2uid 15m 15m\n"
    web.write("/etc/nslcd.conf", conf, mode=0o640, group="nslcd")
    if way in ("nslcd", "nslcd+dn2uid", "nscd"):
        start(web, "nslcd")
    if way == "nscd":
        web.write("/etc/nscd.conf", directory.nscd_conf(NSCD_TTL, shared=True))
        start(web, "nscd")
    if way == "sssd":
        web.write("/etc/sssd/sssd.conf", SSSD_CONF, mode=0o600)
        web.run(["sh", "-c", "rm -f /var/lib/sss/db/* /var/lib/sss/mc/*"], check=False)
        start(web, "sssd")
    for _ in range(100):  # until the machine answers for the account
        if web.run(["id", USER], check=False).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError(f"{way}: {USER} unknown")


def directory_nsswitch():
    with open(directory.NSSWITCH_CONF) as f:
        return f.read()


def start(web, service):
    web.run(["systemctl", "unmask", f"{service}.service"], check=False)
    done = web.run(["systemctl", "start", f"{service}.service"], check=False)
    if done.returncode != 0:
        journal = web.run(["journalctl", "--no-pager", "-n", "30", "-u", f"{service}.service"],
                          check=False).stdout.decode(errors="replace")
        raise RuntimeError(f"{service} did not start:\n{journal}")


def lags(web, ldap_tree, changes, files):
    """[(stale first lookup, seconds)] of CHANGES changes of the directory."""
    found = []
    for i in range(changes):
        take_away = i % 2 == 0
        web.run(["python3", "-c", "import grp; grp.getgrnam('viewer')"])  # the cache is warm
        if take_away:
            ldap_tree.remove_member("viewer", USER)
        else:
            ldap_tree.add_member("viewer", USER)
        done = web.run(["python3", "-c", WATCH, "in" if not take_away else "out", USER],
                       timeout=700)
        stale, seconds = done.stdout.decode().split()
        found.append((stale == "1", float(seconds)))
    if changes % 2:
        ldap_tree.add_member("viewer", USER)
    return found


def main():
    parser = argparse.ArgumentParser(prog="directory-lookups", description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--changes", type=int, default=10)
    parser.add_argument("--only", default="files,nslcd,nslcd+dn2uid,nscd,sssd")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("directory-lookups: needs root (it boots containers)")
    container.require_tools()
    cache = os.environ.get("KIVCGI_CONTAINER_CACHE",
                           os.path.join(HERE, "..", "build", "container-cache"))
    scratch = tempfile.mkdtemp(prefix="kivcgi-directory-bench.")
    systems = []
    try:
        image = container.build_image(cache, directory.PACKAGES)
        tree = directory.Tree(bulk=995)
        ldap_root = directory.directory_root(image, os.path.join(scratch, "directory"), tree)
        web_root = directory.client_root(image, os.path.join(scratch, "client"), "client")
        directory.unmask(web_root, "nscd.service", "sssd.service")
        ldap = container.Container(ldap_root, os.path.join(scratch, "directory.log"),
                                   name=f"kivbench-{os.getpid()}-directory")
        systems.append(ldap)
        ldap.start()
        web = container.Container(web_root, os.path.join(scratch, "client.log"),
                                  name=f"kivbench-{os.getpid()}-client",
                                  network=ldap.network_path)
        systems.append(web)
        web.start()
        base = (web.read("/etc/passwd").decode(), web.read("/etc/group").decode())
        files = files_tables(tree, web_root)
        ldap_tree = directory.Directory(ldap)
        uid = tree.uids[USER]
        rows = []
        for way in args.only.split(","):
            set_way(web, way, files, base)
            cost = json.loads(web.run(["python3", "-c", INSIDE, str(args.rounds), USER,
                                       str(uid)], timeout=280).stdout)
            found = lags(web, ldap_tree, args.changes, files) if way != "files" else []
            rows.append((way, cost, found))
            print_row(way, cost, found, rows[0][1])
    finally:
        for system in reversed(systems):
            system.stop()
        shutil.rmtree(scratch)


def print_row(way, cost, found, files_cost):
    stale = sum(1 for s, _ in found if s)
    seconds = sorted(t for _, t in found)
    lag = (f"stale {stale}/{len(found)}, lag median {seconds[len(seconds) // 2]:.2f} s, "
           f"max {seconds[-1]:.2f} s") if found else "(no directory)"
    print(f"{way:13} getpwuid {cost['getpwuid']:8.1f} us  getgrnam {cost['getgrnam']:8.1f} us"
          f"  request {cost['request']:8.1f} us ({cost['request'] / files_cost['request']:5.1f}"
          f" x files)  {lag}", flush=True)


if __name__ == "__main__":
    main()
