"""Apache httpd + mpm-itk + mod_cgi: each request a CGI process of the account that logged in.

mpm-itk forks a process per connection and switches it, before the password is checked,
to the account whose name the client claims; the password is then checked as that account
(PAM through pam_unix, or an htpasswd file), and mod_cgi runs the program. The site
(site.conf.in) is the same in both modes: in run mode a whole httpd.conf of the run
directory (httpd.conf.in) includes it, in install mode the system's Apache does, from
/etc/apache2/sites-available/SITE.conf once the modules of modules() and the site are
enabled."""

import os
import re
import tempfile

from ..accounts import regex_literal
from ..errors import Refused
from ..guard import access_as
from ..limits import HEADER_DEADLINE, body_deadline
from ..options import number
from ..render import render_file, render_template, write_file
from ..runmode import start_server
from ..tools import check as run_check, find
from . import Profile

MODULE_DIR = "/usr/lib/apache2/modules"
# The modules of the site, by Debian's names (what a2enmod takes), in their load order.
MODULES = ("mpm_prefork", "mpm_itk", "authz_core", "authz_user", "authn_core", "authn_file",
           "auth_basic", "rewrite", "alias", "cgi", "headers", "env", "reqtimeout", "mime",
           "dir")
PAM_MODULES = ("authnz_pam",)
TLS_MODULES = ("socache_shmcb", "ssl")
PACKAGES = {"mpm_itk": "libapache2-mpm-itk", "authnz_pam": "libapache2-mod-authnz-pam"}

# What Apache 2.4 (apr-util's apr_password_validate) verifies: its own MD5 ($apr1$) and
# SHA-1 ({SHA}), and every other entry through the machine's crypt(3).
APACHE_FORMATS = frozenset({"crypt", "apr1", "sha1"})

# The server's whole environment in run mode is tools.SERVER_ENV: nothing of whoever
# started it. (The programs' PATH is set by the site all the same, for the system's Apache,
# which mod_cgi would otherwise pass its own.)
GROUP_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$")

CONTENT_TYPE_RULES = [
    "    RewriteCond %{REQUEST_METHOD} =POST",
    "    RewriteCond %{HTTP:Content-Type} !^application/json[\\t\\x20]*(;.*)?$ [NC,NV]",
    "    RewriteRule ^ - [R=415]",
]


def load_line(module):
    """The LoadModule line of a module named as a2enmod names it."""
    library = "mpm_itk.so" if module == "mpm_itk" else f"mod_{module}.so"
    return f"LoadModule {module}_module {MODULE_DIR}/{library}"


def apache_envvar(root, name, default):
    """The value of NAME (APACHE_RUN_USER, APACHE_RUN_GROUP) that /etc/apache2/envvars of
    the system installed at ROOT exports, or DEFAULT (Debian's is www-data for both)."""
    try:
        with open(os.path.join(root, "etc/apache2/envvars")) as f:
            for line in f:
                match = re.match(rf"^\s*export\s+{name}=([A-Za-z0-9_.-]+)\s*$", line)
                if match:
                    return match.group(1)
    except FileNotFoundError:
        pass
    return default


class ApacheItk(Profile):
    install_port_default = False  # Debian's ports.conf listens on 80 and 443 already
    name = "apache-itk"
    summary = ("Apache httpd + mpm-itk + mod_cgi: each request a CGI process of its "
               "account (Basic auth: PAM or htpasswd)")
    server_title = "Apache"
    options = ("htpasswd", "tls", "auth", "pam-service", "max-clients")
    extra_options = {
        "max-clients": (dict(metavar="N", default="2500",
                             help="connections served at once, each a process started up "
                             "front (default 2500)"),
                        lambda v: number(v, "--max-clients", 8, 20000)),
    }
    aliases = {"service-user": ("idle-user",)}
    # The idle user: a connection's process until it switches, and every request that
    # claims no served account; it never runs a program.
    service_users = {"service": "nobody"}
    process_model = "cgi"
    password_formats = APACHE_FORMATS
    why_root = ("mpm-itk switches each connection's process to its account: the Apache "
                "parent stays root")

    # ---- shared by run and install mode ----------------------------------------------------

    def service_user_roles(self, options):
        roles = dict(self.service_users)
        root = getattr(options, "root", None)
        if root is not None:
            # Install mode: the system's Apache reads every request as its own user before
            # mpm-itk switches.
            roles["server"] = apache_envvar(root, "APACHE_RUN_USER", "www-data")
        return roles

    def check(self, config):
        options = config.options
        self.apache = find("apache2")
        if options.auth == "pam":
            if options.htpasswd:
                raise Refused("--htpasswd goes with --auth htpasswd")
        elif config.htpasswd is None:
            raise Refused("--auth htpasswd needs --htpasswd FILE")
        else:
            # The password is checked once the process has switched: as the account.
            local = config.local(config.htpasswd)
            config.reachable(local, "--htpasswd", config.accounts, os.R_OK,
                             " (the password is checked as the account that logs in: "
                             "give the file a group that holds the accounts, mode 0640)")
            if access_as(config.service_user, [(local, os.R_OK)])[0]:
                config.say(f"warning: the idle user {config.service_user.name} can read "
                           f"{config.htpasswd}")
        if config.page:
            config.reachable(config.local(config.page), "--page", config.accounts,
                             os.R_OK | os.X_OK)
        for account in list(config.accounts) + list(config.service_users):
            if not GROUP_NAME.match(account.group):
                raise Refused(f"account {account.name!r}: its primary group {account.group!r} "
                              "is written into the configuration, and may hold only "
                              "letters, digits, _ . -")

    def modules(self, config):
        """The modules the site needs, as a2enmod names them."""
        extra = PAM_MODULES if config.options.auth == "pam" else ()
        return list(MODULES) + list(extra) + list(TLS_MODULES if config.tls else ())

    def pam_path(self, config):
        return f"/etc/pam.d/{config.options.pam_service}"

    def check_pam_service(self, config):
        """The PAM service file: guarded, and readable by the accounts (PAM reads it in
        the process that has switched)."""
        config.pam_service(config.accounts,
                           f": install {self.template('apache-itk', 'kivcgijson.pam')} "
                           "there (or name another service with --pam-service)")

    def switch_range(self, config):
        """LimitUIDRange and LimitGIDRange: from the smallest to the largest uid and primary
        gid of the served accounts and the service users. The server's user must be in
        it: a process that cannot become that user stays root, and reads requests so."""
        accounts = list(config.accounts) + list(config.service_users)
        uids = [a.uid for a in accounts]
        gids = [a.gid for a in accounts]
        return [f"LimitUIDRange {min(uids)} {max(uids)}",
                f"LimitGIDRange {min(gids)} {max(gids)}"]

    def account_blocks(self, config):
        """One <If> a served account: the claimed name, the switch, the password check, and
        the one name the login may have."""
        if config.options.auth == "pam":
            provider = ["            AuthBasicProvider PAM",
                        f"            AuthPAMService {config.options.pam_service}"]
        else:
            provider = ["            AuthBasicProvider file",
                        f'            AuthUserFile "{config.htpasswd}"']
        lines = []
        for account in config.accounts:
            lines += [
                "        <If \"req_novary('Authorization') =~ "
                "m#^Basic[ \\t]+([A-Za-z0-9+/]+=*)[ \\t]*$#i && "
                f"unbase64($1) =~ m#^{regex_literal(account.name)}:#\">",
                f"            AssignUserIDExpr {account.name}",
                f"            AssignGroupIDExpr {account.group}",
            ] + provider + [
                f"            Require user {account.name}",
                "        </If>",
            ]
        return lines

    def site_fields(self, config, port, doc_root, logs):
        max_clients = config.options.max_clients
        tls = []
        if config.tls:
            tls = ["    SSLEngine on",
                   f'    SSLCertificateFile "{config.tls[0]}"',
                   f'    SSLCertificateKeyFile "{config.tls[1]}"',
                   "    SSLProtocol -all +TLSv1.2 +TLSv1.3",
                   "    SSLHonorCipherOrder off",
                   "    SSLSessionTickets off"]
        names = config.bare_host_names()
        api_paths = "^/api/(?:" + "|".join(p.name for p in config.programs) + ")$"
        limits = config.limits
        return {
            "LISTEN": config.listen_address(port),
            "POOL": [f"StartServers {max_clients}",
                     f"MinSpareServers {min(max_clients // 4, 32)}",
                     f"MaxSpareServers {max_clients}",
                     f"ServerLimit {max_clients}",
                     f"MaxRequestWorkers {max_clients}",
                     "MaxConnectionsPerChild 0"],
            "SWITCH_RANGE": self.switch_range(config),
            "IDLE_USER": config.service_user.name,
            "IDLE_GROUP": config.service_user.group,
            "LOGS": logs,
            "TLS": tls,
            "SERVER_NAMES": [f"    ServerName {names[0]}"]
            + [f"    ServerAlias {name}" for name in names[1:]],
            "DOC_ROOT": doc_root,
            "BODY_LIMIT": str(config.body_limit),
            "BODY_DIGITS": str(len(str(config.body_limit))),
            "REQUEST_TIMEOUT": f"handshake=5 header=5-{HEADER_DEADLINE},MinRate=500 "
                               f"body=10-{body_deadline(config.body_limit)},MinRate=500",
            "RLIMITS": [f"    RLimitMEM {limits.memory} {limits.memory}",
                        f"    RLimitCPU {limits.cpu} {limits.cpu}",
                        f"    RLimitNPROC {limits.processes} {limits.processes}"],
            "CONTENT_TYPE_CHECK": CONTENT_TYPE_RULES if config.content_type_check
            else ["    # --no-content-type-check: POST bodies of any Content-Type reach the "
                  "programs."],
            "API_PATHS": api_paths,
            "PROGRAMS": [f'    ScriptAliasMatch "^/api/{p.name}$" "{p.path}"'
                         for p in config.programs],
            "ENV": [f'        SetEnv {key} "{value}"'
                    for key, value in config.process_env.items()],
            "ACCOUNTS": self.account_blocks(config),
        }

    def check_configuration(self, conf, what):
        """Refuses unless `apache2 -t` takes the configuration file CONF."""
        failure = run_check([self.apache, "-t", "-f", conf])
        if failure:
            raise Refused(f"apache2 -t refused the rendered {what}:\n{failure}")

    # ---- run mode ----------------------------------------------------------------------------

    def prepare(self, config, run):
        self.prlimit = find("prlimit")
        for module in self.modules(config):
            library = load_line(module).split()[-1]
            if not os.path.isfile(library):
                raise Refused(f"the Apache module {module} is not installed ({library}; "
                              f"package {PACKAGES.get(module, 'apache2')})")
        if config.options.auth == "pam":
            self.check_pam_service(config)
        run.directory("run", mode=0o700)
        run.directory("htdocs")

    def start(self, config, run, supervisor):
        logs = [f'    CustomLog "{run.path("log", "access.log")}" kivcgi']
        doc_root = config.page or run.path("htdocs")
        render_file(self.template("apache-itk", "site.conf.in"), run.path("conf", "site.conf"),
                    self.site_fields(config, run.port, doc_root, logs))
        tls = []
        if config.tls:
            tls = [f'SSLSessionCache "shmcb:{run.path("run", "ssl_scache")}(512000)"',
                   "SSLRandomSeed startup builtin", "SSLRandomSeed connect builtin"]
        conf = render_file(self.template("apache-itk", "httpd.conf.in"),
                           run.path("conf", "httpd.conf"),
                           {"RUN_DIR": run.dir,
                            "MODULES": [load_line(m) for m in self.modules(config)],
                            "IDLE_USER": config.service_user.name,
                            "IDLE_GROUP": config.service_user.group, "TLS": tls})
        self.check_configuration(conf, conf)
        error_log = run.path("log", "error.log")
        write_file(error_log, "")
        # pam_unix closes every descriptor the process may have before it runs its helper,
        # on every login: a small limit keeps that cheap. No core files.
        return start_server(
            config, run, supervisor, "Apache",
            [self.prlimit, f"--nofile={config.limits.open_files}", "--core=0", "--",
             self.apache, "-f", conf, "-DFOREGROUND"], [error_log], seconds=60)

    # ---- install mode ------------------------------------------------------------------------

    def install(self, config, target, options):
        """Writes /etc/apache2/sites-available/SITE.conf, the PAM service (unless the target
        has its own of that name) and /etc/kivcgijson/SITE/apache2-modules (the modules for
        a2enmod); enables nothing."""
        if not config.port:
            raise Refused("install mode needs --port N: the site listens on 127.0.0.1:N, "
                          "a port that no other Listen of the server takes")
        server = config.service_users[-1]
        group = apache_envvar(target.root, "APACHE_RUN_GROUP", "www-data")
        if group != server.group:
            raise Refused(f"APACHE_RUN_GROUP {group} of /etc/apache2/envvars is not the "
                          f"primary group {server.group} of APACHE_RUN_USER {server.name}: "
                          "LimitGIDRange could not name it")
        site = options.site
        modules = self.modules(config)
        missing = [m for m in modules
                   if not os.path.isfile(target.path(f"/etc/apache2/mods-available/{m}.load"))]
        if missing:
            packages = sorted({PACKAGES.get(m, "apache2") for m in missing})
            raise Refused(f"--root {target.root}: the Apache modules {', '.join(missing)} "
                          f"are not installed there (packages {', '.join(packages)})")
        pam = self.pam_service_text(config, target) if options.auth == "pam" else None
        doc_root = config.page or f"/etc/kivcgijson/{site}/htdocs"
        logs = [f"    ErrorLog ${{APACHE_LOG_DIR}}/{site}-error.log",
                f"    CustomLog ${{APACHE_LOG_DIR}}/{site}-access.log kivcgi"]
        text = render_template(self.template("apache-itk", "site.conf.in"),
                               self.site_fields(config, config.port, doc_root, logs))
        self.check_site(config, text)
        if pam is not None:
            target.write(self.pam_path(config), pam)
        if options.auth == "pam":
            self.check_pam_service(config)
        if config.page is None:
            target.mkdir(doc_root)
        target.write(f"/etc/apache2/sites-available/{site}.conf", text)
        target.write(f"/etc/kivcgijson/{site}/apache2-modules", "\n".join(modules))
        config.say(f"to enable it: a2dismod -q mpm_event mpm_worker; a2enmod -q "
                   f"{' '.join(modules)}; a2ensite -q {site}; then apache2ctl configtest "
                   "and restart Apache")

    def pam_service_text(self, config, target):
        """The PAM service file to write, or None when the target has its own of that
        name (kept as it is, and guarded like ours)."""
        with open(self.template("apache-itk", "kivcgijson.pam")) as f:
            text = f.read()
        local = target.path(self.pam_path(config))
        if os.path.exists(local):
            with open(local) as f:
                if f.read() != text:
                    config.say(f"{self.pam_path(config)} exists: kept as it is")
                    return None
        directory = os.path.dirname(local)
        if os.path.isdir(directory):
            config.guard(directory, "--pam-service")
        return text

    def check_site(self, config, text):
        """`apache2 -t` on a wrapper configuration in a temporary directory: the modules
        (this machine's), and the site as it will be installed. mod_ssl reads the
        certificate and key while it parses, so below a staging root the check reads them
        from there."""
        for module in self.modules(config):
            if not os.path.isfile(load_line(module).split()[-1]):
                raise Refused(f"the Apache module {module} is not installed here: apache2 -t "
                              "checks the site with this machine's modules")
        if config.tls:
            for path in config.tls:
                text = text.replace(f'"{path}"', f'"{config.local(path)}"')
        with tempfile.TemporaryDirectory(prefix="kivcgi-apache-check.") as scratch:
            site = write_file(os.path.join(scratch, "site.conf"), text)
            wrapper = write_file(os.path.join(scratch, "httpd.conf"), "\n".join([
                f'ServerRoot "{scratch}"', f'DefaultRuntimeDir "{scratch}"',
                f'PidFile "{scratch}/httpd.pid"', f"Mutex file:{scratch} default",
                f'ErrorLog "{scratch}/error.log"', f"Define APACHE_LOG_DIR {scratch}",
                "ServerName 127.0.0.1"]
                + [load_line(m) for m in self.modules(config)]
                + [f'Include "{site}"']))
            self.check_configuration(wrapper, "site")
