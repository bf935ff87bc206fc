#!/usr/bin/env python3
"""kivcgi-call as a shell script uses it: what it prints and its exit status.

Against a canned service on 127.0.0.1 (a small HTTP server of this test that answers
getSupportedVersions with a given listing and every other request as told): the version it
agrees for each listing and set of majors, the request bytes (envelope, headers, each way of
logging in), and each kind of failure with its own exit status. Against the device-settings
example served by examples/lighttpd/server (what scripts/serve runs): a call, a call under
an older major, a batch, a refused call, a version the service does not offer, and errors
of the web server.

Environment (set by CTest, tests/tools/CMakeLists.txt): KIVCGI_CALL, KIVCGI_SERVER,
KIVCGI_DEVICE_CGI (absent without the examples), KIVCGI_BUILD_DIR.
"""

import base64
import http.server
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from kivtest.example import Server, scratch
from kivtest.namespace import env

CALL = env("KIVCGI_CALL")
HEAD = "Status: 200 OK"


def run(*args, stdin=None, extra_env=None):
    """kivcgi-call ARGS, without proxies; returns (exit status, stdout, stderr)."""
    environment = {"PATH": "/usr/bin:/bin", **(extra_env or {})}
    done = subprocess.run([CALL, *args], input=stdin, capture_output=True, text=True,
                          timeout=60, env=environment)
    return done.returncode, done.stdout, done.stderr


# ---- a canned service ------------------------------------------------------------------------

class Canned(http.server.ThreadingHTTPServer):
    """Answers getSupportedVersions with LISTING and every other POST with ANSWER(request
    envelope or batch) -> (status, content type, body bytes), or after DELAY seconds."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.listing = ["1.0"]
        self.answer = None
        self.requests = []  # (headers, parsed body) of every POST

    def __enter__(self):
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        return self

    def handle_error(self, request, client_address):
        pass  # a client that gave up (the time-out case) is no error of the test

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/api/canned"


def envelope_for(sent, member, value):
    reply = {"apiVersion": sent.get("apiVersion", "1.0"), "method": sent["method"]}
    if "context" in sent:
        reply["context"] = sent["context"]
    reply[member] = value
    return reply


def json_reply(value):
    return 200, "application/json", json.dumps(value).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        sent = json.loads(body)
        self.server.requests.append((dict(self.headers), sent))
        if isinstance(sent, dict) and sent.get("method") == "getSupportedVersions":
            status, kind, data = json_reply(envelope_for(
                dict(sent, apiVersion=self.server.listing[0]), "data",
                {"apiVersions": self.server.listing}))
        else:
            status, kind, data = self.server.answer(sent)
        self.send_response(status)
        if kind:
            self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def data_of(value):
    return lambda sent: json_reply(envelope_for(sent, "data", value))


def error_of(code, message):
    return lambda sent: json_reply(envelope_for(sent, "error", {"code": code,
                                                                "message": message}))


class NegotiationTest(unittest.TestCase):
    # listing, --major arguments, the version spoken (None: exit 9)
    CASES = [
        (["1.3", "2.0"], [], "2.0"),
        (["1.3", "2.0"], ["-m", "1"], "1.3"),
        (["1.3", "2.0"], ["-m", "1,2"], "2.0"),
        (["1.3", "2.0"], ["-m", "1", "-m", "2"], "2.0"),
        (["2.0", "1.3", "2.1"], ["-m", "2"], "2.0"),  # the first listed of the major
        (["0.1"], [], "0.1"),  # major 0 when it is the highest
        (["0.1", "1.0"], ["-m", "0"], None),  # ... else never
        (["1.0"], ["-m", "3"], None),
    ]

    def test_the_version_agreed(self):
        with Canned() as service:
            service.answer = data_of({"ok": True})
            for listing, majors, spoken in self.CASES:
                with self.subTest(listing=listing, majors=majors):
                    service.listing = listing
                    service.requests.clear()
                    status, out, err = run(*majors, "-v", service.url, "ping")
                    if spoken is None:
                        self.assertEqual(status, 9, err)
                        self.assertIn("no common API major version: the service supports "
                                      + ", ".join(listing), err)
                        self.assertEqual(len(service.requests), 1)
                        continue
                    self.assertEqual((status, out), (0, '{"ok": true}\n'), err)
                    self.assertIn(f"speaking {spoken}", err)
                    listing_request, call = (r[1] for r in service.requests)
                    self.assertEqual(listing_request, {"method": "getSupportedVersions",
                                                       "context": "kc1"})
                    self.assertEqual(call, {"apiVersion": spoken, "context": "kc2",
                                            "method": "ping"})

    def test_a_listing_that_is_not_one(self):
        with Canned() as service:
            service.listing = ["one"]
            status, _, err = run(service.url, "ping")
            self.assertEqual(status, 6)
            self.assertIn("getSupportedVersions did not answer with a list of versions", err)


class RequestTest(unittest.TestCase):
    def test_the_request_and_each_way_of_logging_in(self):
        token_file = tempfile.NamedTemporaryFile("w", suffix=".token", delete=False)
        token_file.write("secret-token\nignored\n")
        token_file.close()
        self.addCleanup(os.unlink, token_file.name)
        basic = "Basic " + base64.b64encode(b"alice:pa:ss").decode()
        cases = [
            # arguments, environment, the header that must arrive (name, value)
            (["-u", "alice:pa:ss"], {}, ("Authorization", basic)),
            (["-u", "alice"], {"KIVCGI_PASSWORD": "pa:ss"}, ("Authorization", basic)),
            (["--token", "tok"], {}, ("Authorization", "Bearer tok")),
            (["--token-file", token_file.name], {}, ("Authorization", "Bearer secret-token")),
            (["--cookie", "session=abc"], {}, ("Cookie", "session=abc")),
            (["-H", "X-Device: 7"], {}, ("X-Device", "7")),
        ]
        with Canned() as service:
            service.answer = data_of([1, 2])
            for args, extra, (name, value) in cases:
                with self.subTest(args=args):
                    service.requests.clear()
                    status, out, err = run(*args, service.url, "setMode", '{"mode": "eco"}',
                                           extra_env=extra)
                    self.assertEqual((status, out), (0, "[1, 2]\n"), err)
                    for headers, _ in service.requests:  # the listing too
                        self.assertEqual(headers.get(name), value)
                        self.assertEqual(headers.get("Content-Type"), "application/json")
                        self.assertNotIn("Expect", headers)
                    self.assertEqual(service.requests[1][1], {
                        "apiVersion": "1.0", "context": "kc2", "method": "setMode",
                        "params": {"mode": "eco"}})

    def test_context_and_raw(self):
        with Canned() as service:
            service.answer = data_of("x")
            status, out, _ = run("--context", "mine", "--raw", service.url, "ping", "[]")
            self.assertEqual(status, 0)
            self.assertEqual(json.loads(out), {"apiVersion": "1.0", "method": "ping",
                                               "context": "mine", "data": "x"})
            self.assertEqual(service.requests[1][1]["params"], [])


class FailureTest(unittest.TestCase):
    """Each kind of failure, its exit status and what it says."""

    def test_each_kind_of_failure(self):
        def slow(sent):
            time.sleep(2)
            return data_of(1)(sent)

        cases = [
            # name, answer, arguments (URL: the service's), exit status, message
            ("the service's error", error_of(4002, "The type of a provided JSON parameter "
                                             "was incorrect."), ["URL", "ping"], 1,
             "kivcgi-call: ping: error 4002 WRONG_PARAMETER_TYPE: The type of a provided JSON "
             "parameter was incorrect."),
            ("a method's own code", error_of(7001, "Door open."), ["URL", "ping"], 1,
             "kivcgi-call: ping: error 7001: Door open."),
            ("access forbidden", error_of(2001, "Access forbidden."), ["URL", "ping"], 3,
             "kivcgi-call: ping: error 2001 ACCESS_FORBIDDEN: Access forbidden."),
            ("the whole body refused", lambda sent: json_reply(
                {"apiVersion": "1.0", "method": "unknown",
                 "error": {"code": 8000, "message": "Internal error, could not complete "
                           "request."}}), ["URL", "ping"], 1, "ping: error 8000 INTERNAL_ERROR"),
            ("HTTP 401", lambda sent: (401, "text/html", b"<h1>login</h1>"), ["URL", "ping"], 4,
             "HTTP 401 from the web server: <h1>login</h1>"),
            ("the bare 500", lambda sent: (500, None, b""), ["URL", "ping"], 5,
             "the service could not answer (HTTP 500 without a body)"),
            ("a page that is not JSON", lambda sent: (200, "text/html", b"<p>portal</p>"),
             ["URL", "ping"], 6, "the reply is not JSON (Content-Type: text/html): <p>portal</p>"),
            ("JSON that is not JSON", lambda sent: (200, "application/json", b"{"), ["URL", "ping"], 6,
             "the reply is not valid JSON"),
            ("no envelope", lambda sent: json_reply([1]), ["URL", "ping"], 6,
             "ping: the reply is not a response envelope: [1]"),
            ("another context", lambda sent: json_reply(
                {"apiVersion": "1.0", "method": "ping", "context": "x", "data": 1}), ["URL", "ping"], 6,
             'ping: the reply does not echo the context "kc2"'),
            ("too slow", slow, ["--timeout", "0.5", "URL", "ping"], 7, "no reply within 500 ms"),
            ("PARAMS that are no JSON", data_of(1), ["URL", "ping", "{"], 2, "PARAMS-JSON is not JSON"),
            ("PARAMS that are a number", data_of(1), ["URL", "ping", "5"], 2,
             "PARAMS-JSON must be an object or an array"),
        ]
        with Canned() as service:
            for name, answer, args, code, message in cases:
                with self.subTest(case=name):
                    service.answer = answer
                    call = [service.url if arg == "URL" else arg for arg in args]
                    status, out, err = run(*call)
                    self.assertEqual(status, code, err)
                    self.assertEqual(out, "")
                    self.assertIn(message, err)

    def test_no_http_exchange(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
        status, _, err = run(f"http://127.0.0.1:{port}/api", "ping")
        self.assertEqual(status, 8)
        self.assertIn("network failure", err)

    def test_usage(self):
        for args in ([], ["http://x"], ["--batch", "f"], ["-m", "one", "http://x", "m"],
                     ["--timeout", "-1", "http://x", "m"], ["-u", "a", "http://x", "m"]):
            with self.subTest(args=args):
                status, _, _ = run(*args)
                self.assertEqual(status, 2)


class BatchTest(unittest.TestCase):
    def batch_file(self, text):
        path = tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False)
        path.write(text)
        path.close()
        self.addCleanup(os.unlink, path.name)
        return path.name

    def test_one_line_per_request(self):
        def answer(sent):
            out = []
            for one in sent:
                if one["method"] == "reboot":
                    out.append(envelope_for(one, "error", {"code": 2001,
                                                           "message": "Access forbidden."}))
                else:
                    out.append(envelope_for(one, "data", {"m": one["method"]}))
            return json_reply(out)

        lines = ('# comment\n{"method": "a"}\n\n{"method": "reboot"}\n'
                 '{"method": "b", "params": [1], "context": "own"}\n')
        with Canned() as service:
            service.answer = answer
            for source, stdin in ((self.batch_file(lines), None), ("-", lines)):
                with self.subTest(source=source):
                    service.requests.clear()
                    status, out, err = run("--batch", source, service.url, stdin=stdin)
                    self.assertEqual(status, 3, err)
                    self.assertEqual(out, 'a\tdata\t{"m": "a"}\n'
                                     'reboot\t2001 ACCESS_FORBIDDEN\t{"code": 2001, "message": '
                                     '"Access forbidden."}\n'
                                     'b\tdata\t{"m": "b"}\n')
                    self.assertEqual(service.requests[1][1], [
                        {"apiVersion": "1.0", "context": "kc2", "method": "a"},
                        {"apiVersion": "1.0", "context": "kc3", "method": "reboot"},
                        {"apiVersion": "1.0", "context": "own", "method": "b", "params": [1]}])
            service.answer = lambda sent: json_reply([envelope_for(sent[0], "data", 1)])
            status, _, err = run("--batch", self.batch_file(lines), service.url)
            self.assertEqual(status, 6)
            self.assertIn("the reply holds 1 responses for 3 requests", err)

    def test_a_file_that_is_no_batch(self):
        for text, message in (("", "no requests"), ('{"method": 1}', 'a "method" text'),
                              ("5", "a request is not JSON"), ("{", "a request is not JSON")):
            with self.subTest(text=text):
                status, _, err = run("--batch", self.batch_file(text), "http://127.0.0.1:9/")
                self.assertEqual(status, 2)
                self.assertIn(message, err)


# ---- the example, as scripts/serve serves it -------------------------------------------------

@unittest.skipUnless(os.environ.get("KIVCGI_DEVICE_CGI"), "the examples are not built")
class ExampleTest(unittest.TestCase):
    """The programs run as the server's user, in no role group: level 0."""

    @classmethod
    def setUpClass(cls):
        work, _ = scratch("kivcgi-call-example.")
        cls.server = Server(os.path.join(work, "run"),
                            programs={"device": env("KIVCGI_DEVICE_CGI")})
        cls.addClassCleanup(cls.server.stop)
        cls.url = cls.server.api("device")

    def test_a_call_under_each_major(self):
        status, out, err = run("-v", self.url, "getDeviceInfo")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["firmware"], {"version": "3.4.1", "build": 1187})
        self.assertIn("the service lists 1.3, 2.0; speaking 2.0", err)
        status, out, err = run("--major", "1", self.url, "getDeviceInfo")
        self.assertEqual((status, out), (0, '{"model": "KV-200", "serialNumber": '
                                            '"KV200-0042-7781", "firmwareVersion": "3.4.1"}\n'))

    def test_a_batch(self):
        lines = '{"method": "getDeviceInfo"}\n{"method": "noSuchMethod"}\n'
        status, out, err = run("-m", "1", "--batch", "-", self.url, stdin=lines)
        self.assertEqual(status, 1, err)
        self.assertEqual(out.splitlines()[1], 'noSuchMethod\t2004 METHOD_NOT_SUPPORTED\t'
                                              '{"code": 2004, "message": "Method not supported."}')
        self.assertTrue(out.startswith("getDeviceInfo\tdata\t{"), out)

    def test_a_refused_call(self):
        status, out, err = run(self.url, "setSettings", '{"ledBrightness": 40}')
        self.assertEqual((status, out), (3, ""))
        self.assertEqual(err, "kivcgi-call: setSettings: error 2001 ACCESS_FORBIDDEN: "
                              "Access forbidden.\n")

    def test_a_version_the_service_does_not_offer(self):
        status, out, err = run("--major", "3", self.url, "getDeviceInfo")
        self.assertEqual((status, out), (9, ""))
        self.assertEqual(err, "kivcgi-call: no common API major version: the service supports "
                              "1.3, 2.0, the call accepts major 3\n")

    def test_errors_of_the_web_server(self):
        status, _, err = run(self.server.url + "/api/nothing", "getDeviceInfo")
        self.assertEqual(status, 4)
        self.assertIn("HTTP 404 from the web server", err)


if __name__ == "__main__":
    unittest.main()
