"""The guard: what the served accounts could change, they must not be given.

A program runs as every served account; its password file decides who logs in; its state
directory holds what every account reads. If one served account (or the server's own
user, which every request passes through) could replace one of them, it could run code as
the others or log in as them. So each such path, and every directory above it up to /, is
refused when one of those accounts owns it or can write it, whichever way: mode bits, a
group it is in, an ACL. The kernel answers "can write": a child process takes on the
account's uid, gid and groups and asks access(2). A directory with the sticky bit (such
as /tmp) counts only for the owner of the entry below it: nobody else may rename or
remove that entry."""

import os
import stat

from .accounts import credentials
from .errors import Refused


def _chain(path, root="/"):
    """PATH made real, then each directory above it up to ROOT (/, or the staging root of
    an image): [(path, child)...]."""
    path = os.path.realpath(path)
    root = os.path.realpath(root)
    chain, child = [], None
    while True:
        chain.append((path, child))
        if path == root or path == "/":
            return chain
        child, path = path, os.path.dirname(path)


def shown(path, root="/"):
    """PATH as the target system names it."""
    root = os.path.realpath(root)
    if root == "/" or not path.startswith(root):
        return path
    return "/" + path[len(root):].lstrip("/")


def access_as(account, checks, root="/"):
    """[bool] for each (path, mode) of CHECKS: whether ACCOUNT, with its groups, may access
    the path so (os.R_OK, os.W_OK, os.X_OK). See access_each()."""
    return access_each([account], checks, root)[0]


def access_each(accounts, checks, root="/"):
    """For each of ACCOUNTS, [bool] for each (path, mode) of CHECKS: whether that account,
    with its groups, may access the path so. Asked in one child process that takes on each
    account's uid, gid and groups in turn, as its real and effective ids, and asks
    access(2); the answer is the kernel's (mode bits, groups, ACLs, read-only mounts; no
    capability counts, since the real uid is not 0). Only the saved uid and gid stay 0, so
    that the child can become the next account: a fork per account would cost 3 ms each,
    seconds for a directory of a thousand. Below the staging root ROOT the child first
    changes its root to it, so that only the target's own directories count (not those of
    this machine above it) and its symbolic links resolve as on the target."""
    if not accounts:
        return []
    root = os.path.realpath(root)
    if root != "/":
        checks = [(shown(path, root), mode) for path, mode in checks]
    ids = [credentials(account) for account in accounts]
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: becomes each account, answers, exits
        try:
            os.close(read_end)
            if root != "/":
                os.chroot(root)
                os.chdir("/")
            lines = []
            for uid, gid, groups in ids:
                os.setgroups(groups)
                os.setresgid(gid, gid, 0)
                os.setresuid(uid, uid, 0)
                lines.append("".join("1" if os.access(path, mode) else "0"
                                     for path, mode in checks))
                os.setresuid(0, 0, 0)
                os.setresgid(0, 0, 0)
            data = ("\n".join(lines) + "\n").encode()
            while data:
                data = data[os.write(write_end, data):]
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        answer = f.read().decode().split("\n")[:-1]
    os.waitpid(pid, 0)
    if len(answer) != len(accounts) or any(len(line) != len(checks) for line in answer):
        raise Refused(f"could not check what {', '.join(a.name for a in accounts[:3])} "
                      "may access")
    return [[flag == "1" for flag in line] for line in answer]


def refuse_unless_guarded(path, what, accounts, service_users=(), leaf_writers=(), root="/"):
    """Refuses PATH (WHAT names it in the message) when one of ACCOUNTS or SERVICE_USERS
    owns or can write it or a directory above it. LEAF_WRITERS are accounts allowed to
    write PATH itself (not to own it): the served accounts for a shared state directory."""
    if not os.path.exists(path):
        raise Refused(f"{what} {shown(path, root)}: no such file or directory")
    chain = _chain(path, root)
    everyone = [a for a in list(accounts) + list(service_users) if a is not None]
    by_uid = {a.uid: a for a in everyone}
    for component, _ in chain:
        owner = os.stat(component).st_uid
        if owner in by_uid:
            raise Refused(f"{what} {shown(path, root)}: {shown(component, root)} is owned by "
                          f"{by_uid[owner].name}, "
                          f"{_role(by_uid[owner], accounts)}; it must belong to root (or "
                          "another account that is not served)")
    allowed = {a.uid for a in leaf_writers}
    answers = access_each(everyone, [(component, os.W_OK) for component, _ in chain], root)
    for account, writable in zip(everyone, answers):
        for (component, child), can_write in zip(chain, writable):
            if not can_write:
                continue
            if child is None and account.uid in allowed:
                continue
            mode = os.stat(component).st_mode
            if child is not None and mode & stat.S_ISVTX and os.stat(child).st_uid != account.uid:
                continue
            raise Refused(f"{what} {shown(path, root)}: {shown(component, root)} is writable by "
                          f"{account.name}, "
                          f"{_role(account, accounts)} ({_describe(component)}); it could "
                          "replace what the other accounts run or read")


def _role(account, accounts):
    if any(a.uid == account.uid for a in accounts):
        return "a served account"
    return "the server's own user"


def _describe(path):
    st = os.stat(path)
    try:
        import grp
        import pwd
        owner = pwd.getpwuid(st.st_uid).pw_name
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        owner, group = str(st.st_uid), str(st.st_gid)
    acl = " and an ACL" if _has_acl(path) else ""
    return f"mode {stat.S_IMODE(st.st_mode):04o}, owner {owner}, group {group}{acl}"


def _has_acl(path):
    try:
        return bool(os.getxattr(path, "system.posix_acl_access"))
    except OSError:
        return False


def refuse_unless_reachable(path, what, accounts, mode=os.X_OK, hint="", root="/"):
    """Refuses PATH unless every one of ACCOUNTS may access it with MODE; the message
    names the first directory on the way that the account cannot enter, if that is why."""
    answers = access_each(accounts, [(path, mode)], root)
    for account, (can,) in zip(accounts, answers):
        if can:
            continue
        chain = list(reversed(_chain(path, root)))  # from the root down to PATH
        dirs = [component for component, _ in chain[:-1]]
        enter = access_as(account, [(d, os.X_OK) for d in dirs], root)
        for directory, can_enter in zip(dirs, enter):
            if not can_enter:
                raise Refused(f"{what} {shown(path, root)}: {account.name} cannot enter "
                              f"{shown(directory, root)} "
                              f"({_describe(directory)}){hint}")
        verb = {os.X_OK: "run", os.R_OK: "read"}.get(mode, "use")
        raise Refused(f"{what} {shown(path, root)}: {account.name} cannot {verb} it "
                      f"({_describe(os.path.realpath(path))}){hint}")
