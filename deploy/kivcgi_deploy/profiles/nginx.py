"""nginx + HTTP Basic auth, each account's requests to a process of that account.

nginx checks the password (an htpasswd file) and hands the request to the unix socket of
the authenticated account: SOCKETS/PROGRAM/ACCOUNT.sock, 0660, owned by the account and
nginx's workers' group. Behind each socket runs, as that account, the program itself
(nginx-fastcgi: a FastCGI program, one long-lived process per account) or fcgiwrap, which
runs the CGI program for every request (nginx-fcgiwrap). In run mode spawn-fcgi starts
those processes and the keeper restarts them; in install mode systemd does (a template
socket and service, one instance per account)."""

from .. import fastcgi
from ..errors import Refused
from ..render import render_file, write_file
from ..runmode import start_server
from ..tools import check as run_check, find
from . import Profile

TYPE_RULES = ['    "~*^POST:application/json[ \\t]*(;.*)?$" 1;', '    "~^POST:" 0;']

# crypt(3) of the machine (every method it verifies), and nginx's own formats.
NGINX_FORMATS = frozenset({"crypt", "apr1", "sha1", "ssha"})


def connection_limits(body_limit):
    """The body limit, buffers and timeouts of both servers of the site (the header of a
    request is read under the default server's settings, before its Host is known)."""
    return [
        f"    client_max_body_size {body_limit};",
        "    client_body_buffer_size 128k;",
        "    # A large reply waits in a file too, so that the program is free for the next",
        "    # request while a client reads slowly; beyond 256 MiB nginx passes it on as the",
        "    # client takes it.",
        "    fastcgi_max_temp_file_size 256m;",
        "    # Slow clients: the whole header within 10 s, a body that stalls for 10 s, a",
        "    # reply that is not taken for 10 s, an idle keep-alive connection after 15 s.",
        "    client_header_timeout 10s;",
        "    client_body_timeout 10s;",
        "    send_timeout 10s;",
        "    keepalive_timeout 15s;",
        "    reset_timedout_connection on;",
        "    client_header_buffer_size 1k;",
        "    large_client_header_buffers 4 8k;",
    ]


def _regex_literal(name):
    """NAME as a PCRE literal (login names hold only [a-z0-9_.-])."""
    return name.replace(".", "\\.")


class NginxFastcgi(Profile):
    name = "nginx-fastcgi"
    summary = "nginx + Basic auth + one FastCGI process of the program per account"
    server_title = "nginx"
    options = ("htpasswd", "tls")
    aliases = {"service-user": ("worker-user",)}
    process_model = "fastcgi"
    password_formats = NGINX_FORMATS
    why_root = ("nginx binds as root and then runs its workers, and each program, as an "
                "unprivileged user")
    backend = "program"

    # ---- shared by run and install mode ----------------------------------------------------

    def check(self, config):
        config.server_reads("nginx")
        self.nginx = find("nginx")

    def site_fields(self, config, listen, sockets, document_root, prefix):
        tls = []
        if config.tls:
            listen += " ssl"
            tls = [f"    ssl_certificate {config.tls[0]};",
                   f"    ssl_certificate_key {config.tls[1]};",
                   "    ssl_protocols TLSv1.2 TLSv1.3;"]
        locations = []
        for program in config.programs:
            locations += [f"    location = /api/{program.name} {{",
                          f"        root {document_root};",
                          f"        try_files /.none ${prefix}route;",
                          "    }"]
        if config.page:
            page = ["    location / {", f"        root {config.page};",
                    "        index index.html;", "        try_files $uri $uri/ =404;", "    }"]
        else:
            page = ["    location / {", "        return 404;", "    }"]
        return {
            "V": prefix,
            "LISTEN": listen,
            "TLS": tls,
            "SERVER_NAMES": " ".join(config.bare_host_names()),
            "HTPASSWD": config.htpasswd,
            "CONNECTIONS": connection_limits(config.body_limit),
            "TYPE_CHECK": TYPE_RULES if config.content_type_check
            else ["    # the check is off (--no-content-type-check)"],
            "ACCOUNTS": [f'    "~^{_regex_literal(a.name)}\\z" "{a.name}";'
                         for a in config.accounts],
            "PROGRAMS": [f"    /api/{p.name} {p.name};" for p in config.programs],
            "SCRIPTS": [f"    /api/{p.name} {p.path};" for p in config.programs],
            "LOCATIONS": locations,
            "SOCKETS": sockets,
            "DOCUMENT_ROOT": document_root,
            "ENV": [f'        fastcgi_param {k} "{v}";' for k, v in config.env],
            "PAGE": page,
        }

    def backend_argv(self):
        """What runs behind an account's socket."""
        return None  # the program itself

    # ---- run mode ----------------------------------------------------------------------------

    def prepare(self, config, run):
        service = config.service_user
        self.fastcgi_tools = fastcgi.prepare(config, run)
        run.directory("tmp", service.uid, service.gid, 0o700)
        self.backends_started = False

    def start(self, config, run, supervisor):
        if not self.backends_started:
            fastcgi.start(config, run, supervisor, self.fastcgi_tools, self.backend_argv())
            self.backends_started = True
        service = config.service_user
        fields = self.site_fields(config, f"127.0.0.1:{run.port}", run.path("sockets"),
                                  run.path("empty"), "kv_")
        render_file(self.template("nginx-fastcgi", "site.conf.in"), run.path("conf", "site.conf"),
                    fields)
        render_file(self.template("nginx-fastcgi", "nginx.conf.in"),
                    run.path("conf", "nginx.conf"),
                    {"SERVICE_USER": service.name, "SERVICE_GROUP": service.group,
                     "RUN_DIR": run.dir})
        error_log = run.path("log", "error.log")
        command = [self.nginx, "-p", run.dir, "-c", run.path("conf", "nginx.conf"),
                   "-e", error_log]
        failure = run_check(command + ["-t", "-q"])
        if failure:
            raise Refused(f"nginx refused the rendered configuration "
                          f"{run.path('conf', 'nginx.conf')}:\n{failure}")
        write_file(error_log, "")
        return start_server(config, run, supervisor, "nginx", command + ["-g", "daemon off;"],
                            [error_log])


class NginxFcgiwrap(NginxFastcgi):
    name = "nginx-fcgiwrap"
    summary = "nginx + Basic auth + one fcgiwrap per account, the CGI program per request"
    process_model = "cgi"
    defaults = {"cpu-limit": "30"}
    backend = "fcgiwrap"

    def check(self, config):
        super().check(config)
        self.fcgiwrap = find("fcgiwrap")

    def backend_argv(self):
        return [self.fcgiwrap, "-f"]
