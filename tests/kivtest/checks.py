"""The checks every recipe test calls with its server's port: each one drives the server as a
client would and asserts on what comes back (TEST is the unittest.TestCase)."""

import os
import resource
import socket
import subprocess
import sys
import time

from kivtest.accounts import FIXTURE_ACCOUNTS, password
from kivtest.catalogue import (FOREIGN_HOSTS, FOREIGN_ORIGIN, FORM_BODY, LEVEL_TABLE, PROBE_BATCH,
                               REFUSED_CONTENT_TYPES, REQUEST_USER, REQUESTS, api_request,
                               cgi_reply, last_peak, ones_batch, padded_body, parse_peak,
                               probe_level, worst_case_bodies)
from kivtest.http import (ConnectionClosed, Response, auth_header, build_request, connect, http,
                          read_response)


# ---- the level table ---------------------------------------------------------------------

def check_level_table(test, port, fixture, marker, rows=LEVEL_TABLE, path="/api/device", **kw):
    """Every row of the level table through the server on PORT: the level the program sees,
    as the account's own uid, or the refusal with no handler run."""
    for row in rows:
        with test.subTest(who=row.who):
            before = marker.count()
            response = http(port, PROBE_BATCH, path=path, user=row.user, secret=row.secret, **kw)
            if isinstance(row.expect, tuple):
                test.assertIn(response.status, row.expect, response)
                test.assertEqual(marker.count(), before, "a handler ran for a refused request")
                continue
            test.assertEqual(response.status, 200, response)
            level, who = probe_level(response, test)
            test.assertEqual(level, row.expect)
            uid = fixture.uid(row.user)
            test.assertEqual((who["uid"], who["euid"], who["user"]), (uid, uid, row.user))
            ran = marker.lines()[before:]
            test.assertTrue(ran and all(line.endswith(f" uid={uid}") for line in ran), ran)


def check_group_change(test, port, fixture, path="/api/device", **kw):
    """kv-norole added to "viewer" has level 2 from the next request on, and level 0 again
    once removed; the group's line is changed in place."""
    def level():
        response = http(port, PROBE_BATCH, path=path, user="kv-norole", **kw)
        test.assertEqual(response.status, 200, response)
        return probe_level(response, test)[0]

    members = list(fixture.members.get("viewer", []))
    test.assertEqual(level(), 0)
    fixture.set_group_members("viewer", members + ["kv-norole"])
    try:
        test.assertEqual(level(), 2)
    finally:
        fixture.set_group_members("viewer", members)
    test.assertEqual(level(), 0)


# ---- the shared request list -------------------------------------------------------------

def check_request_list(test, port, program_path, fixture, requests=REQUESTS, path="/api/device",
                       **kw):
    """Every request of the list through the server and directly to the program: the same
    status and byte-identical bodies. Returns rows (name, status line, framing,
    Content-Type) for the docs' table."""
    rows = []
    for request in requests:
        with test.subTest(request=request.name):
            status, _, expected = cgi_reply(program_path, request.method, request.body,
                                            fixture=fixture)
            response = http(port, request.body, method=request.method, path=path,
                            user=REQUEST_USER, content_type=request.content_type, **kw)
            test.assertEqual(response.status, status, response)
            test.assertEqual(response.body, expected)
            if status == 500:
                test.assertEqual(response.body, b"")
            else:
                test.assertEqual(response.header("Content-Type"), "application/json")
            rows.append((request.name, response.status_line, response.framing,
                         response.header("Content-Type", "")))
    return rows


def print_table(title, rows):
    """Prints rows of check_request_list() (shown by ctest --verbose), for the docs."""
    print(f"\n{title}", file=sys.stderr)
    for name, status_line, framing, content_type in rows:
        print(f"  {name:34} | {status_line:34} | {framing:14} | {content_type}",
              file=sys.stderr)


# ---- safe by default ---------------------------------------------------------------------

def check_cross_site_refused(test, port, marker, user="kv-admin", path="/api/device", **kw):
    """Every body a page on another site can send without a preflight is refused with 415,
    and no handler runs; a preflight gets no CORS grant; application/json (with a charset)
    still gets through."""
    for name, content_type in REFUSED_CONTENT_TYPES:
        with test.subTest(content_type=name):
            before = marker.count()
            response = http(port, FORM_BODY, path=path, user=user, content_type=content_type,
                            headers={"Origin": FOREIGN_ORIGIN}, **kw)
            test.assertEqual(response.status, 415, response)
            test.assertEqual(marker.count(), before, "a handler ran")
            test.assertIsNone(response.header("Access-Control-Allow-Origin"))
    # The preflight a cross-origin fetch with Content-Type application/json must pass first
    # is never granted.
    with test.subTest(request="a CORS preflight"):
        response = http(port, None, method="OPTIONS", path=path, user=user, headers={
            "Origin": FOREIGN_ORIGIN, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type"}, **kw)
        test.assertIsNone(response.header("Access-Control-Allow-Origin"), response)
        test.assertIsNone(response.header("Access-Control-Allow-Headers"), response)
    for content_type in ("application/json", "application/json; charset=utf-8"):
        with test.subTest(content_type=content_type):
            response = http(port, FORM_BODY, path=path, user=user, content_type=content_type,
                            **kw)
            test.assertEqual(response.status, 200, response)


def check_foreign_host_refused(test, port, marker, user="kv-admin", path="/api/device", **kw):
    """A Host header other than the configured names is refused (DNS rebinding) and no
    handler runs; the configured default, the listen address, is answered."""
    for host in FOREIGN_HOSTS:
        with test.subTest(host=host):
            before = marker.count()
            try:
                response = http(port, api_request("whoami"), path=path, user=user, host=host, **kw)
                test.assertIn(response.status, (400, 403, 421), response)
            except ConnectionClosed:
                pass  # closed without an answer: refused as well
            test.assertEqual(marker.count(), before, "a handler ran")
    for host in (f"127.0.0.1:{port}", "127.0.0.1"):
        with test.subTest(host=host):
            response = http(port, api_request("whoami"), path=path, user=user, host=host, **kw)
            test.assertEqual(response.status, 200, response)


def directory_size(path):
    total = 0
    for top, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(top, name)).st_blocks * 512
            except OSError:
                pass
    return total


def check_body_limit(test, port, run_dir, limit=1 << 20, user="kv-admin", path="/api/device",
                     huge=(413,), **kw):
    """A body at the limit is answered; one byte more gets 413; a Content-Length of 1 TiB
    gets 413 (or another status of HUGE) before any body is sent, and a client that sends 8 MiB of body anyway leaves
    the run directory no more than the limit larger."""
    response = http(port, padded_body(limit), path=path, user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn("whoami", response.body.decode())
    response = http(port, padded_body(limit + 1), path=path, user=user, **kw)
    test.assertEqual(response.status, 413, response)

    head = build_request("POST", path, None, dict(auth_header(user), **{
        "Content-Type": "application/json", "Content-Length": str(1 << 40)}),
        host=f"127.0.0.1:{port}")
    with connect(port, timeout=10) as sock:
        sock.sendall(head)
        response = read_response(sock)  # nothing of the body sent: the answer comes anyway
    test.assertIn(response.status, huge, response)

    before = directory_size(run_dir)
    with connect(port, timeout=10) as sock:
        sock.sendall(head)
        chunk = b"[1," * 21846
        try:
            for _ in range(128):  # 8 MiB
                sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
    test.assertLessEqual(directory_size(run_dir) - before, limit + (256 << 10))


def check_memory_batches(test, port, peak_file, sizes=(1 << 20, 64 << 20), user="kv-admin",
                         path="/api/device", **kw):
    """`[1,1,...]` batches of each size (the recipe started with a body limit above them)
    are answered with HTTP 500 (empty body) or their reply, the next request is answered,
    and the machine keeps its memory. Returns {size: (status, VmPeak KiB, VmHWM KiB)}."""
    peaks = {}
    for size in sizes:
        with test.subTest(size=size):
            body = ones_batch(size)
            response = http(port, body, path=path, user=user, timeout=300, **kw)
            test.assertIn(response.status, (200, 500), response)
            if response.status == 500:
                test.assertEqual(response.body, b"")
            else:
                replies = response.json()
                test.assertEqual(len(replies), (len(body) - 1) // 2)
            peak = last_peak(peak_file) or (None, None)
            peaks[size] = (response.status,) + tuple(peak)
            after = http(port, PROBE_BATCH, path=path, user=user, **kw)
            test.assertEqual(after.status, 200, after)
            print(f"[1,1,...] of {size} bytes: HTTP {response.status}, "
                  f"process peak VmPeak {peak[0]} KiB, VmHWM {peak[1]} KiB", file=sys.stderr)
    return peaks


def check_slow_clients(test, port, count=2000, seconds=12, user="kv-viewer", path="/api/device",
                       real_requests=20, **kw):
    """COUNT clients that send their request a byte at a time, one byte every few seconds,
    for at most SECONDS, while real requests are made: every real request is answered.
    Returns how many of the slow connections the server had closed by the end."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, count + 256), max(hard, count + 256)))
    request = build_request("POST", path, api_request("whoami").encode(), dict(auth_header(user)),
                            host=f"127.0.0.1:{port}")
    slow, closed = [], 0
    try:
        for _ in range(count):
            sock = socket.socket()
            sock.setblocking(False)
            try:
                sock.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            slow.append([sock, 0])
        deadline = time.monotonic() + seconds
        answered, next_drip, next_real = 0, 0.0, time.monotonic() + 1
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_drip:
                for entry in slow:
                    if entry[0] is None:
                        continue
                    try:
                        entry[0].send(request[entry[1]:entry[1] + 1])
                        entry[1] = min(entry[1] + 1, len(request) - 2)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        entry[0].close()
                        entry[0] = None
                        closed += 1
                next_drip = now + 3
            if now >= next_real and answered < real_requests:
                response = http(port, PROBE_BATCH, path=path, user=user, timeout=10, **kw)
                test.assertEqual(response.status, 200, response)
                answered += 1
                next_real = now + (seconds - 2) / real_requests
            time.sleep(0.05)
        while answered < real_requests:
            response = http(port, PROBE_BATCH, path=path, user=user, timeout=10, **kw)
            test.assertEqual(response.status, 200, response)
            answered += 1
        for entry in slow:  # what the server has closed by now (its timeouts)
            if entry[0] is None:
                continue
            try:
                if entry[0].recv(4096) is not None:
                    closed += 1  # an end of file, or a 408
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                closed += 1
    finally:
        for entry in slow:
            if entry[0] is not None:
                entry[0].close()
    return closed


# ---- the memory limit against the parser -------------------------------------------------

def check_parse_peaks(test, port, cgi_program, fixture, limit, size=1 << 20, user="kv-admin",
                      path="/api/device", **kw):
    """Every worst_case_bodies(SIZE) body: run directly (a fresh process), its parse peak is
    below LIMIT with a margin of 1.5; through the server on PORT (whose programs have the
    address-space limit LIMIT) it is parsed and memoryPeak answers. Returns name -> peak
    in KiB."""
    peaks = {}
    for name, body in worst_case_bodies(size).items():
        with test.subTest(body=name):
            _, _, reply = cgi_reply(cgi_program, "POST", body, fixture=fixture)
            peaks[name] = parse_peak(reply)
            test.assertLess(peaks[name] * 1024 * 1.5, limit, f"{name}: {peaks[name]} KiB")
            response = http(port, body, path=path, user=user, timeout=60, **kw)
            test.assertEqual(response.status, 200, response)
            test.assertLess(parse_peak(response.body) * 1024, limit)
    print(f"parse-phase peaks (VmPeak KiB) of {size}-byte bodies: {peaks}; "
          f"limit {limit // 1024} KiB", file=sys.stderr)
    return peaks


def program_environment(port, user, path="/api/device", **kw):
    """The CGI environment the program sees for a request of USER (the probe's
    "environment" method)."""
    response = http(port, api_request("environment"), path=path, user=user, **kw)
    assert response.status == 200, response
    return response.json()["data"]


# ---- the options every run script has ----------------------------------------------------

def check_server_names(test, port, user="kv-viewer", path="/api/device", **kw):
    """A recipe started with SERVER_NAME_ARGS answers those names (a port given with a name
    does not matter) and refuses every other Host, the listen address included, with 421."""
    for host, status in (("device.example", 200), ("device.example:8443", 200),
                         (f"127.0.0.1:{port}", 421), ("other.example", 421)):
        with test.subTest(host=host):
            response = http(port, PROBE_BATCH, path=path, user=user, host=host, **kw)
            test.assertEqual(response.status, status, response)


def check_content_type_check_off(test, port, user="kv-admin", path="/api/device", **kw):
    """A recipe started with --no-content-type-check lets a text/plain body through."""
    response = http(port, FORM_BODY, path=path, user=user, content_type="text/plain", **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b'"whoami"', response.body)


def check_tls(test, recipe, cert, user="kv-admin", path="/api/device"):
    """A started Recipe with --tls CERT,KEY: its URL is https; curl with --cacert CERT gets
    the reply at USER's level, curl without it refuses the server (exit 60), and plain HTTP
    on the port gets 400. The password reaches curl on standard input."""
    url = recipe.env["URL"]
    test.assertTrue(url.startswith("https://127.0.0.1:"), url)
    command = ["curl", "-sS", "-K", "-", "-H", "Content-Type: application/json",
               "--data-binary", PROBE_BATCH, url + path]
    login = f'user = "{user}:{password(user)}"\n'
    out = subprocess.run(command[:1] + ["--cacert", cert] + command[1:], input=login,
                         capture_output=True, text=True, timeout=30)
    test.assertEqual(out.returncode, 0, out.stderr)
    response = Response()
    response.body = out.stdout.encode()
    level = {a.name: a.level for a in FIXTURE_ACCOUNTS}[user]
    test.assertEqual(probe_level(response, test)[0], level)
    out = subprocess.run(command, input=login, capture_output=True, text=True, timeout=30)
    test.assertEqual(out.returncode, 60, out.stderr)
    response = http(recipe.port, PROBE_BATCH, path=path, user=user)
    test.assertEqual(response.status, 400, response)


def check_once(test, command, user="kv-viewer"):
    """COMMAND, a run script's command line with --once: with ONCE_AUTH of USER it prints
    the version list and exits 0; with a wrong password it exits 1."""
    for secret, code, text in ((password(user), 0,
                                '"method": "getSupportedVersions", "data": {"apiVersions"'),
                               ("wrong", 1, "")):
        with test.subTest(password=secret):
            env = dict(os.environ, ONCE_AUTH=f"{user}:{secret}")
            out = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
            test.assertEqual(out.returncode, code, out.stdout + out.stderr)
            test.assertIn(text, out.stdout)


def check_page(test, port, user="kv-viewer", listed=("/assets/",), **kw):
    """A recipe started with --page make_page(...): the page behind the same login, its
    files with their types, and no directory listing at the paths LISTED."""
    test.assertEqual(http(port, method="GET", path="/", **kw).status, 401)
    response = http(port, method="GET", path="/", user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b"<title>device</title>", response.body)
    test.assertTrue(response.header("Content-Type", "").startswith("text/html"), response)
    response = http(port, method="GET", path="/assets/app.js", user=user, **kw)
    test.assertEqual(response.status, 200, response)
    test.assertIn(b"console.log", response.body)
    for path in listed:
        with test.subTest(path=path):
            response = http(port, method="GET", path=path, user=user, **kw)
            test.assertIn(response.status, (403, 404), response)
            test.assertNotIn(b"app.js", response.body)

