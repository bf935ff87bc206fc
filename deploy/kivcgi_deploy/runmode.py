"""Run mode: a deployment in the foreground on 127.0.0.1, for trying and for the tests.

The run directory holds everything: the rendered configuration (conf/), logs (log/),
sockets, temporary files, and server.env once the server listens (PORT=, PID= of the start
script, URL=, SERVER_PID=, API_PATH=). Nothing outside it is configured. The deployment
runs until SIGTERM, SIGINT or SIGHUP, or with --once for one request.

A start script that runs the deployment in the background (examples/lighttpd/server)
sends its output to START_LOG in the run directory: the one entry that a new run
directory may already hold, and that emptying it keeps.

Started by root, the run directory and what the core makes in it belong to root; started
by an ordinary user (the example serves as whoever starts it), to that user."""

import base64
import http.client
import os
import shutil
import ssl

from .errors import Failed, Refused
from .options import plain_path
from .ports import free_port, listening, listens_on, port_free
from .supervisor import Supervisor
from .tools import SERVER_ENV, tail

MARK = ".kivcgi-deploy"
START_LOG = "deploy.log"
ONCE_BODY = b'{"apiVersion": "1.0", "method": "getSupportedVersions"}'


class Run:
    """The run directory of a deployment and what is known once it runs."""

    def __init__(self, path):
        self.dir = path
        self.port = None
        self.server = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def directory(self, name, uid=0, gid=0, mode=0o755):
        """The directory NAME of the run directory, made with MODE and, when root starts
        the deployment, owned by UID and GID."""
        path = self.path(name)
        os.makedirs(path, exist_ok=True)
        _own(path, uid, gid)
        os.chmod(path, mode)
        return path


def _own(path, uid=0, gid=0):
    if os.geteuid() == 0:
        os.chown(path, uid, gid)


def prepare_run_dir(path, config):
    """The run directory, made (or emptied, when an earlier run made it and nothing runs
    from it) and owned by root (by the starter, when that is not root); it and the
    directories above it must not be changeable by a served account or the server's user,
    which could swap its configuration."""
    path = plain_path(path, "--run-dir")
    if len(path) > 80:
        raise Refused(f"--run-dir {path}: at most 80 characters (unix sockets live in it)")
    os.makedirs(path, exist_ok=True)
    path = os.path.realpath(path)
    entries = [e for e in os.listdir(path) if e != START_LOG]
    if entries:
        if MARK not in entries:
            raise Refused(f"--run-dir {path} is not empty, and no earlier run made it")
        pid = _running_from(path)
        if pid:
            raise Refused(f"--run-dir {path}: a deployment runs from it (PID {pid})")
        for entry in entries:
            target = os.path.join(path, entry)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            else:
                os.unlink(target)
    _own(path)
    os.chmod(path, 0o755)
    config.guard(path, "--run-dir")
    with open(os.path.join(path, MARK), "w") as f:
        f.write("made by kivcgi-deploy: emptied by its next run\n")
    run = Run(path)
    run.directory("conf")
    run.directory("log")
    return run


def _running_from(path):
    env = os.path.join(path, "server.env")
    try:
        with open(env) as f:
            values = dict(line.strip().split("=", 1) for line in f if "=" in line)
        pid = int(values.get("PID", "0"))
    except (OSError, ValueError):
        return 0
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return pid if b"kivcgi-deploy" in f.read() else 0
    except OSError:
        return 0


def start_on_a_port(profile, config, run, supervisor, tries=10):
    """Starts the profile's server on --port, or on a free port: another program may take
    a free port first, and then another is tried."""
    if config.port and not port_free(config.port):
        raise Failed(f"127.0.0.1:{config.port} is in use: another program listens on it")
    for _ in range(1 if config.port else tries):
        run.port = config.port or free_port()
        server = profile.start(config, run, supervisor)
        if server is not None:
            return server
        if config.port:
            break
    raise Failed(f"{profile.server_title} did not start on 127.0.0.1:{run.port}"
                 + ("" if config.port else f" after {tries} tries"))


def wait_listening(supervisor, child, port, seconds=20):
    """True once a process of the deployment listens on PORT (never another program that
    took the port), False when CHILD ended first (or the time ran out)."""
    for _ in range(int(seconds * 10)):
        if not supervisor.alive(child):
            return False
        if listening(port) and listens_on(supervisor.processes(), port):
            return True
        supervisor.sleep(0.1)
    return False


def start_server(config, run, supervisor, label, argv, logs=(), cwd="/", seconds=20):
    """Starts the server ARGV (with the fixed environment of servers; its output to
    log/server.out) and returns its Child once it listens on run.port. None when the port
    was taken by another program first and no --port was given (the core tries another);
    otherwise a server that does not come up fails, with the end of its LOGS."""
    output = run.path("log", "server.out")
    server = supervisor.spawn(label, argv, output, env=dict(SERVER_ENV), cwd=cwd)
    if wait_listening(supervisor, server, run.port, seconds):
        return server
    if supervisor.alive(server):
        supervisor.stop_child(server)
    text = "\n".join(t for t in (tail(p) for p in (output,) + tuple(logs)) if t)
    if "Address already in use" in text and not config.port:
        return None
    raise Failed(f"{label} did not start: {text}")


def write_server_env(config, run, supervisor, profile):
    url = f"{profile.scheme if config.tls is None else 'https'}://127.0.0.1:{run.port}"
    run.url = url
    api = f"{profile.api_prefix}/{config.programs[0].name}"
    text = (f"PORT={run.port}\nPID={supervisor.script_pid}\nURL={url}\n"
            f"SERVER_PID={supervisor.host_pid(run.server)}\nAPI_PATH={api}\n")
    for key, value in profile.server_env(config, run).items():
        text += f"{key}={value}\n"
    temporary = run.path("server.env.tmp")
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, run.path("server.env"))
    print(url, flush=True)


def once(config, run, profile):
    """One getSupportedVersions request with the login of $ONCE_AUTH (name:password, from
    the environment, never a command line); prints the reply. Right is the version list,
    or without ONCE_AUTH a 401 with the server's challenge (Basic; with --sessions,
    Bearer). With --sessions the login is made at the login endpoint first, and the
    request presents its session cookie."""
    login = os.environ.get("ONCE_AUTH")
    host = config.host_names(run.port)[0]

    def connect():
        if config.tls is None:
            return http.client.HTTPConnection("127.0.0.1", run.port, timeout=30)
        context = ssl.create_default_context(cafile=config.tls[0])
        context.check_hostname = False
        return http.client.HTTPSConnection("127.0.0.1", run.port, timeout=30,
                                           context=context)

    def post(path, body, headers):
        connection = connect()
        try:
            connection.request("POST", path, body, dict(headers, Host=host,
                                                         **{"Content-Type": "application/json"}))
            response = connection.getresponse()
            return response, response.read()
        finally:
            connection.close()

    def show(response, body):
        print(f"HTTP/1.1 {response.status} {response.reason}")
        for key, value in response.getheaders():
            print(f"{key}: {value}")
        print()
        print(body.decode(errors="replace"), flush=True)

    headers = {}
    try:
        if login:
            basic = "Basic " + base64.b64encode(login.encode()).decode()
            if config.login:
                response, body = post(f"{profile.api_prefix}/login", b"{}",
                                      {"Authorization": basic})
                if response.status != 200:
                    show(response, body)
                    return False
                headers["Cookie"] = (response.getheader("Set-Cookie") or "").split(";")[0]
            else:
                headers["Authorization"] = basic
        response, body = post(f"{profile.api_prefix}/{config.programs[0].name}", ONCE_BODY,
                              headers)
    except (OSError, http.client.HTTPException) as error:
        print(f"no reply: {error}", flush=True)
        return False
    show(response, body)
    if login or not profile.serves_accounts:
        return response.status == 200 and \
            b'"method": "getSupportedVersions", "data": {"apiVersions"' in body
    challenge = response.getheader("WWW-Authenticate") or ""
    return response.status == 401 and \
        challenge.lower().startswith("bearer" if config.login else "basic")


def run(profile, config, run_dir):
    """The whole run mode; returns the exit status."""
    profile.check(config)
    run = prepare_run_dir(run_dir, config)
    config.run_dir = run.dir
    config.bring_within_reach(run)
    profile.prepare(config, run)
    supervisor = Supervisor(config.say).enter()
    try:
        run.server = start_on_a_port(profile, config, run, supervisor)
        write_server_env(config, run, supervisor, profile)
        if config.once:
            right = once(config, run, profile)
            supervisor.stop()
            if not right:
                config.say("the reply is not the right one")
            return 0 if right else 1
        return supervisor.serve(run.server)
    except (Failed, Refused) as error:
        config.say(str(error))
        supervisor.stop()
        return error.status
    except BaseException:
        supervisor.stop()
        raise
    finally:
        try:
            os.unlink(run.path("server.env"))
        except FileNotFoundError:
            pass
