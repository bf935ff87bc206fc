"""The checked configuration of one deployment, made from the command line.

Everything a profile renders comes from here, and every check here is made before
anything is started: the account list, the service users, each program (exists, the
accounts can run it, none of them can replace it; the same for the libraries it brings,
copies.own_files()), the password file, the page, the TLS files, the environment and the
limits.

A profile whose programs run as its own service user (the example) may take a program
that user cannot reach where it lies (a build tree in root's home directory): run mode
then runs a copy of it, with its libraries, from the run directory
(bring_within_reach())."""

import os

from . import accounts as accounts_mod
from . import copies
from . import login as login_mod
from .environment import check_env_pairs, process_environment
from .errors import Refused
from .guard import refuse_unless_guarded, refuse_unless_reachable
from .limits import program_limits
from .options import Program, plain_path
from .passwords import check_password_file

PROGRAM_HINT = ("; install programs where every served account can reach them and none "
                "can change them, e.g. /usr/local/lib/kivcgijson/ (mode 0755, owner root)")


class Config:
    def __init__(self, profile, options, say, root="/", mode="run"):
        self.profile, self.options, self.say = profile, options, say
        self.root = os.path.realpath(root)
        self.mode = mode
        self.users = accounts_mod.users_of(self.root)
        self.service_users = []
        for role, default in profile.service_user_roles(options).items():
            name = options.service_user if role == "service" and options.service_user \
                else default
            self.service_users.append(accounts_mod.service_user(name, self.users,
                                                                f"the {role} user"))
        self.service_user = self.service_users[0] if self.service_users else None
        if profile.serves_accounts:
            self.accounts = accounts_mod.read_account_list(options.accounts, self.users,
                                                           self.service_users)
        else:
            self.accounts = []
        self.out_of_reach = []
        self.programs = [self._program(p) for p in options.program]
        self.env = check_env_pairs(options.env)
        self.process_env = process_environment(self.env)
        self.process_model = profile.process_model_of(options)
        self.limits = program_limits(options, self.process_model, say)
        self.body_limit = options.body_limit
        self.content_type_check = not options.no_content_type_check
        self.server_names = list(options.server_name)
        self.port = options.port
        self.once = options.once
        self.page = self._page(options.page) if options.page else None
        self.htpasswd = None
        if "htpasswd" in profile.options and getattr(options, "htpasswd", None):
            self.htpasswd = self._password_file(options.htpasswd)
        self.tls = self._tls(options.tls) if getattr(options, "tls", None) else None
        # Where the server listens: run mode on 127.0.0.1 (a free port unless --port);
        # an installed server on --listen, port 80 or 443 with TLS unless --port.
        self.listen = getattr(options, "listen", None) or "127.0.0.1"
        if mode == "install":
            if self.port is None and profile.install_port_default:
                self.port = 443 if self.tls else 80
            if self.listen in ("0.0.0.0", "::") and not self.server_names:
                raise Refused(f"--listen {self.listen} needs --server-name: the names (or "
                              "the address) that clients use to reach this host; requests "
                              "for any other Host are refused")
        self.state_dir = self._state_dir(options.state_dir) if options.state_dir else None
        self.run_dir = None
        # Log in once (--sessions, where the profile offers it): the settings, or None.
        self.login = login_mod.settings(options) if "sessions" in profile.options else None
        if self.login:
            login_mod.check(self)

    # ---- checks -------------------------------------------------------------------------

    def local(self, path):
        """Where the target's absolute PATH is on this machine (below --root)."""
        if self.root == "/":
            return os.path.realpath(path)
        return os.path.join(self.root, os.path.abspath(path).lstrip("/"))

    def target(self, local):
        """The target's name of the real path LOCAL (the inverse of local())."""
        local = os.path.realpath(local)
        if self.root == "/":
            return local
        return "/" + os.path.relpath(local, self.root).lstrip("./") if local != self.root \
            else "/"

    def guard(self, path, what, leaf_writers=()):
        refuse_unless_guarded(path, what, self.accounts, self.service_users, leaf_writers,
                              self.root)

    def reachable(self, path, what, accounts, mode, hint=""):
        refuse_unless_reachable(path, what, accounts, mode, hint, self.root)

    def pam_service(self, readers, hint=""):
        """The PAM service of --pam-service, /etc/pam.d/NAME of the target: refused when
        the file is missing (PAM would fall back to its service "other"), when one of the
        served accounts or the server's users could change it or a directory above it, and
        unless READERS (those who run PAM: they read the file themselves) can read it."""
        name = self.options.pam_service
        path = f"/etc/pam.d/{name}"
        local = self.local(path)
        if not os.path.isfile(local):
            raise Refused(f"--pam-service {name}: no PAM service {path}{hint}")
        self.guard(local, "--pam-service")
        self.reachable(local, "--pam-service", readers, os.R_OK)
        return path

    def server_reads(self, server, htpasswd=True):
        """Refuses the password file (with HTPASSWD: the server reads it on its own) and
        the page unless the server's user can read them; SERVER names the server."""
        user = self.service_user
        if htpasswd:
            if self.htpasswd is None:
                raise Refused("--htpasswd FILE is required")
            self.reachable(self.local(self.htpasswd), "--htpasswd", [user], os.R_OK,
                           f" ({server} reads it as {user.name}: chgrp {user.group} and "
                           "chmod 0640 it, in a directory that user can enter)")
        if self.page:
            self.reachable(self.local(self.page), "--page", [user], os.R_OK | os.X_OK)

    def _program(self, program):
        local = self.local(program.path)
        if not os.path.isfile(local) or not os.access(local, os.X_OK):
            raise Refused(f"--program {program.path}: not an executable file")
        path = plain_path(self.target(local), "--program")
        self._guard_program(local, "--program")
        try:
            self._reach_program(local, "--program")
        except Refused:
            if not (self.profile.copies_out_of_reach and self.mode == "run"):
                raise
            self.out_of_reach.append(program.name)
        return Program(program.name, path)

    def _guard_program(self, local, what):
        """Refuses the program LOCAL when one of the accounts could replace it or one of
        its libraries."""
        files = copies.own_files(local)
        for name in files:
            self.guard(name, what if name == files[0] else f"{what} {files[0]}: its library")

    def _reach_program(self, local, what):
        """Refuses the program LOCAL unless the accounts that run it (or the service
        users) can run it and read its libraries."""
        files = copies.own_files(local)
        runners = self.accounts or self.service_users
        self.reachable(files[0], what, runners, os.X_OK, PROGRAM_HINT)
        for name in files[1:]:
            self.reachable(name, f"{what} {files[0]}: its library", runners, os.R_OK,
                           PROGRAM_HINT)

    def bring_within_reach(self, run):
        """Run mode: each program that its runners cannot reach where it lies is copied,
        with its libraries, into the run directory (programs/NAME/), and the copy is
        checked as the program was."""
        for index, program in enumerate(self.programs):
            if program.name not in self.out_of_reach:
                continue
            run.directory("programs")
            into = run.directory(os.path.join("programs", program.name))
            copy = copies.copy_program(program.path, into)
            what = f"--program {program.path} (copied to {copy})"
            self._guard_program(copy, what)
            self._reach_program(copy, what)
            self.say(f"{program.name}: {program.path} is out of reach of "
                     f"{', '.join(a.name for a in self.accounts or self.service_users)}; "
                     f"runs from the copy {copy}")
            self.programs[index] = Program(program.name, copy)

    def _page(self, page):
        local = self.local(page)
        if not os.path.isdir(local):
            raise Refused(f"--page {page}: not a directory")
        return plain_path(self.target(local), "--page")

    def _password_file(self, path):
        local = self.local(path)
        if not os.path.isfile(local):
            raise Refused(f"--htpasswd {path}: no such file")
        real = plain_path(self.target(local), "--htpasswd")
        self.guard(local, "--htpasswd")
        missing = check_password_file(local, self.profile.password_formats,
                                      self.profile.server_title, self.accounts)
        for name in missing:
            self.say(f"warning: {name} has no entry in {real}: it cannot log in")
        return real

    def _state_dir(self, path):
        """The programs' state directory: every served account may write it (through its
        group, say: mode 2770), but none may own it, the server's users may not write it, and
        nothing above it may be changed by any of them."""
        local = self.local(path)
        if not os.path.isdir(local):
            raise Refused(f"--state-dir {path}: not a directory")
        self.guard(local, "--state-dir", leaf_writers=self.accounts)
        if self.accounts:
            self.reachable(local, "--state-dir", self.accounts, os.W_OK | os.X_OK,
                           " (every served account writes its settings there: a group of "
                           "theirs and mode 2770)")
        return plain_path(self.target(local), "--state-dir")

    def _tls(self, pair):
        paths = []
        for given in pair:
            local = self.local(given)
            if not os.path.isfile(local) or not os.access(local, os.R_OK):
                raise Refused(f"--tls: cannot read {given}")
            paths.append(plain_path(self.target(local), "--tls"))
        self.guard(self.local(paths[1]), "--tls key")
        return tuple(paths)

    # ---- what the profiles render from ---------------------------------------------------

    def host_names(self, port):
        """The Host names answered: each --server-name (a name without a port also with
        :PORT, as a browser sends it), lower case; by default the listen address."""
        if not self.server_names:
            host = self._listen_host()
            return [host, f"{host}:{port}"]
        names = []
        for name in self.server_names:
            name = name.lower()
            names.append(name)
            if not name.rsplit("]", 1)[-1].count(":"):
                names.append(f"{name}:{port}")
        return names

    def _listen_host(self):
        return f"[{self.listen}]" if ":" in self.listen else self.listen

    def listen_address(self, port):
        """ADDRESS:PORT as servers write it ([IPv6]:PORT)."""
        return f"{self._listen_host()}:{port}"

    def bare_host_names(self):
        """The --server-name names without their ports (what nginx and Apache compare)."""
        if not self.server_names:
            return [self._listen_host()]
        names = []
        for name in self.server_names:
            host = name[:name.rindex(":")] if name.rsplit("]", 1)[-1].count(":") else name
            if host.lower() not in names:
                names.append(host.lower())
        return names
