#!/usr/bin/env python3
"""End-to-end tests over HTTP with Python's standard library.

The device-settings example (its C and C++ builds) and the broken test service are served by
a real lighttpd; the tests post requests with urllib and compare what an HTTP client gets:
the status, the Content-Type and the exact body bytes.

Two servers bind 127.0.0.1 on free ports for the whole module and are stopped by their PIDs
at the end, also when a test fails: "plain" runs the CGI programs as the server's user
(access level 0); "operator" gives that user a user database (nss_wrapper) in which it is
"deviceop", listed in the group "operator" (access level 3).

Environment (set by CTest): that of kivtest.example, whose KIVCGI_SERVER_KIND "cgi" (the
default) serves the programs through mod_cgi, one process per request, and "fastcgi"
through mod_fastcgi, one long-lived process per program. The same requests get the same
replies either way.
"""

import json
import os
import unittest

from kivtest.catalogue import E1000, E2001, E2002, E2003, E2004, E4000, E4001, E4002, framed
from kivtest.example import (DEVICE_INFO_1, DEVICE_INFO_2, PROGRAMS, SUPPORTED, HttpCase,
                             exchanges, start_servers)
from kivtest.http import request

servers = plain = operator = None


def setUpModule():
    global servers, plain, operator
    servers = start_servers("kivcgi-e2e-http.")
    plain, operator = servers


class SharedExchangeTest(HttpCase):
    """The exchanges of exchanges.json, which curl_test.py checks with curl."""

    def test_shared_exchanges(self):
        for exchange in exchanges():
            with self.subTest(exchange=exchange.name):
                reply = request(exchange.url(servers), exchange.body, method=exchange.method)
                self.assertEqual(reply.status, int(exchange.status.split()[0]), reply.describe())
                self.assertEqual(reply.header("Content-Type"),
                                 [exchange.content_type] if exchange.content_type else [],
                                 reply.describe())
                self.assertEqual(reply.header("Status"), [], reply.describe())
                self.assertEqual(reply.body, exchange.reply)


class ExchangeTest(HttpCase):
    """The exchanges that every client meets, on both builds of the example."""

    def test_supported_versions_exchange(self):
        body = '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions"}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(
                    request(plain.api(program), body),
                    '{"apiVersion": "2.0", "context": "abc", "method": "getSupportedVersions", '
                    '"data": {"apiVersions": ["1.3", "2.0"]}}')

    def test_batch_answers_each_envelope_in_order(self):
        body = '[{"method": "getSupportedVersions"}, {"method": 5}]'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(
                    request(plain.api(program), body),
                    '[{"apiVersion": "2.0", "method": "getSupportedVersions", '
                    f'"data": {SUPPORTED}}}, '
                    f'{{"apiVersion": "2.0", "method": "unknown", "error": {E4002}}}]')

    def test_methods_other_than_post_get_2002_in_a_200_reply(self):
        for program in PROGRAMS:
            for method in ("GET", "PUT", "DELETE"):
                with self.subTest(program=program, method=method):
                    self.assertEnvelope(request(plain.api(program), None, method=method),
                                        "2.0", "unknown", "error", E2002)

    def test_head_gets_the_headers_of_the_2002_reply_and_no_body(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                reply = request(plain.api(program), None, method="HEAD")
                self.assertEqual(reply.status, 200, reply.describe())
                self.assertEqual(reply.header("Content-Type"), ["application/json"])
                self.assertEqual(reply.body, b"")
                expected = framed(f'{{"apiVersion": "2.0", "method": "unknown", "error": {E2002}}}')
                self.assertEqual(reply.header("Content-Length"), [str(len(expected))])

    def test_bodies_that_are_no_request_get_4000(self):
        cases = [
            ("an empty body", b""),
            ("text that is no JSON", b"hello"),
            ("a JSON string", b'"getSupportedVersions"'),
            ("an object followed by more text", b'{"method": "getSupportedVersions"} x'),
        ]
        for program in PROGRAMS:
            for name, body in cases:
                with self.subTest(program=program, case=name):
                    self.assertEnvelope(request(plain.api(program), body),
                                        "2.0", "unknown", "error", E4000)

    def test_a_chunked_request_body_is_read_whole(self):
        # Without a length, urllib sends the body chunked; lighttpd collects it and hands
        # the CGI program a CONTENT_LENGTH.
        body = b'{"apiVersion": "2.0", "method": "getDeviceInfo"}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(request(plain.api(program), iter([body[:7], body[7:]])),
                                    "2.0", "getDeviceInfo", "data", DEVICE_INFO_2)

    def test_a_large_batch_passes_through_the_server(self):
        # More than 64 KiB of body: lighttpd buffers it in its upload directory first.
        count = 3000
        body = "[" + ", ".join(['{"method": "getSupportedVersions"}'] * count) + "]"
        self.assertGreater(len(body), 65536)
        envelope = f'{{"apiVersion": "2.0", "method": "getSupportedVersions", "data": {SUPPORTED}}}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertJsonReply(request(plain.api(program), body),
                                     "[" + ", ".join([envelope] * count) + "]")


class VersionTest(HttpCase):
    """getDeviceInfo changed shape in 2.0: the client's major picks the answer."""

    def test_the_requested_major_picks_the_result(self):
        cases = [
            # name, apiVersion member (JSON text or None), answered version, member, value
            ("1.3 asked exactly", '"1.3"', "1.3", "data", DEVICE_INFO_1),
            ("1.0 is answered under 1.3", '"1.0"', "1.3", "data", DEVICE_INFO_1),
            ("1.9 is answered under 1.3", '"1.9"', "1.3", "data", DEVICE_INFO_1),
            ("2.0", '"2.0"', "2.0", "data", DEVICE_INFO_2),
            ("2.7 is answered under 2.0", '"2.7"', "2.0", "data", DEVICE_INFO_2),
            ("major 0 means the latest", '"0.1"', "2.0", "data", DEVICE_INFO_2),
            ("an unknown major", '"3.0"', "2.0", "error", E2003),
            ("an unreadable version", '"abc"', "2.0", "error", E2003),
            ("a version given as a number", "2.0", "2.0", "error", E4002),
            ("no version", None, "2.0", "error", E4001),
        ]
        for program in PROGRAMS:
            for name, version, answered, member, value in cases:
                with self.subTest(program=program, case=name):
                    version_member = "" if version is None else f'"apiVersion": {version}, '
                    body = f'{{{version_member}"method": "getDeviceInfo"}}'
                    self.assertEnvelope(request(plain.api(program), body),
                                        answered, "getDeviceInfo", member, value)

    def test_an_unknown_method_gets_2004(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(
                    request(plain.api(program), '{"apiVersion": "2.0", "method": "reboot"}'),
                    "2.0", "reboot", "error", E2004)


class AccessTest(HttpCase):
    """The server's user has no role: methods above level 0 are refused."""

    def test_methods_above_level_0_are_refused_with_2001(self):
        cases = [
            ("setSettings needs operator", "setSettings", "1.3",
             '{"hostname": "lab-1"}'),
            ("setSettings refused before its params are looked at", "setSettings", "2.0",
             '{"ledBrightness": 999}'),
            ("getSettings needs viewer", "getSettings", "2.0", None),
        ]
        for program in PROGRAMS:
            for name, method, version, params in cases:
                with self.subTest(program=program, case=name):
                    params_member = "" if params is None else f', "params": {params}'
                    body = (f'{{"apiVersion": "{version}", "context": "c1", '
                            f'"method": "{method}"{params_member}}}')
                    self.assertEnvelope(request(plain.api(program), body),
                                        version, method, "error", E2001, context="c1")
        self.assertFalse(os.path.exists(plain.settings_file))

    def test_level_0_methods_answer_everyone(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertEnvelope(
                    request(plain.api(program), '{"apiVersion": "1.3", "method": "getDeviceInfo"}'),
                    "1.3", "getDeviceInfo", "data", DEVICE_INFO_1)


class OperatorTest(HttpCase):
    """The operator server: setSettings is admitted, and checks its params."""

    def setUp(self):
        # Every test starts from the factory settings. The file belongs to the server's
        # user; its directory, and so the removal, to the test.
        if os.path.exists(operator.settings_file):
            os.remove(operator.settings_file)

    def set_settings(self, program, params, version="2.0"):
        params_member = "" if params is None else f', "params": {params}'
        return request(operator.api(program),
                       f'{{"apiVersion": "{version}", "method": "setSettings"{params_member}}}')

    def test_bad_parameters(self):
        cases = [
            # name, params (JSON text or None), error
            ("ledBrightness above 100", '{"ledBrightness": 101}', E1000),
            ("ledBrightness below 0", '{"ledBrightness": -1}', E1000),
            ("a hostname starting with a hyphen", '{"hostname": "-lab"}', E1000),
            ("a hostname ending with a hyphen", '{"hostname": "lab-"}', E1000),
            ("a hostname with an underscore", '{"hostname": "lab_1"}', E1000),
            ("an empty hostname", '{"hostname": ""}', E1000),
            ("a hostname of 64 characters", json.dumps({"hostname": "a" * 64}), E1000),
            ("a member the service does not know", '{"hostname": "lab", "colour": "red"}', E1000),
            ("a valid value beside an invalid one", '{"hostname": "lab", "ledBrightness": 200}',
             E1000),
            ("no params", None, E4001),
            ("params without a setting", "{}", E4001),
            ("only unknown members", '{"colour": "red"}', E4001),
            ("params as an array", '["lab"]', E4002),
            ("ledBrightness as a string", '{"ledBrightness": "50"}', E4002),
            ("ledBrightness as a real", '{"ledBrightness": 50.0}', E4002),
            ("hostname as a number", '{"hostname": 5}', E4002),
            ("hostname null", '{"hostname": null}', E4002),
        ]
        for program in PROGRAMS:
            for name, params, error in cases:
                with self.subTest(program=program, case=name):
                    self.assertEnvelope(self.set_settings(program, params),
                                        "2.0", "setSettings", "error", error)
        self.assertFalse(os.path.exists(operator.settings_file))

    def test_settings_are_stored_and_shared_by_both_builds(self):
        def get(program):
            return request(operator.api(program), '{"apiVersion": "1.3", "method": "getSettings"}')

        factory = '{"hostname": "kv200", "ledBrightness": 80}'
        self.assertEnvelope(get("device"), "1.3", "getSettings", "data", factory)

        steps = [
            ("device", '{"hostname": "lab-1"}', '{"hostname": "lab-1", "ledBrightness": 80}'),
            ("device-cxx", '{"ledBrightness": 0}', '{"hostname": "lab-1", "ledBrightness": 0}'),
            ("device", '{"ledBrightness": 100, "hostname": "A63' + "b" * 60 + '"}',
             '{"hostname": "A63' + "b" * 60 + '", "ledBrightness": 100}'),
        ]
        for writer, params, settings in steps:
            with self.subTest(writer=writer, params=params):
                self.assertEnvelope(self.set_settings(writer, params),
                                    "2.0", "setSettings", "data", settings)
                for reader in PROGRAMS:
                    self.assertEnvelope(get(reader), "1.3", "getSettings", "data", settings)
                with open(operator.settings_file, "rb") as stored:
                    self.assertEqual(stored.read(), settings.encode())

        last = steps[-1][2]
        self.assertEnvelope(self.set_settings("device-cxx", '{"ledBrightness": 101}'),
                            "2.0", "setSettings", "error", E1000)
        self.assertEnvelope(get("device"), "1.3", "getSettings", "data", last)

    def test_a_damaged_settings_file_reads_as_the_factory_settings(self):
        # A file that holds no valid settings: a warning in the server's log of the programs'
        # standard error, the factory settings, and the next store writes a good file.
        factory = '{"hostname": "kv200", "ledBrightness": 80}'
        stored = '{"hostname": "kv200", "ledBrightness": 5}'
        for program in PROGRAMS:
            with self.subTest(program=program):
                with open(operator.settings_file, "w") as damaged:
                    damaged.write('{"hostname": 42}')
                self.assertEnvelope(
                    request(operator.api(program), '{"apiVersion": "2.0", "method": "getSettings"}'),
                    "2.0", "getSettings", "data", factory)
                self.assertEnvelope(self.set_settings(program, '{"ledBrightness": 5}'),
                                    "2.0", "setSettings", "data", stored)
                with open(operator.settings_file, "rb") as repaired:
                    self.assertEqual(repaired.read(), stored.encode())
                self.assertLogged(operator, [
                    f"warning: {operator.settings_file} holds no valid settings (Expected "
                    "string, got integer); using the factory settings"] * 2)


class InternalFailureTest(HttpCase):
    def test_a_handler_failing_without_error_object_gives_a_bare_500(self):
        reply = request(plain.api("broken"), '{"apiVersion": "1.0", "method": "failWithoutError"}')
        self.assertEqual(reply.status, 500, reply.describe())
        self.assertEqual(reply.body, b"")
        self.assertEqual(reply.header("Content-Type"), [], reply.describe())
        self.assertEqual(reply.header("Status"), [], reply.describe())
        self.assertEqual(reply.header("Content-Length"), ["0"], reply.describe())

    def test_a_batch_with_one_such_element_gives_a_bare_500(self):
        body = '[{"method": "getSupportedVersions"}, {"apiVersion": "1.0", "method": "failWithoutError"}]'
        reply = request(plain.api("broken"), body)
        self.assertEqual((reply.status, reply.body), (500, b""), reply.describe())

    def test_the_same_program_answers_other_requests_normally(self):
        self.assertJsonReply(
            request(plain.api("broken"), '{"method": "getSupportedVersions"}'),
            '{"apiVersion": "1.0", "method": "getSupportedVersions", '
            '"data": {"apiVersions": ["1.0"]}}')


class BuildsAgreeTest(HttpCase):
    """The C and the C++ build give the same replies, byte for byte."""

    def test_same_replies(self):
        requests = [
            (plain, '{"apiVersion": "1.3", "method": "getDeviceInfo", "params": {"x": 1}}'),
            (plain, '{"apiVersion": "2.0", "method": "getDeviceInfo", "params": []}'),
            (plain, '{"apiVersion": "2.0", "context": "é\\"\\n", "method": "getSettings"}'),
            (plain, '[1, {"method": "getSupportedVersions"}, {"method": "x", "apiVersion": "1"}]'),
            (plain, "[]"),
            (operator, '{"apiVersion": "1.3", "method": "setSettings", "params": {"hostname": "x y"}}'),
            (operator, '{"apiVersion": "1.3", "method": "setSettings", "params": ["x"]}'),
            (operator, '{"apiVersion": "2.0", "method": "getSettings"}'),
        ]
        for server, body in requests:
            with self.subTest(body=body):
                c = request(server.api("device"), body)
                cxx = request(server.api("device-cxx"), body)
                self.assertEqual(c.status, 200, c.describe())
                self.assertEqual((c.status, c.header("Content-Type"), c.body),
                                 (cxx.status, cxx.header("Content-Type"), cxx.body))


if __name__ == "__main__":
    unittest.main()
