#!/usr/bin/env python3
"""kivcgi-try as a service author uses it: the skeleton's service (tools/skeleton/src, built
by this build as CGI and FastCGI program) run as every kind of caller, the decoded reply,
the table of a batch file and --expect, and programs that answer wrongly, each caught.

What a user sees is checked: standard output, the exit status, the messages. The machine's
account files are checked unchanged, and when the suite runs as root the tool also runs as
"nobody", which shows that it needs no privilege at all.

Environment (set by CTest, tests/tools/CMakeLists.txt): KIVCGI_TRY, KIVCGI_SKELETON_CGI,
KIVCGI_SKELETON_FCGI (empty without the FastCGI flavour), KIVCGI_SOURCE_DIR,
KIVCGI_BUILD_DIR, KIVCGI_EMULATED.
"""

import json
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from kivtest import reachable
from kivtest.namespace import checksums, env, require, skip

require(os.environ.get("KIVCGI_EMULATED") != "1",
        "kivcgi-try preloads the build machine's wrappers, which a program under user-mode "
        "emulation cannot load")
TRY = env("KIVCGI_TRY")
CGI = env("KIVCGI_SKELETON_CGI")
FCGI = os.environ.get("KIVCGI_SKELETON_FCGI", "")
SKELETON = os.path.join(env("KIVCGI_SOURCE_DIR"), "tools", "skeleton")
REQUESTS = os.path.join(SKELETON, "tests", "requests.jsonl")
LEVELS = os.path.join(SKELETON, "tests", "levels.txt")

BARE_500 = "Status: 500 Internal Server Error\r\n\r\n"
HEAD = "Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"


def request(method, params=None, version="1.0"):
    body = {"apiVersion": version, "method": method}
    if params is not None:
        body["params"] = params
    return json.dumps(body)


def run(*args, stdin=None, user=None):
    """kivcgi-try ARGS; returns (exit status, stdout, stderr) as text."""
    command = [TRY, *args]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}",
                   "--clear-groups", "--"] + command
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def reply_of(stdout):
    """The JSON reply that a decoded run printed (its third line)."""
    return json.loads(stdout.splitlines()[2])


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kivcgi-try-test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def script(self, name, text):
        """A program of a shell script: what a broken program might write."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            out.write(text)
        return path


# The callers and what the library makes of them: (arguments, name, uid, level).
CALLERS = [
    (["--level", "0"], "kv-norole", 1000, 0),
    (["--level", "1"], "anonymous", 1001, 1),
    (["--level", "2"], "kv-viewer", 1002, 2),
    (["--level", "3"], "kv-operator", 1003, 3),
    (["--level", "4"], "kv-admin", 1004, 4),
    ([], "kv-norole", 1000, 0),  # no caller named: level 0
    (["--as", "alice", "--groups", "viewer,admin"], "alice", 1000, 4),  # the highest counts
    (["--as", "oscar", "--groups", "operator,staff", "--uid", "4321"], "oscar", 4321, 3),
    (["--as", "anonymous", "--groups", "staff"], "anonymous", 1000, 1),
    (["--as", "Anonymous"], "Anonymous", 1000, 0),  # names are compared exactly
    (["--as", "nemo", "--groups", "staff"], "nemo", 1000, 0),
]
# The skeleton's methods: the lowest level that may call each.
LOWEST = {"getInfo": 0, "whoAmI": 1, "getStatus": 2, "setMode": 3, "restart": 4}


class CallerTest(unittest.TestCase):
    maxDiff = None

    def programs(self):
        yield "cgi", [], CGI
        if FCGI:
            yield "fastcgi", ["--fastcgi"], FCGI

    def test_every_caller_gets_its_account_and_its_level(self):
        for how, flags, program in self.programs():
            for args, name, uid, level in CALLERS:
                with self.subTest(how=how, args=args):
                    status, out, err = run(*flags, *args, program, request("whoAmI"))
                    self.assertEqual(status, 0, out + err)
                    self.assertTrue(out.startswith(f"as {name} (uid {uid};"), out)
                    self.assertIn(f": level {level}\n", out.splitlines()[0] + "\n")
                    if level >= 1:
                        self.assertEqual(reply_of(out)["data"], {"user": name})
                        self.assertIn(f'whoAmI: data {{"user": "{name}"}}', out)
                    else:
                        self.assertEqual(reply_of(out)["error"]["code"], 2001)
                        self.assertIn("whoAmI: error 2001 ACCESS_FORBIDDEN: Access forbidden.",
                                      out)

    def test_each_method_at_each_level(self):
        for method, lowest in LOWEST.items():
            params = {"mode": "eco"} if method == "setMode" else None
            for level in range(5):
                with self.subTest(method=method, level=level):
                    status, out, _ = run("--level", str(level), CGI, request(method, params))
                    self.assertEqual(status, 0, out)
                    reply = reply_of(out)
                    self.assertEqual("data" in reply, level >= lowest, out)
                    if level < lowest:
                        self.assertEqual(reply["error"]["code"], 2001)

    def test_the_request_from_an_argument_a_file_or_standard_input(self):
        body = request("getInfo")
        path = os.path.join(tempfile.mkdtemp(prefix="kivcgi-try-test."), "request.json")
        self.addCleanup(shutil.rmtree, os.path.dirname(path))
        with open(path, "w") as out:
            out.write(body)
        outputs = [run(CGI, body), run(CGI, "--file", path), run(CGI, stdin=body),
                   run(CGI, "-", stdin=body)]
        for status, out, _ in outputs:
            self.assertEqual(status, 0)
            self.assertEqual(out, outputs[0][1])
        self.assertEqual(outputs[0][1], (
            "as kv-norole (uid 1000; listed in no group): level 0\n"
            "200 OK, application/json\n"
            '{"apiVersion": "1.0", "method": "getInfo", "data": {"service": "@NAME@", '
            '"version": "0.1.0"}}\n'
            'getInfo: data {"service": "@NAME@", "version": "0.1.0"}\n'))

    def test_raw_prints_the_program_output_byte_for_byte(self):
        done = subprocess.run([TRY, "--raw", "--level", "2", CGI, request("getStatus")],
                              capture_output=True)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, (HEAD + '{"apiVersion": "1.0", "method": "getStatus", '
                                       '"data": {"state": "running", "mode": "normal"}}\r\n')
                         .encode())

    def test_the_library_s_own_answers_are_replies_too(self):
        cases = [
            # name, arguments, the error code of the reply
            ("not JSON", [CGI, '{"method": getInfo}'], 4000),
            ("a GET", ["--request-method", "GET", CGI, ""], 2002),
            ("an unknown method", [CGI, request("reboot")], 2004),
            ("an unknown major", [CGI, request("getInfo", version="7.0")], 2003),
            ("a parameter of the wrong type", ["--level", "3", CGI, request("setMode", {"mode": 5})],
             4002),
        ]
        for name, args, code in cases:
            with self.subTest(case=name):
                status, out, _ = run(*args)
                self.assertEqual(status, 0, out)
                self.assertEqual(reply_of(out)["error"]["code"], code, out)

    def test_a_batch_request_is_checked_envelope_by_envelope(self):
        body = json.dumps([{"apiVersion": "1.0", "method": "getInfo", "context": "a"},
                           {"apiVersion": "1.0", "method": "restart", "context": "b"}])
        status, out, _ = run("--level", "2", CGI, body)
        self.assertEqual(status, 0, out)
        self.assertEqual(out.splitlines()[3:], [
            'getInfo: data {"service": "@NAME@", "version": "0.1.0"}',
            "restart: error 2001 ACCESS_FORBIDDEN: Access forbidden."])

    def test_the_machine_s_account_files_are_not_touched(self):
        before = checksums()
        for args, _, _, _ in CALLERS:
            run(*args, CGI, request("whoAmI"))
        self.assertEqual(checksums(), before)

    def test_it_needs_no_privilege(self):
        if os.geteuid() != 0:
            # Run by an ordinary user, every other test here already shows it.
            return
        into = tempfile.mkdtemp(prefix="kivcgi-try-nobody.")
        self.addCleanup(shutil.rmtree, into)
        os.chmod(into, 0o755)
        program = reachable.copy_program(CGI, into)
        tool_dir = os.path.join(into, "tools")
        os.mkdir(tool_dir)
        os.chmod(tool_dir, 0o755)
        for name in os.listdir(os.path.dirname(TRY)):
            if name in ("kivcgi-try", "libkivcgi-try-early.so"):
                shutil.copy(os.path.join(os.path.dirname(TRY), name), tool_dir)
        copied = os.path.join(tool_dir, "kivcgi-try")
        done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                               "--clear-groups", "--", copied, "--level", "4", program,
                               request("whoAmI")], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(reply_of(done.stdout)["data"], {"user": "kv-admin"})


class TableTest(Scratch):
    maxDiff = None

    def test_the_skeleton_s_table_through_both_programs(self):
        with open(LEVELS) as expected_file:
            expected = expected_file.read()
        programs = [([], CGI)] + ([(["--fastcgi"], FCGI)] if FCGI else [])
        for flags, program in programs:
            with self.subTest(program=program):
                status, out, err = run(*flags, "--batch", REQUESTS, program)
                self.assertEqual((status, out), (0, expected), err)
                status, out, _ = run(*flags, "--batch", REQUESTS, "--expect", LEVELS, program)
                self.assertEqual((status, out), (0, expected))

    def test_expect_shows_what_changed(self):
        with open(LEVELS) as expected_file:
            changed = expected_file.read().replace(
                "restart                  2001  2001  2001  2001  ok",
                "restart                  2001  2001  2001  ok    ok")
        path = self.write("levels.txt", changed)
        status, out, _ = run("--batch", REQUESTS, "--expect", path, CGI)
        self.assertEqual(status, 1)
        self.assertIn("-restart                  2001  2001  2001  ok    ok\n"
                      "+restart                  2001  2001  2001  2001  ok\n", out)
        self.assertTrue(out.endswith(f"FAIL: the table differs from {path}\n"), out)

    def test_levels_and_one_caller(self):
        requests = self.write("requests.json", json.dumps(
            [{"apiVersion": "1.0", "method": "whoAmI"},
             {"apiVersion": "1.0", "method": "getStatus"}]))
        status, out, _ = run("--batch", requests, "--levels", "1,3-4", CGI)
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[:3], [
            "level:     1     3     4",
            "whoAmI     ok    ok    ok",
            "getStatus  2001  ok    ok"])
        status, out, _ = run("--batch", requests, "--as", "vera", "--groups", "viewer", CGI)
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[:6], [
            "caller:    vera",
            "whoAmI     ok",
            "getStatus  ok",
            "",
            "data:",
            '  whoAmI     caller vera: {"user": "vera"}'])


class BrokenProgramTest(Scratch):
    """Programs whose output is not a reply of the library: each is named, and fails."""

    def test_what_is_not_a_reply_is_caught(self):
        body = request("getInfo")
        good = HEAD + '{"apiVersion": "1.0", "method": "getInfo", "data": {}}\r\n'
        cases = [
            # name, script, the line printed
            ("the bare 500", f"printf '{BARE_500.encode('unicode_escape').decode()}'",
             "500 Internal Server Error, no body: the program could not build a reply"),
            ("text that is no reply", "echo hello", "FAIL: the output is not a reply of the "
             "library: b'hello\\n'"),
            ("no output", "exit 0", "FAIL: the output is not a reply of the library: nothing"),
            ("LF instead of CR LF", "printf 'Status: 200 OK\\nContent-Type: application/json"
             "\\n\\n{}\\n'", "FAIL: the output is not a reply of the library"),
            ("a body that is no JSON", f"printf '{HEAD.encode('unicode_escape').decode()}"
             "{{\\r\\n'", "FAIL: the body is not JSON"),
            ("no envelope", f"printf '{HEAD.encode('unicode_escape').decode()}[1]\\r\\n'",
             "FAIL: a batch reply to a request that is no batch"),
            ("data and error", f"printf '%s' '{HEAD}' && printf '%s\\r\\n' "
             "'{\"apiVersion\": \"1.0\", \"method\": \"getInfo\", \"data\": 1, \"error\": 2}'",
             'FAIL: reply: needs exactly one of "data" and "error"'),
            ("another method", f"printf '%s' '{HEAD}' && printf '%s\\r\\n' "
             "'{\"apiVersion\": \"1.0\", \"method\": \"x\", \"data\": 1}'",
             "FAIL: reply: answers method 'x', not 'getInfo'"),
            ("a crash", f"printf '%s' '{good}'; kill -SEGV $$",
             "FAIL: the program ended with killed by SIGSEGV"),
            ("exit status 1", f"printf '%s' '{good}'; exit 1",
             "FAIL: the program ended with exit status 1"),
        ]
        for name, text, line in cases:
            with self.subTest(case=name):
                program = self.script(name.replace(" ", "-") + ".cgi", text + "\n")
                status, out, _ = run(program, body)
                self.assertEqual(status, 1, out)
                self.assertIn(line, out)

    def test_a_program_that_hangs_is_killed(self):
        program = self.script("hangs.cgi", "exec sleep 60\n")
        status, out, _ = run("--timeout", "0.5", program, request("getInfo"))
        self.assertEqual(status, 1)
        self.assertIn("FAIL: no reply within 0.5 s (killed)", out)

    def test_a_broken_row_of_a_table(self):
        program = self.script("broken.cgi", f"printf '{BARE_500.encode('unicode_escape').decode()}'\n")
        requests = self.write("requests.jsonl", request("getInfo") + "\n")
        status, out, _ = run("--batch", requests, "--levels", "0", program)
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines()[:2], ["level:   0", "getInfo  500"])
        self.assertTrue(out.endswith("FAIL: getInfo as kv-norole: the bare 500 reply\n"), out)

    def test_what_it_refuses_to_do(self):
        requests = self.write("requests.jsonl", request("getInfo") + "\n")
        cases = [
            ("two callers", ["--as", "x", "--level", "2", CGI, "{}"], "--as and --level"),
            ("groups alone", ["--groups", "admin", CGI, "{}"], "--groups goes with --as"),
            ("a name with a colon", ["--as", "a:b", CGI, "{}"], "not a user or group name"),
            ("no such program", [os.path.join(self.dir, "nothing"), "{}"],
             "not an executable file"),
            ("levels out of range", ["--batch", requests, "--levels", "3-5", CGI],
             "levels are 0 to 4"),
            ("a request and a batch", ["--batch", requests, CGI, "{}"],
             "--batch takes its requests from its file"),
            ("expect alone", ["--expect", requests, CGI, "{}"], "--expect goes with --batch"),
            ("no wrapper there", ["--nss-wrapper", "/nonexistent.so", CGI, "{}"],
             "/nonexistent.so: no such file"),
        ]
        for name, args, message in cases:
            with self.subTest(case=name):
                status, out, err = run(*args)
                self.assertEqual(status, 2, out + err)
                self.assertIn(message, err)


if __name__ == "__main__":
    if shutil.which("setpriv") is None and os.geteuid() == 0:
        skip("setpriv (util-linux) is not installed")
    unittest.main()
