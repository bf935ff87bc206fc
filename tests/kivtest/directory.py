"""A directory of accounts for more than one machine: OpenLDAP's slapd with a small tree,
read by the machines' name service and PAM through nslcd, all in systemd containers
(kivtest.container).

    image = container.build_image(cache, directory.PACKAGES)
    tree = directory.Tree(bulk=995)                 # the fixture accounts and 995 more
    ldap_root = directory.directory_root(image, scratch + "/ldap", tree)
    web_root = directory.client_root(image, scratch + "/web1", "web1")
    with container.Container(ldap_root, log, name="kivtest-ldap") as ldap:
        ldap.start()
        web = container.Container(web_root, log, name="kivtest-web1",
                                  network=ldap.network_path)
        web.start()
        web.run(["getent", "group", "admin"])       # from the directory, through nslcd
        directory.Directory(ldap).remove_member("viewer", "kv-viewer")

The tree (SUFFIX): ou=people with one posixAccount per account (uid 20001 on, primary group
kv-users, a salted SHA-1 password, {SSHA}, which slapd checks on a bind), ou=groups with
kv-users and the role groups admin, operator and viewer as posixGroups whose memberUid
attributes list their members, and an account named anonymous.

The machines share one network namespace (the directory's: a test's own loopback), each
at its own address: the directory at ADDRESS (slapd on ldap://ADDRESS/ and ldapi:///), the
web machines at 127.0.0.11, 127.0.0.12, ... A client machine reads the directory as a
deployer would set it up (deploy/directory/README.md):

    /etc/nsswitch.conf    passwd: files ldap; group: files [SUCCESS=merge] ldap
    /etc/nslcd.conf       the directory's URI and base, no cache, directory uids >= 1000
    /etc/pam.d/kivcgijson-directory   pam_ldap (deploy/directory/kivcgijson-directory.pam)

where "group: files [SUCCESS=merge] ldap" makes Debian's own empty "operator" of
/etc/group (which systemd-sysusers puts back at every boot) one group with the directory's
and its members. Every other service of the
image that would answer for accounts or listen (slapd, nscd, sssd, Apache, fcgiwrap) is
masked unless asked for.

Everything is inside the roots: the packages (PACKAGES, installed by mmdebstrap into the
image, whose package scripts change that image's nsswitch.conf and pam.d, never the
host's), the configuration, the processes. Standard library only."""

import base64
import hashlib
import os

from kivtest import container
from kivtest.accounts import FIXTURE_ACCOUNTS, PRIMARY_GROUP, ROLE_GROUPS, password
from kivtest.namespace import DEPLOY_DIR

# The image of every machine of a directory test: the base system with nginx, and the
# directory (slapd, ldap-utils), its clients (nslcd with the NSS and PAM modules), the
# caches a deployer may turn on (nscd, sssd), nginx's PAM module and njs (log in once),
# Apache with mpm-itk and mod_authnz_pam, and Python for kivcgi-deploy, which installs on
# the machine itself.
PACKAGES = container.BASE_PACKAGES + (
    "python3", "slapd", "ldap-utils", "nslcd", "libnss-ldapd", "libpam-ldapd", "nscd",
    "sssd-ldap", "libnss-sss", "libpam-sss", "libnginx-mod-http-auth-pam",
    "libnginx-mod-http-js", "apache2", "libapache2-mpm-itk", "libapache2-mod-authnz-pam",
    "fcgiwrap")

def nscd_conf(ttl, shared=False):
    """An nscd.conf that caches users and groups for TTL seconds (and nothing else), checks
    the files for changes, and keeps nothing across restarts; SHARED: clients read its
    memory directly (what Debian's default does) rather than asking it each time."""
    lines = []
    for database in ("passwd", "group"):
        lines += [f"enable-cache {database} yes",
                  f"positive-time-to-live {database} {ttl}",
                  f"negative-time-to-live {database} 1",
                  f"check-files {database} yes",
                  f"persistent {database} no",
                  f"shared {database} {'yes' if shared else 'no'}"]
    return "\n".join(lines + ["enable-cache hosts no", "enable-cache services no",
                              "enable-cache netgroup no"]) + "\n"


SUFFIX = "dc=kivtest,dc=example"
ADDRESS = "127.0.0.10"
URI = f"ldap://{ADDRESS}/"
FIRST_UID = 20001
PRIMARY_GID = 20000
# "operator" with the gid of Debian's own group of that name: glibc merges the members of the
# two only when their gids are the same (nsswitch.conf, [SUCCESS=merge]).
ROLE_GIDS = {"admin": 20010, "operator": 37, "viewer": 20012}
CONF = "/etc/ldap/kivtest.conf"
DATA = "/var/lib/ldap-kivtest"
PAM_SERVICE = "kivcgijson-directory"
PAM_FILE = os.path.join(DEPLOY_DIR, "directory", f"{PAM_SERVICE}.pam")
NSLCD_CONF = os.path.join(DEPLOY_DIR, "directory", "nslcd.conf")
NSSWITCH_CONF = os.path.join(DEPLOY_DIR, "directory", "nsswitch.conf")

# The services of the image that a machine runs only when asked for.
OPTIONAL_SERVICES = ("slapd.service", "nslcd.service", "nscd.service", "sssd.service",
                     "sssd-nss.socket", "sssd-pam.socket", "sssd-pam-priv.socket",
                     "sssd-autofs.socket", "sssd-ssh.socket", "sssd-sudo.socket",
                     "apache2.service", "apache-htcacheclean.service", "fcgiwrap.service",
                     "fcgiwrap.socket", "nginx.service")


def web_address(number):
    """The address of the web machine NUMBER (1, 2, ...) on the shared loopback."""
    return f"127.0.0.{10 + number}"


def ssha(secret, salt):
    """The userPassword value {SSHA} of SECRET: SHA-1 of the secret and the salt, then the
    salt, in base64."""
    digest = hashlib.sha1(secret.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


class Tree:
    """The entries of the directory: the fixture accounts (kivtest.accounts, their role
    groups and passwords) and BULK further accounts kv-u0001... (no role, the same kind of
    password), uids from FIRST_UID on."""

    def __init__(self, bulk=0):
        self.accounts = [(a.name, a.group) for a in FIXTURE_ACCOUNTS]
        self.accounts += [(f"kv-u{i:04d}", None) for i in range(1, bulk + 1)]
        self.uids = {name: FIRST_UID + i for i, (name, _) in enumerate(self.accounts)}
        self.members = {role: [name for name, group in self.accounts if group == role]
                        for role in ROLE_GROUPS}

    @property
    def names(self):
        return [name for name, _ in self.accounts]

    def ldif(self):
        entries = [
            [f"dn: {SUFFIX}", "objectClass: dcObject", "objectClass: organization",
             "dc: kivtest", "o: kivtest"],
            [f"dn: ou=people,{SUFFIX}", "objectClass: organizationalUnit", "ou: people"],
            [f"dn: ou=groups,{SUFFIX}", "objectClass: organizationalUnit", "ou: groups"],
            [f"dn: cn={PRIMARY_GROUP},ou=groups,{SUFFIX}", "objectClass: posixGroup",
             f"cn: {PRIMARY_GROUP}", f"gidNumber: {PRIMARY_GID}"],
        ]
        for role in ROLE_GROUPS:
            entries.append([f"dn: cn={role},ou=groups,{SUFFIX}", "objectClass: posixGroup",
                            f"cn: {role}", f"gidNumber: {ROLE_GIDS[role]}"]
                           + [f"memberUid: {name}" for name in self.members[role]])
        for name, _ in self.accounts:
            uid = self.uids[name]
            salt = hashlib.sha256(name.encode()).digest()[:8]
            entries.append([
                f"dn: uid={name},ou=people,{SUFFIX}", "objectClass: account",
                "objectClass: posixAccount", f"uid: {name}", f"cn: {name}",
                f"uidNumber: {uid}", f"gidNumber: {PRIMARY_GID}",
                "homeDirectory: /nonexistent", "loginShell: /usr/sbin/nologin",
                f"userPassword: {ssha(password(name), salt)}"])
        return "\n\n".join("\n".join(entry) for entry in entries) + "\n"


SLAPD_CONF = f"""\
# The test directory: one database, {SUFFIX}, read by anyone (the name service binds
# anonymously), passwords only compared on a bind, changed by root through ldapi:///.
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile /run/slapd/kivtest.pid
argsfile /run/slapd/kivtest.args
modulepath /usr/lib/ldap
moduleload back_mdb
loglevel none
# Every entry to whoever may read it (getent passwd lists all 1,000 accounts).
sizelimit unlimited
database mdb
maxsize 268435456
suffix "{SUFFIX}"
rootdn "gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth"
directory {DATA}
index objectClass eq
index uid,cn,memberUid eq
index uidNumber,gidNumber eq
access to attrs=userPassword by anonymous auth by * none
access to * by * read
"""

SLAPD_UNIT = f"""\
[Unit]
Description=the test directory (slapd, {SUFFIX})
After=network.target

[Service]
Type=simple
ExecStartPre=/usr/bin/install -d -o openldap -g openldap -m 0755 /run/slapd
ExecStart=/usr/sbin/slapd -d 0 -u openldap -g openldap -f {CONF} -h "{URI} ldapi:///"

[Install]
WantedBy=multi-user.target
"""


def mask(root, *units):
    """Masks UNITS in ROOT (a link to /dev/null in /etc/systemd/system)."""
    for unit in units:
        root.chroot(["ln", "-sfn", "/dev/null", f"/etc/systemd/system/{unit}"])


def unmask(root, *units):
    for unit in units:
        root.chroot(["rm", "-f", f"/etc/systemd/system/{unit}"])


def directory_root(image, path, tree, hostname="directory"):
    """The root of the directory machine: slapd with TREE loaded (slapadd, before it
    boots), as the unit kivtest-directory.service; the image's other services masked."""
    root = container.Root.unpack(image, path, hostname=hostname)
    mask(root, *OPTIONAL_SERVICES)
    root.write(CONF, SLAPD_CONF)
    root.write("/etc/ldap/kivtest.ldif", tree.ldif(), mode=0o600)
    root.mkdir(DATA, mode=0o700, owner="openldap", group="openldap")
    root.chroot(["slapadd", "-q", "-f", CONF, "-l", "/etc/ldap/kivtest.ldif"])
    root.chroot(["chown", "-R", "openldap:openldap", DATA])
    root.write("/etc/systemd/system/kivtest-directory.service", SLAPD_UNIT)
    root.enable("kivtest-directory.service", "multi-user.target")
    return root


def client_root(image, path, hostname, services=("nginx.service",)):
    """The root of a machine whose accounts come from the directory: nslcd, the name
    service and the PAM service of deploy/directory/; SERVICES of OPTIONAL_SERVICES run
    (by default nginx, without Debian's default site)."""
    root = container.Root.unpack(image, path, hostname=hostname)
    mask(root, *OPTIONAL_SERVICES)
    unmask(root, "nslcd.service", *services)
    root.chroot(["rm", "-f", "/etc/nginx/sites-enabled/default"])
    with open(NSLCD_CONF) as f:
        root.write("/etc/nslcd.conf", f.read().replace("ldap://directory.example/", URI)
                   .replace("dc=example,dc=com", SUFFIX), mode=0o640, group="nslcd")
    root.copy_in(NSSWITCH_CONF, "/etc/nsswitch.conf", mode=0o644)
    root.copy_in(PAM_FILE, f"/etc/pam.d/{PAM_SERVICE}", mode=0o644)
    return root


class Directory:
    """Changes of the running directory (a booted directory_root), made inside it as root
    through ldapi:/// (SASL EXTERNAL: root is the rootdn)."""

    def __init__(self, system):
        self.system = system

    def modify(self, ldif):
        self.system.run(["ldapmodify", "-Q", "-Y", "EXTERNAL", "-H", "ldapi:///"],
                        input=ldif.encode())

    def add_member(self, group, name):
        self.modify(f"dn: cn={group},ou=groups,{SUFFIX}\nchangetype: modify\n"
                    f"add: memberUid\nmemberUid: {name}\n")

    def remove_member(self, group, name):
        self.modify(f"dn: cn={group},ou=groups,{SUFFIX}\nchangetype: modify\n"
                    f"delete: memberUid\nmemberUid: {name}\n")

    def members(self, group):
        done = self.system.run(["ldapsearch", "-Q", "-LLL", "-Y", "EXTERNAL", "-H",
                                "ldapi:///", "-b", f"cn={group},ou=groups,{SUFFIX}",
                                "memberUid"])
        return [line.split(": ", 1)[1] for line in done.stdout.decode().splitlines()
                if line.startswith("memberUid: ")]


# ---- kivcgi-deploy on a machine of the directory ----------------------------------------

DEPLOY_INSIDE = "/usr/local/lib/kivcgijson-deploy"
KIVCGI_DEPLOY = f"{DEPLOY_INSIDE}/kivcgi-deploy"


def copy_deploy(root):
    """Copies the serving core and the recipes (deploy/) into ROOT, owned by root, so that
    kivcgi-deploy runs on the machine itself: its accounts come from the directory, which
    only the booted machine's name service reads (a staging root's etc/passwd does not
    hold them)."""
    for top, directories, files in os.walk(DEPLOY_DIR):
        directories[:] = [d for d in directories if d != "__pycache__"]
        inside = os.path.join(DEPLOY_INSIDE, os.path.relpath(top, DEPLOY_DIR)).rstrip("/.")
        root.mkdir(inside)
        for name in files:
            root.copy_in(os.path.join(top, name), f"{inside}/{name}")
    return KIVCGI_DEPLOY
