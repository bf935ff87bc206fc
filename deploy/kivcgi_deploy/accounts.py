"""The deployer's account list: the only accounts a request may ever run as.

Names are taken byte for byte: a line is a login name or it is refused. Nothing else
matches a listed name later (no case folding, no trimming), so every server is configured
with these exact strings and routes a login only when it is one of them. Every account
must exist, must be an ordinary account (UID_MIN..UID_MAX of /etc/login.defs) and must not
be one of the service's own users; root, the system accounts and nobody never are."""

import collections
import grp
import os
import pwd
import re

from .errors import Refused

# Lower-case login names as Debian's useradd and adduser make them by default. The name
# is written into the configuration of every server, so nothing that needs quoting.
LOGIN_NAME = re.compile(r"^[a-z_][a-z0-9_.-]{0,31}$")

Account = collections.namedtuple("Account", "name uid gid group groups")


def regex_literal(name):
    """The login NAME as a literal of a regular expression (PCRE, as nginx and Apache
    read them): of its characters [a-z0-9_.-], only the dot needs an escape."""
    assert LOGIN_NAME.match(name), name
    return name.replace(".", "\\.")


class SystemUsers:
    """The user and group databases of this machine, through the name service."""

    root = "/"

    def passwd(self, name):
        """(name, uid, gid) of NAME, or None."""
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            return None
        return entry.pw_name, entry.pw_uid, entry.pw_gid

    def group_name(self, gid):
        try:
            return grp.getgrgid(gid).gr_name
        except KeyError:
            return None

    def groups(self, name, gid):
        return os.getgrouplist(name, gid)


class FileUsers:
    """The user and group files of a staging root (an image not running here)."""

    def __init__(self, root):
        self.root = root
        self.users = self._read("passwd")
        self.group_lines = self._read("group")

    def _read(self, name):
        try:
            with open(os.path.join(self.root, "etc", name)) as f:
                return [line.rstrip("\n").split(":") for line in f if line.count(":") >= 3]
        except FileNotFoundError:
            raise Refused(f"--root {self.root}: it has no etc/{name}")

    def passwd(self, name):
        for fields in self.users:
            if fields[0] == name and len(fields) >= 4:
                return fields[0], int(fields[2]), int(fields[3])
        return None

    def group_name(self, gid):
        for fields in self.group_lines:
            if fields[2] == str(gid):
                return fields[0]
        return None

    def groups(self, name, gid):
        found = [gid]
        for fields in self.group_lines:
            if name in fields[3].split(",") and int(fields[2]) not in found:
                found.append(int(fields[2]))
        return found


def users_of(root):
    """The user database of the system installed at ROOT."""
    return SystemUsers() if os.path.realpath(root) == "/" else FileUsers(root)


def login_defs(path="/etc/login.defs"):

    """(UID_MIN, UID_MAX) of PATH, with Debian's defaults 1000 and 60000."""
    values = {"UID_MIN": 1000, "UID_MAX": 60000}
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2 and fields[0] in values and fields[1].isdigit():
                    values[fields[0]] = int(fields[1])
    except FileNotFoundError:
        pass
    return values["UID_MIN"], values["UID_MAX"]


def lookup(name, users):
    """The Account of NAME in the database USERS, or None. The name service must answer
    with exactly this name: a source that matches names without regard to case (a
    directory, say) is not taken at its word."""
    entry = users.passwd(name)
    if entry is None or entry[0] != name:
        return None
    _, uid, gid = entry
    return Account(name, uid, gid, users.group_name(gid), users.groups(name, gid))


def check_account(name, users, service_users=(), where=""):
    """The Account of NAME, refused unless it is an ordinary account that may be served."""
    account = lookup(name, users)
    if account is None:
        raise Refused(f"{where}account {name!r} does not exist")
    uid_min, uid_max = login_defs(os.path.join(users.root, "etc/login.defs"))
    if account.uid == 0 or account.gid == 0:
        raise Refused(f"{where}account {name!r} is root or a system account (uid "
                      f"{account.uid}, gid {account.gid}): programs never run as one")
    if not uid_min <= account.uid <= uid_max or name == "nobody":
        raise Refused(f"{where}account {name!r} (uid {account.uid}) is root or a system "
                      f"account (UID_MIN {uid_min}, UID_MAX {uid_max} of /etc/login.defs): "
                      "programs never run as one")
    for user in service_users:
        if user is not None and account.uid == user.uid:
            raise Refused(f"{where}account {name!r} is the service's own user "
                          f"{user.name}: it is never served")
    if account.group is None:
        raise Refused(f"{where}account {name!r}: its primary group {account.gid} has no "
                      "name")
    return account


def read_account_list(path, users, service_users=()):
    """The accounts of the list at PATH, in its order. Blank lines and lines that begin
    with # are skipped; every other line must be exactly one login name."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise Refused(f"cannot read the account list {path}: {error.strerror}")
    accounts, uids = [], {}
    for number, raw in enumerate(data.split(b"\n"), 1):
        if raw == b"" or raw.startswith(b"#"):
            continue
        where = f"{path} line {number}: "
        try:
            line = raw.decode("ascii")
        except UnicodeDecodeError:
            raise Refused(f"{where}{raw!r} is not a login name (only lower-case letters, "
                          "digits, _ . -)")
        if not LOGIN_NAME.match(line):
            raise Refused(f"{where}{line!r} is not a login name (only lower-case letters, "
                          "digits, _ . -; no blanks, nothing else on the line)")
        if line in uids.values():
            raise Refused(f"{where}account {line!r} is listed twice")
        account = check_account(line, users, service_users, where)
        if account.uid in uids:
            raise Refused(f"{where}account {line!r} has the uid {account.uid} of "
                          f"{uids[account.uid]!r}: each account once")
        uids[account.uid] = line
        accounts.append(account)
    if not accounts:
        raise Refused(f"the account list {path} names no account")
    return accounts


def service_user(name, users, what="the service user"):
    """The Account of an unprivileged user the server itself runs as (never root)."""
    account = lookup(name, users)
    if account is None:
        raise Refused(f"{what} {name!r} does not exist")
    if account.uid == 0 or account.gid == 0:
        raise Refused(f"{what} must not be root")
    return account


def credentials(account):
    """(uid, gid, supplementary gids) of ACCOUNT as a login would have them."""
    return account.uid, account.gid, list(account.groups)
