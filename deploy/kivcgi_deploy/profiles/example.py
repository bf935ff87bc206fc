"""The example's server: lighttpd serving programs without a login, for trying them and for
the tests (examples/lighttpd/server runs it).

There is no account list: every request runs as one user, "nobody" when root starts it
(lighttpd binds its port as root, then switches to that user, which then starts the
programs: access level 0), and otherwise the user who starts it. That user is the
service user of the core's guard: it must not be able to replace a program or one of its
libraries. A program it cannot reach where it lies (a build tree in root's home
directory) runs from a copy in the run directory (Config.bring_within_reach()).

Two forms: CGI (mod_cgi, a process per request, through RUN_DIR/conf/cgi-limits, which
puts the limits on it) and --fastcgi (mod_fastcgi: lighttpd starts --procs processes per
program itself, through prlimit, and starts one again when it ends). The templates are
examples/lighttpd/device-settings.conf.in and device-settings-fcgi.conf.in, with
hardening.conf.in (lighttpd_common). Each program's settings file is
RUN_DIR/state/settings.json, in a directory of the user the programs run as.

--program-limits off lifts the limits on address space and processes and runs CGI
programs directly (no handler script): for programs built with a sanitizer, whose runtime
cannot start under them, and for programs under user-mode emulation, where they would
apply to the emulator."""

import os
import pwd

from ..errors import Failed, Refused
from ..limits import prlimit_argv, shell_lines
from ..options import number
from ..ports import unix_listening
from ..render import render_file, write_file
from ..runmode import start_server
from ..tools import check as run_check, find, tail
from . import Profile
from .lighttpd_common import (HARDENING_TEMPLATE, check_body_limit,
                              drop_never_passed_headers, hardening_fields)

TEMPLATES = {"cgi": ("..", "examples", "lighttpd", "device-settings.conf.in"),
             "fastcgi": ("..", "examples", "lighttpd", "device-settings-fcgi.conf.in")}
LOG_FILES = ("error.log", "access.log", "cgi-stderr.log")
SOCKET_PATH_MAX = 107


class Example(Profile):
    name = "example"
    summary = ("lighttpd serving programs without a login (the example): as nobody when "
               "root starts it, else as the user who does")
    help_epilog = ("examples/lighttpd/server starts it in the background; see "
                   "examples/README.md.")
    server_title = "lighttpd"
    serves_accounts = False
    options = ("fastcgi", "procs", "program-limits")
    extra_options = {
        "fastcgi": (dict(action="store_true", help="serve the programs as FastCGI "
                         "applications, which lighttpd starts itself"), None),
        "procs": (dict(metavar="N", help="FastCGI processes per program (default 1)"),
                  lambda v: number(v, "--procs", 1, 99)),
        "program-limits": (dict(choices=("on", "off"), default="on",
                                help="off: no limit on the programs' address space and "
                                "processes, CGI programs run directly (sanitizer builds, "
                                "emulation)"), None),
    }
    process_model = "cgi"
    copies_out_of_reach = True
    why_root = ""

    @property
    def service_users(self):
        return {"service": "nobody"} if os.geteuid() == 0 else {}

    def needs_root(self, verb):
        return False

    def process_model_of(self, options):
        return "fastcgi" if options.fastcgi else "cgi"

    def runner(self, config):
        """(name, uid) of the user the programs run as."""
        if config.service_user is not None:
            return config.service_user.name, config.service_user.uid
        return pwd.getpwuid(os.geteuid()).pw_name, os.geteuid()

    def server_env(self, config, run):
        name, uid = self.runner(config)
        return {"CGI_USER": name, "CGI_UID": uid, "KIND": config.process_model}

    # ---- run mode ------------------------------------------------------------------------

    def check(self, config):
        options = config.options
        check_body_limit(config)
        if options.procs is not None and not options.fastcgi:
            raise Refused("--procs goes with --fastcgi")
        if options.service_user and config.service_user is None:
            raise Refused("--service-user needs root: started by another user, the programs "
                          "run as that user")
        if config.page:
            if os.path.lexists(os.path.join(config.page, "api")):
                raise Refused(f"--page {config.page}: its api/ would hide the programs")
            config.reachable(config.page, "--page", config.service_users, os.R_OK | os.X_OK)
        self.lighttpd = find("lighttpd")
        self.limited = options.program_limits == "on"
        self.prlimit = find("prlimit") if self.limited else None
        self.procs = options.procs or 1

    def prepare(self, config, run):
        user = config.service_user
        uid, gid = (user.uid, user.gid) if user else (os.geteuid(), os.getegid())
        run.directory("docroot")
        run.directory(os.path.join("docroot", "api"))
        for program in config.programs:
            os.symlink(program.path, run.path("docroot", "api", program.name))
        if config.page:
            # Linked, not copied: lighttpd reads the page with the rights of its user.
            for entry in os.listdir(config.page):
                os.symlink(os.path.join(config.page, entry), run.path("docroot", entry))
        # lighttpd writes uploads and opens its logs once it has switched user, and the
        # programs keep their settings: those belong to the user they run as.
        run.directory("tmp", uid, gid, 0o700)
        run.directory("state", uid, gid, 0o755)
        for name in LOG_FILES:
            with open(run.path("log", name), "w"):
                pass
            os.chmod(run.path("log", name), 0o640)
            if user:
                os.chown(run.path("log", name), uid, gid)
        if config.process_model == "fastcgi":
            run.directory("sockets", uid, gid, 0o700)
            for program in config.programs:
                socket = self._socket(run, program.name) + f"-{self.procs - 1}"
                if len(socket) > SOCKET_PATH_MAX:
                    raise Refused(f"{socket}: too long for a unix socket (at most "
                                  f"{SOCKET_PATH_MAX} bytes); a shorter --run-dir or name")
        elif self.limited:
            write_file(run.path("conf", "cgi-limits"), "\n".join(
                ["#!/bin/sh",
                 "# Runs the CGI program $1 with the limits of the programs (cgi.assign).",
                 *shell_lines(config.limits), 'exec "$1"']), 0o755)

    @staticmethod
    def _socket(run, name):
        return run.path("sockets", f"{name}.sock")

    def _environment(self, config, run):
        env = {"DEVICE_SETTINGS_FILE": run.path("state", "settings.json")}
        env.update(config.process_env)
        return [f'  "{key}" => "{value}",' for key, value in env.items()]

    def _fastcgi_servers(self, config, run):
        start = prlimit_argv(config.limits)[1:] if self.limited else []
        start = " ".join([self.prlimit] + start) + " " if self.limited else ""
        block = []
        # lighttpd takes the first entry whose prefix the URL starts with, so a longer
        # name goes first: /api/device-cxx must not be answered by the entry of
        # /api/device.
        for program in sorted(config.programs, key=lambda p: -len(p.name)):
            block += [f'  "/api/{program.name}" => ((',
                      f'    "bin-path" => "{start}{run.path("docroot", "api", program.name)}",',
                      f'    "socket" => "{self._socket(run, program.name)}",',
                      f'    "max-procs" => {self.procs},',
                      '    "check-local" => "disable",',
                      '    "bin-copy-environment" => ("PATH"),',
                      '    "bin-environment" => (',
                      *["  " + line for line in self._environment(config, run)],
                      '    ),',
                      '  )),']
        return block

    def start(self, config, run, supervisor):
        user = config.service_user
        fields = {
            "RUN_DIR": run.dir,
            "PORT": run.port,
            "SERVER_USER": [f'server.username = "{user.name}"',
                            f'server.groupname = "{user.group}"'] if user else "",
            "CGI_RUNNER": run.path("conf", "cgi-limits") if self.limited else "",
            "DROP_HEADERS": drop_never_passed_headers(),
            "CGI_ENV": self._environment(config, run),
        }
        if config.process_model == "fastcgi":
            fields["FASTCGI_SERVERS"] = self._fastcgi_servers(config, run)
        render_file(self.template(*HARDENING_TEMPLATE), run.path("conf", "hardening.conf"),
                    hardening_fields(config, run.port))
        conf = render_file(self.template(*TEMPLATES[config.process_model]),
                           run.path("conf", "lighttpd.conf"), fields)
        complaint = run_check([self.lighttpd, "-tt", "-f", conf])
        if complaint:
            raise Refused(f"lighttpd refused the rendered configuration {conf}:\n{complaint}")
        server = start_server(config, run, supervisor, "lighttpd",
                              [self.lighttpd, "-D", "-f", conf], [run.path("log", "error.log")])
        if server is not None and config.process_model == "fastcgi":
            self._wait_for_processes(config, run, supervisor, server)
        return server

    def _wait_for_processes(self, config, run, supervisor, server):
        """Waits (bounded) until lighttpd has started every FastCGI process: process K of
        a program listens on the socket of its entry with "-K" appended."""
        waiting = {self._socket(run, p.name) + f"-{k}"
                   for p in config.programs for k in range(self.procs)}
        for _ in range(200):
            waiting = {s for s in waiting if not unix_listening(s)}
            if not waiting or not supervisor.alive(server):
                break
            supervisor.sleep(0.05)
        if waiting:
            raise Failed("not every FastCGI process started: nothing listens on "
                         + ", ".join(sorted(waiting)) + "\n" + tail(run.path("log", "error.log")))

    def install(self, config, target, options):
        raise Refused("the example is for trying programs and for the tests; a recipe "
                      "serves them for real (kivcgi-deploy list)")
