"""Log in once: sessions for browsers and tokens for scripts (--sessions).

With Basic auth the server checks the password (a crypt(3) hash, 1 to 23 ms) on every
request. With --sessions the password is checked once, at the login endpoint
(API_PREFIX/login, by the server's own check of the same password file), and the answer is
a session: a cookie of 256 random bits (HttpOnly, SameSite=Strict, Secure under TLS) that
later requests present instead. Scripts present a token (`Authorization: Bearer kvt_...`,
256 random bits, made with `kivcgi-deploy token make`). The server finds a cookie's or
token's file in the directory of the account it names (a token's by its SHA-256) and sends
the request to that account's own process as before; the password is then no longer taken
on the API (guessing it there would bypass the limits of the login).

    session cookie   NAME=ID.CREATED.ACCOUNT: 43 random base64url characters, the login's
                     time (ms, 13 digits), the account
    token            kvt_ID.ACCOUNT: 43 random base64url characters, the account

The state directory (run mode: RUN_DIR/login; installed: /var/lib/kivcgijson/SITE), its
parts and their formats, which this module (the token command) and the server's checker
(deploy/nginx-fastcgi/session.js.in, login.js.in) share:

    accounts          the names served, one a line (root 0644): what a token may be made for
    sessions/ACCOUNT/ the service user's, 0700: a file per session, named by its cookie's
                      "ID.CREATED", holding "FINGERPRINT CREATED": the SHA-256 (hex) of the
                      account's line of the password file at the login, and the login's
                      time; the file's time is that of its last use. Only root and the
                      service user (nginx's workers) may read it, who can act as every
                      account anyway; a session lasts hours at most
    tokens/ACCOUNT/   root's, group of the service user, 0750: a file per token (0640),
                      named by the SHA-256 (hex) of the token, holding "CREATED LABEL"
    failures/         the service user's, 0700: per listed account, the times (ms, a line
                      each) of its login attempts since its last login

A session or token counts only while its account is in the account list. A session also
only while the account's entry in the password file is the one it logged in with (a
password changed or removed ends it within a second, the time a session is used without
that check), within its idle and absolute limits (--session-idle, --session-max), and until
it logs out. A token is a credential of its own: it lasts until it is revoked
(`kivcgi-deploy token revoke`, one token or all of an account's) or its account leaves the
list. A token, which lasts, is kept only as its hash: a copy of the tokens gives no way
in.

Failed logins cost the attacker: an account with --login-failures attempts that did not
log in within --lockout seconds is locked until the oldest of them is that old (429 with
Retry-After; its sessions and tokens keep working), and a client address may log in
--login-rate times at once, then as many times a minute (429 with Retry-After)."""

import collections
import hashlib
import os
import re
import secrets
import shutil
import sys
import time

from .errors import Refused

LOGIN = "login"
LOGOUT = "logout"
# The options of the login, declared in options.OPTIONS; a profile that offers sessions
# takes them all.
OPTIONS = ("sessions", "session-idle", "session-max", "login-failures", "lockout",
           "login-rate")
TOKEN_PREFIX = "kvt_"
TOKEN = re.compile(r"^kvt_[A-Za-z0-9_-]{43}\.[a-z_][a-z0-9_.-]{0,31}$")
LABEL = re.compile(r"^[A-Za-z0-9 _.,:@+-]{0,64}$")
INSTALLED_STATE = "/var/lib/kivcgijson"

Settings = collections.namedtuple("Settings", "idle max failures lockout rate")


def settings(options):
    """The Settings of --sessions and its limits (seconds, counts), or None without it."""
    if not getattr(options, "sessions", False):
        return None
    if options.session_idle > options.session_max:
        raise Refused(f"--session-idle {options.session_idle} is longer than --session-max "
                      f"{options.session_max}")
    return Settings(options.session_idle, options.session_max, options.login_failures,
                    options.lockout, options.login_rate)


def check(config):
    """The checks of a deployment with sessions: its programs' paths must leave the login
    endpoints free."""
    for program in config.programs:
        if program.name in (LOGIN, LOGOUT):
            raise Refused(f"--program {program.name}: with --sessions, "
                          f"{config.profile.api_prefix}/{program.name} is the "
                          f"{program.name} endpoint; name the program otherwise")


def cookie_name(config, port):
    """The name of the session cookie. A browser sends the cookies of a host to all its
    ports, so the port is part of it; under TLS the __Host- prefix makes the browser take
    it only from this origin, Secure, for the whole host (no Domain)."""
    return f"__Host-kivcgi_session_{port}" if config.tls else f"kivcgi_session_{port}"


# How long a session may be used without a check against the password file (whose change
# ends it), and how often its time of last use is written: at most once a second.
CHECK_MS = 1000


class State:
    """The state directory of a deployment's login (see the module's docstring), by its
    path on this machine."""

    def __init__(self, base):
        self.base = base
        self.accounts = os.path.join(base, "accounts")
        self.sessions = os.path.join(base, "sessions")
        self.tokens = os.path.join(base, "tokens")
        self.failures = os.path.join(base, "failures")


def run_state(run):
    return State(run.path("login"))


def installed_state(site):
    """The target's path of the state directory of the installed SITE."""
    return f"{INSTALLED_STATE}/{site}"


def prepare_run(config, run):
    """Run mode: the state directory in the run directory (emptied by every start, so the
    sessions and tokens of a run end with it)."""
    service = config.service_user
    run.directory("login")
    for part, uid, mode in (("sessions", service.uid, 0o700), ("tokens", 0, 0o750),
                            ("failures", service.uid, 0o700)):
        run.directory(os.path.join("login", part), uid, service.gid, mode)
    for account in config.accounts:
        run.directory(os.path.join("login", "sessions", account.name), service.uid,
                      service.gid, 0o700)
        run.directory(os.path.join("login", "tokens", account.name), 0, service.gid, 0o750)
    state = run_state(run)
    path = state.accounts
    with open(path + ".new", "w") as f:
        f.write("".join(f"{a.name}\n" for a in config.accounts))
    os.chmod(path + ".new", 0o644)
    os.replace(path + ".new", path)
    return state


def install_state(config, target):
    """Install mode: the state directory of the site, made (kept when it exists: its
    tokens and sessions survive an install), and the sessions and tokens of accounts no
    longer listed removed. Returns its target path."""
    service = config.service_user
    base = installed_state(target.site)
    target.mkdir(INSTALLED_STATE)
    target.mkdir(base)
    for part, uid, mode in (("sessions", service.uid, 0o700), ("tokens", 0, 0o750),
                            ("failures", service.uid, 0o700)):
        target.mkdir(f"{base}/{part}", mode, uid, service.gid)
    for account in config.accounts:
        target.mkdir(f"{base}/sessions/{account.name}", 0o700, service.uid, service.gid)
        target.mkdir(f"{base}/tokens/{account.name}", 0o750, 0, service.gid)
    target.write(f"{base}/accounts", "".join(f"{a.name}\n" for a in config.accounts))
    names = {a.name for a in config.accounts}
    for part in ("sessions", "tokens"):
        directory = target.path(f"{base}/{part}")
        for name in sorted(os.listdir(directory)):
            if name not in names and os.path.isdir(os.path.join(directory, name)):
                ended = len(os.listdir(os.path.join(directory, name)))
                shutil.rmtree(os.path.join(directory, name))
                config.say(f"{ended} {part} of {name} ended: the account is no longer listed")
    return base


# ---- the token command -----------------------------------------------------------------------

TOKEN_USAGE = """usage: kivcgi-deploy token make ACCOUNT [--label TEXT] WHERE
       kivcgi-deploy token list WHERE
       kivcgi-deploy token revoke ID... WHERE
       kivcgi-deploy token revoke --account ACCOUNT WHERE
WHERE: --run-dir DIR (a deployment in run mode) or --site NAME [--root DIR] (an installed
one; default site kivcgijson, root /).

Tokens let scripts call the API of a deployment with --sessions: `Authorization: Bearer
TOKEN`. "make" prints a new token of ACCOUNT once (only its SHA-256 is kept); "list" shows
each token's ID (the start of that hash), account, time made and label; "revoke" ends
tokens at once, by ID (its first 8 or more characters) or all of an account."""


def token_main(argv):
    """kivcgi-deploy token ...: returns the exit status."""
    import argparse

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise Refused(f"{message}\n{TOKEN_USAGE}")

    parser = Parser(prog="kivcgi-deploy token", add_help=False)
    parser.add_argument("verb", choices=("make", "list", "revoke"))
    parser.add_argument("names", nargs="*")
    parser.add_argument("--run-dir")
    parser.add_argument("--site", default=None)
    parser.add_argument("--root", default="/")
    parser.add_argument("--label", default="")
    parser.add_argument("--account")
    if not argv or argv[0] in ("-h", "--help"):
        print(TOKEN_USAGE)
        return 0
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        raise Refused("must be run as root: the tokens belong to root")
    state = _token_state(args)
    if args.verb == "make":
        if len(args.names) != 1:
            raise Refused(f"make takes one ACCOUNT\n{TOKEN_USAGE}")
        print(make_token(state, args.names[0], args.label))
    elif args.verb == "list":
        for line in list_tokens(state):
            print(line)
    else:
        for line in revoke_tokens(state, args.names, args.account):
            print(line)
    return 0


def _token_state(args):
    if args.run_dir and args.site:
        raise Refused("give --run-dir or --site, not both")
    if args.run_dir:
        base = os.path.join(os.path.realpath(args.run_dir), "login")
        what = f"--run-dir {args.run_dir}"
    else:
        site = args.site or "kivcgijson"
        root = os.path.realpath(args.root)
        base = os.path.join(root, installed_state(site).lstrip("/"))
        what = f"site {site}" + ("" if root == "/" else f" below {root}")
    state = State(base)
    if not os.path.isdir(state.tokens) or not os.path.isfile(state.accounts):
        raise Refused(f"{what}: no deployment with --sessions keeps its tokens there "
                      f"({state.tokens})")
    return state


def _listed(state):
    with open(state.accounts) as f:
        return [line.strip() for line in f if line.strip()]


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def make_token(state, account, label=""):
    """A new token of ACCOUNT (which the deployment must serve): only its hash is kept."""
    if account not in _listed(state):
        raise Refused(f"{account!r} is not an account of this deployment "
                      f"(listed: {', '.join(_listed(state))})")
    if not LABEL.match(label):
        raise Refused("--label: at most 64 letters, digits, blanks and _ . , : @ + -")
    token = f"{TOKEN_PREFIX}{secrets.token_urlsafe(32)}.{account}"
    assert TOKEN.match(token), token
    directory = os.path.join(state.tokens, account)
    path = os.path.join(directory, digest(token))
    group = os.stat(directory).st_gid
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as f:
        f.write(f"{int(time.time() * 1000):013d} {label}".rstrip() + "\n")
    os.chown(path, 0, group)
    os.chmod(path, 0o640)
    return token


def _tokens(state):
    """(file name, account, created ms, label) of every token."""
    rows = []
    for account in sorted(os.listdir(state.tokens)):
        directory = os.path.join(state.tokens, account)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not re.fullmatch(r"[0-9a-f]{64}", name):
                continue
            with open(os.path.join(directory, name)) as f:
                created, _, label = f.read().strip().partition(" ")
            rows.append((name, account, int(created), label))
    return rows


def list_tokens(state):
    lines = []
    for name, account, created, label in _tokens(state):
        made = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(created / 1000))
        lines.append(f"{name[:12]}  {account:16} {made}  {label}".rstrip())
    return lines


def revoke_tokens(state, ids, account=None):
    if bool(ids) == bool(account):
        raise Refused(f"revoke takes token IDs or --account ACCOUNT\n{TOKEN_USAGE}")
    rows = _tokens(state)
    chosen = []
    if account:
        chosen = [row for row in rows if row[1] == account]
    for given in ids:
        if not re.fullmatch(r"[0-9a-f]{8,64}", given):
            raise Refused(f"{given!r} is not a token ID (8 or more of its hex digits, as "
                          "`token list` shows them)")
        hits = [row for row in rows if row[0].startswith(given)]
        if len(hits) != 1:
            raise Refused(f"{given}: {'no token' if not hits else 'more than one token'} "
                          "has that ID")
        chosen += hits
    lines = []
    for name, owner, _, _ in chosen:
        os.unlink(os.path.join(state.tokens, owner, name))
        lines.append(f"revoked {name[:12]} ({owner})")
    if not lines:
        print(f"no token of {account}", file=sys.stderr)
    return lines
