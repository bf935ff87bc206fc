#!/usr/bin/python3
"""Section 7 of bench/run: the example's web forms against an in-process peer.

  peer.py --out DIR --build BUILD --bin PEER_BIN [--seconds S] [--rounds R]
          [--connections 1,4,16] [--forms NAME,...] [--procs N] [--group-last FILE]
  peer.py --out DIR --build BUILD --bin PEER_BIN --profile OPTIONS [--group-last FILE]

Every form answers the same getDeviceInfo POST under wrk (--latency); the forms take turns,
connection count by connection count, in every round (the order rotates from round to
round), so that a change of the machine's load falls on all of them alike. Per run it
records requests per second, p50 and p99 latency and the CPU time per request of every
process of the form: the web server with all its workers, the FastCGI processes, and for
CGI the processes the server started and reaped (cutime and cstime of the server). wrk's
own time is not counted.

The forms (all on 127.0.0.1, free ports, stopped by PID):
  peer          bench/peer/peer-server: libjson-rpc-cpp's HttpServer, in process
  floor         nginx answering the library's reply bytes itself (return 200)
  nginx-fcgi    examples/fastcgi/nginx.conf.in as shipped, with the FastCGI processes
                started by spawn-fcgi as it says
  lighttpd-fcgi examples/lighttpd/server --fastcgi (mod_fastcgi)
  cgi           examples/lighttpd/server (mod_cgi, a process per request)
  nginx-fcgi-before  for comparison: the example's earlier settings, one nginx worker and
                four FastCGI processes
  nginx-fcgi-keep  for comparison: one nginx worker with kept connections (upstream
                keepalive, fastcgi_keep_conn on, max_conns=1) to one process per socket
  nginx-fcgi@last, lighttpd-fcgi@last  nginx-fcgi and lighttpd-fcgi whose processes see
                the --group-last file as /etc/group (in a mount namespace of their own):
                the same groups, the role groups at the end of the file
  nginx:OPTIONS  a variant, OPTIONS as keep=0|1;procs=N;workers=N|auto;log=0|1

Output: OUT/peer.tsv, one line per run: form, connections, round, requests/s, p50 us,
p99 us, CPU us per request. Fails when a form answers wrongly or a run has errors.

--profile instead profiles one FastCGI request: nginx (one worker) and one FastCGI process
(OPTIONS as for nginx:OPTIONS, "1" for none; last=1 gives the process the --group-last
file), wrk with one connection, perf record on both; OUT/profile.tsv (profile-last.tsv)
holds the rows of PROFILE_ROWS as shares of all samples and as microseconds of the CPU
time per request, and OUT/perf.data (perf-last.data) the samples.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from kivtest.catalogue import envelope, framed
from kivtest.example import DEVICE_INFO_2
from kivtest.procs import free_port, stop_pids, wait_for_port

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BODY = '{"apiVersion": "2.0", "method": "getDeviceInfo"}'
PEER_BODY = '{"jsonrpc": "2.0", "id": 1, "method": "getDeviceInfo", "params": {}}'
REPLY = framed(envelope("2.0", "getDeviceInfo", "data", DEVICE_INFO_2)).decode()
TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")


def die(message):
    sys.exit(f"bench: peer: {message}")


def wait_listening(port, pids):
    try:
        wait_for_port(port, pids)
    except RuntimeError as error:
        die(str(error))


def proc_table():
    """{pid: (ppid, utime+stime+cutime+cstime in ticks)} of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # after the command: state ppid ... utime(12) stime(13) cutime(14) cstime(15)
        table[int(name)] = (int(fields[1]), sum(int(v) for v in fields[11:15]))
    return table


def tree_ticks(roots):
    """CPU ticks of the processes `roots` and all their descendants."""
    table = proc_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    seen, todo, total = set(), list(roots), 0
    while todo:
        pid = todo.pop()
        if pid in seen or pid not in table:
            continue
        seen.add(pid)
        total += table[pid][1]
        todo += children.get(pid, [])
    return total


def read_pid(path, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(path) as f:
                pids = [int(v) for v in f.read().split()]
            if pids:
                return pids
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    die(f"no pid in {path}")


def as_nobody():
    if os.getuid() != 0:
        return []
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


class Form:
    """A running server: URL, the body to post, the PIDs whose CPU counts."""

    def __init__(self, name, url, body, roots, stop_pids, expected=REPLY):
        self.name, self.url, self.body, self.roots = name, url, body, roots
        self.stop_pids, self.expected = stop_pids, expected


def render_nginx(template, fields):
    with open(template) as f:
        text = f.read()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", value)
    return text


def nginx_dirs(run):
    for sub in ("sockets", "log", "tmp", "state"):
        os.makedirs(os.path.join(run, sub), exist_ok=True)
    if os.getuid() == 0:
        shutil.chown(run, "nobody")
        for sub in ("sockets", "tmp", "state"):
            shutil.chown(os.path.join(run, sub), "nobody")


def start_nginx(run, conf):
    with open(os.path.join(run, "nginx.conf"), "w") as f:
        f.write(conf)
    subprocess.run(["nginx", "-p", run, "-c", os.path.join(run, "nginx.conf"), "-e",
                    os.path.join(run, "log/error.log")], check=True)
    return read_pid(os.path.join(run, "nginx.pid"))[0]


def user_line():
    return "user nobody nogroup;" if os.getuid() == 0 else ""


def in_group_file(group_file):
    """A command prefix that runs a command with GROUP_FILE over /etc/group (a private mount
    namespace of its own), or nothing."""
    if not group_file:
        return []
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/group && exec "$@"', group_file]


def spawn_fcgi(run, program, socket_path, children, env, group_file=None):
    """spawn-fcgi as the example's nginx.conf.in says: CHILDREN processes on one socket."""
    pidfile = socket_path + ".pid"
    command = ["spawn-fcgi", "-s", socket_path, "-M", "0660", "-F", str(children), "-P", pidfile]
    if os.getuid() == 0:
        command += ["-u", "nobody", "-g", "nogroup", "-U", "nobody", "-G", "nogroup"]
    subprocess.run(in_group_file(group_file) + command + ["--", "/usr/bin/env"] + env +
                   [program], check=True, stdout=subprocess.DEVNULL)
    pids = read_pid(pidfile)
    end = time.monotonic() + 5
    while len(pids) < children and time.monotonic() < end:
        time.sleep(0.05)
        pids = read_pid(pidfile)
    return pids


def start_peer(args, run):
    port = free_port()
    env = dict(os.environ, LD_PRELOAD=os.path.join(args.bin, "bind_loopback.so"))
    proc = subprocess.Popen(as_nobody() + [os.path.join(args.bin, "peer-server"), str(port)],
                            env=env)
    wait_listening(port, [proc.pid])
    # The preload must have worked: nothing listens on the port beyond the loopback.
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port and \
                    local.split(":")[0] != "0100007F":
                stop_pids([proc.pid])
                die("the peer listens beyond 127.0.0.1")
    return Form("peer", f"http://127.0.0.1:{port}/", PEER_BODY, [proc.pid], [proc.pid],
                expected=None)


def start_floor(args, run):
    port = free_port()
    nginx_dirs(run)
    reply = REPLY.replace("\\", "\\\\").replace("'", "\\'")
    conf = f"""{user_line()}
worker_processes {args.workers};
pid {run}/nginx.pid;
error_log {run}/log/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log {run}/log/access.log;
    client_body_temp_path {run}/tmp/body;
    server {{
        listen 127.0.0.1:{port};
        location = /api/device {{
            default_type application/json;
            return 200 '{reply}';
        }}
    }}
}}
"""
    pid = start_nginx(run, conf)
    wait_listening(port, [pid])
    return Form("floor", f"http://127.0.0.1:{port}/api/device", BODY, [pid], [pid])


def nginx_fcgi_conf(run, port, sockets, workers, keep, log):
    """nginx in front of SOCKETS: a new FastCGI connection per request, or (KEEP) kept
    connections to one process per socket."""
    if keep:
        servers = "".join(f"        server unix:{s} max_conns=1;\n" for s in sockets)
        upstream = f"upstream device {{\n        zone device 64k;\n{servers}" \
            f"        keepalive {len(sockets)};\n    }}"
        pass_line = "fastcgi_pass device;\n            fastcgi_keep_conn on;"
    else:
        upstream = ""
        pass_line = f"fastcgi_pass unix:{sockets[0]};"
    access = f"access_log {run}/log/access.log;" if log else "access_log off;"
    return f"""{user_line()}
worker_processes {workers};
pid {run}/nginx.pid;
error_log {run}/log/error.log;
events {{ worker_connections 1024; }}
http {{
    {access}
    client_body_temp_path {run}/tmp/body;
    fastcgi_temp_path {run}/tmp/fastcgi;
    {upstream}
    server {{
        listen 127.0.0.1:{port};
        location = /api/device {{
            {pass_line}
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param DEVICE_SETTINGS_FILE {run}/state/settings.json;
        }}
    }}
}}
"""


def start_nginx_fcgi(args, run, name, options, group_file=None):
    """options: shipped (the example's nginx.conf.in), or keep, procs, workers, log. The
    FastCGI processes see GROUP_FILE as /etc/group when it is given."""
    port = free_port()
    nginx_dirs(run)
    env = [f"LD_LIBRARY_PATH={os.environ['LD_LIBRARY_PATH']}"] \
        if os.environ.get("LD_LIBRARY_PATH") else []
    program = os.path.join(args.build, "examples/device-settings.fcgi")
    procs = int(options.get("procs", args.procs))
    fcgi = []
    if options.get("shipped"):
        conf = render_nginx(os.path.join(ROOT, "examples/fastcgi/nginx.conf.in"),
                            {"RUN_DIR": run, "PORT": str(port), "USER": user_line()})
        fcgi += spawn_fcgi(run, program, os.path.join(run, "sockets/device.sock"), procs, env,
                           group_file)
    else:
        keep = options.get("keep", "0") == "1"
        if keep:
            sockets = [os.path.join(run, f"sockets/device-{k}.sock") for k in range(procs)]
            for s in sockets:
                fcgi += spawn_fcgi(run, program, s, 1, env, group_file)
        else:
            sockets = [os.path.join(run, "sockets/device.sock")]
            fcgi += spawn_fcgi(run, program, sockets[0], procs, env, group_file)
        conf = nginx_fcgi_conf(run, port, sockets, options.get("workers", "1"), keep,
                               options.get("log", "1") == "1")
    pid = start_nginx(run, conf)
    wait_listening(port, [pid])
    return Form(name, f"http://127.0.0.1:{port}/api/device", BODY, [pid] + fcgi, [pid] + fcgi)


def start_lighttpd(args, run, name, fastcgi, group_file=None):
    server = os.path.join(ROOT, "examples/lighttpd/server")
    program = "examples/device-settings.fcgi" if fastcgi else "examples/device-settings.cgi"
    command = in_group_file(group_file) + [server, "start", run,
                                           f"device={os.path.join(args.build, program)}"]
    if fastcgi:
        command += ["--fastcgi", "--procs", str(args.lighttpd_procs)]
    if os.environ.get("LD_LIBRARY_PATH"):
        command += ["--env", f"LD_LIBRARY_PATH={os.environ['LD_LIBRARY_PATH']}"]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        die(f"{name} did not start: {result.stderr}")
    out = result.stdout
    env = dict(re.findall(r"^(\w+)=(.*)$", out, re.M))
    pid = int(env["PID"])
    return Form(name, env["URL"] + "/api/device", BODY, [pid], [], expected=REPLY)


def check_reply(form):
    reply = subprocess.run(["curl", "--noproxy", "*", "-sS", "-H",
                            "Content-Type: application/json", "--data-binary", form.body,
                            form.url], check=True, capture_output=True).stdout.decode()
    if form.expected is not None and reply != form.expected:
        die(f"{form.name} answered {reply!r}")
    if form.expected is None and '"serialNumber":"KV200-0042-7781"' not in reply.replace(" ", ""):
        die(f"{form.name} answered {reply!r}")


def latency_us(text, label):
    m = re.search(rf"^\s+{label}%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]


def run_wrk(form, connections, seconds, lua):
    threads = min(connections, 4)
    before = tree_ticks(form.roots)
    out = subprocess.run(["wrk", "--latency", "-t", str(threads), "-c", str(connections), "-d",
                          f"{seconds}s", "-s", lua, form.url], check=True,
                         capture_output=True, text=True,
                         env=dict(os.environ, KIVCGI_PEER_BODY=form.body)).stdout
    after = tree_ticks(form.roots)
    if re.search(r"Non-2xx|Socket errors", out):
        die(f"{form.name}, {connections} connections: errors\n{out}")
    m = re.search(r"^\s*(\d+) requests in ([0-9.]+)(s|ms|m)", out, re.M)
    requests = int(m.group(1))
    rps = float(re.search(r"^Requests/sec:\s+([0-9.]+)", out, re.M).group(1))
    cpu = (after - before) * TICK_US / requests if requests else float("nan")
    return rps, latency_us(out, "50"), latency_us(out, "99"), cpu


FORMS = {
    "peer": start_peer,
    "floor": start_floor,
    "nginx-fcgi": lambda a, r: start_nginx_fcgi(a, r, "nginx-fcgi", {"shipped": 1}),
    "nginx-fcgi-before": lambda a, r: start_nginx_fcgi(a, r, "nginx-fcgi-before",
                                                       {"procs": "4", "workers": "1"}),
    "nginx-fcgi-keep": lambda a, r: start_nginx_fcgi(a, r, "nginx-fcgi-keep",
                                                     {"keep": "1", "workers": "1"}),
    "lighttpd-fcgi": lambda a, r: start_lighttpd(a, r, "lighttpd-fcgi", True),
    "nginx-fcgi@last": lambda a, r: start_nginx_fcgi(a, r, "nginx-fcgi@last", {"shipped": 1},
                                                     a.group_last),
    "lighttpd-fcgi@last": lambda a, r: start_lighttpd(a, r, "lighttpd-fcgi@last", True,
                                                      a.group_last),
    "cgi": lambda a, r: start_lighttpd(a, r, "cgi", False),
}


# Where the time of one FastCGI request goes: symbols whose samples, callees included
# (perf report --children), make each row. The first row that a sample's symbol matches in
# a process counts it; rows in the same process may nest (the library holds the lookups).
PROFILE_ROWS = [
    ("nginx", "web server (nginx worker, all of it)", None),
    ("nginx", "  of it: connect to and close the FastCGI socket",
     ["ngx_event_connect_peer", "ngx_close_connection"]),
    ("fcgi", "FastCGI process, all of it", None),
    ("fcgi", "  connection set-up: accept, shutdown and close",
     ["__x64_sys_accept", "__x64_sys_accept4", "__x64_sys_shutdown", "__x64_sys_close"]),
    ("fcgi", "  FastCGI protocol layer: FCGX_Accept_r and FCGX_Finish_r (set-up included)",
     ["FCGX_Accept_r", "FCGX_Finish_r"]),
    ("fcgi", "  the library: kivcgi_handle_request", ["kivcgi_handle_request"]),
    ("fcgi", "    of it: user and group lookups (getpwuid, getgrnam)", ["getpwuid", "getgrnam"]),
    ("fcgi", "    of it: the handler (get_device_info_v2)", ["get_device_info_v2"]),
    ("fcgi", "    of it: the write (cgi_io_write)", ["cgi_io_write"]),
]


def profile(args, lua):
    """perf on the nginx worker and the one FastCGI process at 1 connection."""
    run = os.path.join(args.out, "profile-run")
    os.makedirs(run)
    os.chmod(run, 0o755)
    options = dict(o.split("=") for o in args.profile.split(";")) if args.profile != "1" else {}
    options["procs"] = "1"
    group_file = args.group_last if options.pop("last", "0") == "1" else None
    form = start_nginx_fcgi(args, run, "profile", options, group_file)
    try:
        check_reply(form)
        worker = [pid for pid, (ppid, _) in proc_table().items() if ppid == form.roots[0]]
        backend = form.roots[1]
        data = os.path.join(args.out, "perf.data" if not group_file else "perf-last.data")
        wrk = subprocess.Popen(["wrk", "-t1", "-c1", "-d8s", "-s", lua, form.url],
                               env=dict(os.environ, KIVCGI_PEER_BODY=form.body),
                               stdout=subprocess.PIPE, text=True)
        log = os.path.join(run, "log/access.log")

        def snapshot():
            with open(log, "rb") as f:
                return tree_ticks(form.roots), f.read().count(b"\n")
        time.sleep(1)
        ticks, lines = snapshot()
        time.sleep(2)
        ticks2, lines2 = snapshot()
        cpu = (ticks2 - ticks) * TICK_US / max(1, lines2 - lines)
        subprocess.run(["perf", "record", "-q", "-F", "4999", "--call-graph", "dwarf,16384",
                        "-o", data, "-p", ",".join(str(p) for p in worker + [backend]),
                        "--", "sleep", "3"], check=True, stderr=subprocess.DEVNULL)
        wrk.communicate()
    finally:
        stop_pids(form.stop_pids)
    report = subprocess.run(["perf", "report", "-i", data, "--children", "--stdio", "-g",
                             "none", "--sort", "pid,sym", "--percent-limit", "0"],
                            capture_output=True, text=True).stdout
    # "  children%  self%  pid:command  [k] symbol"
    totals, rows = {}, {}
    for line in report.splitlines():
        m = re.match(r"\s*([0-9.]+)%\s+([0-9.]+)%\s+(\d+):(\S+)\s+\[.\]\s+(\S+)", line)
        if not m:
            continue
        children, self_, pid, sym = float(m.group(1)), float(m.group(2)), int(m.group(3)), \
            m.group(5)
        kind = "nginx" if pid in worker else "fcgi"
        totals[kind] = totals.get(kind, 0) + self_
        rows[(kind, sym)] = max(rows.get((kind, sym), 0), children)
    tag = "-last" if group_file else ""
    # Shares of all samples of both processes, and the same in microseconds of the CPU time
    # per request measured (without perf) just before.
    total = sum(totals.values()) or 1
    with open(os.path.join(args.out, f"profile{tag}.tsv"), "w") as out:
        out.write(f"CPU per request, both processes\t100.0\t{cpu:.1f}\n")
        for kind, label, symbols in PROFILE_ROWS:
            share = totals.get(kind, 0) if symbols is None else \
                sum(rows.get((kind, sym), 0) for sym in symbols)
            share = 100 * share / total
            out.write(f"{label}\t{share:.1f}\t{share * cpu / 100:.1f}\n")
            print(f"{share:6.1f} % {share * cpu / 100:7.1f} us  {label}", file=sys.stderr)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--seconds", type=int, default=3)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", default="1,4,16")
    p.add_argument("--forms", default="peer,floor,nginx-fcgi,nginx-fcgi-before,nginx-fcgi-keep,"
                   "lighttpd-fcgi,nginx-fcgi@last,lighttpd-fcgi@last,cgi")
    p.add_argument("--group-last", help="the group file of the @last forms (role groups last)")
    p.add_argument("--procs", type=int, default=0,
                   help="FastCGI processes (default: the largest connection count)")
    p.add_argument("--lighttpd-procs", type=int, default=4,
                   help="mod_fastcgi processes (examples/lighttpd/server --procs)")
    p.add_argument("--profile", help="profile one FastCGI request instead (nginx options)")
    p.add_argument("--workers", default="auto", help="nginx workers of the floor")
    args = p.parse_args()
    args.build, args.bin = os.path.abspath(args.build), os.path.abspath(args.bin)
    connections = [int(c) for c in args.connections.split(",")]
    args.connections_max = max(connections)
    args.procs = args.procs or args.connections_max
    names = args.forms.split(",")
    for name in names:
        if name.startswith("nginx:"):
            options = dict(o.split("=") for o in name[6:].split(";"))
            FORMS[name] = lambda a, r, n=name, o=options: start_nginx_fcgi(a, r, n, o)
        if name not in FORMS:
            die(f"unknown form {name}")
        if name.endswith("@last") and not args.group_last:
            die(f"{name} needs --group-last")
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kivcgi-peer.", dir=args.out)
    os.chmod(work, 0o755)
    lua = os.path.join(work, "post.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = os.getenv("KIVCGI_PEER_BODY")\n'
                'wrk.headers["Content-Type"] = "application/json"\n')
    if args.profile:
        try:
            profile(args, lua)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    forms, stops, lighttpd = [], [], []
    try:
        for name in names:
            run = os.path.join(work, re.sub(r"[^A-Za-z0-9-]", "_", name))
            os.makedirs(run)
            os.chmod(run, 0o755)
            form = FORMS[name](args, run)
            forms.append(form)
            stops += form.stop_pids
            if not form.stop_pids:
                lighttpd.append(run)
            check_reply(form)
            run_wrk(form, 4, 1, lua)  # warm-up
        with open(os.path.join(args.out, "peer.tsv"), "w") as out:
            for rnd in range(args.rounds):
                for c in connections:
                    for k in range(len(forms)):
                        form = forms[(k + rnd) % len(forms)]
                        rps, p50, p99, cpu = run_wrk(form, c, args.seconds, lua)
                        print(f"bench: peer: round {rnd} {form.name} c={c}: {rps:.0f} req/s "
                              f"p50 {p50:.0f} us p99 {p99:.0f} us cpu {cpu:.1f} us",
                              file=sys.stderr)
                        out.write(f"{form.name}\t{c}\t{rnd}\t{rps:.1f}\t{p50:.1f}\t{p99:.1f}"
                                  f"\t{cpu:.2f}\n")
                        out.flush()
    finally:
        for run in lighttpd:
            subprocess.run([os.path.join(ROOT, "examples/lighttpd/server"), "stop", run])
        stop_pids(stops)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
