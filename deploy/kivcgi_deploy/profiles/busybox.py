"""BusyBox httpd + HTTP Basic auth, each request served as the account that logged in.

BusyBox checks the password with its own /PATH:USER:HASH lines and runs the run-as step
of the program (sudo.py) as its own user, below /cgi-bin/ (it runs CGI programs nowhere
else); the step makes the checks BusyBox cannot make (checks.sh.in: Host, Content-Type,
body limit, a deadline for the body) and runs the program through sudo as that account.
Install mode renders the configuration, the document root and an init script for a
device whose init is BusyBox's."""

import os

from .. import sudo
from ..errors import Refused
from ..limits import BODY_BYTES_PER_SECOND, BODY_DEADLINE_BASE
from ..options import number
from ..render import write_file
from ..runmode import start_server
from ..tools import check_shell, find
from . import Profile
from ..passwords import read_entries

# Measured with BusyBox 1.35 (Debian 12): an entry that begins with "$" and a digit is
# hashed with BusyBox's own crypt, which knows $1$, $5$ and $6$ (rounds= too); $2b$, $7$
# and the like never log in. Every other entry ($apr1$, $y$, {SHA}, DES) is compared as
# the password in the clear: the stored hash sent as the password logs in. So exactly
# these three.
BUSYBOX_FORMATS = frozenset({"md5-crypt", "sha256-crypt", "sha512-crypt"})


class BusyboxSudo(Profile):
    name = "busybox-sudo"
    summary = "BusyBox httpd + Basic auth; the CGI program through sudo as each account"
    server_title = "BusyBox httpd"
    options = ("htpasswd", "bind-sudoers", "server-processes")
    extra_options = {
        "server-processes": (dict(metavar="N", default="4096", help="at most N processes "
                                  "of the server's user (default 4096): BusyBox forks one "
                                  "for every connection"),
                             lambda v: number(v, "--server-processes", 1, 10**6)),
    }
    defaults = {"init": "busybox"}
    process_model = "cgi"
    password_formats = BUSYBOX_FORMATS
    api_prefix = "/cgi-bin"
    why_root = ("BusyBox binds as root and then runs as an unprivileged user; the programs "
                "run as the accounts")

    # ---- shared by run and install mode -------------------------------------------------

    def check(self, config):
        # The hashes are copied into BusyBox's own configuration: only root reads the file.
        if config.htpasswd is None:
            raise Refused("--htpasswd FILE is required")
        config.server_reads("BusyBox", htpasswd=False)
        self.visudo = sudo.check_target(config)
        if config.page and os.path.lexists(os.path.join(config.local(config.page), "cgi-bin")):
            raise Refused(f"--page {config.page}: it must not hold cgi-bin (the programs' "
                          "place)")
        self.auth_lines = []
        hashes = {name: field for _, name, field in read_entries(config.local(config.htpasswd))}
        for account in config.accounts:
            if account.name in hashes:
                self.auth_lines.append(f"/:{account.name}:{hashes[account.name]}")
        if not self.auth_lines:
            raise Refused(f"no served account has an entry in {config.htpasswd}")

    def conf_text(self, clients):
        return self.rendered({"CLIENTS": clients, "AUTH_LINES": self.auth_lines},
                             "busybox-sudo", "httpd.conf.in")

    def checks(self, config, port, spool):
        """The lines of the run-as step's checks for a server on PORT."""
        return self.rendered({
            "HOSTS": " ".join(f"'{name}'" for name in config.host_names(port)),
            "CONTENT_TYPE_CHECK": "1" if config.content_type_check else "0",
            "BODY_LIMIT": config.body_limit,
            "BODY_DEADLINE": f"{BODY_DEADLINE_BASE} + length / {BODY_BYTES_PER_SECOND}",
            "SPOOL_DIR": spool,
        }, "busybox-sudo", "checks.sh.in").split("\n")

    def link_page(self, config, link):
        """LINK(pointing_to, name) for every entry of the page directory."""
        if config.page:
            for entry in sorted(os.listdir(config.local(config.page))):
                link(os.path.join(config.page, entry), entry)

    # ---- run mode -------------------------------------------------------------------------

    def prepare(self, config, run):
        self.busybox = find("busybox")
        self.prlimit = find("prlimit")
        service = config.service_user
        run.directory("tmp", service.uid, service.gid, 0o700)
        docroot = run.directory("docroot")
        run.directory(os.path.join("docroot", "cgi-bin"))
        self.link_page(config, lambda to, name: os.symlink(to, os.path.join(docroot, name)))
        write_file(run.path("conf", "httpd.conf"), self.conf_text(["A:127.0.0.1", "D:*"]),
                   0o640, 0, service.gid)
        sudo.prepare_run(self, config, run, self.visudo)

    def start(self, config, run, supervisor):
        # The checks know the Host names, which hold the port.
        steps = sudo.write_run_as(self, config, run, self.checks(config, run.port,
                                                                 run.path("tmp")))
        for name, path in steps.items():
            link = run.path("docroot", "cgi-bin", name)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(path, link)
        service = config.service_user
        return start_server(
            config, run, supervisor, "busybox httpd",
            [self.prlimit, f"--nproc={config.options.server_processes}", "--core=0", "--",
             self.busybox, "httpd", "-f", "-p", f"127.0.0.1:{run.port}",
             "-h", run.path("docroot"), "-c", run.path("conf", "httpd.conf"),
             "-u", f"{service.name}:{service.group}", "-r", "device"],
            cwd=run.path("docroot"))

    # ---- install mode ---------------------------------------------------------------------

    def install(self, config, target, options):
        if options.init != "busybox":
            raise Refused("busybox-sudo installs for a device whose init is BusyBox's: "
                          "--init busybox")
        busybox = next((p for p in ("/bin/busybox", "/usr/bin/busybox")
                        if os.path.isfile(config.local(p))), None)
        if busybox is None:
            raise Refused(f"--root {config.root}: it has no /bin/busybox")
        site, service = target.site, config.service_user
        port = config.port or 80
        if not config.server_names:
            config.say("warning: no --server-name: only requests for 127.0.0.1 are "
                       "answered (403 for every other Host)")
        spool = f"/var/run/kivcgijson-{site}"
        docroot = f"/usr/local/share/kivcgijson/{site}/www"
        conf = f"/etc/kivcgijson/{site}/httpd.conf"
        files, steps = sudo.install_files(self, config, target, self.visudo,
                                          f"/usr/local/libexec/kivcgijson/{site}",
                                          self.checks(config, port, spool))
        init = self.rendered({
            "SITE": site, "SPOOL_DIR": spool, "DOCROOT": docroot, "CONF": conf,
            "BUSYBOX": busybox, "LISTEN": str(port),
            "SERVICE_USER": service.name, "SERVICE_GROUP": service.group,
            "SERVER_PROCESSES": options.server_processes,
        }, "busybox-sudo", "init.sh.in")
        check_shell(init, f"/etc/init.d/S50{site}")
        for path, text, mode in files:
            target.write(path, text, mode)
        target.mkdir(f"{docroot}/cgi-bin")
        config.guard(target.path(f"{docroot}/cgi-bin"), "the document root")
        for name, path in steps.items():
            target.symlink(path, f"{docroot}/cgi-bin/{name}")
        self.link_page(config, lambda to, name: target.symlink(to, f"{docroot}/{name}"))
        target.write(conf, self.conf_text([]), 0o640)
        os.chown(target.path(conf), 0, service.gid)
        target.write(f"/etc/init.d/S50{site}", init, 0o755)
