"""The cost per request of each deployment recipe, with its authentication on.

    bench/recipes [--quick] [--out DIR] [--only NAME[,NAME...]] [--duration S]

Every recipe of deploy/ that has a `bench` file (lines "NAME KIND [ARGS...]": KIND cgi or
fcgi, the build of the program to serve; @HTPASSWD@ in ARGS becomes the benchmark's
password file, readable by the group www-data, @HTPASSWD_ACCOUNTS@ the same passwords
readable by the test accounts' group; the recipes' PAM services are installed) is started
by its own run script, as root, in a private mount namespace with the test accounts of
tests/kivtest (kivtest.accounts), serving the probe service. Each is loaded
the same way, by client processes of this script that send each request on a new
connection and read the reply whole by its framing (some servers close after every reply,
or send a close-delimited body, which wrk counts as errors):

  latency   1 client, one account (kv-viewer): mean, median and 99th percentile
  load      8 clients, the five test accounts in turn: requests per second

A client's own work (about 0.1 ms a request in Python) is in every figure alike.

The API is at /api/device, or at API_PATH when the recipe's server.env names one. The
request is the same everywhere: {"apiVersion": "1.0", "method": "whoami"} (a handler
that looks its user up), posted with Content-Type application/json and Basic auth. Before
measuring, each recipe's reply is compared with the program's own (run directly as CGI);
a recipe that does not start, answers differently or fails a request of the load is
reported as such, the others are measured, and the run exits 1.

The login table (--only login, or a run without --only) compares the cost of a login in
the recommended recipe, nginx-fastcgi serving the example's FastCGI form
(device-settings.fcgi), getDeviceInfo as kv-viewer, kept connections (wrk) at 1 and 16
connections, the deployments started side by side and measured in interleaved rounds:

  no authentication   the Basic deployment with its site edited to check nothing (auth_basic
                      off, every request routed to kv-viewer's process) and nginx reloaded:
                      the same FastCGI path without any login
  Basic (bcrypt)      --htpasswd with bcrypt entries of cost 5: a crypt(3) per request
  session             --sessions, the cookie of one login
  token               --sessions, a Bearer token (kivcgi-deploy token make)

For each: requests per second and the CPU time per request of every process of the
deployment (nginx's master and workers, the FastCGI processes; wrk's own time is not
counted), medians of the rounds, and their ratios to no authentication.

The figures are reported with their ratio to nginx-fastcgi in the same run; nothing is
asserted about a figure. The report is printed and kept in OUT/report.md (OUT defaults to
BUILD/results; BUILD, a Release build of the probe service, to ./build-recipes, or
$RECIPES_BUILD_DIR). --quick runs each load for 1 s, to check that the suite works.
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys

from kivtest.accounts import FIXTURE_ACCOUNTS, PRIMARY_GROUP, crypt, mount_pam_services, password
from kivtest.catalogue import cgi_reply
from kivtest.http import ConnectionClosed, auth_header, build_request, exchange, http
from kivtest.namespace import run_in_namespace
from kivtest.recipes import Recipe, fixture_setup, make_token, session_cookie

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BODY = b'{"apiVersion": "1.0", "method": "whoami"}'
BASELINE = "nginx-fastcgi"


def variants(only):
    found = []
    for path in sorted(glob.glob(os.path.join(ROOT, "deploy", "*", "bench"))):
        recipe = os.path.basename(os.path.dirname(path))
        with open(path) as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                name, kind, args = fields[0], fields[1], fields[2:]
                if only and name not in only:
                    continue
                found.append((name, recipe, kind, args))
    return found


def build(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DKIVCGI_BUILD_TESTS=ON", "-DKIVCGI_BUILD_EXAMPLES=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2), "--target",
                    "probe-service.cgi", "probe-service.fcgi", "device-settings.fcgi"],
                   check=True, stdout=subprocess.DEVNULL)
    probe = os.path.join(build_dir, "tests", "deploy")
    return {"cgi": os.path.join(probe, "probe-service.cgi"),
            "fcgi": os.path.join(probe, "probe-service.fcgi"),
            "device-fcgi": os.path.join(build_dir, "examples", "device-settings.fcgi")}


def _client(port, requests, deadline, out):
    """One connection's worth of load: request after request, each on a new connection,
    until DEADLINE; sends (latencies in ns, failures) through OUT."""
    import time
    latencies, failures, turn = [], 0, 0
    while time.monotonic() < deadline:
        data = requests[turn % len(requests)]
        turn += 1
        start = time.perf_counter_ns()
        try:
            response = exchange(port, data, timeout=30)
            ok = response.status == 200
        except (OSError, ConnectionClosed, ValueError):
            ok = False
        if ok:
            latencies.append(time.perf_counter_ns() - start)
        else:
            failures += 1
    out.send((latencies, failures))
    out.close()


def load(port, path, users, connections, seconds):
    """CONNECTIONS client processes posting BODY as USERS in turn for SECONDS: the figures
    (requests, rps, mean_us, p50_us, p99_us). Any failed request fails the recipe."""
    import multiprocessing
    import time
    context = multiprocessing.get_context("fork")
    requests = [build_request("POST", path, BODY, auth_header(user),
                              host=f"127.0.0.1:{port}") for user in users]
    deadline = time.monotonic() + seconds
    pipes, workers = [], []
    for i in range(connections):
        receive, send = context.Pipe(duplex=False)
        own = requests[i % len(requests):] + requests[:i % len(requests)]
        worker = context.Process(target=_client, args=(port, own, deadline, send))
        worker.start()
        send.close()
        pipes.append(receive)
        workers.append(worker)
    latencies, failures = [], 0
    for receive, worker in zip(pipes, workers):
        got, failed = receive.recv()
        latencies += got
        failures += failed
        worker.join()
    if failures or not latencies:
        raise RuntimeError(f"{failures} requests failed or were not answered with 200, "
                           f"{len(latencies)} were")
    latencies.sort()
    return {"requests": len(latencies), "rps": len(latencies) / seconds,
            "mean_us": sum(latencies) / len(latencies) / 1e3,
            "p50_us": latencies[len(latencies) // 2] / 1e3,
            "p99_us": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] / 1e3}


def password_check_us(stored, secret, count=200):
    """Microseconds of one crypt(3) check of SECRET against STORED (libcrypt, as nginx and
    pam_unix call it)."""
    import time
    start = time.perf_counter()
    for _ in range(count):
        assert crypt(secret, stored) == stored
    return (time.perf_counter() - start) / count * 1e6


def measure_one(name, run, programs, fixture, all_users, seconds, results):
    """(latency figures, load figures) of one started recipe, after its replies were
    compared with the program's own."""
    # A recipe whose API is elsewhere says so in server.env (API_PATH).
    api_path = run.env.get("API_PATH", "/api/device")
    url = f"{run.env['URL']}{api_path}"
    for user in all_users:
        expected = cgi_reply(programs["cgi"], "POST", BODY, user=user,
                             fixture=fixture)
        got = http(run.port, BODY, path=api_path, user=user)
        if (got.status, got.body) != expected[0:3:2]:
            raise RuntimeError(f"{name}: {user} was answered {got!r}, not {expected!r}")
    load(run.port, api_path, ["kv-viewer"], 1, 1)  # warm-up
    latency = load(run.port, api_path, ["kv-viewer"], 1, seconds)
    spread = load(run.port, api_path, all_users, 8, seconds)
    with open(os.path.join(results, f"{name}.json"), "w") as f:
        json.dump({"latency": latency, "load": spread, "url": url}, f, indent=1)
    return latency, spread


# ---- the login table --------------------------------------------------------------------

LOGIN_BODY = b'{"apiVersion": "2.0", "method": "getDeviceInfo"}'
LOGIN_CONNECTIONS = (1, 16)


def run_wrk(run, headers_file, body_file, connections, seconds):
    """(requests per second, CPU us per request) of one wrk run against RUN."""
    import re
    from peer import TICK_US, tree_ticks
    lua = os.path.join(ROOT, "bench", "login.lua")
    before = tree_ticks([run.process.pid])
    done = subprocess.run(
        ["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s",
         "-s", lua, f"{run.env['URL']}/api/device"], capture_output=True, text=True,
        env=dict(os.environ, KIVCGI_BENCH_BODY=body_file, KIVCGI_BENCH_HEADERS=headers_file))
    after = tree_ticks([run.process.pid])
    line = re.search(r"KIVCGI requests=(\d+) duration_us=(\d+) errors=(\d+) non2xx=(\d+)",
                     done.stdout)
    if done.returncode != 0 or not line:
        raise RuntimeError(f"wrk failed: {done.stdout}{done.stderr}")
    requests, duration, errors, non2xx = (int(v) for v in line.groups())
    if errors or non2xx or not requests:
        raise RuntimeError(f"{errors} errors and {non2xx} replies other than 2xx of {requests}")
    return requests / (duration / 1e6), (after - before) * TICK_US / requests


def bcrypt_htpasswd(path, names):
    """A password file of NAMES with bcrypt entries of cost 5, readable by www-data."""
    with open(path, "w") as f:
        for name in names:
            f.write(subprocess.run(["htpasswd", "-nbB", "-C", "5", name, password(name)],
                                   check=True, capture_output=True, text=True).stdout.strip()
                    + "\n")
    shutil.chown(path, group="www-data")
    os.chmod(path, 0o640)
    return path


def without_login(run):
    """Edits the site of RUN (a Basic deployment) to check nothing: auth_basic off, the
    account named by an X-Account header (the same exact maps), and reloads nginx."""
    import signal
    import time
    site = os.path.join(run.run_dir, "conf", "site.conf")
    with open(site) as f:
        text = f.read()
    for old, new in (('    auth_basic "device";', "    auth_basic off;"),
                     ("map $remote_user $kv_listed {", "map $http_x_account $kv_listed {"),
                     ('map "$kv_listed:$remote_user" $kv_account {',
                      'map "$kv_listed:$http_x_account" $kv_account {')):
        if text.count(old) != 1:
            raise RuntimeError(f"{site}: no line {old!r} to change")
        text = text.replace(old, new)
    with open(site, "w") as f:
        f.write(text)
    os.kill(int(run.env["SERVER_PID"]), signal.SIGHUP)
    for _ in range(100):
        reply = http(run.port, LOGIN_BODY, headers={"X-Account": "kv-viewer"})
        if reply.status == 200:
            time.sleep(1)  # the old workers finish
            return
        time.sleep(0.1)
    raise RuntimeError(f"{site}: still no reply without a login after the reload")


def measure_login(programs, scratch, fixture, accounts, users, seconds, rounds, results):
    """The login table: the report's lines."""
    import statistics
    htpasswd = bcrypt_htpasswd(os.path.join(scratch, "htpasswd-bcrypt"), users)
    program = programs["device-fcgi"]
    basic_run = Recipe("nginx-fastcgi", os.path.join(scratch, "login-basic"), accounts,
                       program, ["--htpasswd", htpasswd])
    bare_run = Recipe("nginx-fastcgi", os.path.join(scratch, "login-none"), accounts,
                      program, ["--htpasswd", htpasswd])
    session_run = Recipe("nginx-fastcgi", os.path.join(scratch, "login-sessions"), accounts,
                         program, ["--htpasswd", htpasswd, "--sessions"])
    runs = [basic_run, bare_run, session_run]
    try:
        for run in runs:
            print(f"bench/recipes: login: starting {os.path.basename(run.run_dir)}",
                  file=sys.stderr)
            run.start()
        without_login(bare_run)
        forms = [
            ("no authentication", bare_run, [f"X-Account: {u}" for u in users]),
            ("Basic (bcrypt, cost 5)", basic_run,
             [f"Authorization: {auth_header(u)['Authorization']}" for u in users]),
            ("session", session_run, [f"Cookie: {session_cookie(session_run, u)}"
                                      for u in users]),
            ("token", session_run, [f"Authorization: Bearer {make_token(session_run, u, 'bench')}"
                                    for u in users]),
        ]
        body_file = os.path.join(scratch, "login-body.json")
        with open(body_file, "wb") as f:
            f.write(LOGIN_BODY)
        expected = None
        for number, (name, run, lines) in enumerate(forms):
            path = os.path.join(scratch, f"login-headers-{number}")
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
            forms[number] = (name, run, path)
            key, _, value = lines[0].partition(": ")
            reply = http(run.port, LOGIN_BODY, headers={key: value})
            if reply.status != 200 or (expected is not None and reply.body != expected):
                raise RuntimeError(f"{name}: answered {reply!r}")
            expected = reply.body
        figures = {(name, c): [] for name, _, _ in forms for c in LOGIN_CONNECTIONS}
        for turn in range(rounds):
            for connections in LOGIN_CONNECTIONS:
                order = forms[turn % len(forms):] + forms[:turn % len(forms)]
                for name, run, path in order:
                    figures[(name, connections)].append(
                        run_wrk(run, path, body_file, connections, seconds))
        with open(os.path.join(results, "login.json"), "w") as f:
            json.dump({f"{n} @{c}": v for (n, c), v in figures.items()}, f, indent=1)
    finally:
        for run in runs:
            left = run.stop()
            if left:
                raise RuntimeError(f"{run.run_dir}: left processes running: {left}")
    median = {key: (statistics.median(v[0] for v in runs_),
                    statistics.median(v[1] for v in runs_)) for key, runs_ in figures.items()}
    lines = ["", f"Login: getDeviceInfo through nginx-fastcgi (device-settings.fcgi), the five "
             f"test accounts in turn, kept connections (wrk), medians of {rounds} interleaved "
             f"rounds of {seconds} s; CPU: every process of the deployment; ratios: to no "
             "authentication", "",
             "| Login | " + " | ".join(f"CPU us/req, {c} conn. | req/s, {c} conn."
                                      for c in LOGIN_CONNECTIONS)
             + " | " + " | ".join(f"CPU ratio, {c} | req/s ratio, {c}" for c in LOGIN_CONNECTIONS)
             + " |",
             "|---" * (1 + 4 * len(LOGIN_CONNECTIONS)) + "|"]
    base = forms[0][0]
    for name, _, _ in forms:
        cells = []
        for c in LOGIN_CONNECTIONS:
            rps, cpu = median[(name, c)]
            cells += [f"{cpu:.0f}", f"{rps:.0f}"]
        for c in LOGIN_CONNECTIONS:
            rps, cpu = median[(name, c)]
            cells += [f"{cpu / median[(base, c)][1]:.2f}", f"{rps / median[(base, c)][0]:.2f}"]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def measure(args):
    only = set(args.only.split(",")) if args.only else set()
    chosen = variants(only)
    with_login = not only or "login" in only
    if not chosen and not with_login:
        print("bench/recipes: no recipe to measure", file=sys.stderr)
        return 1
    programs = build(args.build)
    results = os.path.join(args.out, "raw")
    os.makedirs(results, exist_ok=True)
    scratch, fixture, _ = fixture_setup("bench")
    mount_pam_services(scratch)
    htpasswd = fixture.write_htpasswd(os.path.join(scratch, "htpasswd"))
    shutil.chown(htpasswd, group="www-data")
    os.chmod(htpasswd, 0o640)
    # The same passwords for a server that checks them as the account logging in.
    htpasswd_accounts = os.path.join(scratch, "htpasswd-accounts")
    shutil.copy(htpasswd, htpasswd_accounts)
    shutil.chown(htpasswd_accounts, group=PRIMARY_GROUP)
    os.chmod(htpasswd_accounts, 0o640)
    accounts = fixture.write_accounts(os.path.join(scratch, "accounts"))
    all_users = [a.name for a in FIXTURE_ACCOUNTS]
    seconds = 1 if args.quick else args.duration

    rows = []
    for name, recipe, kind, extra in chosen:
        program = programs[kind]
        extra = [arg.replace("@HTPASSWD@", htpasswd)
                 .replace("@HTPASSWD_ACCOUNTS@", htpasswd_accounts) for arg in extra]
        run = Recipe(recipe, os.path.join(scratch, name), accounts, program, extra)
        print(f"bench/recipes: {name}: starting {recipe}/run", file=sys.stderr)
        try:
            run.start()
        except RuntimeError as error:
            print(f"bench/recipes: {name}: did not start; skipped\n{error}", file=sys.stderr)
            rows.append((name, "did not start", None))
            continue
        try:
            rows.append((name,) + measure_one(name, run, programs, fixture, all_users,
                                              seconds, results))
        except RuntimeError as error:
            print(f"bench/recipes: {name}: {error}", file=sys.stderr)
            rows.append((name, str(error).splitlines()[0], None))
        finally:
            left = run.stop()
            if left:
                raise RuntimeError(f"{name}: left processes running: {left}")
    with open(htpasswd) as f:
        stored = dict(line.strip().split(":", 1) for line in f if ":" in line)["kv-viewer"]
    report = format_report(rows, seconds) if rows else ""
    report += (f"\nOne password check (SHA-512 crypt, 5000 rounds, the hashes of the test "
               f"accounts): {password_check_us(stored, password('kv-viewer')):.0f} us\n")
    if with_login:
        try:
            report += measure_login(programs, scratch, fixture, accounts, all_users,
                                    1 if args.quick else args.login_duration,
                                    1 if args.quick else args.rounds, results)
        except RuntimeError as error:
            print(f"bench/recipes: login: {error}", file=sys.stderr)
            report += f"\nLogin: not measured: {str(error).splitlines()[0]}\n"
            rows.append(("login", "failed", None))
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(report)
    print(report)
    return 1 if any(isinstance(row[1], str) for row in rows) else 0


def format_report(rows, seconds):
    base = {name: (lat, load) for name, lat, load in rows if isinstance(lat, dict)}.get(BASELINE)
    lines = [f"whoami with Basic auth, a new connection per request, {seconds} s per figure; "
             f"ratios: to {BASELINE} in this run",
             "",
             "| Recipe | mean latency, 1 conn. (us) | p50 (us) | p99 (us) | req/s, 1 conn. "
             "| req/s, 8 conn., 5 accounts | latency ratio | req/s ratio (8 conn.) |",
             "|---|---|---|---|---|---|---|---|"]
    for name, latency, load in rows:
        if isinstance(latency, str):  # what went wrong
            lines.append(f"| {name} | {latency} | | | | | | |")
            continue
        ratios = ("", "")
        if base:
            ratios = (f"{latency['mean_us'] / base[0]['mean_us']:.2f}",
                      f"{load['rps'] / base[1]['rps']:.2f}")
        lines.append(f"| {name} | {latency['mean_us']:.0f} | {latency['p50_us']:.0f} | "
                     f"{latency['p99_us']:.0f} | {latency['rps']:.0f} | {load['rps']:.0f} | "
                     f"{ratios[0]} | {ratios[1]} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(prog="recipes", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--only", default="")
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--login-duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.environ.get(
        "RECIPES_BUILD_DIR", os.path.join(os.getcwd(), "build-recipes")))
    args = parser.parse_args(sys.argv[1:])
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "results"))
    return measure(args)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("bench/recipes: must run as root (real accounts, a mount namespace)",
              file=sys.stderr)
        sys.exit(1)
    run_in_namespace(lambda argv: main())
