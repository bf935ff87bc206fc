"""lighttpd + HTTP Basic auth, each request served as the account that logged in.

lighttpd checks the password (an htpasswd file). In the CGI form it runs the run-as step
of the program (sudo.py) as its own user, which runs the program through sudo as that
account. In the FastCGI form (--fastcgi) one long-lived process of each program runs per
account (fastcgi.py), and lighttpd routes each request to the account's socket by the
name the client claims, then accepts it only when the password checked is that exact
account's. Install mode (the CGI form) renders a site for the system's lighttpd
(conf-available, enabled in conf-enabled) and the sudo policy for /etc/sudoers.d."""

import base64
import os
import tempfile

from .. import fastcgi, sudo
from ..errors import Refused
from ..render import render_file, write_file
from ..runmode import start_server
from ..tools import check as run_check, find
from . import Profile
from .lighttpd_common import HARDENING_TEMPLATE, check_body_limit, hardening_fields

# crypt(3) of the machine (every method it verifies), and lighttpd's own $apr1$ and {SHA}:
# each logs in with the right password and not with the stored hash (measured with
# lighttpd 1.4.69; {SSHA} entries never log in).
LIGHTTPD_FORMATS = frozenset({"crypt", "apr1", "sha1"})

# What the system's lighttpd.conf (Debian's) loads itself, and what install mode adds.
SYSTEM_MODULES = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")
INSTALL_MODULES = ("mod_auth", "mod_authn_file", "mod_setenv", "mod_cgi")

_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def basic_prefix_pattern(name):
    """A regular expression of the base64 text that every Basic credential of NAME begins
    with: the encoding of "NAME:" up to its last whole group of three bytes, then the
    characters that its remaining one or two bytes allow (the last as a class of those
    the next byte of the password may make)."""
    text = (name + ":").encode()
    whole = len(text) // 3 * 3
    rest = text[whole:]
    pattern = base64.b64encode(text[:whole]).decode()
    if len(rest) == 1:
        b1 = rest[0]
        pattern += _B64[b1 >> 2]
        pattern += "[" + "".join(_B64[((b1 & 3) << 4) | k] for k in range(16)) + "]"
    elif len(rest) == 2:
        b1, b2 = rest
        pattern += _B64[b1 >> 2] + _B64[((b1 & 3) << 4) | (b2 >> 4)]
        pattern += "[" + "".join(_B64[((b2 & 15) << 2) | k] for k in range(4)) + "]"
    return pattern.replace("+", "\\+")


class LighttpdSudo(Profile):
    name = "lighttpd-sudo"
    summary = ("lighttpd + Basic auth; the program through sudo as each account (CGI), or "
               "one FastCGI process per account (--fastcgi)")
    server_title = "lighttpd"
    options = ("htpasswd", "bind-sudoers", "fastcgi")
    extra_options = {
        "fastcgi": (dict(action="store_true", help="serve the FastCGI build of the "
                         "program, one long-lived process of it per account, instead of "
                         "the CGI build through sudo"), None),
    }
    process_model = "cgi"
    password_formats = LIGHTTPD_FORMATS
    why_root = ("lighttpd binds as root and then runs as an unprivileged user; the "
                "programs run as the accounts")

    def configure(self, options):
        self.form = "fastcgi" if options.fastcgi else "cgi"
        self.process_model = self.form
        if options.fastcgi and options.bind_sudoers:
            raise Refused("--bind-sudoers is for the CGI form: the FastCGI form runs no sudo")

    # ---- shared by run and install mode -------------------------------------------------

    def check(self, config):
        config.server_reads("lighttpd")
        check_body_limit(config)
        self.lighttpd = find("lighttpd")
        if self.form == "cgi":
            self.visudo = sudo.check_target(config)

    def site_text(self, config, server, form):
        fields = {
            "SERVER": server,
            "HTPASSWD": config.htpasswd,
            "ENV": [f'  "{k}" => "{v}",' for k, v in config.env],
            "FORM": form,
        }
        return self.rendered(fields, "lighttpd-sudo", "site.conf.in")

    def form_text(self, config, steps=None, sockets=None):
        """The routes of the form: the CGI aliases to the run-as STEPS, or the FastCGI
        route of every account to its SOCKETS."""
        if self.form == "cgi":
            fields = {"ALIASES": [f'  "/api/{name}" => "{path}",'
                                  for name, path in steps.items()]}
        else:
            routes = []
            for account in config.accounts:
                routes += [
                    f'$REQUEST_HEADER["Authorization"] =~ '
                    f'"^(?i:basic)\\s+{basic_prefix_pattern(account.name)}" {{',
                    f'  auth.require = ("" => ("method" => "basic", "realm" => "device", '
                    f'"require" => "user={account.name}"))',
                    "  url.access-deny = ()",
                    "  fastcgi.server = ("]
                routes += [f'    "/api/{p.name}" => (("socket" => '
                           f'"{fastcgi.socket_path(sockets, p, account)}", '
                           '"check-local" => "disable")),' for p in config.programs]
                routes += ["  )", "}"]
            fields = {"ROUTES": routes}
        return self.rendered(fields, "lighttpd-sudo", f"{self.form}.conf.in")

    def hardening_text(self, config, port):
        return self.rendered(hardening_fields(config, port), *HARDENING_TEMPLATE)

    # ---- run mode -------------------------------------------------------------------------

    def prepare(self, config, run):
        service = config.service_user
        run.directory("tmp", service.uid, service.gid, 0o700)
        # lighttpd opens its logs once it runs as its user: a directory of their own.
        run.directory(os.path.join("log", "lighttpd"), service.uid, service.gid, 0o750)
        run.directory("docroot")
        if self.form == "cgi":
            sudo.prepare_run(self, config, run, self.visudo)
            self.steps = sudo.write_run_as(self, config, run)
        else:
            self.fastcgi_tools = fastcgi.prepare(config, run)
            self.backends_started = False

    def start(self, config, run, supervisor):
        if self.form == "fastcgi" and not self.backends_started:
            fastcgi.start(config, run, supervisor, self.fastcgi_tools)
            self.backends_started = True
        service = config.service_user
        form = self.form_text(config, getattr(self, "steps", None), run.path("sockets"))
        write_file(run.path("conf", "site.conf"), self.site_text(config, "", form))
        write_file(run.path("conf", "hardening.conf"), self.hardening_text(config, run.port))
        conf = render_file(self.template("lighttpd-sudo", "lighttpd.conf.in"),
                           run.path("conf", "lighttpd.conf"), {
                               "RUN_DIR": run.dir, "PORT": run.port,
                               "SERVICE_USER": service.name, "SERVICE_GROUP": service.group,
                               "DOCROOT": config.page or run.path("docroot"),
                               "MODULE": f"mod_{self.form}"})
        failure = run_check([self.lighttpd, "-tt", "-f", conf])
        if failure:
            raise Refused(f"lighttpd refuses the rendered configuration {conf}:\n{failure}")
        error_log = run.path("log", "lighttpd", "error.log")
        return start_server(config, run, supervisor, "lighttpd",
                            [self.lighttpd, "-D", "-f", conf], [error_log])

    # ---- install mode ---------------------------------------------------------------------

    def install(self, config, target, options):
        if self.form != "cgi":
            raise Refused("the FastCGI form has no install mode yet: install the CGI form, "
                          "or run the FastCGI form with `run`")
        site = target.site
        port = config.port or 80
        if not config.server_names:
            config.say("warning: no --server-name: only requests for 127.0.0.1 are "
                       "answered (403 for every other Host)")
        docroot = config.page or f"/usr/local/share/kivcgijson/{site}/empty"
        if not config.page:
            target.mkdir(docroot)
        files, steps = sudo.install_files(self, config, target, self.visudo,
                                          f"/usr/local/libexec/kivcgijson/{site}")
        server = ["server.modules += (" + ", ".join(f'"{m}"' for m in INSTALL_MODULES) + ")",
                  f'server.document-root := "{docroot}"']
        if config.port:
            server.append(f"server.port := {port}")
        site_text = self.site_text(config, server, self.form_text(config, steps))
        hardening = self.hardening_text(config, port)
        names = {"site": f"50-{site}.conf", "hardening": f"99-{site}-hardening.conf"}
        self.check_installed(config, site_text, hardening, names, port)
        for path, text, mode in files:
            target.write(path, text, mode)
        for key, text in (("site", site_text), ("hardening", hardening)):
            target.write(f"/etc/lighttpd/conf-available/{names[key]}", text)
            target.symlink(f"../conf-available/{names[key]}",
                           f"/etc/lighttpd/conf-enabled/{names[key]}")

    def check_installed(self, config, site_text, hardening, names, port):
        """lighttpd -tt on a configuration like Debian's lighttpd.conf that includes the
        rendered files, in a temporary directory; refused when lighttpd refuses it."""
        service = config.service_user
        with tempfile.TemporaryDirectory(prefix="kivcgi-lighttpd.") as scratch:
            for key, text in (("site", site_text), ("hardening", hardening)):
                write_file(os.path.join(scratch, names[key]), text)
            wrapper = "\n".join([
                "server.modules = (" + ", ".join(f'"{m}"' for m in SYSTEM_MODULES) + ")",
                f'server.document-root = "{scratch}"',
                f"server.port = {port}",
                f'server.username = "{service.name}"',
                f'server.groupname = "{service.group}"',
                f'include "{scratch}/{names["site"]}"',
                f'include "{scratch}/{names["hardening"]}"',
                'server.modules += ("mod_staticfile")', ""])
            path = write_file(os.path.join(scratch, "lighttpd.conf"), wrapper)
            failure = run_check([self.lighttpd, "-tt", "-f", path])
            if failure:
                raise Refused(f"lighttpd refuses the rendered site: {failure}")
