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

Account = collections.namedtuple("Account", "name uid gid group")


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


def lookup(name):
    """The Account of NAME, or None. The name service must answer with exactly this name:
    a source that matches names without regard to case (a directory, say) is not taken at
    its word."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        return None
    if entry.pw_name != name:
        return None
    try:
        group = grp.getgrgid(entry.pw_gid).gr_name
    except KeyError:
        group = None
    return Account(entry.pw_name, entry.pw_uid, entry.pw_gid, group)


def check_account(name, service_users=(), where=""):
    """The Account of NAME, refused unless it is an ordinary account that may be served."""
    account = lookup(name)
    if account is None:
        raise Refused(f"{where}account {name!r} does not exist")
    uid_min, uid_max = login_defs()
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


def read_account_list(path, service_users=()):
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
        account = check_account(line, service_users, where)
        if account.uid in uids:
            raise Refused(f"{where}account {line!r} has the uid {account.uid} of "
                          f"{uids[account.uid]!r}: each account once")
        uids[account.uid] = line
        accounts.append(account)
    if not accounts:
        raise Refused(f"the account list {path} names no account")
    return accounts


def service_user(name, what="the service user"):
    """The Account of an unprivileged user the server itself runs as (never root)."""
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise Refused(f"{what} {name!r} does not exist")
    if entry.pw_uid == 0 or entry.pw_gid == 0:
        raise Refused(f"{what} must not be root")
    return Account(entry.pw_name, entry.pw_uid, entry.pw_gid, grp.getgrgid(entry.pw_gid).gr_name)


def credentials(account):
    """(uid, gid, supplementary gids) of ACCOUNT as a login would have them."""
    return account.uid, account.gid, os.getgrouplist(account.name, account.gid)
