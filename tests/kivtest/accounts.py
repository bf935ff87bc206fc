"""The fixture accounts of the tests that run as root: five test accounts, one per access level,
with fixed passwords, in account files made from the machine's and bind-mounted over /etc
inside the test's mount namespace (kivtest.namespace); the recipes' PAM services likewise.

    fixture = Fixture(scratch)      # SCRATCH/etc/passwd, group, shadow, gshadow, nsswitch.conf
    fixture.mount()                 # over /etc, inside the namespace
    fixture.uid("kv-viewer"), fixture.set_group_members("viewer", [...])
    fixture.write_accounts(path), fixture.write_htpasswd(path)

kivtest.recipes.fixture_setup() does the usual start of a test module with them."""

import collections
import ctypes
import functools
import glob
import os
import pwd
import shutil
import subprocess
import threading

from kivtest.namespace import DEPLOY_DIR, bind_file


Account = collections.namedtuple("Account", "name group level")

# The test accounts and the role group each is listed in (None: no role group). root and
# daemon come from the machine's files and get a test password inside the namespace.
FIXTURE_ACCOUNTS = (
    Account("kv-viewer", "viewer", 2),
    Account("kv-operator", "operator", 3),
    Account("kv-admin", "admin", 4),
    Account("anonymous", None, 1),
    Account("kv-norole", None, 0),
)
ROLE_GROUPS = ("viewer", "operator", "admin")
REFUSED_ACCOUNTS = ("root", "daemon")
PRIMARY_GROUP = "kv-users"  # every test account's primary group; no role


def password(name):
    """The fixed test password of a fixture account (and of root and daemon in the
    namespace)."""
    return f"pw-{name}"


@functools.cache
def _libcrypt():
    libcrypt = ctypes.CDLL("libcrypt.so.1")
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return libcrypt


# crypt(3) returns its result in one static buffer of the library: two threads that hash at
# once get each other's hashes (ctypes lets go of the interpreter's lock around the call).
_crypt_lock = threading.Lock()


def crypt(secret, setting):
    """crypt(3) of the system's libcrypt, the one that PAM, nginx and Apache check passwords
    with: the hash of SECRET by SETTING (a salt such as "$6$SALT", or a whole hash, which
    then comes back when SECRET is its password), or None."""
    with _crypt_lock:
        result = _libcrypt().crypt(secret.encode(), setting.encode())
        return None if result is None else result.decode()


def crypt_hash(secret, salt):
    """A SHA-512 crypt(3) hash ("$6$SALT$...")."""
    result = crypt(secret, f"$6${salt}")
    assert result is not None and result.startswith("$6$"), result
    return result


def _read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


# Tests run side by side, each with the fixture accounts of its own namespace; a process
# limit counts the processes of a uid across the whole machine, so each test's accounts get
# uids of their own (in the ordinary range, UID_MIN..UID_MAX of Debian's login.defs).
UID_BASE = 41001 + 20 * (os.getpid() % 900)


def _free_id(used, start):
    value = start
    while value in used:
        value += 1
    return value


class Fixture:
    """The account files of the namespace: the machine's plus the fixture accounts.

    Made in SCRATCH/etc and bind-mounted over /etc/passwd, group, shadow, gshadow and
    nsswitch.conf (passwd, group, shadow and gshadow looked up in files only). The shadow
    file locks every password of the machine's own accounts and gives root, daemon and the
    fixture accounts their test passwords, so no hash of the machine is copied anywhere."""

    def __init__(self, scratch):
        self.etc = os.path.join(scratch, "etc")
        os.makedirs(self.etc, mode=0o700)
        passwd = _read_lines("/etc/passwd")
        group = _read_lines("/etc/group")
        shadow = _read_lines("/etc/shadow")
        gshadow = _read_lines("/etc/gshadow") if os.path.exists("/etc/gshadow") else []

        users = {line.split(":")[0]: line.split(":") for line in passwd if line}
        for account in FIXTURE_ACCOUNTS:
            if account.name in users:
                raise RuntimeError(f"the machine already has an account {account.name!r}")
        used_uids = {int(fields[2]) for fields in users.values()}
        used_gids = {int(line.split(":")[2]) for line in group if line}

        self.gids = {}
        new_groups = []
        existing_groups = {line.split(":")[0] for line in group if line}
        for name in (PRIMARY_GROUP,) + ROLE_GROUPS:
            if name not in existing_groups:
                gid = _free_id(used_gids, 41000)
                used_gids.add(gid)
                new_groups.append(f"{name}:x:{gid}:")
        group += new_groups
        gshadow_names = {line.split(":")[0] for line in gshadow if line}
        gshadow += [f"{line.split(':')[0]}:!::" for line in group
                    if line and line.split(":")[0] not in gshadow_names]
        self.gids = {line.split(":")[0]: int(line.split(":")[2]) for line in group if line}

        self.uids = {name: int(users[name][2]) for name in REFUSED_ACCOUNTS}
        primary = self.gids[PRIMARY_GROUP]
        for account in FIXTURE_ACCOUNTS:
            uid = _free_id(used_uids, UID_BASE)
            used_uids.add(uid)
            self.uids[account.name] = uid
            passwd.append(f"{account.name}:x:{uid}:{primary}:kivcgi test account:"
                          "/nonexistent:/usr/sbin/nologin")

        hashes = {name: crypt_hash(password(name), f"kivcgi{i:02d}")
                  for i, name in enumerate(sorted(self.uids))}
        locked = []
        for line in shadow:
            fields = line.split(":")
            if len(fields) > 1:
                fields[1] = hashes.get(fields[0], "!*")
            locked.append(":".join(fields))
        for account in FIXTURE_ACCOUNTS:
            locked.append(f"{account.name}:{hashes[account.name]}:19000:0:99999:7:::")

        self.paths = {name: os.path.join(self.etc, name)
                      for name in ("passwd", "group", "shadow", "gshadow", "nsswitch.conf")}
        self._write("passwd", passwd, 0o644)
        self._write("group", group, 0o644)
        self._write("shadow", locked, 0o640, group="shadow")
        self._write("gshadow", gshadow, 0o640, group="shadow")
        self._write("nsswitch.conf", self._nsswitch(), 0o644)
        self.members = {}
        for account in FIXTURE_ACCOUNTS:
            if account.group:
                self.members.setdefault(account.group, []).append(account.name)
        for name in ROLE_GROUPS:
            self.set_group_members(name, self.members.get(name, []))

    def _nsswitch(self):
        lines = _read_lines("/etc/nsswitch.conf") if os.path.exists("/etc/nsswitch.conf") else []
        databases = ("passwd", "group", "shadow", "gshadow")
        kept = [line for line in lines if line.split(":")[0].strip() not in databases]
        return [f"{db}: files" for db in databases] + kept

    def _write(self, name, lines, mode, group=None):
        path = self.paths[name]
        # In place: the bind mount holds this inode, so a rename would not be seen.
        with open(path, "a+") as f:
            f.seek(0)
            f.truncate()
            f.write("\n".join(lines) + "\n")
        os.chmod(path, mode)
        if group is not None:
            try:
                os.chown(path, 0, self._host_gid(group))
            except KeyError:
                pass

    @staticmethod
    def _host_gid(name):
        for line in _read_lines("/etc/group"):
            fields = line.split(":")
            if fields[0] == name:
                return int(fields[2])
        raise KeyError(name)

    def mount(self):
        """Bind-mounts the files over /etc, and hides a running nscd, whose caches would
        answer for the machine's files."""
        for name, path in self.paths.items():
            bind_file(path, os.path.join("/etc", name))
        for directory in ("/run/nscd", "/var/run/nscd", "/var/cache/nscd"):
            if os.path.isdir(directory) and not os.path.islink(directory):
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                directory], check=True)

    def add_account(self, name, secret):
        """An OS account NAME with the password SECRET, in the primary group and no role
        group, added in place (for names the tools would never make: upper case, blanks,
        look-alikes)."""
        assert ":" not in name and "\n" not in name and "\x00" not in name, name
        used = {int(line.split(":")[2]) for line in _read_lines(self.paths["passwd"]) if line}
        uid = _free_id(used, UID_BASE)
        passwd = _read_lines(self.paths["passwd"]) + [
            f"{name}:x:{uid}:{self.gids[PRIMARY_GROUP]}:kivcgi look-alike:/nonexistent:"
            "/usr/sbin/nologin"]
        shadow = _read_lines(self.paths["shadow"]) + [
            f"{name}:{crypt_hash(secret, f'added{uid}')}:19000:0:99999:7:::"]
        self._write("passwd", passwd, 0o644)
        self._write("shadow", shadow, 0o640, group="shadow")
        self.uids[name] = uid
        return uid

    def set_group_members(self, group, members):
        """Changes the member list of GROUP in place in the group and gshadow files (the
        existing line; never a second line of the same name)."""
        for name, field in (("group", 3), ("gshadow", 3)):
            lines = _read_lines(self.paths[name])
            hits = [i for i, line in enumerate(lines) if line.split(":")[0] == group]
            assert len(hits) == 1, f"{name}: {len(hits)} lines for group {group}"
            fields = lines[hits[0]].split(":")
            fields[field] = ",".join(members)
            lines[hits[0]] = ":".join(fields)
            self._write(name, lines, 0o644 if name == "group" else 0o640,
                        group=None if name == "group" else "shadow")
        self.members[group] = list(members)

    def uid(self, name):
        return self.uids[name]

    def gid(self, name):
        return self.gids[name]

    def write_accounts(self, path, names=None):
        """The deployer's account list: one name per line. Default: the five fixture
        accounts (root and daemon are not served)."""
        names = [a.name for a in FIXTURE_ACCOUNTS] if names is None else names
        with open(path, "w") as f:
            f.write("# accounts served by this deployment (test fixture)\n")
            f.write("".join(f"{name}\n" for name in names))
        os.chmod(path, 0o644)
        return path

    def write_htpasswd(self, path, names=None):
        """An htpasswd file with the test passwords (SHA-512 crypt). Default: the fixture
        accounts plus root and daemon, so the server, not the password file, must refuse
        those two."""
        names = [a.name for a in FIXTURE_ACCOUNTS] + list(REFUSED_ACCOUNTS) \
            if names is None else names
        with open(path, "w") as f:
            for i, name in enumerate(names):
                f.write(f"{name}:{crypt_hash(password(name), f'htpw{i:04d}')}\n")
        os.chmod(path, 0o644)
        return path


def mount_pam_services(scratch):
    """The PAM service of every recipe that ships one (deploy/RECIPE/NAME.pam, installed as
    /etc/pam.d/NAME): a copy of the machine's /etc/pam.d with them added, bind-mounted over
    /etc/pam.d inside the namespace. Returns the names of the services added."""
    pam = os.path.join(scratch, "pam.d")
    shutil.copytree("/etc/pam.d", pam, symlinks=True)
    added = []
    for service in sorted(glob.glob(os.path.join(DEPLOY_DIR, "*", "*.pam"))):
        name = os.path.basename(service)[:-len(".pam")]
        shutil.copy(service, os.path.join(pam, name))
        os.chmod(os.path.join(pam, name), 0o644)
        added.append(name)
    bind_file(pam, "/etc/pam.d")
    return added


def pwd_uid(name):
    """The uid of an account of the machine (www-data, say)."""
    return pwd.getpwnam(name).pw_uid


def state_directory(path, fixture):
    """Makes the service's state directory the way a deployer does: owned by root, group
    PRIMARY_GROUP (every test account's primary group), mode 2770. Every account's process
    can then replace the settings file, and the file keeps that group and mode 0660, so the
    next account can read it. Returns PATH."""
    os.mkdir(path)
    os.chown(path, 0, fixture.gid(PRIMARY_GROUP))
    os.chmod(path, 0o2770)
    return path
