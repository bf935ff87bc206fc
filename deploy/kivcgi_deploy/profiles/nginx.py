"""nginx + HTTP Basic auth, each account's requests to a process of that account.

nginx checks the password (an htpasswd file) and hands the request to the unix socket of
the authenticated account: SOCKETS/PROGRAM/ACCOUNT.sock, 0660, owned by the account and
nginx's workers' group. Behind each socket runs, as that account, the program itself
(nginx-fastcgi: a FastCGI program, one long-lived process per account) or fcgiwrap, which
runs the CGI program for every request (nginx-fcgiwrap). In run mode spawn-fcgi starts
those processes and the keeper restarts them; in install mode systemd does (a template
socket and service per program, one instance per account), or on a system without
systemd an init script that supervises one spawn-fcgi per account."""

import json
import os
import pwd
import shutil
import subprocess
import tempfile

from .. import fastcgi
from .. import login
from ..environment import shell_environment, unit_environment
from ..errors import Refused
from ..installmode import verify_units
from ..limits import CONNECTIONS_PER_ADDRESS, HEADER_DEADLINE, prlimit_argv, shell_lines
from ..render import render_file, render_template, write_file
from ..runmode import start_server
from ..tools import check as run_check, find
from . import Profile

TYPE_RULES = ['    "~*^POST:application/json[ \\t]*(;.*)?$" 1;', '    "~^POST:" 0;']

# crypt(3) of the machine (every method it verifies), and nginx's own formats.
NGINX_FORMATS = frozenset({"crypt", "apr1", "sha1", "ssha"})
# njs, which checks sessions and tokens (--sessions): Debian's libnginx-mod-http-js.
JS_MODULE = "/usr/lib/nginx/modules/ngx_http_js_module.so"

# nginx's PAM module (Debian's libnginx-mod-http-auth-pam), for --auth pam.
PAM_MODULE = "/usr/lib/nginx/modules/ngx_http_auth_pam_module.so"
PAM_HINT = (": install deploy/directory/kivcgijson-directory.pam there for the accounts of a "
            "directory (pam_ldap), or a service of your own whose modules check a password "
            "without root (pam_unix does not: a user may check only its own)")
# systemd's proxy that ends when idle, for --idle-stop.
SOCKET_PROXY = "/lib/systemd/systemd-socket-proxyd"
# The words a map block reads as its own parameters: a key of that name is written with a
# backslash before it.
MAP_PARAMETERS = ("default", "hostnames", "include", "volatile")


def map_key(name):
    """The account NAME as a key of an nginx map (of plain strings)."""
    return "\\" + name if name in MAP_PARAMETERS else name


def trusted_proxies(proxies):
    """The lines that take a request's client address from the X-Forwarded-For of the load
    balancers PROXIES (addresses or networks), and from no one else: the last address of
    the header that is not one of them (real_ip_recursive), as the balancer appended it."""
    if not proxies:
        return []
    return ["    # The load balancers in front: a request from one of them is counted, limited",
            "    # and logged by the client address it names; from elsewhere the header counts",
            "    # for nothing."] + [f"    set_real_ip_from {p};" for p in proxies] + [
            "    real_ip_header X-Forwarded-For;", "    real_ip_recursive on;"]


def connection_limits(body_limit, prefix, proxies=()):
    """The body limit, buffers, timeouts and connection limits of both servers of the site
    (the header of a request is read under the default server's settings, before its Host
    is known), with the client address of a request through PROXIES."""
    return trusted_proxies(proxies) + [
        f"    client_max_body_size {body_limit};",
        "    client_body_buffer_size 128k;",
        "    # A large reply waits in a file too, so that the program is free for the next",
        "    # request while a client reads slowly; beyond 256 MiB nginx passes it on as the",
        "    # client takes it.",
        "    fastcgi_max_temp_file_size 256m;",
        "    # Slow clients: the whole header within its deadline (one timer from the first",
        "    # byte, however the header trickles in), a body that stalls for 10 s (nginx times",
        "    # a body only between two reads), a reply that is not taken for 10 s, an idle",
        "    # keep-alive connection after 15 s.",
        f"    client_header_timeout {HEADER_DEADLINE}s;",
        "    client_body_timeout 10s;",
        "    send_timeout 10s;",
        "    keepalive_timeout 15s;",
        "    reset_timedout_connection on;",
        "    client_header_buffer_size 1k;",
        "    large_client_header_buffers 4 8k;",
        "    # Requests of one client address at once (nginx counts a connection once its",
        "    # header has arrived: the slow bodies and the requests in a program); above it 429.",
        f"    limit_conn {prefix}per_address {CONNECTIONS_PER_ADDRESS};",
        "    limit_conn_status 429;",
        "    limit_conn_log_level warn;",
    ]


class NginxFastcgi(Profile):
    name = "nginx-fastcgi"
    summary = "nginx + Basic auth + one FastCGI process of the program per account"
    server_title = "nginx"
    options = ("htpasswd", "tls", "auth", "pam-service", "idle-stop",
               "trusted-proxy") + login.OPTIONS
    defaults = {"auth": "htpasswd"}
    aliases = {"service-user": ("worker-user",)}
    process_model = "fastcgi"
    password_formats = NGINX_FORMATS
    why_root = ("nginx binds as root and then runs its workers, and each program, as an "
                "unprivileged user")
    backend = "program"

    # ---- shared by run and install mode ----------------------------------------------------

    def check(self, config):
        options = config.options
        if config.login and options.auth == "pam":
            raise Refused("--sessions goes with --auth htpasswd: a session ends when its "
                          "account's entry of the password file changes, which PAM cannot "
                          "tell")
        if options.auth == "pam":
            if options.htpasswd:
                raise Refused("--htpasswd goes with --auth htpasswd")
            config.server_reads("nginx's workers", htpasswd=False)
            # nginx's workers run PAM themselves, as the service user.
            config.pam_service([config.service_user], PAM_HINT)
            if not os.path.isfile(PAM_MODULE):
                raise Refused(f"--auth pam: nginx's PAM module is not installed ({PAM_MODULE}; "
                              "package libnginx-mod-http-auth-pam)")
        else:
            config.server_reads("nginx's workers")
        if options.idle_stop is not None and config.mode != "install":
            raise Refused("--idle-stop is for install mode with systemd: run mode starts "
                          "every account's process at its start")
        self.nginx = find("nginx")
        if config.login and not os.path.isfile(JS_MODULE):
            raise Refused(f"--sessions: nginx's njs module {JS_MODULE} is not installed "
                          "(Debian's package libnginx-mod-http-js; deploy/deps installs it)")

    def modules(self, config):
        """The load_module lines of the modules the site needs (run mode's nginx.conf)."""
        lines = [f"load_module {PAM_MODULE};"] if config.options.auth == "pam" else []
        return lines + ([f"load_module {JS_MODULE};"] if config.login else [])

    def auth_lines(self, config):
        """The password check of the site, and the line that turns it off. With sessions
        an API request presents no password: it is checked at the login alone."""
        if config.login:
            return ["    auth_basic off;"], "        auth_basic off;"
        if config.options.auth == "pam":
            return (['    auth_pam "device";',
                     f'    auth_pam_service_name "{config.options.pam_service}";'],
                    "        auth_pam off;")
        return (['    auth_basic "device";', f"    auth_basic_user_file {config.htpasswd};"],
                "        auth_basic off;")

    def site_fields(self, config, listen, sockets, document_root, prefix, local=None,
                    scripts=None):
        """The fields of site.conf.in. LOCAL, when given, maps the paths that nginx opens
        while it reads its configuration (the TLS files) to where they are on this
        machine: for `nginx -t` on the site of a staging root. SCRIPTS: the directory of
        the rendered session.js and login.js (with --sessions)."""
        local = local or (lambda path: path)
        tls = []
        if config.tls:
            listen += " ssl"
            tls = [f"    ssl_certificate {local(config.tls[0])};",
                   f"    ssl_certificate_key {local(config.tls[1])};",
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
        auth, auth_off = self.auth_lines(config)
        return {
            "V": prefix,
            "LISTEN": listen,
            "TLS": tls,
            "SERVER_NAMES": " ".join(config.bare_host_names()),
            "AUTH": auth,
            "AUTH_OFF": auth_off,
            "CONNECTIONS": connection_limits(config.body_limit, prefix,
                                             config.options.trusted_proxy),
            "TYPE_CHECK": TYPE_RULES if config.content_type_check
            else ["    # the check is off (--no-content-type-check)"],
            "ACCOUNTS": [f"    {map_key(a.name)} {a.name};" for a in config.accounts],
            "PROGRAMS": [f"    /api/{p.name} {p.name};" for p in config.programs],
            "SCRIPTS": [f"    /api/{p.name} {p.path};" for p in config.programs],
            "LOCATIONS": locations,
            "SOCKETS": sockets,
            "DOCUMENT_ROOT": document_root,
            "ENV": [f'        fastcgi_param {k} "{v}";' for k, v in config.env],
            "PAGE": page,
            **self._login_fields(config, prefix, scripts),
        }

    def _login_fields(self, config, prefix, scripts):
        """The fields of site.conf.in that say how a request logs in: Basic auth on every
        request, or (--sessions) a session or token, the password checked at the login."""
        if not config.login:
            return {"LOGIN_HTTP": "", "LOGIN_NAME": "$remote_user",
                    "NO_ACCOUNT": "forbidden", "AUTH_TYPE": "Basic", "LOGIN": ""}
        fields = {"V": prefix, "RATE": config.login.rate, "BURST": config.login.rate - 1,
                  "PREFIX": self.api_prefix,
                  "HTPASSWD": config.htpasswd,
                  "SESSION_SCRIPT": os.path.join(scripts, "session.js"),
                  "LOGIN_SCRIPT": os.path.join(scripts, "login.js")}
        return {
            "LOGIN_HTTP": self.rendered(fields, "nginx-fastcgi", "login-http.conf.in"),
            "LOGIN_NAME": f"${prefix}session",
            "NO_ACCOUNT": "unauthorized", "AUTH_TYPE": f"${prefix}auth_type",
            "LOGIN": self.rendered(fields, "nginx-fastcgi", "login-server.conf.in"),
        }

    def login_scripts(self, config, state, port, prefix, directory):
        """{path: text} of session.js and login.js, to be put in DIRECTORY (paths as nginx
        opens them), for the state directory STATE (login.State, by the paths nginx's
        workers open) and PORT."""
        settings = config.login
        session = os.path.join(directory, "session.js")
        return {
            session: self.rendered({
                "SESSIONS": state.sessions, "TOKENS": state.tokens,
                "PASSWORDS": config.htpasswd,
                "ACCOUNTS": json.dumps([a.name for a in config.accounts]),
                "COOKIE": login.cookie_name(config, port),
                "IDLE_MS": settings.idle * 1000, "MAX_MS": settings.max * 1000,
                "CHECK_MS": login.CHECK_MS,
            }, "nginx-fastcgi", "session.js.in"),
            os.path.join(directory, "login.js"): self.rendered({
                "SESSION_SCRIPT": session, "FAILURES": state.failures,
                "SECURE": "true" if config.tls else "false",
                "FAILURES_LIMIT": settings.failures, "LOCKOUT_MS": settings.lockout * 1000,
                "RATE_WAIT": -(-60 // settings.rate), "CHECK": f"@{prefix}login_check",
            }, "nginx-fastcgi", "login.js.in"),
        }

    def backend_argv(self):
        """What runs behind an account's socket."""
        return None  # the program itself

    def backend_description(self, program):
        return f"{program.name} (FastCGI)"

    # ---- install mode --------------------------------------------------------------------------

    def install(self, config, target, options):
        """Writes, below --root: the site (/etc/nginx/sites-available/SITE.conf, enabled by
        its link in sites-enabled), the document root of its API locations (empty), and the
        processes behind the sockets /run/kivcgijson/SITE/PROGRAM/ACCOUNT.sock: systemd
        units SITE-PROGRAM@.socket and .service with an instance per account enabled in
        sockets.target.wants, or (--init busybox) the init script /etc/init.d/SITE. Each
        file is checked before anything is written."""
        site = target.site
        for needed in ("/etc/nginx/sites-available", "/etc/nginx/sites-enabled"):
            if not os.path.isdir(target.path(needed)):
                raise Refused(f"--root {target.root}: it has no {needed} (nginx as Debian "
                              "packages it: install nginx there first)")
        if options.idle_stop is not None and options.init != "systemd":
            raise Refused("--idle-stop needs --init systemd: the init script starts every "
                          "account's process at its start")
        if options.auth == "pam" and not _loads_module(target, PAM_MODULE):
            raise Refused(f"--root {target.root}: its nginx does not load the PAM module "
                          "(/etc/nginx/modules-enabled: install libnginx-mod-http-auth-pam "
                          "there)")
        sockets = f"/run/kivcgijson/{site}"
        empty = f"/etc/kivcgijson/{site}/empty"
        listen = config.listen_address(config.port)
        for other in _default_servers(target, listen, f"{site}.conf"):
            raise Refused(f"{other} is the default server of {listen} too (Debian's default "
                          f"site is): nginx would refuse both; remove that link, or choose "
                          "another --listen or --port")
        prefix = f"{site}_"
        site_path = f"/etc/nginx/sites-available/{site}.conf"
        scripts = f"/etc/kivcgijson/{site}" if config.login else None
        state = login.State(login.installed_state(site))
        if config.login and not _loads_module(target, JS_MODULE):
            raise Refused(f"--sessions: the nginx of --root {target.root} does not load njs "
                          "(/etc/nginx/modules-enabled: install libnginx-mod-http-js there)")
        files = [(site_path, self._render_site(
            self.site_fields(config, listen, sockets, empty, prefix, scripts=scripts)), 0o644)]
        if config.login:
            files += [(path, text, 0o644) for path, text in self.login_scripts(
                config, state, config.port, prefix, scripts).items()]
        # nginx -t binds the listening sockets (a port in use is taken as fine, an address
        # this machine lacks is not): a staging root's address is tried as 127.0.0.1.
        check_listen = listen if config.root == "/" else f"127.0.0.1:{config.port}"
        self._check_site(config, lambda directory: self.site_fields(
            config, check_listen, sockets, empty, prefix, local=config.local,
            scripts=directory), lambda directory: self.login_scripts(
                config, state, config.port, prefix, directory))
        links = [(site_path, f"/etc/nginx/sites-enabled/{site}.conf")]
        backend = self._installed_backend(target)
        if options.init == "systemd":
            units, instances = self._units(config, site, sockets, backend)
            said = verify_units(target, units, instances)
            if said is not None:
                raise Refused(f"systemd-analyze verify refused the rendered units:\n{said}")
            for name, text in units.items():
                files.append((f"/etc/systemd/system/{name}", text, 0o644))
                # The account's socket is enabled; a program's own socket (--idle-stop)
                # starts with the program.
                if name.endswith(".socket") and ".program@" not in name:
                    links += [(f"/etc/systemd/system/{name}",
                               "/etc/systemd/system/sockets.target.wants/"
                               f"{name.replace('@.', f'@{account.name}.')}")
                              for account in config.accounts]
        else:
            script = self._init_script(config, target, site, sockets, empty, backend)
            files.append((f"/etc/init.d/{site}", script, 0o755))
        target.mkdir(empty)
        if config.login:
            login.install_state(config, target)
        for path, text, mode in files:
            target.write(path, text, mode)
        for pointing_to, path in links:
            target.symlink(pointing_to, path)

    def _installed_backend(self, target):
        """What runs behind a socket on the target, by its target path (None: the program
        itself)."""
        return None

    def _render_site(self, fields):
        return render_template(self.template("nginx-fastcgi", "site.conf.in"), fields)

    def _check_site(self, config, fields_for, scripts_for):
        """`nginx -t` of the site in a wrapper configuration in a temporary directory, the
        run mode's nginx.conf. FIELDS_FOR(directory) gives the site's fields with its
        scripts in DIRECTORY, SCRIPTS_FOR(directory) the scripts (with --sessions: written
        beside the site)."""
        scratch = tempfile.mkdtemp(prefix="kivcgi-nginx-check.")
        try:
            for name in ("conf", "log", "tmp"):
                os.mkdir(os.path.join(scratch, name))
            directory = os.path.join(scratch, "conf")
            if config.login:
                for path, text in scripts_for(directory).items():
                    write_file(path, text)
            write_file(os.path.join(scratch, "conf", "site.conf"),
                       self._render_site(fields_for(directory)))
            user = config.service_user
            try:  # the wrapper's worker user must exist here too
                pwd.getpwnam(user.name)
                names = {"SERVICE_USER": user.name, "SERVICE_GROUP": user.group}
            except KeyError:
                names = {"SERVICE_USER": "root", "SERVICE_GROUP": "root"}
            render_file(self.template("nginx-fastcgi", "nginx.conf.in"),
                        os.path.join(scratch, "conf", "nginx.conf"),
                        dict(names, RUN_DIR=scratch, MODULES=self.modules(config)))
            said = run_check([self.nginx, "-t", "-q", "-p", scratch, "-c",
                              os.path.join(scratch, "conf", "nginx.conf"),
                              "-e", os.path.join(scratch, "log", "error.log")])
        finally:
            shutil.rmtree(scratch)
        if said:
            raise Refused(f"nginx -t refused the rendered site:\n"
                          f"{said.replace(scratch + '/conf/site.conf', 'the site')}")

    def _units(self, config, site, sockets, backend):
        """{file name: text} of the socket and service of each program, and the names of
        instances to check them by (for systemd-analyze). With --idle-stop, the service
        behind the account's socket is systemd's proxy that ends when idle, and the program
        has a service and socket of its own (SITE-PROGRAM.program@), which stop with it."""
        units, instances = {}, []
        limits = config.limits
        idle = config.options.idle_stop
        templates = self.template("nginx-fastcgi", "systemd")
        for program in config.programs:
            unit = f"{site}-{program.name}"
            fields = {
                "SITE": site, "UNIT": unit, "PROGRAM_NAME": program.name,
                "DESCRIPTION": self.backend_description(program),
                "EXEC_START": " ".join(backend or [program.path]),
                "SOCKET_DIR": f"{sockets}/{program.name}",
                "WORKER_GROUP": config.service_user.group,
                "MEMORY_LIMIT": limits.memory, "CPU_LIMIT": limits.cpu,
                "PROCESS_LIMIT": limits.processes, "OPEN_FILES": limits.open_files,
                "ENVIRONMENT": unit_environment(config.process_env),
                "READ_WRITE_PATHS": [f"ReadWritePaths={config.state_dir}"]
                if config.state_dir else [],
                "SANDBOX": self._sandbox(), "WHEN_UNNEEDED": [],
            }
            # (file, template, fields that differ from those above)
            rendered = [(f"{unit}@.socket", "program@.socket.in", {}),
                        (f"{unit}@.service", "program@.service.in", {})]
            if idle is not None:
                inner = f"{unit}.program"
                inner_dir = f"{sockets}/.idle/{program.name}"
                fields.update({"PROGRAM_UNIT": inner, "IDLE_STOP": idle,
                               "SOCKET_PROXY": SOCKET_PROXY,
                               "PROGRAM_SOCKET": f"{inner_dir}/%i.sock"})
                rendered[1:] = [
                    (f"{unit}@.service", "idle-proxy@.service.in", {}),
                    (f"{inner}@.socket", "idle-program@.socket.in", {"SOCKET_DIR": inner_dir}),
                    (f"{inner}@.service", "program@.service.in",
                     {"UNIT": inner, "WHEN_UNNEEDED": ["StopWhenUnneeded=yes"]}),
                ]
            for name, template, changes in rendered:
                units[name] = render_template(os.path.join(templates, template),
                                              dict(fields, **changes))
                # One instance of each template: the others differ from it only in the
                # account's name (%i), which the account list has checked. (All of them:
                # 20 s for 1,000 accounts with --idle-stop.)
                instances.append(name.replace("@.", f"@{config.accounts[0].name}."))
        return units, instances

    def _sandbox(self):
        """The lines of systemd/sandbox.conf, without its comment."""
        with open(self.template("nginx-fastcgi", "systemd", "sandbox.conf")) as f:
            lines = f.read().splitlines()
        while lines and lines[0].startswith("#"):
            lines.pop(0)
        return lines

    def _init_script(self, config, target, site, sockets, empty, backend):
        """The text of /etc/init.d/SITE, checked by `sh -n`."""
        tools = {}
        for name in ("spawn-fcgi", "setsid"):
            tools[name] = target.tool(name)
            if tools[name] is None:
                raise Refused(f"--root {target.root}: it has no {name}, which the init "
                              "script runs")
        if not os.path.lexists(target.path("/bin/sh")):
            raise Refused(f"--root {target.root}: it has no /bin/sh")
        instances = []
        for program in config.programs:
            command = " ".join(backend or [program.path])
            instances += [f'    "$@" {program.name} {account.name} {command}'
                          for account in config.accounts]
        script = render_template(self.template("nginx-fastcgi", "busybox", "init.sh.in"), {
            "SITE": site, "SCRIPT": f"/etc/init.d/{site}", "SOCKETS": sockets,
            "WORKER_GROUP": config.service_user.group, "EMPTY": empty,
            "SPAWN_FCGI": tools["spawn-fcgi"],
            "PRLIMIT": " ".join(prlimit_argv(config.limits)[1:-1]),
            "ULIMITS": ["    " + line for line in shell_lines(config.limits)],
            "ENVIRONMENT": " ".join(shell_environment(config.process_env)),
            "INSTANCES": instances,
        })
        for shell in (["/bin/sh"], ["busybox", "sh"]):
            if shutil.which(shell[0]) is None:
                continue
            done = subprocess.run(shell + ["-n"], input=script, capture_output=True,
                                  text=True, env={"PATH": "/usr/bin:/bin"})
            if done.returncode != 0:
                raise Refused(f"{' '.join(shell)} -n refused the rendered init script:\n"
                              f"{(done.stderr + done.stdout).strip()}")
        return script

    # ---- run mode ----------------------------------------------------------------------------

    def prepare(self, config, run):
        service = config.service_user
        self.fastcgi_tools = fastcgi.prepare(config, run)
        run.directory("tmp", service.uid, service.gid, 0o700)
        self.login_state = login.prepare_run(config, run) if config.login else None
        self.backends_started = False

    def start(self, config, run, supervisor):
        if not self.backends_started:
            fastcgi.start(config, run, supervisor, self.fastcgi_tools, self.backend_argv())
            self.backends_started = True
        service = config.service_user
        if config.login:
            for path, text in self.login_scripts(config, self.login_state, run.port, "kv_",
                                                 run.path("conf")).items():
                write_file(path, text)
        fields = self.site_fields(config, f"127.0.0.1:{run.port}", run.path("sockets"),
                                  run.path("empty"), "kv_", scripts=run.path("conf"))
        render_file(self.template("nginx-fastcgi", "site.conf.in"), run.path("conf", "site.conf"),
                    fields)
        render_file(self.template("nginx-fastcgi", "nginx.conf.in"),
                    run.path("conf", "nginx.conf"),
                    {"SERVICE_USER": service.name, "SERVICE_GROUP": service.group,
                     "RUN_DIR": run.dir, "MODULES": self.modules(config)})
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
    defaults = dict(NginxFastcgi.defaults, **{"cpu-limit": "30"})
    backend = "fcgiwrap"

    def prepare(self, config, run):
        self.fcgiwrap = find("fcgiwrap")
        super().prepare(config, run)

    def backend_argv(self):
        return [self.fcgiwrap, "-f"]

    def backend_description(self, program):
        return f"{program.name} (CGI by fcgiwrap)"

    def _installed_backend(self, target):
        fcgiwrap = target.tool("fcgiwrap")
        if fcgiwrap is None:
            raise Refused(f"--root {target.root}: it has no fcgiwrap (package fcgiwrap), "
                          "which runs the CGI program for every request")
        return [fcgiwrap, "-f"]


def _loads_module(target, module):
    """Whether the nginx of the target loads the module MODULE (a file of
    /etc/nginx/modules-enabled names it, as Debian's module packages enable theirs)."""
    enabled = target.path("/etc/nginx/modules-enabled")
    name = os.path.basename(module)
    if not os.path.isdir(enabled):
        return False
    for entry in sorted(os.listdir(enabled)):
        try:
            with open(os.path.join(enabled, entry), errors="replace") as f:
                if any(line.split("#", 1)[0].split()[:1] == ["load_module"] and name in line
                       for line in f):
                    return True
        except OSError:
            continue
    return False


def _listen_key(text):
    """The ADDRESS:PORT of a listen directive's first word, as nginx pairs them."""
    if text.isdigit():
        return f"0.0.0.0:{text}"
    if text.startswith("*:"):
        return f"0.0.0.0:{text[2:]}"
    if text.startswith("[") and text.endswith("]") or ":" not in text:
        return f"{text}:80"
    return text


def _default_servers(target, listen, own):
    """The enabled sites of the target other than OWN whose server is the default of
    LISTEN (ADDRESS:PORT) as well, which nginx refuses."""
    enabled = target.path("/etc/nginx/sites-enabled")
    found = []
    for name in sorted(os.listdir(enabled)):
        path = os.path.join(enabled, name)
        if name == own or not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                words = line.split("#", 1)[0].replace(";", " ").split()
                if len(words) >= 2 and words[0] == "listen" \
                        and _listen_key(words[1]) == listen \
                        and ("default_server" in words or "default" in words):
                    found.append(f"/etc/nginx/sites-enabled/{name}")
                    break
    return found

